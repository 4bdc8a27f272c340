// One thread that keeps every connection's ping frames on time: each connection registers a
// tick, which runs every interval from its start until it is stopped or says to end. A thread
// per connection did the same while sleeping nearly all the time, at the cost of its stack
// and a wake-up of its own per tick.
//
// Ticks run one after another on the timer's thread, so a tick must never wait for long
// (write a ping frame only when no other write holds the connection; hand the rest to a task).
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "common/deadline.h"
#include "common/mutex.h"

namespace torvak {

class PingTimer {
 public:
  using Id = uint64_t;

  explicit PingTimer(Clock::duration interval) : interval_(interval) {}
  PingTimer(const PingTimer&) = delete;
  PingTimer& operator=(const PingTimer&) = delete;
  // Drops the ticks still registered and joins the thread.
  ~PingTimer();

  // Runs `tick` one interval from now and every interval after that (up to a hundredth of it
  // early, with others due then) until it returns false or is stopped. The thread starts with the
  // first tick registered.
  Id start(std::function<bool()> tick);
  // Once it returns, the tick is not running and never runs again; called from within a tick,
  // it only keeps that tick from running again. Harmless for an id already ended.
  void stop(Id id);
  // How many ticks are registered, one running included: one for each connection's pings.
  std::size_t count() EXCLUDES(mu_);

 private:
  struct Entry {
    std::function<bool()> tick;
    TimePoint due;
  };

  void run();
  // How early a tick may run to share a wake-up with the one due before it.
  Clock::duration slack() const;
  // Runs the earliest tick (without the lock) and schedules its next turn.
  void runDue(MutexLock& lock) REQUIRES(mu_);

  const Clock::duration interval_;
  Mutex mu_;
  std::condition_variable_any changed_;          // with mu_: a new first tick, a stop, the end
  std::condition_variable_any tickEnded_;        // with mu_: the running tick has returned
  std::map<Id, Entry> entries_ GUARDED_BY(mu_);  // all but the running one
  std::set<std::pair<TimePoint, Id>> due_ GUARDED_BY(mu_);  // the same, by when they are due
  Id nextId_ GUARDED_BY(mu_) = 1;
  Id running_ GUARDED_BY(mu_) = 0;               // the tick running, 0 for none
  bool runningStopped_ GUARDED_BY(mu_) = false;  // stopped while it ran
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started with the first tick
};

}  // namespace torvak
