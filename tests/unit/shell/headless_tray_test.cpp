#include "shell/headless_tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvak {
namespace {

// The service's stop and resume come from the SCM's thread, whenever they come: a stop before
// the run still ends it (with its exit action), a resume reaches the handler the tray set.
TEST(HeadlessTrayTest, AQuitBeforeTheRunEndsItAndAResumeReachesTheHandlerOnceSet) {
  HeadlessTray tray;
  std::atomic<int> resumes{0};
  tray.resumed();  // before the tray set a handler: nothing to run
  tray.setResumeHandler([&resumes] { ++resumes; });
  tray.resumed();
  EXPECT_EQ(resumes.load(), 1);

  tray.quit();
  bool ready = false;
  bool exited = false;
  tray.run([&ready] { ready = true; }, [&exited, &ready] { exited = ready; });
  EXPECT_TRUE(exited) << "the exit action runs after the ready task";
  EXPECT_EQ(tray.waitForClick(), std::nullopt) << "nothing clicks once it has ended";
}

TEST(HeadlessTrayTest, AQuitFromAnotherThreadEndsARunningLoop) {
  HeadlessTray tray;
  std::atomic<bool> exited{false};
  std::thread loop([&] { tray.run(nullptr, [&exited] { exited = true; }); });
  tray.quit();
  loop.join();
  EXPECT_TRUE(exited.load());
}

}  // namespace
}  // namespace torvak
