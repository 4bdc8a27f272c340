#include <time.h>

#include <gtest/gtest.h>

#include <chrono>

#include "settings/log_line.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono;

// The offset follows the zone's rules for the moment itself, summer time included.
TEST(LogLinePosix, TheOffsetIsTheLocalZonesAtThatMoment) {
  const std::pair<const char*, std::pair<int, int>> zones[] = {
      {"Europe/Prague", {60, 120}},
      {"America/St_Johns", {-210, -150}},
      {"UTC", {0, 0}},
  };
  for (const auto& [zone, offsets] : zones) {
    testing::ScopedEnv tz("TZ", zone);
    ::tzset();
    EXPECT_EQ(localUtcOffsetMinutes(sys_days{year{2026} / 1 / 15}), offsets.first) << zone;
    EXPECT_EQ(localUtcOffsetMinutes(sys_days{year{2026} / 7 / 15}), offsets.second) << zone;
  }
  ::tzset();
}

}  // namespace
}  // namespace torvak
