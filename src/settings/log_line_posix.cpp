/*
 * Takes the zone's offset at that moment from localtime_r, in whole minutes, or 0 when the
 * conversion fails.
 */
#include <time.h>

#include "settings/log_line.h"

namespace torvak {

int localUtcOffsetMinutes(WallClock::time_point time) {
  time_t seconds = WallClock::to_time_t(time);
  struct tm local;
  if (::localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace torvak
