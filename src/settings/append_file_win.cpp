/*
 * Appends through a handle whose file pointer decides where bytes land, so append first moves it
 * to the end and remembers that position. writeAll then writes and flushes; if either fails, the
 * file is cut back to the remembered end.
 */
#include <windows.h>

#include "common/system_error.h"
#include "common/utf.h"
#include "common/win_handles.h"
#include "settings/append_file.h"

namespace torvak {

namespace {

class WinAppendFile final : public AppendFile {
 public:
  WinAppendFile(UniqueFileHandle file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  Status append(std::string_view bytes, bool durable) override {
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file_.get(), LARGE_INTEGER{}, &end, FILE_END)) {
      return lastSystemError("SetFilePointerEx", path_);
    }
    Status written = writeAll(bytes, durable);
    // SetEndOfFile cuts at the current file pointer, so the pointer has to be moved back first. If
    // either step fails, the error is marked as torn.
    if (!written &&
        !(SetFilePointerEx(file_.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file_.get()))) {
      Error torn = written.error();
      torn.code = kTornAppend;
      return torn;
    }
    return written;
  }

 private:
  Status writeAll(std::string_view bytes, bool durable) {
    while (!bytes.empty()) {
      // WriteFile counts in a 32-bit DWORD, which a larger size would overflow, so a round takes
      // at most 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5.
      DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) {
        return lastSystemError("WriteFile", path_);
      }
      bytes.remove_prefix(written);
    }
    if (durable && !FlushFileBuffers(file_.get()))
      return lastSystemError("FlushFileBuffers", path_);
    return {};
  }

  UniqueFileHandle file_;
  const std::string path_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> openAppendFile(const std::string& path) {
  // Written at its end by us alone; opened for writing rather than appending only, so that a
  // failed append can be cut back off.
  UniqueFileHandle file(CreateFileW(toWide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lastSystemError("CreateFileW", path);
  return std::unique_ptr<AppendFile>(new WinAppendFile(std::move(file), path));
}

}  // namespace torvak
