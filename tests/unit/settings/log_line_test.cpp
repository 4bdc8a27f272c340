/*
 * Checks the exact text of a log line, from its time stamp to its cut end. formatLogTime turns a
 * UTC moment and an offset into local time, logUnit builds the bracketed unit from a key and a
 * name, and formatLogLine joins them with the level and the message. The time and offset are
 * passed in, so the results depend on neither the clock nor the machine's zone.
 */
#include "settings/log_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/printable.h"
#include "common/utf.h"

namespace torvak {
namespace {

using namespace std::chrono;

// The time of day is added to midnight as durations, so the sum is a plain count from the epoch
// and no zone comes into it.
WallClock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

TEST(LogLine, TimeIsLocalWithItsOffsetAndMilliseconds) {
  struct Case {
    WallClock::time_point time;
    // Minutes east of UTC, negative to the west. At -300, 01:00 on 1 January 2027 is 20:00 on 31
    // December 2026; -210 is shown as -03:30, its sign covering hours and minutes alike.
    int offset;
    const char* shown;
  } cases[] = {
      {utc(2026, 12, 17, 11, 3, 4, 123), 60, "2026-12-17T12:03:04.123+01:00"},
      {utc(2026, 7, 1, 22, 30, 0, 0), 120, "2026-07-02T00:30:00.000+02:00"},  // the next day
      {utc(2027, 1, 1, 1, 0, 0, 7), -300, "2026-12-31T20:00:00.007-05:00"},   // the last year
      {utc(2026, 3, 1, 0, 0, 0, 0), -210, "2026-02-28T20:30:00.000-03:30"},
      {utc(2028, 2, 28, 20, 0, 0, 0), 345, "2028-02-29T01:45:00.000+05:45"},  // a leap day
      {utc(2026, 1, 2, 3, 4, 5, 6), 0, "2026-01-02T03:04:05.006+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLogTime(c.time, c.offset), c.shown);
  // Cut to the millisecond, never rounded up into the next second.
  EXPECT_EQ(formatLogTime(utc(2026, 1, 1, 0, 0, 0, 999) + microseconds(999), 0),
            "2026-01-01T00:00:00.999+00:00");
}

TEST(LogLine, ShowsTheLevelTheUnitAndTheTextOnOneEscapedLine) {
  WallClock::time_point time = utc(2026, 12, 17, 11, 3, 4, 123);
  // The level fills five columns, so INFO and WARN are followed by two spaces and ERROR by one.
  EXPECT_EQ(formatLogLine(time, 60, LogLevel::Info, "tv_…0001 Alfa", "Přihlášeno"),
            "2026-12-17T12:03:04.123+01:00 INFO  [tv_…0001 Alfa] Přihlášeno\n");
  // An empty unit takes its brackets and their space with it.
  EXPECT_EQ(formatLogLine(time, 60, LogLevel::Warn, "", "bez jednotky"),
            "2026-12-17T12:03:04.123+01:00 WARN  bez jednotky\n");
  // A name and a note from others: no line of their own, no terminal control.
  EXPECT_EQ(formatLogLine(time, 60, LogLevel::Error, "tv_…0001 A\x1b[2J\nB\u009b",
                          "chyba\r\n2026-12-17T00:00:00.000+01:00 INFO  podvrh\xff"),
            "2026-12-17T12:03:04.123+01:00 ERROR [tv_…0001 A\\x1b[2J\\nB\\u009b] "
            "chyba\\r\\n2026-12-17T00:00:00.000+01:00 INFO  podvrh\\xff\n");
}

// For characters of several bytes, which std::string's count constructor cannot repeat, as it
// takes a single char.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// What the service and the mServer send reaches a line only as text that reads as it is: a
// unit's name cut short enough to leave the event in the line, nothing that reorders the line
// or starts another one in a viewer, and no credential an mServer's note quotes.
TEST(LogLine, PeerTextNeitherHidesTheEventNorForgesALine) {
  WallClock::time_point time = utc(2026, 12, 17, 11, 3, 4, 123);
  const std::string event =
      "Požadavek „r-1“ (send, mServer 127.0.0.1:5336): chyba za 5 ms: Doklad již existuje";
  const std::string n64(64, 'n');
  // The name's limit is 64 characters of the raw name, counted before escaping and masking. Fifty
  // x's, " Basic " and a 12-character credential make 69, so the cut falls seven characters into
  // the credential; what is left of it still becomes *** and the ellipsis follows. A credential is
  // masked only after the whole word Basic, blanks and a base64 token, and each place in the last
  // case lacks one of these.
  struct Case {
    const char* what;
    std::string name, text;
    std::string shownName, shownText;
  } cases[] = {
      {"a name of 64 characters is whole", n64, "ok", n64, "ok"},
      {"the 65th character is cut", n64 + "x", "ok", n64 + "…", "ok"},
      {"characters, not bytes", repeated("ž", 64) + "ž", "ok", repeated("ž", 64) + "…", "ok"},
      {"a 4 KB name leaves the event whole", std::string(4096, 'n'), event, n64 + "…", event},
      {"4 KB of overrides count as characters", repeated("\u202E", 1400), event,
       repeated("\\u202e", 64) + "…", event},
      {"an invalid byte is one character", std::string(63, 'n') + "\xFF\xFE", "ok",
       std::string(63, 'n') + "\\xff…", "ok"},
      {"an override and a separator in the name", "Alfa\u202E[cimrof]\u2028[Dokument] x", "ok",
       "Alfa\\u202e[cimrof]\\u2028[Dokument] x", "ok"},
      {"isolates and a paragraph separator in the text", "Alfa", "a\u2066b\u2069\u2029c", "Alfa",
       "a\\u2066b\\u2069\\u2029c"},
      {"a quoted credential", "Alfa", "chyba: STW-Authorization: Basic dXNlcjpwYXNz\"/>", "Alfa",
       "chyba: STW-Authorization: Basic ***\"/>"},
      {"any case, tabs, padding, twice", "Alfa",
       "basic\tdXNlcjpwYXNzMQ== a BASIC  YTpi+/0=", "Alfa", "basic\\t*** a BASIC  ***"},
      {"a credential in the name", "Basic dXNlcjpwYXNz", "ok", "Basic ***", "ok"},
      {"a credential the name's cut ends", std::string(50, 'x') + " Basic dXNlcjpwYXNz", "ok",
       std::string(50, 'x') + " Basic ***…", "ok"},
      {"no credential, nothing masked", "Basic", "Basic: x; basic, Basicity; Basic ; basic",
       "Basic", "Basic: x; basic, Basicity; Basic ; basic"},
  };
  for (const Case& c : cases) {
    // logUnit shortens the key to its prefix and last four characters, so tv_alpha00001 shows as
    // tv_…0001 in each case.
    std::string line =
        formatLogLine(time, 60, LogLevel::Error, logUnit("tv_alpha00001", c.name), c.text);
    EXPECT_EQ(line, "2026-12-17T12:03:04.123+01:00 ERROR [tv_…0001 " + c.shownName + "] " +
                        c.shownText + "\n")
        << c.what;
  }
}

TEST(LogLine, ALongLineIsCutWithinFourKilobytesOnACharacterBoundary) {
  WallClock::time_point time = utc(2026, 12, 17, 11, 3, 4, 123);
  std::string prefix = "2026-12-17T12:03:04.123+01:00 INFO  ";  // 36 bytes: the room left is odd
  std::string text;
  // 6000 bytes in all, so the text must be cut whatever the prefix takes.
  for (int i = 0; i < 3000; ++i) text += "č";  // two bytes each

  std::string line = formatLogLine(time, 60, LogLevel::Info, "", text);

  ASSERT_TRUE(line.ends_with("…\n"));
  // The line end is not counted against the limit, the ellipsis is.
  EXPECT_LE(line.size() - 1, kPrintableLineLimit);
  // What stands between the prefix and the ellipsis. The ellipsis is three bytes in UTF-8, so its
  // length is taken from the string itself.
  std::string kept =
      line.substr(prefix.size(), line.size() - prefix.size() - std::string("…\n").size());
  EXPECT_EQ(kept.size() % 2, 0u) << "a character cut in two";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(kept, text.substr(0, kept.size()));
  // Whole two-byte characters can leave one byte of the room unused, so four bytes of slack still
  // catch a cut that drops text without need.
  EXPECT_GE(line.size() - 1, kPrintableLineLimit - 4) << "cut much shorter than it had to be";
}

}  // namespace
}  // namespace torvak
