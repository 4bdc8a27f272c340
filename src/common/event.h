// A one-shot signal: set once, waited on by any number of threads. Thread-safe.
#pragma once

#include <condition_variable>

#include "common/deadline.h"
#include "common/mutex.h"

namespace torvak {

class Event {
 public:
  // Harmless when already set.
  void set() {
    // Notified under the lock: a waiter that returns may destroy the event at once.
    MutexLock lock(mu_);
    set_ = true;
    changed_.notify_all();
  }

  bool isSet() const {
    MutexLock lock(mu_);
    return set_;
  }

  void wait() const {
    MutexLock lock(mu_);
    changed_.wait(lock, [this]() REQUIRES(mu_) { return set_; });
  }

  // True when the event was set before the deadline.
  bool waitUntil(TimePoint deadline) const {
    MutexLock lock(mu_);
    if (deadline == kNoDeadline) {
      changed_.wait(lock, [this]() REQUIRES(mu_) { return set_; });
      return true;
    }
    return changed_.wait_until(lock, deadline, [this]() REQUIRES(mu_) { return set_; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any changed_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace torvak
