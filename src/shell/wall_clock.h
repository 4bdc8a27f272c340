// Moments as the user reads them: the local time of day, and the date when it is not today.
#pragma once

#include <string>

#include "link/import_outcome.h"

namespace torvak {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
  bool operator==(const LocalTime&) const = default;
};

// In the time zone the user's session is set to.
LocalTime toLocalTime(WallTime moment);

// "9:05" on the day of `now`, else "3. 5. 2025 9:05".
std::string momentText(const LocalTime& moment, const LocalTime& now);
std::string momentText(WallTime moment, WallTime now);

}  // namespace torvak
