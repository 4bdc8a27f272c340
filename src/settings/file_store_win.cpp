/*
 * Carries out the file operations with Win32 calls, widening the UTF-8 paths just before each
 * call. Failures become errors through lastSystemError, which needs the thread's last error still
 * untouched by later calls. Atomic writing goes through createTemporary, writeAll, a flush and a
 * close before the move over the old file. Handles are held by UniqueFileHandle, so early returns
 * close them.
 */
#include "settings/file_store.h"

#include <windows.h>

#include <string>

#include "common/system_error.h"
#include "common/utf.h"
#include "common/win_handles.h"

namespace torvak {

namespace {

bool pathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// "C:\a" gives "C:". A path without a separator gives itself, which makeDirectories takes as the
// sign to stop climbing.
std::string parentOf(const std::string& path) {
  std::size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return path;
  return path.substr(0, separator);
}

Status writeAll(HANDLE file, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so larger content goes in chunks of at most 1 GiB: 2.5 GiB
    // is written as 1, 1 and 0.5.
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      return lastSystemError("WriteFile", path);
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// A new file next to `path` that no one else can have opened.
Result<std::string> createTemporary(const std::string& path, UniqueFileHandle& file) {
  for (int attempt = 0;; ++attempt) {
    std::string candidate =
        path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
    // CREATE_NEW fails when the name exists, and the share mode of 0 keeps other programs from
    // opening the file while it is being written.
    file.reset(CreateFileW(toWide(candidate).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) return candidate;
    // Only a taken name is worth another number; any other error would meet the next candidate too
    // and is returned at once.
    if (GetLastError() != ERROR_FILE_EXISTS || attempt >= 100) {
      return lastSystemError("CreateFileW", candidate);
    }
  }
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  UniqueFileHandle file(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lastSystemError("CreateFileW", path);
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return lastSystemError("ReadFile", path);
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) return content;
    content.append(buffer, got);
  }
}

Status readFileInPieces(const std::string& path,
                        const std::function<void(std::string_view)>& take) {
  UniqueFileHandle file(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lastSystemError("CreateFileW", path);
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return lastSystemError("ReadFile", path);
    }
    if (got == 0) return {};
    // The view covers only the bytes just read and is overwritten by the next read, so `take` must
    // copy whatever it keeps.
    take(std::string_view(buffer.data(), got));
  }
}

Result<PathKind> pathKind(const std::string& path) {
  DWORD attributes = GetFileAttributesW(toWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    // The second code means that a folder on the way is missing, which makes the path itself
    // missing as well.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return lastSystemError("GetFileAttributesW", path);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
  return (attributes & FILE_ATTRIBUTE_DEVICE) ? PathKind::Other : PathKind::File;
}

Status makeDirectories(const std::string& path) {
  std::wstring widePath = toWide(path);
  DWORD attributes = GetFileAttributesW(widePath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    // The attributes were read successfully, so there is no last error to report; this one says
    // that the path is not a folder.
    SetLastError(ERROR_DIRECTORY);
    return lastSystemError("CreateDirectoryW", path);
  }
  std::string parent = parentOf(path);
  // Stop at a drive ("C:") or share root, which cannot be created.
  if (parent != path && !parent.empty() && parent.back() != ':') {
    // Parents come first, since CreateDirectoryW makes only the last part. For "C:\a\b" the call
    // for "C:\a" finds the parent "C:" and climbs no further.
    if (Status status = makeDirectories(parent); !status) return status;
  }
  // Another process may have made the folder since the attributes were read; that counts as
  // success.
  if (!CreateDirectoryW(widePath.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return lastSystemError("CreateDirectoryW", path);
  }
  return {};
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  UniqueFileHandle file;
  Result<std::string> temporary = createTemporary(path, file);
  if (!temporary) return temporary.error();
  const std::string& tempPath = temporary.value();
  Status status = writeAll(file.get(), bytes, tempPath);
  // Flushed before the move, so that the final name does not come to stand for content still only
  // in the cache.
  if (status && !FlushFileBuffers(file.get()))
    status = lastSystemError("FlushFileBuffers", tempPath);
  // The handle shares nothing, so the move would fail with a sharing violation while it is open.
  // It is closed after a failure too, as the deletion below needs the same.
  file.reset();
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk.
  if (status && !MoveFileExW(toWide(tempPath).c_str(), toWide(path).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    status = lastSystemError("MoveFileExW", path);
  }
  // A failed deletion is not reported; the caller gets the error of the step that failed first.
  if (!status) DeleteFileW(toWide(tempPath).c_str());
  return status;
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return lastSystemError("MoveFileExW", from);
  }
  return {};
}

Result<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) {
    return lastSystemError("GetFileAttributesExW", path);
  }
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301 bytes. The cast comes
  // before the shift, which a 32-bit value could not hold.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<std::string> moveAside(const std::string& path, std::string_view suffix) {
  std::string target = path + std::string(suffix);
  for (int n = 2; pathExists(toWide(target)); ++n) {
    target = path + std::string(suffix) + "-" + std::to_string(n);
  }
  // Without MOVEFILE_REPLACE_EXISTING, a file that took the target name after the check above
  // makes the move fail instead of being overwritten.
  if (!MoveFileExW(toWide(path).c_str(), toWide(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return lastSystemError("MoveFileExW", path);
  }
  return target;
}

}  // namespace torvak
