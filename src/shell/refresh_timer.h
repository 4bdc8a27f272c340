// Runs an action on a thread of its own: once at a wall-clock moment (the tray's next look at
// the units when nothing else would make it, a unit down long enough to be told of), a new
// moment replacing the one before; and soon after it is asked for, however often it is asked
// meanwhile (the tray's refresh after a change in the link). Thread-safe; the action may
// schedule again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "common/mutex.h"
#include "link/import_outcome.h"

namespace torvak {

class RefreshTimer {
 public:
  explicit RefreshTimer(std::function<void()> action);
  RefreshTimer(const RefreshTimer&) = delete;
  RefreshTimer& operator=(const RefreshTimer&) = delete;
  // Stops, waiting for an action under way: never destroy it from within the action, nor while
  // holding a lock the action takes.
  ~RefreshTimer();

  // None: nothing to do until scheduled again.
  void schedule(std::optional<WallTime> at);
  // Runs the action within `delay`, once for every ask until it starts; an ask while it runs
  // gets a run of its own after it. Independent of the moment of schedule(). Never waits.
  void runWithin(std::chrono::milliseconds delay);

 private:
  void run();
  std::optional<WallTime> nextRun() const REQUIRES(mu_);

  const std::function<void()> action_;
  Mutex mu_;
  // A plain flag and condition variable: mingw-w64's condition_variable_any with a stop_token
  // was seen to miss the stop now and then, and the tray's end waited for ever.
  std::condition_variable_any changed_;
  std::optional<WallTime> at_ GUARDED_BY(mu_);    // the moment of schedule()
  std::optional<WallTime> soon_ GUARDED_BY(mu_);  // the first runWithin() since the last run
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once the rest exists
};

}  // namespace torvak
