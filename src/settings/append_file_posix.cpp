/*
 * Appends through a descriptor opened with O_APPEND, so each write lands at the current end and no
 * offset is tracked. append notes the file's length, lets writeAll write and flush, and truncates
 * back to that length when either fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix_handles.h"
#include "common/system_error.h"
#include "settings/append_file.h"

namespace torvak {

namespace {

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status append(std::string_view bytes, bool durable) override {
    struct stat before;
    if (::fstat(fd_.get(), &before) != 0) return lastSystemError("fstat", path_);
    Status written = writeAll(bytes, durable);
    // A failed flush is cut back too, although its bytes were written, so that an append reported
    // as failed leaves nothing behind.
    if (!written && ::ftruncate(fd_.get(), before.st_size) != 0) {
      Error torn = written.error();
      torn.code = kTornAppend;
      return torn;
    }
    return written;
  }

 private:
  Status writeAll(std::string_view bytes, bool durable) {
    while (!bytes.empty()) {
      ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
      if (written < 0) {
        // A signal came before any byte was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return lastSystemError("write", path_);
      }
      // write may take less than asked: 4096 of 10000 bytes leaves 5904 for the next round.
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (durable && ::fdatasync(fd_.get()) != 0) return lastSystemError("fdatasync", path_);
    return {};
  }

  UniqueFd fd_;
  const std::string path_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> openAppendFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return lastSystemError("open", path);
  return std::unique_ptr<AppendFile>(new PosixAppendFile(std::move(fd), path));
}

}  // namespace torvak
