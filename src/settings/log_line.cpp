/*
 * Builds a log line in memory from its parts. formatLogLine drives the rest: it joins time, level,
 * unit and event, passes the joined text through maskCredentials and then printableLine, and adds
 * the line feed last. No state is kept between calls.
 */
#include "settings/log_line.h"

#include <cstdio>
#include <cstdlib>

#include "common/ascii.h"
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

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

std::string maskCredentials(std::string_view text) {
  constexpr std::string_view kScheme = "basic";
  // Positions found in this copy are used on `text` as well, so lowering must keep every byte in
  // its place.
  std::string lower = lowerAscii(text);  // the scheme's name is case-insensitive
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = lower.find(kScheme); at != std::string::npos;
       at = lower.find(kScheme, at)) {
    std::size_t blank = at + kScheme.size();
    std::size_t credential = blank;
    while (credential < text.size() && (text[credential] == ' ' || text[credential] == '\t'))
      ++credential;
    std::size_t end = credential;
    while (end < text.size() && isBase64Character(text[end])) ++end;
    // A credential needs a blank before it and at least one Base64 character: "basics" and "Basic:
    // x" stay as they are, and the search goes on behind the word.
    if (credential == blank || end == credential) {
      at = blank;
      continue;
    }
    // The scheme and its blanks are kept. In "Basic abcd ok" the credential is bytes 6 to 9, so
    // "Basic ***" is written and copying resumes at 10 with " ok".
    out.append(text.substr(copied, credential - copied)).append("***");
    copied = at = end;
  }
  if (copied == 0) return std::string(text);
  return out.append(text.substr(copied));
}

std::string formatLogTime(WallClock::time_point time, int utcOffsetMinutes) {
  using namespace std::chrono;
  // The offset is added before the day is split off, so the date rolls over too: 23:30 UTC at +60
  // is 00:30 of the next day. floor, unlike a plain cast, also rounds down before 1970.
  auto local = floor<milliseconds>(time) + minutes(utcOffsetMinutes);
  auto day = floor<days>(local);
  year_month_day date{day};
  hh_mm_ss clock{local - day};
  // The sign is printed on its own; -90 split directly would give -1 and -30 instead of "-01:30".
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
  // The line feed must come after printableLine, which would escape it like any control character.
  line = printableLine(maskCredentials(line));
  line.push_back('\n');
  return line;
}

}  // namespace torvak
