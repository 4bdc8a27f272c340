#include "link/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/event.h"
#include "link/timings.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, RunsJobsSideBySideUpToTheCap) {
  TaskPool pool(3, 10s);
  Event release;
  std::atomic<int> running{0}, peak{0}, finished{0};
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      int now = ++running;
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      release.wait();
      --running;
      ++finished;
    });
  }
  // The first three start at once; a fourth cannot start while they block.
  for (auto deadline = Clock::now() + 10s; running < 3 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(running, 3);
  EXPECT_EQ(pool.threadCount(), 3u);
  release.set();
  for (auto deadline = Clock::now() + 10s; finished < 8 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(peak, 3);
}

TEST(TaskPool, QueuedJobsRunInArrivalOrder) {
  std::vector<int> order;  // touched by the pool's one thread only, until the pool is gone
  {
    TaskPool pool(1, 10s);
    Event release;
    pool.post([&] { release.wait(); });
    for (int i = 0; i < 6; ++i) pool.post([&order, i] { order.push_back(i); });
    release.set();
  }  // the pool's end runs what is queued and joins its thread
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(TaskPool, ReusesIdleThreadsAndLetsThemGo) {
  TaskPool pool(16, 50ms);
  TaskPool reused(16, 10s);
  for (int i = 0; i < 20; ++i) {
    Event done;
    reused.post([&] { done.set(); });
    done.wait();
    // Once the thread is back waiting, the next job goes to it.
    for (auto deadline = Clock::now() + 10s; reused.idleCount() == 0 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(reused.threadCount(), 1u) << "one job at a time needs no new thread each";

  Event first;
  pool.post([&] { first.set(); });
  ASSERT_TRUE(first.waitUntil(Clock::now() + 10s));
  for (auto deadline = Clock::now() + 10s; pool.threadCount() > 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.threadCount(), 0u) << "idle threads end";
  Event done;
  pool.post([&] { done.set(); });  // and new work still runs
  EXPECT_TRUE(done.waitUntil(Clock::now() + 10s));
}

TEST(TaskPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(1, 10s);
    for (int i = 0; i < 5; ++i) pool.post([&] { ++ran; });
  }
  EXPECT_EQ(ran, 5);
}

TEST(Backoff, DoublesUpToTheLimit) {
  LinkTimings timings;
  std::vector<long> waits;
  Clock::duration wait = timings.backoffFirst;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    wait = nextBackoff(wait, timings);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace
}  // namespace torvak
