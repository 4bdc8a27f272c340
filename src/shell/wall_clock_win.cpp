/*
 * Breaks a moment into local date and time through localtime_s; a failed conversion yields a
 * LocalTime of zeros.
 */
#include <ctime>

#include "shell/wall_clock.h"

namespace torvak {

LocalTime toLocalTime(WallTime moment) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  if (::localtime_s(&local, &seconds) != 0) return {};
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
}

}  // namespace torvak
