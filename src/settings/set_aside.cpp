/*
 * Moves a damaged file out of the way by handing moveAside a suffix made from the current UTC
 * time.
 */
#include "settings/set_aside.h"

#include <chrono>
#include <cstdio>

#include "settings/file_store.h"

namespace torvak {

std::string badFileSuffix() {
  using namespace std::chrono;
  // Cut to whole seconds, so two calls within one second return the same suffix.
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date{day};
  hh_mm_ss time{now - day};
  char text[32];
  // With a four-digit year this is 21 characters and the terminator.
  std::snprintf(text, sizeof text, ".bad-%04d%02u%02uT%02ld%02ld%02ldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(time.hours().count()),
                long(time.minutes().count()), long(time.seconds().count()));
  return text;
}

Result<std::string> setAsideDamaged(const std::string& path) {
  return moveAside(path, badFileSuffix());
}

}  // namespace torvak
