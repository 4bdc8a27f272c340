#include "shell/refresh_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/event.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

WallTime in(std::chrono::milliseconds delay) {
  return std::chrono::system_clock::now() + delay;
}

TEST(RefreshTimer, RunsOnceAtTheLatestMomentScheduled) {
  std::atomic<int> runs{0};
  Event ran;
  RefreshTimer timer([&] {
    ++runs;
    ran.set();
  });
  timer.schedule(in(1h));
  timer.schedule(in(20ms));  // replaces the hour
  ASSERT_TRUE(ran.waitUntil(Clock::now() + 10s));
  EXPECT_EQ(runs, 1);

  timer.schedule(in(1h));
  timer.schedule(std::nullopt);  // nothing to do after all
}

// A request thread asks for a refresh at every import: the asks that come while the timer is
// busy or waiting make one run between them, never one each, and a moment of schedule() neither
// cancels nor delays it.
TEST(RefreshTimer, AsksUntilARunStartsMakeOneRun) {
  std::atomic<int> runs{0};
  Event running;
  Event release;
  RefreshTimer timer([&] {
    if (++runs == 1) {
      running.set();
      ASSERT_TRUE(release.waitUntil(Clock::now() + 10s));
    }
  });
  timer.runWithin(0ms);
  ASSERT_TRUE(running.waitUntil(Clock::now() + 10s));
  timer.schedule(in(1h));
  for (int i = 0; i < 100; ++i) timer.runWithin(10ms);
  timer.schedule(std::nullopt);
  release.set();
  for (TimePoint limit = Clock::now() + 10s; runs < 2 && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);  // room for a wrong third run to show
  EXPECT_EQ(runs, 2);
}

TEST(RefreshTimer, EndsWhateverItWaitsFor) {
  for (int i = 0; i < 100; ++i) {
    RefreshTimer timer([] {});
    if (i % 3 == 1) timer.schedule(in(0ms));
    if (i % 3 == 2) timer.schedule(in(1h));
    if (i % 2 == 1) timer.runWithin(1h);
  }
}

}  // namespace
}  // namespace torvak
