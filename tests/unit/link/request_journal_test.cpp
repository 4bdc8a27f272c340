#include "link/request_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json_text.h"

#include "link/outcome_texts.h"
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

  // A result message as the client writes it.
  static std::string success(const std::string& id, const std::string& number = "") {
    return writeMessage(ResultMessage{.RequestID = id, .Success = true, .DocumentNumber = number});
  }
  static std::string failure(const std::string& id, const std::string& error = "Chyba") {
    return writeMessage(ResultMessage{.RequestID = id, .Success = false, .Error = error});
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
    if (!result.empty()) {
      text += R"(,"result":)";
      appendPlainJsonString(text, result);
    }
    return text + "}\n";
  }

  void writeJournal(std::string_view text) {
    std::ofstream file(std::filesystem::u8path(path), std::ios::binary);
    file << text;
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
                               R"({"at":1800000000005,"event":"result","id":"r2","result":)"
                               R"("{\"type\":\"result\",\"requestId\":\"r2\",\"success\":true}"})"
                               "\n"
                               R"({"event":"delivered","id":"r2"})"
                               "\n";
  {
    std::unique_ptr<RequestJournal> journal = open();
    finish(*journal, awkward, result);
    now += 5;
    finish(*journal, "r2", success("r2"));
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
    finish(*journal, "done", success("done"));
    journal->markDelivered("done");
    finish(*journal, "waiting", success("waiting"));
    now += 1000;
    finish(*journal, "later", failure("later"));
    ASSERT_EQ(journal->claim("cut short"), Claim::New);  // the agent ends during this import
    ASSERT_TRUE(journal->recordStart("cut short").ok());
  }
  now += 1000;
  auto journal = open();

  EXPECT_EQ(journal->claim("done"), Claim::Finished);
  EXPECT_EQ(journal->storedResult("later"), failure("later"));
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
  finish(*journal, "old", success("old"));
  now += 11 * 60 * 1000;
  finish(*journal, "new", success("new"));
  finish(*journal, "sent", success("sent"));
  journal->markDelivered("sent");
  EXPECT_EQ(heldIds(*journal, 10min), std::vector<std::string>{"new"});

  journal->markDelivered("new", false);  // e.g. answered again: must be written again
  journal->markDelivered("sent", false);
  EXPECT_EQ(heldIds(*journal, 10min), (std::vector<std::string>{"new", "sent"}));
}

TEST_F(JournalTest, ADamagedJournalIsSetAsideAndWhatCouldBeReadIsKept) {
  {
    std::ofstream file(std::filesystem::u8path(path), std::ios::binary);
    file << line("r1", "start") << line("r1", "result", success("r1")) << "\x01garbage\n"
         << line("r2", "start");
  }
  auto journal = open();

  EXPECT_EQ(journal->storedResult("r1"), success("r1"));
  EXPECT_EQ(journal->claim("r2"), Claim::Finished) << "started, never ended: unknown outcome";
  std::vector<std::string> names = folderNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "requests-test.jsonl");
  EXPECT_TRUE(names[1].starts_with("requests-test.jsonl.bad-")) << names[1];
}

// Lines from other programs or other hands: only what the journal could have written is read;
// anything else makes the file damaged (set aside) and is never applied, but a line of ours with
// more in it is ours. Each case follows a stored success of "r", which a line that is not ours
// must leave as it is.
TEST_F(JournalTest, ReadsOnlyItsOwnKindOfLine) {
  const std::string stored = success("r", "105");
  auto resultLine = [](const std::string& id, const std::string& result) {
    std::string text = R"({"at":9,"event":"result","id":")" + id + R"(","result":)";
    appendPlainJsonString(text, result);
    return text + "}";
  };
  const std::string longId(RequestJournal::kMaxWholeIdBytes + 1, 'x');
  struct Case {
    const char* what;
    std::string line;
    bool ours;
  } cases[] = {
      {"as written", R"({"at":5,"event":"start","id":"r"})", true},
      {"members in another order, more of them", R"({"x":[1,{"y":2}],"id":"r","event":"start"})",
       true},
      {"a later duplicate wins", R"({"id":5,"event":"start","id":"r"})", true},
      {"a result of the id", resultLine("r", failure("r")), true},
      {"a compact record",
       R"({"at":9,"event":"done","idHash":")" + hashText(hashId("q")) + R"(","outcome":"failure"})",
       true},
      {"a time that is no whole number", R"({"at":"soon","event":"start","id":"r"})", false},
      {"a later duplicate of the wrong type wins", R"({"id":"r","event":"start","id":5})", false},
      {"names spelt otherwise", R"({"ID":"r","event":"start"})", false},
      {"an id that is no text", R"({"id":7,"event":"start"})", false},
      {"an empty id", R"({"id":"","event":"start"})", false},
      {"an id longer than the journal writes", R"({"id":")" + longId + R"(","event":"start"})",
       false},
      {"an id and a hash",
       R"({"id":"r","idHash":")" + hashText(hashId("r")) + R"(","event":"start"})", false},
      {"a hash that is no hash", R"({"idHash":"r","event":"start"})", false},
      {"no event", R"({"id":"r"})", false},
      {"an event of another kind", R"({"id":"r","event":"begun"})", false},
      {"a result without its text", R"({"id":"r","event":"result","result":5})", false},
      {"a result that is no result message", resultLine("r", "{}"), false},
      {"a result of another id", resultLine("r", success("q")), false},
      {"a result whose success is no boolean",
       resultLine("r", R"({"type":"result","requestId":"r","success":"yes"})"), false},
      {"a result whose number is no text",
       resultLine("r", R"({"type":"result","requestId":"r","success":true,"documentNumber":5})"),
       false},
      {"a compact record of another outcome",
       R"({"at":9,"event":"done","idHash":")" + hashText(hashId("q")) + R"(","outcome":"maybe"})",
       false},
      {"a compact record under a whole id",
       R"({"at":9,"event":"done","id":"q","outcome":"success"})", false},
      {"an array", R"([{"id":"r","event":"start"}])", false},
      {"bytes that are not UTF-8", "{\"id\":\"r\xff\",\"event\":\"start\"}", false},
      {"trailing data", R"({"id":"r","event":"start"} x)", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(std::filesystem::u8path(dir.path()));
    std::filesystem::create_directories(std::filesystem::u8path(dir.path()));
    writeJournal(line("r", "result", stored) + c.line + "\n");
    auto journal = open();
    ASSERT_NE(journal, nullptr) << c.what;
    EXPECT_EQ(folderNames().size(), c.ours ? 1u : 2u) << c.what;
    if (!c.ours) {
      EXPECT_EQ(journal->storedResult("r"), stored) << c.what;
    }
  }
}

// A line too long for any the journal writes is damage, skipped without being kept whole; the
// lines around it are read.
TEST_F(JournalTest, AnOverlongLineIsDamageAndTheRestIsRead) {
  std::string huge = R"({"at":1,"event":"start","id":")" +
                     std::string(RequestJournal::kMaxLineBytes + 10, 'x') + "\"}\n";
  writeJournal(line("a", "result", success("a")) + huge + line("b", "result", success("b")));
  auto journal = open();
  EXPECT_EQ(journal->storedResult("a"), success("a"));
  EXPECT_EQ(journal->storedResult("b"), success("b"));
  EXPECT_EQ(journal->size(), 2u);
  EXPECT_EQ(folderNames().size(), 2u) << "set aside";
}

// More imports under way than the journal keeps entries is no file of ours: the excess is
// damage, not memory that is never given back.
TEST_F(JournalTest, MoreImportsUnderWayThanItKeepsAreDamage) {
  JournalLimits limits{.maxEntries = 3};
  std::string text = line("done", "result", success("done"));
  for (int n = 0; n < 10; ++n) text += line("s" + std::to_string(n), "start");
  writeJournal(text);
  auto journal = open(limits);
  EXPECT_EQ(folderNames().size(), 2u) << "set aside";
  EXPECT_EQ(journal->claim("done"), Claim::Finished);
  EXPECT_EQ(journal->claim("s0"), Claim::Finished) << "cut short: its outcome is unknown";
  EXPECT_EQ(journal->claim("s9"), Claim::New);
}

TEST_F(JournalTest, ALastLineCutShortByACrashIsNoDamage) {
  {
    std::ofstream file(std::filesystem::u8path(path), std::ios::binary);
    std::string cut = line("r2", "result", success("r2"));
    file << line("r1", "result", success("r1")) << cut.substr(0, cut.size() / 2);
  }
  auto journal = open();
  EXPECT_EQ(journal->storedResult("r1"), success("r1"));
  EXPECT_EQ(journal->claim("r2"), Claim::New);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"requests-test.jsonl"});
}

// Full results go after seven days or beyond their limit, the ids stay: a request sent again
// after an office was closed for weeks, or after the clock was set far forward or back, is
// answered from its compact record and never imported again, across restarts too. The ids
// themselves go by count alone, the oldest first.
TEST_F(JournalTest, AnIdIsRememberedLongAfterItsResult) {
  const std::string importedBefore = writeMessage(ResultMessage{
      .RequestID = "ok",
      .Success = true,
      .DocumentNumber = "105",
      .Message = "Doklad byl naimportován již 12. 3. 2026 jako 105; znovu se neimportuje."});
  JournalLimits limits{.keepMilliseconds = 7 * kDay, .maxEntries = 3, .maxFinishedIds = 6};
  now = 1'773'316'800'000;  // 12 March 2026, noon UTC: the same day in every time zone
  {
    auto journal = open(limits);
    ASSERT_EQ(journal->claim("running"), Claim::New);  // in progress: never forgotten
    ASSERT_TRUE(journal->recordStart("running").ok());
    finish(*journal, "gone", success("gone"));
    finish(*journal, "ok", success("ok", "105"));
    finish(*journal, "failed", failure("failed"));
    finish(*journal, "maybe",
           failure("maybe", "Spojení přerušeno. " + std::string(kMaybeImportedSentence)));
    finish(*journal, "no number", success("no number"));
    EXPECT_EQ(journal->size(), 3u) << "the limit, with the request in progress";
    EXPECT_EQ(journal->claim("ok"), Claim::Finished) << "pushed out by count";
    EXPECT_EQ(journal->storedResult("ok"), importedBefore);
    finish(*journal, "r6", success("r6"));
    finish(*journal, "r7", success("r7"));
    EXPECT_EQ(journal->claim("running"), Claim::InProgress);
  }
  now += 400 * kDay;  // a closed office, or a clock set forward: every full result ages out
  auto journal = open(limits);
  EXPECT_EQ(journal->size(), 1u) << "only the import cut short, now of unknown outcome";
  EXPECT_EQ(journal->claim("gone"), Claim::New) << "the oldest id made room";
  for (const char* id : {"ok", "failed", "maybe", "no number", "r6", "r7", "running"}) {
    EXPECT_EQ(journal->claim(id), Claim::Finished) << id;
  }
  EXPECT_EQ(journal->storedResult("ok"), importedBefore);
  EXPECT_EQ(journal->storedResult("no number"),
            writeMessage(ResultMessage{
                .RequestID = "no number",
                .Success = true,
                .Message = "Doklad byl naimportován již 12. 3. 2026; znovu se neimportuje."}));
  EXPECT_EQ(journal->storedResult("failed"),
            writeMessage(ResultMessage{.RequestID = "failed",
                                       .Success = false,
                                       .Error = "Doklad byl zpracován již 12. 3. 2026 a jeho "
                                                "import tehdy skončil chybou; znovu se "
                                                "neimportuje."}));
  std::string maybe = journal->storedResult("maybe").value();
  EXPECT_NE(maybe.find(R"("success":false,"error":"Doklad byl zpracován již 12. 3. 2026, ale )"
                       R"(výsledek jeho importu není známý)"),
            std::string::npos)
      << maybe;
  EXPECT_NE(maybe.find("POHOD"), std::string::npos) << maybe;
}

// The same, across many restarts of the journal: after the clock jumps, the ids stay.
TEST_F(JournalTest, AClockSetWrongForgetsNoId) {
  JournalLimits limits{.keepMilliseconds = 7 * kDay, .maxEntries = 2, .maxFinishedIds = 10};
  {
    auto journal = open(limits);
    for (const char* id : {"a", "b", "c", "d"}) finish(*journal, id, success(id));
  }
  for (int64_t jump : {30 * kDay, -3650 * kDay, 7300 * kDay}) {
    now += jump;
    auto journal = open(limits);
    for (const char* id : {"a", "b", "c", "d"}) {
      EXPECT_EQ(journal->claim(id), Claim::Finished) << id << " after " << jump / kDay << " days";
    }
    EXPECT_EQ(journal->finishedIds() + journal->size(), 4u);
  }
}

TEST_F(JournalTest, TheFileStaysBoundedByTheEntriesItHolds) {
  JournalLimits limits{.maxEntries = 10, .rewriteSlack = 20};
  auto journal = open(limits);
  for (int i = 0; i < 100; ++i) {
    std::string id = "r" + std::to_string(i);
    finish(*journal, id, failure(id, std::string(200, 'x')));
    journal->markDelivered(id);
  }
  journal.reset();
  std::string file = content();
  // 10 entries of three lines and 90 compact records, plus at most twice that and the slack
  // appended since.
  EXPECT_LE(std::count(file.begin(), file.end(), '\n'), 2 * (30 + 90) + 20);
  EXPECT_EQ(open(limits)->size(), 10u);
}

// A journal that cannot be read or written keeps imports off, not the journal: claims are
// Unavailable with the reason and try the file again, and once it can be read, what it holds
// is honoured.
TEST_F(JournalTest, AJournalThatCannotBeUsedIsTriedAgainAtEachClaim) {
  JournalLimits limits{.reopenEvery = {}};
  std::filesystem::create_directory(std::filesystem::u8path(path));  // in the file's place
  auto journal = open(limits);
  ASSERT_NE(journal, nullptr);
  ASSERT_TRUE(journal->unavailable().has_value());
  EXPECT_EQ(journal->unavailable()->text, "místo souboru " + path + " je složka");
  Error why;
  EXPECT_EQ(journal->claim("r1", &why), Claim::Unavailable);
  EXPECT_EQ(why.text, journal->unavailable()->text);
  EXPECT_FALSE(journal->recordStart("r1").ok());

  std::filesystem::remove(std::filesystem::u8path(path));
  writeJournal(line("done", "result", success("done")));
  EXPECT_EQ(journal->claim("done"), Claim::Finished);
  EXPECT_EQ(journal->storedResult("done"), success("done"));
  EXPECT_EQ(journal->unavailable(), std::nullopt);
  EXPECT_EQ(journal->claim("r1"), Claim::New);
  EXPECT_TRUE(journal->recordStart("r1").ok());
}

// Ids of any length: one over the limit is kept by its hash, never written whole; its result is
// answered with the id the caller gives, and held for delivery while this process knows the id.
TEST_F(JournalTest, AnIdOfAnyLengthIsJournalledByItsHash) {
  const std::string longId = std::string(5000, 'L') + "ž";
  const std::string cutShort = std::string(5000, 'L') + "š";  // the same start, another id
  {
    auto journal = open();
    finish(*journal, longId, success(longId, "7"));
    ASSERT_EQ(journal->claim(cutShort), Claim::New);
    ASSERT_TRUE(journal->recordStart(cutShort).ok());  // the agent ends during this import
    EXPECT_EQ(journal->claim(longId), Claim::Finished);
    EXPECT_EQ(journal->claim(cutShort), Claim::InProgress);
    EXPECT_EQ(journal->storedResult(longId), success(longId, "7"));
    std::vector<RequestJournal::HeldResult> held = journal->heldResults(10min);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].requestId, longId);
    EXPECT_EQ(held[0].bytes, success(longId, "7"));
    EXPECT_EQ(content().find(std::string(RequestJournal::kMaxWholeIdBytes, 'L')),
              std::string::npos);
  }
  auto journal = open();
  EXPECT_EQ(folderNames().size(), 1u) << "no damage";
  EXPECT_EQ(content().find(std::string(RequestJournal::kMaxWholeIdBytes, 'L')), std::string::npos);
  EXPECT_EQ(journal->claim(longId), Claim::Finished);
  EXPECT_EQ(journal->storedResult(longId), success(longId, "7"));
  EXPECT_EQ(journal->claim(cutShort), Claim::Finished);
  EXPECT_EQ(
      journal->storedResult(cutShort),
      writeMessage(ResultMessage{
          .RequestID = cutShort, .Success = false, .Error = std::string(kUnknownOutcomeText)}));
  EXPECT_TRUE(heldIds(*journal).empty()) << "after a restart their ids are not known";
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
