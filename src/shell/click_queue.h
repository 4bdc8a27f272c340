// Clicks on menu items, handed to the one task that waits for them. A click that comes while
// nobody waits for its item is dropped: a click the user made while the previous one was still
// being handled must not fire later, out of the blue. Thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace torvak {

template <typename Item>
class ClickQueue {
 public:
  // False when the click was dropped.
  bool deliver(Item item) {
    std::lock_guard lock(mu_);
    if (closed_ || clicked_ || std::find(waitingFor_.begin(), waitingFor_.end(), item) ==
                                   waitingFor_.end()) {
      return false;
    }
    clicked_ = item;
    changed_.notify_all();
    return true;
  }

  // Empty once closed.
  std::optional<Item> wait(const std::vector<Item>& items) {
    std::unique_lock lock(mu_);
    waitingFor_ = items;
    changed_.wait(lock, [this] { return closed_ || clicked_.has_value(); });
    waitingFor_.clear();
    std::optional<Item> click = closed_ ? std::nullopt : clicked_;
    clicked_.reset();
    return click;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Item> waitingFor_;  // guarded by mu_; empty while nobody waits
  std::optional<Item> clicked_;   // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

}  // namespace torvak
