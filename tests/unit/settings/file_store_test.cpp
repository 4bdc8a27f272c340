#include "settings/file_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "test_support.h"

namespace torvak {
namespace {

using std::chrono::milliseconds;

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

TEST(FileStorePatientRead, AMissingFileIsNotFoundAtOnce) {
  testing::TempDir dir;
  // A day of patience: were a missing file retried, the test would hang until the watchdog.
  for (std::string path :
       {dir.file("agent-config.json"), dir.file("no-folder/agent-config.json")}) {
    Result<std::string> content = readWholeFilePatiently(path, std::chrono::hours(24));
    ASSERT_FALSE(content.ok()) << path;
    EXPECT_EQ(content.error().kind, ErrorKind::NotFound) << content.error().text;
  }
}

TEST(FileStorePatientRead, AFileThatStaysUnreadableFailsOnceThePatienceHasPassed) {
  testing::TempDir dir;
  // A folder where the file belongs cannot be read as a file on either system.
  std::string path = dir.file("agent-config.json");
  std::filesystem::create_directory(fsPath(path));
  const Clock::duration patience = milliseconds(350);  // the first waits: 100, 200, then 50 ms

  TimePoint start = Clock::now();
  Result<std::string> content = readWholeFilePatiently(path, patience);
  Clock::duration waited = Clock::now() - start;

  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().kind, ErrorKind::Io);
  EXPECT_NE(content.error().text.find(path), std::string::npos) << content.error().text;
  EXPECT_GE(waited, patience) << "it gave up before its patience had passed";
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(path))) << "left as it was";

  Result<std::string> once = readWholeFilePatiently(path, Clock::duration::zero());
  ASSERT_FALSE(once.ok());
  EXPECT_EQ(once.error().text, content.error().text);
}

}  // namespace
}  // namespace torvak
