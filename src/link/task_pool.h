// Runs jobs side by side on reused threads. Threads are made on demand, up to a cap, and end
// after a while without work. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "common/deadline.h"
#include "common/mutex.h"

namespace torvak {

class TaskPool {
 public:
  TaskPool(std::size_t maxThreads, Clock::duration idleLife);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs every job already posted, then joins the threads.
  ~TaskPool();

  // Starts the job at once on an idle or a new thread; when maxThreads jobs are running, it
  // waits its turn in arrival order. A job must not throw.
  void post(std::function<void()> job);

  std::size_t threadCount() const;
  std::size_t idleCount() const;

 private:
  using Worker = std::list<std::thread>::iterator;

  void work(Worker self);
  void joinFinished(MutexLock& lock) REQUIRES(mu_);

  const std::size_t maxThreads_;
  const Clock::duration idleLife_;
  mutable Mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);  // ended, to be joined
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace torvak
