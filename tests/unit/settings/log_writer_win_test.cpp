#include <windows.h>

#include <gtest/gtest.h>

#include "common/utf.h"
#include "common/win_handles.h"
#include "settings/log_writer.h"
#include "test_support.h"

namespace torvak {
namespace {

// As a viewer that opens the log without letting others rename it: the log goes on in the same
// file and moves it once the viewer has let go, with the older files as they were.
TEST(LogWriterWin, AgentLogHeldOpenByAnotherProgramIsRotatedOnceLetGo) {
  testing::TempDir dir;
  testing::writeFile(dir.file("agent.log.1"), "older\n");
  auto opened = LogWriter::open(dir.path(), {.rotateAt = 16, .kept = 5});
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  LogWriter& writer = *opened.value();
  ASSERT_TRUE(writer.append("0123456789abcdef").ok());
  UniqueFileHandle viewer(CreateFileW(toWide(dir.file("agent.log")).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(viewer);

  EXPECT_FALSE(writer.makeRoomFor(4).ok());
  ASSERT_TRUE(writer.append("held").ok());
  EXPECT_EQ(testing::readFile(dir.file("agent.log")), "0123456789abcdefheld");
  EXPECT_EQ(testing::readFile(dir.file("agent.log.1")), "older\n");

  viewer.reset();
  EXPECT_TRUE(writer.makeRoomFor(4).ok());
  ASSERT_TRUE(writer.append("new!").ok());
  EXPECT_EQ(testing::listFolder(dir.path()),
            (std::vector<std::string>{"agent.log", "agent.log.1", "agent.log.2"}));
  EXPECT_EQ(testing::readFile(dir.file("agent.log.1")), "0123456789abcdefheld");
  EXPECT_EQ(testing::readFile(dir.file("agent.log.2")), "older\n");
  EXPECT_EQ(testing::readFile(dir.file("agent.log")), "new!");
}

}  // namespace
}  // namespace torvak
