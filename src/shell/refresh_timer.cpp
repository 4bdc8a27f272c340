#include "shell/refresh_timer.h"

namespace torvak {

RefreshTimer::RefreshTimer(std::function<void()> action)
    : action_(std::move(action)), thread_([this](std::stop_token stop) { run(stop); }) {}

RefreshTimer::~RefreshTimer() {
  thread_.request_stop();
  thread_.join();
}

void RefreshTimer::schedule(std::optional<WallTime> at) {
  std::lock_guard lock(mu_);
  at_ = at;
  changed_.notify_all();
}

void RefreshTimer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!at_) {
      changed_.wait(lock, stop, [this] { return at_.has_value(); });
      continue;
    }
    WallTime at = *at_;
    if (changed_.wait_until(lock, stop, at, [&] { return at_ != at; })) continue;
    if (stop.stop_requested()) return;
    at_.reset();
    lock.unlock();
    action_();
    lock.lock();
  }
}

}  // namespace torvak
