// Counts the threads of a group, so that their owner can wait for all of them to end.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>

#include "common/deadline.h"
#include "common/detached_thread.h"
#include "common/mutex.h"

namespace torvak {

class TaskTracker {
 public:
  // Runs `task` on a thread of its own; the thread is not joined, only counted. When no thread
  // can be started the task is dropped.
  void start(std::function<void()> task) {
    {
      MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    return ended_.wait_until(lock, deadline, [this]() REQUIRES(mu_) { return running_ == 0; });
  }

 private:
  void finished() {
    MutexLock lock(mu_);
    --running_;
    ended_.notify_all();  // under the lock: the tracker may go as soon as it is released
  }

  Mutex mu_;
  std::condition_variable_any ended_;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace torvak
