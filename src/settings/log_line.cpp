#include "settings/log_line.h"

#include <cstdio>
#include <cstdlib>

#include "common/printable.h"

namespace torvak {

namespace {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO ";
    case LogLevel::Warn:
      return "WARN ";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO ";
}

}  // namespace

std::string formatLogTime(WallClock::time_point time, int utcOffsetMinutes) {
  using namespace std::chrono;
  auto local = floor<milliseconds>(time) + minutes(utcOffsetMinutes);
  auto day = floor<days>(local);
  year_month_day date{day};
  hh_mm_ss clock{local - day};
  int offset = std::abs(utcOffsetMinutes);
  char text[48];  // room for what -Wformat-truncation assumes the fields may print
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d%c%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()), utcOffsetMinutes < 0 ? '-' : '+',
                offset / 60, offset % 60);
  return text;
}

std::string formatLogLine(WallClock::time_point time, int utcOffsetMinutes, LogLevel level,
                          std::string_view unit, std::string_view text) {
  std::string line = formatLogTime(time, utcOffsetMinutes);
  line.append(" ").append(levelName(level)).append(" ");
  if (!unit.empty()) line.append("[").append(unit).append("] ");
  line.append(text);
  line = printableLine(line);
  line.push_back('\n');
  return line;
}

}  // namespace torvak
