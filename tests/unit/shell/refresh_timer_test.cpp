#include "shell/refresh_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/event.h"
#include "test_support.h"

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

// Ends the timer on a thread of its own, so that a timer that does not end fails the test
// instead of hanging it: true when it ended within the guard. A timer that never ends keeps
// its thread, and what the thread holds, for good.
bool endsOnItsOwnThread(std::unique_ptr<RefreshTimer> timer,
                        std::atomic<testing::SystemThreadId>* ender = nullptr,
                        std::function<void()> whileEnding = {}) {
  auto ended = std::make_shared<Event>();
  std::thread ending([timer = std::move(timer), ended, ender]() mutable {
    if (ender) *ender = testing::currentSystemThreadId();
    timer.reset();
    ended->set();
  });
  if (whileEnding) whileEnding();
  if (!ended->waitUntil(Clock::now() + 30s)) {
    ending.detach();
    return false;
  }
  ending.join();
  return true;
}

// Ending never runs the action, and never waits out the moment the thread waits for. The state
// is established first: the thread ran the action once, which asked for what it then waits
// for, and sleeps.
TEST(RefreshTimer, EndsWhateverItWaitsFor) {
  struct Case {
    const char* waitsFor;
    std::function<void(RefreshTimer&)> ask;
  } cases[] = {
      {"nothing", [](RefreshTimer&) {}},
      {"a moment an hour away", [](RefreshTimer& t) { t.schedule(in(1h)); }},
      {"a run asked within an hour", [](RefreshTimer& t) { t.runWithin(1h); }},
      {"both",
       [](RefreshTimer& t) {
         t.schedule(in(1h));
         t.runWithin(1h);
       }},
  };
  for (const Case& c : cases) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto timerThread = std::make_shared<std::atomic<testing::SystemThreadId>>(0);
    std::unique_ptr<RefreshTimer> timer;
    timer = std::make_unique<RefreshTimer>([runs, timerThread, &c, &timer] {
      if (++*runs > 1) return;
      c.ask(*timer);
      *timerThread = testing::currentSystemThreadId();
    });
    timer->runWithin(0ms);
    while (*timerThread == 0) std::this_thread::yield();
    ASSERT_TRUE(testing::waitUntilBlocked(*timerThread)) << c.waitsFor;
    EXPECT_TRUE(endsOnItsOwnThread(std::move(timer))) << "still waiting for " << c.waitsFor;
    EXPECT_EQ(*runs, 1) << c.waitsFor;
  }
}

TEST(RefreshTimer, EndingWaitsForAnActionUnderWay) {
  Event running;
  Event release;
  std::atomic<bool> finished{false};
  auto timer = std::make_unique<RefreshTimer>([&] {
    running.set();
    release.wait();
    finished = true;
  });
  timer->runWithin(0ms);
  ASSERT_TRUE(running.waitUntil(Clock::now() + 30s));
  std::atomic<testing::SystemThreadId> ender{0};
  EXPECT_TRUE(endsOnItsOwnThread(std::move(timer), &ender, [&] {
    while (ender == 0) std::this_thread::yield();
    EXPECT_TRUE(testing::waitUntilBlocked(ender));
    EXPECT_FALSE(finished);
    release.set();
  }));
  EXPECT_TRUE(finished) << "ended before the action it ran";
}

}  // namespace
}  // namespace torvak
