#include "link/ping_timer.h"

#include <algorithm>

namespace torvak {

PingTimer::~PingTimer() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    ending_ = true;
    changed_.notify_all();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

PingTimer::Id PingTimer::start(std::function<bool()> tick) {
  MutexLock lock(mu_);
  Id id = nextId_++;
  TimePoint due = Clock::now() + interval_;
  entries_.emplace(id, Entry{std::move(tick), due});
  due_.emplace(due, id);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
  return id;
}

void PingTimer::stop(Id id) {
  MutexLock lock(mu_);
  auto found = entries_.find(id);
  if (found != entries_.end()) {
    due_.erase({found->second.due, id});
    // Its closure may hold the last reference to a connection: let go of it outside the lock.
    std::function<bool()> dropped = std::move(found->second.tick);
    entries_.erase(found);
    lock.unlock();
    return;
  }
  if (running_ != id) return;
  runningStopped_ = true;
  if (thread_.get_id() == std::this_thread::get_id()) return;  // from within the tick itself
  tickEnded_.wait(lock, [&]() REQUIRES(mu_) { return running_ != id; });
}

std::size_t PingTimer::count() {
  MutexLock lock(mu_);
  return entries_.size() + (running_ != 0 && !runningStopped_ ? 1 : 0);
}

void PingTimer::run() {
  MutexLock lock(mu_);
  while (!ending_) {
    if (due_.empty()) {
      changed_.wait(lock);
    } else if (TimePoint first = due_.begin()->first; first > Clock::now() + slack()) {
      changed_.wait_until(lock, first);  // a copy: the entry may go while we wait
    } else {
      runDue(lock);
    }
  }
  auto dropped = std::move(entries_);  // outside the lock: see stop()
  due_.clear();
  lock.unlock();
}

// Units that connected together are due within moments of each other: those due a little
// later go with the one due now, one wake-up for them all instead of one each.
Clock::duration PingTimer::slack() const {
  return std::min<Clock::duration>(interval_ / 100, std::chrono::milliseconds(250));
}

// Lets go of the caller's lock of mu_ and takes it again, which the analysis cannot follow.
void PingTimer::runDue(MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  auto [due, id] = *due_.begin();
  due_.erase(due_.begin());
  auto node = entries_.extract(id);
  running_ = id;
  runningStopped_ = false;
  lock.unlock();
  bool again = node.mapped().tick();
  lock.lock();
  running_ = 0;
  tickEnded_.notify_all();
  if (!again || runningStopped_ || ending_) {
    lock.unlock();
    node = {};  // its closure goes outside the lock
    lock.lock();
    return;
  }
  // Every interval from the start, as a loop of its own would: a late tick does not shift
  // the next ones.
  // After a long stall (the machine slept) the missed ones are skipped, not sent in a burst.
  TimePoint next = due + interval_;
  for (TimePoint now = Clock::now(); next <= now;) next += interval_;
  node.mapped().due = next;
  due_.emplace(node.mapped().due, id);
  entries_.insert(std::move(node));
}

}  // namespace torvak
