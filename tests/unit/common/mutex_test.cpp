#include "common/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace torvak {
namespace {

// Whether another thread can take the lock at this moment.
bool freeElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

// A lock let go of inside its scope is not let go of again at its end (ThreadSanitizer reports
// an unlock of a free mutex), and an adopted lock is held, not taken a second time.
TEST(MutexLock, HoldsForItsScopeAndLetsGoOnce) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    lock.unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lock.lock();
    EXPECT_FALSE(freeElsewhere(mu));
    lock.unlock();
  }
  EXPECT_TRUE(freeElsewhere(mu));
  mu.lock();
  {
    MutexLock adopted(mu, std::adopt_lock);
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

struct Flag {
  Mutex mu;
  std::condition_variable_any changed;
  bool set GUARDED_BY(mu) = false;
};

// The waiter lets go of the lock while it waits, so the setter can take it, and has it again
// when it wakes.
TEST(MutexLock, ConditionVariableAnyWaitsOnIt) {
  Flag flag;
  std::thread setter([&flag] {
    MutexLock lock(flag.mu);
    flag.set = true;
    flag.changed.notify_all();
  });
  {
    MutexLock lock(flag.mu);
    flag.changed.wait(lock, [&flag]() REQUIRES(flag.mu) { return flag.set; });
    EXPECT_FALSE(freeElsewhere(flag.mu));
  }
  setter.join();
}

}  // namespace
}  // namespace torvak
