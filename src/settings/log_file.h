// The agent's log file as the sink of every log call: the caller only queues its record, and a
// thread of the log's own formats and writes it (see LogWriter for the files), so that no
// request and no connection ever waits for the disk.
//
// Thread-safe. Uses one thread for the whole process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/deadline.h"
#include "common/event.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/result.h"
#include "settings/log_line.h"
#include "settings/log_writer.h"

namespace torvak {

// Records waiting for the disk, counted by their text; past it new ones are dropped, and how
// many were dropped is written once the disk has caught up.
inline constexpr std::size_t kMaxQueuedLogBytes = 1 << 20;

class LogFile final : public LogSink {
 public:
  // Told when a line could not be written (on the log's thread), once for the log's life.
  using Complaint = std::function<void(const Error&)>;

  // Opens the files in `folder` (created when missing) and starts the writing thread.
  static Result<std::unique_ptr<LogFile>> open(const std::string& folder, Complaint complain,
                                               LogLimits limits = {});
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // Closes with no deadline.
  ~LogFile() override;

  void write(LogLevel level, std::string unit, std::string text) override;

  // Writes what was queued before the call, waiting for it at most until `deadline`; records
  // that come later are dropped. Harmless twice.
  void close(TimePoint deadline);

  const std::string& path() const { return writer_->path(); }

 private:
  struct Queued {
    WallClock::time_point time;
    LogLevel level;
    std::string unit;
    std::string text;
  };

  LogFile(std::unique_ptr<LogWriter> writer, Complaint complain);
  void run();
  void writeLine(WallClock::time_point time, LogLevel level, std::string_view unit,
                 std::string_view text);

  // The writing thread's own.
  const std::unique_ptr<LogWriter> writer_;
  const Complaint complain_;
  bool complained_ = false;

  Mutex mu_;
  std::condition_variable_any queued_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  std::size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  std::size_t dropped_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  Event finished_;  // set by the writing thread as its last act
};

}  // namespace torvak
