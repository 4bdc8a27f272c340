#include <time.h>

#include <gtest/gtest.h>

#include <chrono>

#include "shell/wall_clock.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono;

// The local date and time across a day's end, in a zone ahead of UTC and one behind it.
TEST(WallClockPosix, LocalTimeCrossesTheDayWithTheZone) {
  const struct {
    const char* zone;
    WallTime moment;
    LocalTime local;
  } cases[] = {
      {"Europe/Prague",
       sys_days{year{2026} / 7 / 15} + hours(23) + minutes(30),
       {2026, 7, 16, 1, 30}},
      {"America/St_Johns", sys_days{year{2026} / 1 / 1} + minutes(10), {2025, 12, 31, 20, 40}},
      {"UTC", sys_days{year{2026} / 2 / 28} + hours(9) + minutes(5), {2026, 2, 28, 9, 5}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv tz("TZ", c.zone);
    ::tzset();
    EXPECT_EQ(toLocalTime(c.moment), c.local) << c.zone;
  }
  ::tzset();
}

}  // namespace
}  // namespace torvak
