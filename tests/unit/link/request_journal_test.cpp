#include "link/request_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "link/protocol.h"
#include "link/websocket_client.h"
#include "settings/file_store.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Claim = RequestJournal::Claim;

constexpr int64_t kDay = 24LL * 60 * 60 * 1000;

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<RequestJournal> open(JournalLimits limits = {}) {
    Result<std::unique_ptr<RequestJournal>> opened =
        RequestJournal::open(path, {}, limits, [this] { return now; });
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error().text);
    return opened ? std::move(opened).value() : nullptr;
  }

  // A request carried out to its end, as the client does it.
  static void finish(RequestJournal& journal, const std::string& id, const std::string& result) {
    ASSERT_EQ(journal.claim(id), Claim::New);
    ASSERT_TRUE(journal.recordStart(id).ok());
    ASSERT_TRUE(journal.recordResult(id, result).ok());
  }

  std::string content() { return readWholeFile(path).value(); }

  std::vector<std::string> folderNames() {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::u8path(dir.path()))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A line as the journal writes it, at the current time.
  std::string line(const std::string& id, const std::string& event,
                   const std::string& result = "") {
    std::string text =
        R"({"id":")" + id + R"(","event":")" + event + R"(","at":)" + std::to_string(now);
    if (!result.empty()) text += R"(,"result":")" + result + R"(")";
    return text + "}\n";
  }

  static std::vector<std::string> heldIds(RequestJournal& journal, Clock::duration hold = 10min) {
    std::vector<std::string> ids;
    for (const auto& held : journal.heldResults(hold)) ids.push_back(held.requestId);
    return ids;
  }

  TempDir dir;
  std::string path = dir.file("requests-test.jsonl");
  int64_t now = 1'800'000'000'000;  // a fixed wall clock the tests move by hand
};

// Journals written by earlier versions are read by later ones and the other way round: the lines'
// bytes stay as they are, awkward ids and results included, appended and rewritten alike.
TEST_F(JournalTest, TheFileKeepsItsBytes) {
  const std::string awkward = "Účet \"q\" \\ / <a> & \x01\x1f\x7f \u2028 \xff\xfe end";
  const std::string result = writeMessage(ResultMessage{.RequestID = awkward, .Success = true});
  const std::string id = R"(Účet \"q\" \\ / <a> & \u0001\u001f)"
                         "\x7f"
                         " \u2028 \uFFFD\uFFFD end";
  const std::string resultText =
      R"({\"type\":\"result\",\"requestId\":\"Účet \\\"q\\\" \\\\ / \\u003ca\\u003e \\u0026 )"
      R"(\\u0001\\u001f)"
      "\x7f"
      R"( \\u2028 \\ufffd\\ufffd end\",\"success\":true})";
  const std::string expected = R"({"at":1800000000000,"event":"start","id":")" + id + "\"}\n" +
                               R"({"at":1800000000000,"event":"result","id":")" + id +
                               R"(","result":")" + resultText +
                               "\"}\n"
                               R"({"at":1800000000005,"event":"start","id":"r2"})"
                               "\n"
                               R"({"at":1800000000005,"event":"result","id":"r2","result":"{}"})"
                               "\n"
                               R"({"event":"delivered","id":"r2"})"
                               "\n";
  {
    std::unique_ptr<RequestJournal> journal = open();
    finish(*journal, awkward, result);
    now += 5;
    finish(*journal, "r2", "{}");
    journal->markDelivered("r2");
    EXPECT_EQ(content(), expected);
  }
  std::unique_ptr<RequestJournal> reopened = open();  // a rewrite from what was read
  EXPECT_EQ(content(), expected);
  // What is not UTF-8 was written as U+FFFD, and is read so.
  EXPECT_EQ(reopened->storedResult("Účet \"q\" \\ / <a> & \x01\x1f\x7f \u2028 \uFFFD\uFFFD end"),
            result);
}

TEST_F(JournalTest, ARequestSeenAgainIsNeverCarriedOutTwice) {
  auto journal = open();
  EXPECT_EQ(journal->claim("r1"), Claim::New);
  EXPECT_EQ(journal->claim("r1"), Claim::InProgress);
  EXPECT_EQ(journal->storedResult("r1"), std::nullopt);

  ASSERT_TRUE(
      journal->recordResult("r1", R"({"type":"result","requestId":"r1","success":true})").ok());
  EXPECT_EQ(journal->claim("r1"), Claim::Finished);
  EXPECT_EQ(journal->storedResult("r1"), R"({"type":"result","requestId":"r1","success":true})");
  EXPECT_EQ(journal->claim("r2"), Claim::New) << "other ids are independent";
}

TEST_F(JournalTest, EverythingSurvivesARestart) {
  {
    auto journal = open();
    finish(*journal, "done", "A");
    journal->markDelivered("done");
    finish(*journal, "waiting", "B");
    now += 1000;
    finish(*journal, "later", "C");
    ASSERT_EQ(journal->claim("cut short"), Claim::New);  // the agent ends during this import
    ASSERT_TRUE(journal->recordStart("cut short").ok());
  }
  now += 1000;
  auto journal = open();

  EXPECT_EQ(journal->claim("done"), Claim::Finished);
  EXPECT_EQ(journal->storedResult("later"), "C");
  // Undelivered results wait for the next connection, oldest first.
  EXPECT_EQ(heldIds(*journal), (std::vector<std::string>{"waiting", "later", "cut short"}));
  // The interrupted import is not carried out again: its outcome is unknown.
  EXPECT_EQ(journal->claim("cut short"), Claim::Finished);
  std::string unknown = journal->storedResult("cut short").value();
  EXPECT_NE(unknown.find(R"("requestId":"cut short","success":false)"), std::string::npos);
  EXPECT_NE(unknown.find("POHOD"), std::string::npos) << unknown;
}

TEST_F(JournalTest, HeldResultsAreThoseNotDeliveredWithinTheHold) {
  auto journal = open();
  finish(*journal, "old", "A");
  now += 11 * 60 * 1000;
  finish(*journal, "new", "B");
  finish(*journal, "sent", "C");
  journal->markDelivered("sent");
  EXPECT_EQ(heldIds(*journal, 10min), std::vector<std::string>{"new"});

  journal->markDelivered("new", false);  // e.g. answered again: must be written again
  journal->markDelivered("sent", false);
  EXPECT_EQ(heldIds(*journal, 10min), (std::vector<std::string>{"new", "sent"}));
}

TEST_F(JournalTest, ADamagedJournalIsSetAsideAndWhatCouldBeReadIsKept) {
  {
    std::ofstream file(std::filesystem::u8path(path), std::ios::binary);
    file << line("r1", "start") << line("r1", "result", "R1") << "\x01garbage\n"
         << line("r2", "start");
  }
  auto journal = open();

  EXPECT_EQ(journal->storedResult("r1"), "R1");
  EXPECT_EQ(journal->claim("r2"), Claim::Finished) << "started, never ended: unknown outcome";
  std::vector<std::string> names = folderNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "requests-test.jsonl");
  EXPECT_TRUE(names[1].starts_with("requests-test.jsonl.bad-")) << names[1];
}

// Lines from other programs or other hands: only what the journal could have written is read;
// anything else makes the file damaged (set aside), but a line of ours with more in it is ours.
TEST_F(JournalTest, ReadsOnlyItsOwnKindOfLine) {
  struct Case {
    const char* what;
    std::string line;
    bool ours;
  } cases[] = {
      {"as written", R"({"at":5,"event":"start","id":"r"})", true},
      {"members in another order, more of them", R"({"x":[1,{"y":2}],"id":"r","event":"start"})",
       true},
      {"a time that is no whole number", R"({"at":"soon","event":"start","id":"r"})", true},
      {"a later duplicate wins", R"({"id":5,"event":"start","id":"r"})", true},
      {"a later duplicate of the wrong type wins", R"({"id":"r","event":"start","id":5})", false},
      {"names spelt otherwise", R"({"ID":"r","event":"start"})", false},
      {"an id that is no text", R"({"id":7,"event":"start"})", false},
      {"no event", R"({"id":"r"})", false},
      {"an event of another kind", R"({"id":"r","event":"begun"})", false},
      {"a result without its text", R"({"id":"r","event":"result","result":5})", false},
      {"an array", R"([{"id":"r","event":"start"}])", false},
      {"bytes that are not UTF-8", "{\"id\":\"r\xff\",\"event\":\"start\"}", false},
      {"trailing data", R"({"id":"r","event":"start"} x)", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(std::filesystem::u8path(dir.path()));
    std::filesystem::create_directories(std::filesystem::u8path(dir.path()));
    {
      std::ofstream file(std::filesystem::u8path(path), std::ios::binary);
      file << c.line << "\n";
    }
    auto journal = open();
    ASSERT_NE(journal, nullptr) << c.what;
    EXPECT_EQ(folderNames().size(), c.ours ? 1u : 2u) << c.what;
    EXPECT_EQ(journal->claim("r"), c.ours ? Claim::Finished : Claim::New) << c.what;
  }
}

TEST_F(JournalTest, ALastLineCutShortByACrashIsNoDamage) {
  {
    std::ofstream file(std::filesystem::u8path(path), std::ios::binary);
    std::string cut = line("r2", "result", "R2");
    file << line("r1", "result", "R1") << cut.substr(0, cut.size() / 2);
  }
  auto journal = open();
  EXPECT_EQ(journal->storedResult("r1"), "R1");
  EXPECT_EQ(journal->claim("r2"), Claim::New);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"requests-test.jsonl"});
}

TEST_F(JournalTest, EntriesAreKeptSevenDaysAndAtMostTheLimit) {
  auto journal = open(JournalLimits{.keepMilliseconds = 7 * kDay, .maxEntries = 3});
  ASSERT_EQ(journal->claim("running"), Claim::New);  // in progress: never forgotten
  finish(*journal, "a", "A");
  finish(*journal, "b", "B");
  finish(*journal, "c", "C");
  EXPECT_EQ(journal->size(), 3u);
  EXPECT_EQ(journal->claim("a"), Claim::New) << "the oldest finished entry made room";
  EXPECT_EQ(journal->claim("running"), Claim::InProgress);
  journal.reset();  // the agent ends

  now += 8 * kDay;
  auto reopened = open(JournalLimits{.keepMilliseconds = 7 * kDay, .maxEntries = 3});
  EXPECT_EQ(reopened->claim("c"), Claim::New) << "older than seven days";
}

TEST_F(JournalTest, TheFileStaysBoundedByTheEntriesItHolds) {
  JournalLimits limits{.maxEntries = 10, .rewriteSlack = 20};
  auto journal = open(limits);
  std::string result(200, 'x');
  for (int i = 0; i < 100; ++i) {
    std::string id = "r" + std::to_string(i);
    finish(*journal, id, result);
    journal->markDelivered(id);
  }
  journal.reset();
  std::string file = content();
  // 10 entries of three lines, plus at most twice that and the slack appended since.
  EXPECT_LE(std::count(file.begin(), file.end(), '\n'), 2 * 30 + 20);
  EXPECT_EQ(open(limits)->size(), 10u);
}

TEST_F(JournalTest, AnUnreadableJournalIsAnErrorNotAnEmptyOne) {
  std::filesystem::create_directory(std::filesystem::u8path(path));  // in the file's place
  Result<std::unique_ptr<RequestJournal>> opened = RequestJournal::open(path);
  EXPECT_FALSE(opened.ok());
}

TEST(JournalFileName, NamesTheUnitWithoutShowingItsKey) {
  std::string name = journalFileName("tv_secret0001");
  EXPECT_TRUE(name.starts_with("requests-") && name.ends_with(".jsonl")) << name;
  EXPECT_EQ(name.find("secret"), std::string::npos);
  EXPECT_EQ(name, journalFileName("tv_secret0001"));
  EXPECT_NE(name, journalFileName("tv_secret0002"));
}

}  // namespace
}  // namespace torvak
