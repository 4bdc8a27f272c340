#include <gtest/gtest.h>

#include <vector>

#include "settings/config_retry.h"

namespace torvak {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const TimePoint kStart = TimePoint() + std::chrono::hours(1);

Error failure(std::string text) {
  return Error{ErrorKind::Io, std::move(text)};
}

// The waits between a failure and each attempt after it while every attempt fails: the
// attempt is taken exactly when due, never a moment before.
std::vector<Clock::duration> waitsOfFailingAttempts(SaveRetrySchedule& schedule, int attempts) {
  std::vector<Clock::duration> waits;
  TimePoint now = kStart;
  schedule.failed(now, failure("held"));
  for (int i = 0; i < attempts; ++i) {
    TimePoint due = schedule.due().value();
    EXPECT_FALSE(schedule.takeDue(due - milliseconds(1))) << "attempt " << i << " too early";
    EXPECT_TRUE(schedule.takeDue(due)) << "attempt " << i;
    EXPECT_FALSE(schedule.due().has_value()) << "one attempt at a time";
    waits.push_back(due - now);
    now = due;
    schedule.failed(now, failure("held"));
  }
  return waits;
}

TEST(SaveRetrySchedule, WaitsDoubleUpToTheLongestAndStartOverAfterASave) {
  SaveRetrySchedule schedule;  // 1 s doubling up to 1 min
  EXPECT_FALSE(schedule.due().has_value());
  EXPECT_FALSE(schedule.takeDue(kStart));
  std::vector<Clock::duration> expected = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                           seconds(16), seconds(32), seconds(60), seconds(60)};
  EXPECT_EQ(waitsOfFailingAttempts(schedule, 8), expected);
  ASSERT_TRUE(schedule.unsaved().has_value());
  EXPECT_EQ(schedule.unsaved()->text, "held");

  schedule.saved();
  EXPECT_FALSE(schedule.due().has_value()) << "nothing more once saved";
  EXPECT_FALSE(schedule.unsaved().has_value());
  EXPECT_FALSE(schedule.takeDue(kStart + std::chrono::hours(24)));
  EXPECT_EQ(waitsOfFailingAttempts(schedule, 2),
            (std::vector<Clock::duration>{seconds(1), seconds(2)}))
      << "a new failure starts from the first wait";

  SaveRetrySchedule shortened({milliseconds(100), milliseconds(300)});
  EXPECT_EQ(waitsOfFailingAttempts(shortened, 4),
            (std::vector<Clock::duration>{milliseconds(100), milliseconds(200), milliseconds(300),
                                          milliseconds(300)}));
}

// A later change while an attempt waits is saved (and fails) at once by its own caller: the
// attempt keeps its moment, and the reason shown is the latest.
TEST(SaveRetrySchedule, AFailureWhileAnAttemptWaitsKeepsItsMomentAndTellsTheLatestReason) {
  SaveRetrySchedule schedule;
  schedule.failed(kStart, failure("held by a backup"));
  schedule.failed(kStart + milliseconds(900), failure("disk full"));
  EXPECT_EQ(schedule.due(), kStart + seconds(1));
  EXPECT_EQ(schedule.unsaved()->text, "disk full");

  // A save by another caller succeeding while the attempt waits ends the retries.
  schedule.saved();
  EXPECT_FALSE(schedule.takeDue(kStart + seconds(1)));
}

// The timings arrive from the agent's run, possibly after a failure at start.
TEST(SaveRetrySchedule, NewTimingsApplyToTheNextWait) {
  SaveRetrySchedule schedule;
  schedule.setTimings({milliseconds(50), milliseconds(80)});
  EXPECT_EQ(waitsOfFailingAttempts(schedule, 3),
            (std::vector<Clock::duration>{milliseconds(50), milliseconds(80), milliseconds(80)}));
}

}  // namespace
}  // namespace torvak
