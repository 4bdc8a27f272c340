#include "shell/refresh_timer.h"

namespace torvak {

RefreshTimer::RefreshTimer(std::function<void()> action)
    : action_(std::move(action)), thread_([this] { run(); }) {}

RefreshTimer::~RefreshTimer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void RefreshTimer::schedule(std::optional<WallTime> at) {
  std::lock_guard lock(mu_);
  at_ = at;
  changed_.notify_all();
}

void RefreshTimer::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!at_) {
      changed_.wait(lock, [this] { return stopping_ || at_.has_value(); });
      continue;
    }
    WallTime at = *at_;
    if (changed_.wait_until(lock, at, [&] { return stopping_ || at_ != at; })) continue;
    at_.reset();
    lock.unlock();
    action_();
    lock.lock();
  }
}

}  // namespace torvak
