/*
 * Carries out the file operations with POSIX calls, where failures become errors through
 * lastSystemError. That reads errno, so it has to follow the failed call before anything else can
 * change it. Atomic writing is the longest path: createTemporary opens a file in the same folder,
 * writeAll fills it, and it is flushed and closed before the rename puts it in place. Descriptors
 * are held by UniqueFd, so early returns close them.
 */
#include "settings/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/posix_handles.h"
#include "common/system_error.h"

namespace torvak {

namespace {

// lstat rather than stat: a link whose target is gone still takes the name, and moveAside must not
// rename over it.
bool pathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." give themselves, which is
// what ends the recursion in makeDirectories.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastSystemError("write", path);
    }
    // write may take fewer bytes than it was given; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A new file next to `path` that no one else can have opened.
Result<std::string> createTemporary(const std::string& path, UniqueFd& file) {
  for (int attempt = 0;; ++attempt) {
    std::string candidate =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // O_EXCL refuses a name that exists, even as a link, so a file left by an earlier process with
    // the same id only moves the search on to the next number.
    file.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file) return candidate;
    if (errno != EEXIST || attempt >= 100) return lastSystemError("open", candidate);
  }
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return lastSystemError("open", path);
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) {
      // A signal came before any byte was read; the read is simply repeated.
      if (errno == EINTR) continue;
      return lastSystemError("read", path);
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view)>& take) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return lastSystemError("open", path);
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return lastSystemError("read", path);
    }
    // The view points into the buffer that the next read overwrites, so `take` must copy whatever
    // it keeps.
    take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

Result<PathKind> pathKind(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, as in "file.txt/x", so nothing can
    // exist there.
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::Missing;
    return lastSystemError("stat", path);
  }
  if (S_ISREG(info.st_mode)) return PathKind::File;
  return S_ISDIR(info.st_mode) ? PathKind::Folder : PathKind::Other;
}

Status makeDirectories(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    // The stat succeeded and left no useful errno; it is set by hand for lastSystemError to
    // report.
    errno = ENOTDIR;
    return lastSystemError("mkdir", path);
  }
  std::string parent = folderOf(path);
  if (parent != path) {
    if (Status status = makeDirectories(parent); !status) return status;
  }
  // EEXIST is no failure: another process may have made the folder since the stat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return lastSystemError("mkdir", path);
  return {};
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  UniqueFd file;
  Result<std::string> temporary = createTemporary(path, file);
  if (!temporary) return temporary.error();
  const std::string& tempPath = temporary.value();
  Status status = writeAll(file.get(), bytes, tempPath);
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  if (status && ::fchmod(file.get(), 0600) != 0) status = lastSystemError("chmod", tempPath);
  // The content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (status && ::fsync(file.get()) != 0) status = lastSystemError("fsync", tempPath);
  // close can still report a write error, so its result counts. release() gives up the descriptor
  // first, so that UniqueFd does not close it a second time.
  if (status && ::close(file.release()) != 0) status = lastSystemError("close", tempPath);
  if (status && ::rename(tempPath.c_str(), path.c_str()) != 0) {
    status = lastSystemError("rename", path);
  }
  if (!status) {
    // Reached from any failed step, with the descriptor open or already released. The status was
    // built before this cleanup, so it keeps the original error.
    file.reset();
    ::unlink(tempPath.c_str());
    return status;
  }
  // Make the rename itself durable.
  UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is not checked: the new content is already in place under its name.
  if (folder) ::fsync(folder.get());
  return {};
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastSystemError("rename", from);
  return {};
}

Result<std::uint64_t> fileSize(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return lastSystemError("stat", path);
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::string> moveAside(const std::string& path, std::string_view suffix) {
  std::string target = path + std::string(suffix);
  // With the suffix ".bad", "a.json" becomes "a.json.bad", then "a.json.bad-2" when that is taken,
  // then "a.json.bad-3".
  for (int n = 2; pathExists(target); ++n)
    target = path + std::string(suffix) + "-" + std::to_string(n);
  if (::rename(path.c_str(), target.c_str()) != 0) return lastSystemError("rename", path);
  return target;
}

}  // namespace torvak
