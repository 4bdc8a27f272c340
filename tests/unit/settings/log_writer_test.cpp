#include "settings/log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace torvak {
namespace {

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// "line 07 ......\n", `size` bytes.
std::string line(int n, std::size_t size = 20) {
  std::string text = "line " + std::string(n < 10 ? "0" : "") + std::to_string(n) + " ";
  return text + std::string(size - text.size() - 1, '.') + "\n";
}

std::string lines(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) text += line(n);
  return text;
}

std::unique_ptr<LogWriter> openWriter(const std::string& folder, LogLimits limits) {
  Result<std::unique_ptr<LogWriter>> writer = LogWriter::open(folder, limits);
  EXPECT_TRUE(writer.ok()) << writer.error().text;
  return writer ? std::move(writer).value() : nullptr;
}

void writeLine(LogWriter& writer, const std::string& text) {
  EXPECT_TRUE(writer.makeRoomFor(text.size()).ok());
  EXPECT_TRUE(writer.append(text).ok());
}

// Limit 100 bytes, lines of 20: five lines to a file, two older files kept.
TEST(LogWriter, RotatesAtTheLimitKeepingTheNewestOlderFiles) {
  testing::TempDir dir;
  std::string folder = dir.file("state/logs");
  auto writer = openWriter(folder, {.rotateAt = 100, .kept = 2});
  ASSERT_TRUE(writer);
  for (int n = 1; n <= 18; ++n) writeLine(*writer, line(n));

  EXPECT_EQ(testing::listFolder(folder),
            (std::vector<std::string>{"agent.log", "agent.log.1", "agent.log.2"}));
  EXPECT_EQ(testing::readFile(folder + "/agent.log"), lines(16, 18));
  EXPECT_EQ(testing::readFile(folder + "/agent.log.1"), lines(11, 15));
  EXPECT_EQ(testing::readFile(folder + "/agent.log.2"), lines(6, 10));  // 1-5 dropped
}

TEST(LogWriter, GoesOnInTheFileItFindsAndCountsWhatItHolds) {
  testing::TempDir dir;
  testing::writeFile(dir.file("agent.log"), lines(1, 4));
  auto writer = openWriter(dir.path(), {.rotateAt = 100, .kept = 5});
  ASSERT_TRUE(writer);
  writeLine(*writer, line(5));
  writeLine(*writer, line(6));

  EXPECT_EQ(testing::readFile(dir.file("agent.log.1")), lines(1, 5));
  EXPECT_EQ(testing::readFile(dir.file("agent.log")), line(6));
}

TEST(LogWriter, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
  testing::TempDir dir;
  auto writer = openWriter(dir.path(), {.rotateAt = 100, .kept = 5});
  ASSERT_TRUE(writer);
  writeLine(*writer, line(1));
  writeLine(*writer, line(2, 150));
  writeLine(*writer, line(3));

  EXPECT_EQ(testing::readFile(dir.file("agent.log.2")), line(1));
  EXPECT_EQ(testing::readFile(dir.file("agent.log.1")), line(2, 150));
  EXPECT_EQ(testing::readFile(dir.file("agent.log")), line(3));
}

// A folder where agent.log would be moved stands for a file that cannot move (on Windows, one
// another program holds open): no older file may be lost, and the log goes on in agent.log.
// Limit 160: the next try comes once the file has grown by 10 bytes.
TEST(LogWriter, WhenAgentLogCannotMoveItGrowsOnAndTriesAgainLater) {
  testing::TempDir dir;
  testing::writeFile(dir.file("agent.log.1"), "older\n");
  std::filesystem::create_directories(fsPath(dir.file("agent.log.0/in-the-way")));
  auto writer = openWriter(dir.path(), {.rotateAt = 160, .kept = 5});
  ASSERT_TRUE(writer);
  for (int n = 1; n <= 8; ++n) writeLine(*writer, line(n));

  EXPECT_FALSE(writer->makeRoomFor(20).ok());
  EXPECT_TRUE(writer->makeRoomFor(5).ok()) << "tried again at once";
  ASSERT_TRUE(writer->append(line(9)).ok());
  EXPECT_FALSE(writer->makeRoomFor(20).ok()) << "not tried again once grown past its margin";
  EXPECT_EQ(testing::readFile(dir.file("agent.log")), lines(1, 9));
  EXPECT_EQ(testing::readFile(dir.file("agent.log.1")), "older\n");

  std::filesystem::remove_all(fsPath(dir.file("agent.log.0")));
  writeLine(*writer, line(10));
  EXPECT_EQ(testing::readFile(dir.file("agent.log.1")), lines(1, 9));
  EXPECT_EQ(testing::readFile(dir.file("agent.log.2")), "older\n");
  EXPECT_EQ(testing::readFile(dir.file("agent.log")), line(10));
}

// Gone as a user's delete takes it. Natively the name goes at once. Under Wine a name deleted
// while a handle holds the file stays until the handle is closed, and libstdc++'s remove_all
// never returns there: the folder goes to a bin instead, as Explorer deletes by default.
void takeAway(testing::TempDir& dir, const std::string& name) {
#ifdef _WIN32
  std::filesystem::create_directories(fsPath(dir.file("bin")));
  std::filesystem::rename(fsPath(dir.file(name)), fsPath(dir.file("bin/gone")));
#else
  std::filesystem::remove_all(fsPath(dir.file(name)));
#endif
}

// Someone tidies up while the agent runs. The file the writer holds open would take the lines
// on without a name, so they would be lost until a restart.
TEST(LogWriter, AFolderOrFileDeletedMeanwhileIsMadeAgainByTheNextRecord) {
  for (const char* deleted : {"state", "state/logs", "state/logs/agent.log"}) {
    testing::TempDir dir;
    std::string folder = dir.file("state/logs");
    auto writer = openWriter(folder, {.rotateAt = 100, .kept = 2});
    ASSERT_TRUE(writer);
    writeLine(*writer, line(1));
    ASSERT_EQ(testing::readFile(folder + "/agent.log"), line(1));

    takeAway(dir, deleted);
    writeLine(*writer, line(2));
    writeLine(*writer, line(3));

    EXPECT_EQ(testing::readFile(folder + "/agent.log"), lines(2, 3)) << deleted;
    // The size starts again too: the limit counts the new file.
    for (int n = 4; n <= 7; ++n) writeLine(*writer, line(n));
    EXPECT_EQ(testing::readFile(folder + "/agent.log"), line(7)) << deleted;
    EXPECT_EQ(testing::readFile(folder + "/agent.log.1"), lines(2, 6)) << deleted;
  }
}

TEST(LogWriter, AFolderThatCannotBeMadeIsAnError) {
  testing::TempDir dir;
  testing::writeFile(dir.file("logs"), "a file where the folder belongs");
  Result<std::unique_ptr<LogWriter>> writer = LogWriter::open(dir.file("logs"));
  ASSERT_FALSE(writer.ok());
  EXPECT_NE(writer.error().text.find("logs"), std::string::npos) << writer.error().text;
}

}  // namespace
}  // namespace torvak
