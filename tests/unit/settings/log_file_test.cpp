/*
 * Has several threads write to one LogFile, closes it and reads agent.log back to check that no
 * record is lost, each thread's order holds and times never run backwards. A second test checks
 * that open reports a folder it cannot use.
 */
#include "settings/log_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace torvak {
namespace {

// A missing file counts as empty and gives no lines, which the caller's size check then catches.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(testing::readFile(path).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogFile, EveryRecordTakenBeforeCloseIsWrittenInOrderAndLaterOnesAreDropped) {
  testing::TempDir dir;
  Result<std::unique_ptr<LogFile>> log = LogFile::open(dir.file("logs"), nullptr);
  ASSERT_TRUE(log.ok()) << log.error().text;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        // The unit's last digit names the thread and the text is its counter: thread 2's eighth
        // record reads [tv_…0002] 7.
        log.value()->write(LogLevel::Info, "tv_…000" + std::to_string(t), std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  log.value()->close(kNoDeadline);
  // Were this one kept, the file would have 2001 lines instead of 2000.
  log.value()->write(LogLevel::Error, "", "after the close");

  std::vector<std::string> lines = fileLines(dir.file("logs/agent.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d INFO  \[tv_…000(\d)\] (\d+))");
  // The number due next from each thread: threads may interleave freely, but each one's own count
  // must run 0, 1, 2 without a gap.
  std::vector<int> next(kThreads, 0);
  std::string previousTime;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    int thread = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[thread]++) << "out of the thread's order: " << line;
    // The first 23 characters, date to milliseconds, have a fixed width, so comparing them as text
    // compares the times.
    EXPECT_GE(line.substr(0, 23), previousTime) << "times out of order";  // within one offset
    previousTime = line.substr(0, 23);
  }
}

TEST(LogFile, AFolderThatCannotBeWrittenFailsTheOpen) {
  testing::TempDir dir;
  testing::writeFile(dir.file("logs"), "a file where the folder belongs");
  Result<std::unique_ptr<LogFile>> log = LogFile::open(dir.file("logs"), nullptr);
  EXPECT_FALSE(log.ok());
}

}  // namespace
}  // namespace torvak
