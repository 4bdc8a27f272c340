// Counts the threads of a group, so that their owner can wait for all of them to end.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/deadline.h"
#include "common/detached_thread.h"

namespace torvak {

class TaskTracker {
 public:
  // Runs `task` on a thread of its own; the thread is not joined, only counted. When no thread
  // can be started the task is dropped.
  void start(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    bool started = startDetachedThread([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // what it held goes before we report the end
      finished();
    });
    if (!started) finished();
  }

  // True when every thread has ended before the deadline.
  bool waitIdle(TimePoint deadline) {
    std::unique_lock lock(mu_);
    return ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mu_);
    --running_;
    ended_.notify_all();  // under the lock: the tracker may go as soon as it is released
  }

  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace torvak
