#include "link/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/event.h"
#include "link/timings.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, RunsJobsSideBySideUpToTheCapThenInArrivalOrder) {
  TaskPool pool(3, 10s);
  Event release;
  std::atomic<int> running{0}, peak{0};
  std::mutex orderMu;
  std::vector<int> order;
  for (int i = 0; i < 8; ++i) {
    pool.post([&, i] {
      int now = ++running;
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(orderMu);
        order.push_back(i);
      }
      release.wait();
      --running;
    });
  }
  // The first three start at once: a fourth cannot start while they block.
  for (auto deadline = Clock::now() + 10s; running < 3 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(running, 3);
  EXPECT_EQ(pool.threadCount(), 3u);
  release.set();
  auto ranAll = [&] {
    std::lock_guard lock(orderMu);
    return order.size() == 8;
  };
  for (auto deadline = Clock::now() + 10s; !ranAll() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(orderMu);
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(std::vector<int>(order.begin() + 3, order.end()), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(peak, 3);
}

TEST(TaskPool, ReusesIdleThreadsAndLetsThemGo) {
  TaskPool pool(16, 50ms);
  for (int i = 0; i < 20; ++i) {
    Event done;
    pool.post([&] { done.set(); });
    done.wait();
  }
  EXPECT_LE(pool.threadCount(), 2u) << "one job at a time needs no new thread each";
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
