#include "shell/refresh_timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/event.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

WallTime in(std::chrono::milliseconds delay) { return std::chrono::system_clock::now() + delay; }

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

TEST(RefreshTimer, EndsWhateverItWaitsFor) {
  for (int i = 0; i < 100; ++i) {
    RefreshTimer timer([] {});
    if (i % 3 == 1) timer.schedule(in(0ms));
    if (i % 3 == 2) timer.schedule(in(1h));
  }
}

}  // namespace
}  // namespace torvak
