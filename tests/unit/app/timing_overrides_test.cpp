#include "app/timing_overrides.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

using std::chrono::milliseconds;

TEST(TimingOverrides, SetWhatTheyNameAndSkipWhatTheyCannotRead) {
  const AgentTimings defaults;
  AgentTimings set = applyTimingOverrides(
      " read = 2000 ,ping=500,backoffFirst=100,backoffLimit=400,import=1500,status=700,"
      "fileRetry=1200",
      {});
  EXPECT_EQ(set.link.read, milliseconds(2000));
  EXPECT_EQ(set.link.ping, milliseconds(500));
  EXPECT_EQ(set.link.backoffFirst, milliseconds(100));
  EXPECT_EQ(set.link.backoffLimit, milliseconds(400));
  EXPECT_EQ(set.mserver.importTimeout, milliseconds(1500));
  EXPECT_EQ(set.mserver.statusTimeout, milliseconds(700));
  EXPECT_EQ(set.fileRetry, milliseconds(1200));
  EXPECT_EQ(defaults.fileRetry, std::chrono::seconds(30));
  EXPECT_EQ(set.link.auth, defaults.link.auth);  // not named

  for (const char* unreadable : {"", "read", "read=", "=5", "read=0", "read=-5", "read=2s",
                                 "read=1.5", "Read=5", "bogus=5", "read=99999999999999999999"}) {
    SCOPED_TRACE(unreadable);
    EXPECT_EQ(applyTimingOverrides(unreadable, {}).link.read, defaults.link.read);
  }
  // One entry that cannot be read does not spoil the others.
  EXPECT_EQ(applyTimingOverrides("read=2s,ping=300", {}).link.ping, milliseconds(300));
}

}  // namespace
}  // namespace torvak
