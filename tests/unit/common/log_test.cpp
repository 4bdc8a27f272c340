#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

#include "common/app_info.h"
#include "common/printable.h"
#include "test_support.h"

namespace torvak {
namespace {

TEST(Log, AKeyShowsOnlyItsPrefixAndItsLastFourCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"tv_alpha00001", "tv_…0001"},
      {"tv_x234567890abcdef", "tv_…cdef"},
      {"tv_1234567", "tv_…4567"},  // the shortest key the agent accepts
      {"tv_123456", "tv_…"},       // shorter: the tail would give away most of it
      {"xy_secret0042", "…0042"},  // not our prefix: not shown as ours
      {"", "…"},
      {"tv_abcdefžluť", "tv_…žluť"},  // whole characters, not bytes
  };
  for (const auto& [key, shown] : cases) EXPECT_EQ(maskedKey(key), shown) << key;
  EXPECT_EQ(logUnit("tv_alpha00001", "Účetní kancelář Alfa"), "tv_…0001 Účetní kancelář Alfa");
  EXPECT_EQ(logUnit("tv_alpha00001", ""), "tv_…0001");
}

TEST(Log, ReachesTheInstalledSinkAndCutsWhatNoLineCouldShow) {
  logInfo({}, "before any sink: dropped");
  testing::RecordingLogSink sink;
  std::string huge(8 << 20, 'x');

  logWarn("tv_…0001", "plain");
  logError(huge, huge);

  std::vector<testing::LoggedEvent> events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].unit, "tv_…0001");
  EXPECT_EQ(events[0].text, "plain");
  EXPECT_EQ(events[1].level, LogLevel::Error);
  EXPECT_EQ(events[1].unit.size(), kPrintableLineLimit);
  EXPECT_EQ(events[1].text.size(), kPrintableLineLimit);
}

}  // namespace
}  // namespace torvak
