#include "link/ping_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/event.h"
#include "service_control.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Many connections on one thread: each ticks again and again until it ends, in one of the ways
// a connection's pings end: stopped from outside, by a tick that says so, or by the timer's end.
TEST(PingTimer, EachTickRunsAgainUntilItIsStoppedOrEnds) {
  std::atomic<int> ticks[4] = {};
  auto timer = std::make_unique<PingTimer>(10ms);
  PingTimer::Id stopped = timer->start([&] { return ++ticks[0], true; });
  timer->start([&] { return ++ticks[1] < 3; });  // ends itself at its third tick
  timer->start([&] { return ++ticks[2], true; });
  auto held = std::make_shared<int>(0);
  timer->start([&, held] { return ++ticks[3], true; });  // ends with the timer
  ASSERT_TRUE(eventually([&] { return ticks[0] >= 3 && ticks[2] >= 3; }));

  timer->stop(stopped);
  int atStop = ticks[0];
  int other = ticks[2];
  ASSERT_TRUE(eventually([&] { return ticks[2] >= other + 5; }));
  EXPECT_EQ(ticks[0], atStop) << "a tick after stop() returned";
  EXPECT_EQ(ticks[1], 3);
  timer->stop(stopped);  // harmless again

  timer.reset();
  EXPECT_EQ(held.use_count(), 1) << "the ticks left are let go with the timer";
}

// The connection may end while its ping is being written, from another thread or from within.
TEST(PingTimer, StopWaitsForItsTickUnderWayAndWorksFromWithinIt) {
  PingTimer timer(5ms);
  Event tickRunning, tickMayEnd;
  std::atomic<int> ticks{0};
  PingTimer::Id slow = timer.start([&] {
    if (++ticks == 1) {
      tickRunning.set();
      tickMayEnd.wait();
    }
    return true;
  });
  ASSERT_TRUE(tickRunning.waitUntil(Clock::now() + 15s));
  std::atomic<bool> stopReturned{false};
  std::atomic<testing::SystemThreadId> stopper{0};
  std::thread stopping([&] {
    stopper = testing::currentSystemThreadId();
    timer.stop(slow);
    stopReturned = true;
  });
  while (stopper == 0) std::this_thread::yield();
  EXPECT_TRUE(testing::waitUntilBlocked(stopper)) << "stop() never waited";
  EXPECT_FALSE(stopReturned) << "stop() returned while its tick ran";
  tickMayEnd.set();
  stopping.join();
  EXPECT_EQ(ticks, 1);

  std::atomic<int> selfTicks{0};
  PingTimer::Id self = 0;
  std::atomic<bool> idKnown{false};
  self = timer.start([&] {
    ++selfTicks;
    if (idKnown) timer.stop(self);
    return true;
  });
  idKnown = true;
  ASSERT_TRUE(eventually([&] { return selfTicks >= 1; }));
  std::atomic<int> other{0};
  timer.start([&] { return ++other, true; });
  ASSERT_TRUE(eventually([&] { return other >= 5; }));
  EXPECT_EQ(selfTicks, 1);
}

}  // namespace
}  // namespace torvak
