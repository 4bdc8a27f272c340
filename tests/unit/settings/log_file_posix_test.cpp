/*
 * Links agent.log to /dev/full, writes a hundred records through LogFile and checks that the error
 * callback ran once and named the file.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "settings/log_file.h"
#include "test_support.h"

namespace torvak {
namespace {

// A full disk: the device that refuses every write.
TEST(LogFilePosix, AFailingDiskIsToldOnceAndTheCallersNeverNotice) {
  testing::TempDir dir;
  ASSERT_EQ(::symlink("/dev/full", dir.file("agent.log").c_str()), 0);
  std::atomic<int> told{0};
  std::string text;
  Result<std::unique_ptr<LogFile>> log = LogFile::open(dir.path(), [&](const Error& error) {
    ++told;
    text = error.text;
  });
  ASSERT_TRUE(log.ok()) << log.error().text;
  for (int i = 0; i < 100; ++i) log.value()->write(LogLevel::Info, "", "nowhere to go");
  log.value()->close(kNoDeadline);

  // Looked at only after close has returned, since text is a plain string that the callback writes
  // without a lock.
  EXPECT_EQ(told.load(), 1);
  EXPECT_NE(text.find("agent.log"), std::string::npos) << text;
}

}  // namespace
}  // namespace torvak
