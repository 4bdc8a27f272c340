/*
 * Checks how a text of comma-separated name=milliseconds entries changes the agent's time limits.
 * Entries are judged one by one: a good one replaces its default, and a bad one leaves the default
 * standing without touching its neighbours. A number out of range for a known name is also
 * reported through a callback, which the helper here collects into lines.
 */
#include "app/timing_overrides.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvak {
namespace {

using std::chrono::milliseconds;

// Gives back the lines complained about and puts the resulting limits into applied, so one call
// lets a test check both.
std::vector<std::string> complaintsAbout(std::string_view text, AgentTimings& applied) {
  std::vector<std::string> lines;
  applied =
      applyTimingOverrides(text, {}, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(TimingOverrides, SetWhatTheyNameAndSkipWhatTheyCannotRead) {
  const AgentTimings defaults;
  // The blanks around the first name and value are deliberate: they have to be ignored.
  AgentTimings set = applyTimingOverrides(
      " read = 2000 ,ping=500,backoffFirst=100,backoffLimit=400,import=1500,status=700,"
      "fileRetry=1200,notifyDisconnected=300,notifyRepeat=900,saveRetryFirst=50,"
      "saveRetryLimit=250,controlWait=80",
      {});
  EXPECT_EQ(set.link.read, milliseconds(2000));
  EXPECT_EQ(set.link.ping, milliseconds(500));
  EXPECT_EQ(set.link.backoffFirst, milliseconds(100));
  EXPECT_EQ(set.link.backoffLimit, milliseconds(400));
  EXPECT_EQ(set.mserver.importTimeout, milliseconds(1500));
  EXPECT_EQ(set.mserver.statusTimeout, milliseconds(700));
  EXPECT_EQ(set.fileRetry, milliseconds(1200));
  EXPECT_EQ(set.notices.disconnected, milliseconds(300));
  EXPECT_EQ(set.notices.repeat, milliseconds(900));
  // The defaults are pinned too, which shows that the values above came from the text.
  EXPECT_EQ(defaults.notices.disconnected, std::chrono::minutes(2));
  EXPECT_EQ(defaults.notices.repeat, std::chrono::minutes(10));
  EXPECT_EQ(defaults.fileRetry, std::chrono::seconds(30));
  EXPECT_EQ(set.saveRetry.first, milliseconds(50));
  EXPECT_EQ(set.saveRetry.longest, milliseconds(250));
  EXPECT_EQ(defaults.saveRetry.first, std::chrono::seconds(1));
  EXPECT_EQ(defaults.saveRetry.longest, std::chrono::minutes(1));
  EXPECT_EQ(set.controlWait, milliseconds(80));
  EXPECT_EQ(defaults.controlWait, std::chrono::seconds(5));
  EXPECT_EQ(set.link.auth, defaults.link.auth);  // not named

  // Left at the default: what cannot be read quietly, and a number outside 1 ms to 24 h with a
  // line saying so (converted, a huge one would wrap round to a short or negative limit).
  struct Case {
    const char* text;
    const char* complaint;  // the line, or none
  };
  // Only link.read is compared, as the known entries all aim at it. The range ends at 24 x 60 x 60
  // x 1000 = 86400000 ms, so 86400001 is the first number too large. The last entry does not even
  // fit 64 bits and still has to be reported, not dropped quietly. An unknown name stays quiet
  // even with 0, because there is no limit the range could apply to.
  const Case kept[] = {
      {"", nullptr},
      {"read", nullptr},
      {"read=", nullptr},
      {"=5", nullptr},
      {"read=2s", nullptr},
      {"read=1.5", nullptr},
      {"Read=5", nullptr},
      {"bogus=5", nullptr},
      {"bogus=0", nullptr},
      {"read=0", "TORVAK_TIMINGS: read=0 mimo rozsah 1 ms až 24 h, platí výchozí hodnota"},
      {"read=-5", "TORVAK_TIMINGS: read=-5 mimo rozsah 1 ms až 24 h, platí výchozí hodnota"},
      {"read=86400001",
       "TORVAK_TIMINGS: read=86400001 mimo rozsah 1 ms až 24 h, platí výchozí hodnota"},
      {" read = 99999999999999 ",
       "TORVAK_TIMINGS: read=99999999999999 mimo rozsah 1 ms až 24 h, platí výchozí hodnota"},
      {"read=99999999999999999999",
       "TORVAK_TIMINGS: read=99999999999999999999 mimo rozsah 1 ms až 24 h, platí výchozí "
       "hodnota"},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.text);
    AgentTimings applied;
    std::vector<std::string> lines = complaintsAbout(c.text, applied);
    EXPECT_EQ(applied.link.read, defaults.link.read);
    EXPECT_EQ(lines,
              c.complaint ? std::vector<std::string>{c.complaint} : std::vector<std::string>{});
  }
  // Both ends of the range are themselves allowed.
  EXPECT_EQ(applyTimingOverrides("read=1", {}).link.read, milliseconds(1));
  EXPECT_EQ(applyTimingOverrides("read=86400000", {}).link.read, std::chrono::hours(24));
  // One entry that cannot be read does not spoil the others.
  EXPECT_EQ(applyTimingOverrides("read=2s,ping=300", {}).link.ping, milliseconds(300));
  AgentTimings applied;
  // 90000000000 ms is far over a day, so it earns the single line; the ping entry after it is
  // applied all the same.
  EXPECT_EQ(complaintsAbout("fileRetry=90000000000,ping=300", applied).size(), 1u);
  EXPECT_EQ(applied.fileRetry, defaults.fileRetry);
  EXPECT_EQ(applied.link.ping, milliseconds(300));
}

}  // namespace
}  // namespace torvak
