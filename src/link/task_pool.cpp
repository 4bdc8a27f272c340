#include "link/task_pool.h"

namespace torvak {

TaskPool::TaskPool(std::size_t maxThreads, Clock::duration idleLife)
    : maxThreads_(maxThreads), idleLife_(idleLife) {}

TaskPool::~TaskPool() {
  MutexLock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  while (!threads_.empty()) {
    std::thread thread = std::move(threads_.front());
    threads_.pop_front();
    lock.unlock();
    thread.join();
    lock.lock();
  }
  joinFinished(lock);
}

void TaskPool::post(std::function<void()> job) {
  MutexLock lock(mu_);
  joinFinished(lock);
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || threads_.size() >= maxThreads_) {
    wake_.notify_one();
    return;
  }
  threads_.emplace_back();
  Worker self = std::prev(threads_.end());
  *self = std::thread([this, self] { work(self); });
}

std::size_t TaskPool::threadCount() const {
  MutexLock lock(mu_);
  return threads_.size();
}

std::size_t TaskPool::idleCount() const {
  MutexLock lock(mu_);
  return idle_;
}

void TaskPool::work(Worker self) {
  MutexLock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // let go of what it holds before waiting again
      lock.lock();
      continue;
    }
    if (stopping_) return;  // the destructor joins us
    ++idle_;
    bool woken = wake_.wait_for(lock, idleLife_,
                                [this]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) {
      // Idle for long enough: hand our own thread object over to be joined by someone else.
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

// Lets go of the caller's lock of mu_ and takes it again, which the analysis cannot follow.
void TaskPool::joinFinished(MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  std::vector<std::thread> finished = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (std::thread& thread : finished) thread.join();
  lock.lock();
}

}  // namespace torvak
