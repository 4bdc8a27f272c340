// A one-shot signal: set once, waited on by any number of threads. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/deadline.h"

namespace torvak {

class Event {
 public:
  // Harmless when already set.
  void set() {
    // Notified under the lock: a waiter that returns may destroy the event at once.
    std::lock_guard lock(mu_);
    set_ = true;
    changed_.notify_all();
  }

  bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  void wait() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return set_; });
  }

  // True when the event was set before the deadline.
  bool waitUntil(TimePoint deadline) const {
    std::unique_lock lock(mu_);
    if (deadline == kNoDeadline) {
      changed_.wait(lock, [this] { return set_; });
      return true;
    }
    return changed_.wait_until(lock, deadline, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool set_ = false;  // guarded by mu_
};

}  // namespace torvak
