// Clicks on menu items, handed to the one task that waits for them. A click that comes while
// nobody waits is dropped: a click the user made while the previous one was still
// being handled must not fire later, out of the blue. Thread-safe.
#pragma once

#include <condition_variable>
#include <optional>

#include "common/mutex.h"

namespace torvak {

template <typename Item>
class ClickQueue {
 public:
  // False when the click was dropped.
  bool deliver(Item item) {
    MutexLock lock(mu_);
    if (closed_ || clicked_ || !waiting_) return false;
    clicked_ = item;
    changed_.notify_all();
    return true;
  }

  // The next click on any item. Empty once closed.
  std::optional<Item> wait() {
    MutexLock lock(mu_);
    waiting_ = true;
    changed_.wait(lock, [this]() REQUIRES(mu_) { return closed_ || clicked_.has_value(); });
    waiting_ = false;
    std::optional<Item> click = closed_ ? std::nullopt : clicked_;
    clicked_.reset();
    return click;
  }

  void close() {
    MutexLock lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable_any changed_;
  bool waiting_ GUARDED_BY(mu_) = false;
  std::optional<Item> clicked_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace torvak
