// One line of the log file:
//   2026-12-17T12:03:04.123+01:00 INFO  [tv_…0001 Účetní kancelář Alfa] Přihlášeno...
// local time with its offset from UTC, the level, the unit (left out for the agent as a
// whole) and the event, shown as printableLine shows text: control characters escaped and the
// line cut, on a character boundary, within kPrintableLineLimit bytes before its line feed.
// Whatever looks like a Basic credential is masked first (maskCredentials).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/log.h"

namespace torvak {

using WallClock = std::chrono::system_clock;

// "2026-12-17T12:03:04.123+01:00": `time` in the zone `utcOffsetMinutes` east of UTC.
std::string formatLogTime(WallClock::time_point time, int utcOffsetMinutes);

// `text` with the credential of every "Basic <Base64>" (the scheme's name in any case, as an
// Authorization or STW-Authorization header carries it) shown as "***": a peer's note that
// quotes its request, e.g. "STW-Authorization: Basic dXNlcjpwYXNz", must not put a user's
// password into the log. A word after "Basic" that merely could be Base64 goes the same way.
std::string maskCredentials(std::string_view text);

// The whole line, its line feed included.
std::string formatLogLine(WallClock::time_point time, int utcOffsetMinutes, LogLevel level,
                          std::string_view unit, std::string_view text);

// How far the machine's local time is ahead of UTC at `time`, in minutes (summer time
// included); implemented per platform.
int localUtcOffsetMinutes(WallClock::time_point time);

}  // namespace torvak
