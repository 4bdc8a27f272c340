/*
 * Joins UTF-8 paths and adds patience to the platform's readWholeFile and readFileInPieces. Both
 * patient readers run the same loop: read, return on success or NotFound, otherwise sleep and
 * double the wait until the deadline has passed. They share only the two wait constants.
 */
#include "settings/file_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace torvak {

namespace {

constexpr Clock::duration kFirstRetry = std::chrono::milliseconds(100);
constexpr Clock::duration kLongestRetry = std::chrono::seconds(2);

}  // namespace

std::string joinPath(std::string_view base, std::string_view name) {
  // A path built from char8_t is read as UTF-8 on every platform; plain char would mean the active
  // code page on Windows.
  std::u8string utf8Base(base.begin(), base.end());
  std::u8string utf8Name(name.begin(), name.end());
  std::filesystem::path joined = std::filesystem::path(utf8Base) / std::filesystem::path(utf8Name);
  std::u8string normal = joined.lexically_normal().u8string();
  // Normalising keeps a trailing separator, so "a/b/" loses it here; the size check leaves the
  // root "/" whole.
  if (normal.size() > 1 && (normal.back() == u8'/' || normal.back() == u8'\\')) normal.pop_back();
  return std::string(normal.begin(), normal.end());
}

// At log-on an antivirus scan, a backup or a profile sync often holds the file for seconds;
// such a moment must not count as a file the user no longer has.
Result<std::string> readWholeFilePatiently(const std::string& path, Clock::duration patience) {
  TimePoint deadline = deadlineAfter(patience);
  Clock::duration wait = kFirstRetry;
  for (;;) {
    Result<std::string> content = readWholeFile(path);
    if (content || content.error().kind == ErrorKind::NotFound) return content;
    TimePoint now = Clock::now();
    if (now >= deadline) return content;
    // Cut to the time left, so that one last attempt comes at the deadline: with a patience of 1 s
    // and instant failures the reads fall at 0, 100, 300, 700 and 1000 ms.
    std::this_thread::sleep_for(std::min(wait, deadline - now));
    wait = std::min(wait * 2, kLongestRetry);
  }
}

Status readFileInPiecesPatiently(const std::string& path, Clock::duration patience,
                                 const std::function<void()>& restart,
                                 const std::function<void(std::string_view)>& take) {
  TimePoint deadline = deadlineAfter(patience);
  Clock::duration wait = kFirstRetry;
  for (;;) {
    restart();
    Status read = readFileInPieces(path, take);
    if (read || read.error().kind == ErrorKind::NotFound) return read;
    TimePoint now = Clock::now();
    if (now >= deadline) return read;
    std::this_thread::sleep_for(std::min(wait, deadline - now));
    wait = std::min(wait * 2, kLongestRetry);
  }
}

}  // namespace torvak
