/*
 * Turns moments into the text a user reads. Moments given as WallTime are first broken into local
 * calendar fields, then the two sets of fields are compared to choose between the time alone and
 * the date with the time.
 */
#include "shell/wall_clock.h"

#include <cstdio>

#include "settings/log_line.h"

namespace torvak {

// The same offset from UTC as the log's times, so the tray and the log never disagree.
LocalTime toLocalTime(WallTime moment) {
  using namespace std::chrono;
  // The offset is added before the day is split off, so 23:30 UTC at +60 minutes becomes 0:30 on
  // the next day. floor rounds down even before 1970, which keeps the time of day from going
  // negative.
  auto local = floor<minutes>(moment) + minutes(localUtcOffsetMinutes(moment));
  auto day = floor<days>(local);
  year_month_day date{day};
  hh_mm_ss clock{local - day};
  return {static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count())};
}

std::string momentText(const LocalTime& moment, const LocalTime& now) {
  char text[48];
  // All three fields must match, since the same day number recurs in other months and years.
  bool today = moment.year == now.year && moment.month == now.month && moment.day == now.day;
  if (today) {
    std::snprintf(text, sizeof text, "%d:%02d", moment.hour, moment.minute);
  } else {
    std::snprintf(text, sizeof text, "%d. %d. %d %d:%02d", moment.day, moment.month, moment.year,
                  moment.hour, moment.minute);
  }
  return text;
}

std::string momentText(WallTime moment, WallTime now) {
  return momentText(toLocalTime(moment), toLocalTime(now));
}

}  // namespace torvak
