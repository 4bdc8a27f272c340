#include "shell/refresh_timer.h"

#include <algorithm>

namespace torvak {

RefreshTimer::RefreshTimer(std::function<void()> action)
    : action_(std::move(action)), thread_([this] { run(); }) {}

RefreshTimer::~RefreshTimer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void RefreshTimer::schedule(std::optional<WallTime> at) {
  MutexLock lock(mu_);
  at_ = at;
  changed_.notify_all();
}

void RefreshTimer::runWithin(std::chrono::milliseconds delay) {
  MutexLock lock(mu_);
  if (soon_) return;  // the run already asked for comes soon enough
  soon_ = std::chrono::system_clock::now() + delay;
  changed_.notify_all();
}

std::optional<WallTime> RefreshTimer::nextRun() const {
  if (at_ && soon_) return std::min(*at_, *soon_);
  return at_ ? at_ : soon_;
}

void RefreshTimer::run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    std::optional<WallTime> next = nextRun();
    if (!next) {
      changed_.wait(lock, [this]() REQUIRES(mu_) { return stopping_ || nextRun().has_value(); });
      continue;
    }
    if (changed_.wait_until(lock, *next,
                            [&]() REQUIRES(mu_) { return stopping_ || nextRun() != next; })) {
      continue;
    }
    // The run looks at things as they are now, which serves a later ask as well as this one;
    // a later moment of schedule() stays.
    if (at_ && *at_ <= *next) at_.reset();
    soon_.reset();
    lock.unlock();
    action_();
    lock.lock();
  }
}

}  // namespace torvak
