// The log's files in a folder of their own: agent.log, and the older ones agent.log.1 (the
// newest) to agent.log.5, so that the log never takes more than six times the limit.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "settings/append_file.h"

namespace torvak {

inline constexpr std::string_view kLogFileName = "agent.log";

struct LogLimits {
  std::uint64_t rotateAt = 1 << 20;  // bytes in agent.log before a new one is begun
  int kept = 5;                      // older files kept, at least 1
};

class LogWriter {
 public:
  // Creates the folder when missing and opens agent.log in it to append, keeping what it holds.
  static Result<std::unique_ptr<LogWriter>> open(const std::string& folder, LogLimits limits = {});

  // Makes room for `bytes` more: when they would take agent.log past the limit, it becomes
  // agent.log.1 (each older one moving up a number, the oldest dropped) and a new agent.log
  // is begun. A line longer than the limit still goes into a file of its own. When agent.log
  // cannot be renamed (another program holds it), it grows on, and the next try waits until
  // it has grown by a sixteenth of the limit; the failure is returned.
  Status makeRoomFor(std::size_t bytes);

  // Appends the bytes to agent.log, opening it again first if a rotation left it closed, and
  // making it (and the folder) again when it has been deleted meanwhile. After a failed write
  // that left part of its bytes in the file, the next begins with a line feed, so that it
  // starts a line of its own.
  Status append(std::string_view bytes);

  const std::string& path() const { return path_; }

 private:
  LogWriter(std::string folder, LogLimits limits);
  std::string numbered(int n) const;
  Status reopen();
  Status rotate();

  const std::string folder_;
  const std::string path_;
  const LogLimits limits_;
  std::unique_ptr<AppendFile> file_;  // null after a rotation that could not open a new file
  std::uint64_t size_ = 0;
  std::uint64_t retryAt_ = 0;  // after a failed rotation, the size at which to try again
  bool torn_ = false;          // the file ends in the part of a line a failed write left
};

}  // namespace torvak
