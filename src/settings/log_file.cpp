#include "settings/log_file.h"

#include <utility>

#include "common/detached_thread.h"

namespace torvak {

LogFile::LogFile(std::unique_ptr<LogWriter> writer, Complaint complain)
    : writer_(std::move(writer)), complain_(std::move(complain)) {}

Result<std::unique_ptr<LogFile>> LogFile::open(const std::string& folder, Complaint complain,
                                               LogLimits limits) {
  Result<std::unique_ptr<LogWriter>> writer = LogWriter::open(folder, limits);
  if (!writer) return writer.error();
  std::unique_ptr<LogFile> log(new LogFile(std::move(writer).value(), std::move(complain)));
  // Not joined: at the end of the process a disk that hangs must not hold the exit.
  if (!startDetachedThread([raw = log.get()] { raw->run(); })) {
    log->finished_.set();  // no thread will
    return Error{ErrorKind::Other, "no thread could be started for the log"};
  }
  return log;
}

LogFile::~LogFile() {
  close(kNoDeadline);
}

// Stamped under the lock, so that the file's lines are in the order of their times.
// A queue rather than a mutex around the append: with eight threads logging at once, a call
// took 19 µs at the 99th percentile this way under Wine, 3.9 ms with the mutex (natively 18 µs
// and 46 µs), and a disk that stalls would stall every request with it.
void LogFile::write(LogLevel level, std::string unit, std::string text) {
  MutexLock lock(mu_);
  if (closing_) return;
  std::size_t bytes = unit.size() + text.size();
  if (queuedBytes_ + bytes > kMaxQueuedLogBytes) {
    ++dropped_;
    return;
  }
  queuedBytes_ += bytes;
  queue_.push_back({WallClock::now(), level, std::move(unit), std::move(text)});
  queued_.notify_one();
}

void LogFile::close(TimePoint deadline) {
  {
    MutexLock lock(mu_);
    closing_ = true;
    queued_.notify_one();
  }
  finished_.waitUntil(deadline);
}

void LogFile::run() {
  for (bool last = false; !last;) {
    std::deque<Queued> batch;
    std::size_t dropped;
    {
      MutexLock lock(mu_);
      queued_.wait(lock,
                   [this]() REQUIRES(mu_) { return !queue_.empty() || dropped_ > 0 || closing_; });
      batch.swap(queue_);
      queuedBytes_ = 0;
      dropped = std::exchange(dropped_, 0);
      last = closing_;  // nothing is queued after that
    }
    for (const Queued& record : batch)
      writeLine(record.time, record.level, record.unit, record.text);
    if (dropped > 0) {
      writeLine(WallClock::now(), LogLevel::Warn, {},
                "Disk nestíhal zapisovat, vynechané záznamy: " + std::to_string(dropped));
    }
  }
  finished_.set();  // the last touch of this object: the owner may destroy it at once
}

void LogFile::writeLine(WallClock::time_point time, LogLevel level, std::string_view unit,
                        std::string_view text) {
  std::string line = formatLogLine(time, localUtcOffsetMinutes(time), level, unit, text);
  if (Status room = writer_->makeRoomFor(line.size()); !room) {
    // Told in the log itself: the log goes on, only longer than usual.
    std::string why =
        "Protokol nelze přejmenovat, pokračuje ve stejném souboru: " + room.error().text;
    (void)writer_->append(
        formatLogLine(time, localUtcOffsetMinutes(time), LogLevel::Warn, {}, why));
  }
  Status written = writer_->append(line);
  if (!written && !complained_ && complain_) {
    complained_ = true;
    complain_(written.error());
  }
}

}  // namespace torvak
