#include "shell/wall_clock.h"

#include <cstdio>

namespace torvak {

std::string momentText(const LocalTime& moment, const LocalTime& now) {
  char text[48];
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
