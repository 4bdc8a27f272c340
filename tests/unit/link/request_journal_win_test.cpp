// The journal when another program holds its file at the moment it is written anew, with the
// real sharing rules of Windows: a backup or an antivirus scan that opens it sharing nothing,
// or one that shares reading and writing but not deleting, so that it cannot be replaced.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/utf.h"
#include "common/win_handles.h"
#include "link/protocol.h"
#include "link/request_journal.h"
#include "test_support.h"

namespace torvak {
namespace {

using Claim = RequestJournal::Claim;
using testing::TempDir;

std::string success(const std::string& id) {
  return writeMessage(ResultMessage{.RequestID = id, .Success = true, .DocumentNumber = "1"});
}

class JournalHeldTest : public ::testing::Test {
 protected:
  std::unique_ptr<RequestJournal> open() {
    JournalLimits limits{.rewriteSlack = 4, .rewriteRetryFirst = std::chrono::hours(1)};
    return RequestJournal::open(path, {}, limits).value();
  }

  // Grabs the file at the journal's first rewrite, as the other program would.
  void holdAtFirstRewrite(RequestJournal& journal, DWORD share) {
    journal.setBeforeRewrite([this, share] {
      if (++rewrites != 1) return;
      holder.reset(CreateFileW(toWide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(holder) << GetLastError();
    });
  }

  // Carries out request n; false when its start was refused.
  static bool carryOut(RequestJournal& journal, int n, std::vector<std::string>& refused) {
    std::string id = "r" + std::to_string(n);
    EXPECT_EQ(journal.claim(id), Claim::New) << id;
    if (Status started = journal.recordStart(id); !started) {
      refused.push_back(started.error().text);
      return false;
    }
    (void)journal.recordResult(id, success(id));  // kept in memory even when the disk refuses
    return true;
  }

  TempDir dir;
  std::string path = dir.file("requests-test.jsonl");
  UniqueFileHandle holder;
  int rewrites = 0;
};

// Held sharing nothing: records are refused with the system's reason while it is held; once it
// is free the next record lands and the whole journal is written from memory.
TEST_F(JournalHeldTest, AFileHeldSharingNothingIsWrittenWholeOnceFree) {
  auto journal = open();
  holdAtFirstRewrite(*journal, 0);
  std::vector<std::string> refused;
  std::vector<int> carried;
  for (int n = 0; n < 20; ++n) {
    if (carryOut(*journal, n, refused)) carried.push_back(n);
  }
  ASSERT_TRUE(holder) << "the rewrite was never tried";
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0].find("CreateFileW"), std::string::npos) << refused[0];
  int rewritesWhileHeld = rewrites;
  holder.reset();

  ASSERT_TRUE(carryOut(*journal, 20, refused));
  carried.push_back(20);
  EXPECT_EQ(rewrites, rewritesWhileHeld + 1) << "written anew as soon as it was free";
  journal.reset();

  auto reopened = open();
  for (int n : carried) {
    std::string id = "r" + std::to_string(n);
    EXPECT_EQ(reopened->storedResult(id), success(id)) << id;
  }
  EXPECT_EQ(testing::listFolder(dir.path()), std::vector<std::string>{"requests-test.jsonl"});
}

// Held sharing reading and writing but not deleting: it cannot be replaced, but it takes every
// record; the rewrite is not tried again at each append, and nothing is lost.
TEST_F(JournalHeldTest, AFileThatCannotBeReplacedStillTakesEveryRecord) {
  auto journal = open();
  holdAtFirstRewrite(*journal, FILE_SHARE_READ | FILE_SHARE_WRITE);
  std::vector<std::string> refused;
  for (int n = 0; n < 50; ++n) ASSERT_TRUE(carryOut(*journal, n, refused)) << refused.back();
  ASSERT_TRUE(holder) << "the rewrite was never tried";
  EXPECT_EQ(rewrites, 1) << "a failed rewrite waits for its back-off";
  holder.reset();
  journal.reset();

  auto reopened = open();
  for (int n = 0; n < 50; ++n) {
    std::string id = "r" + std::to_string(n);
    EXPECT_EQ(reopened->storedResult(id), success(id)) << id;
  }
}

}  // namespace
}  // namespace torvak
