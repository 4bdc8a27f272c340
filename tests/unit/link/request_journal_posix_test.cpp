// The journal against a disk that refuses writes, natively: a file size limit (RLIMIT_FSIZE)
// makes write() stop part way with EFBIG, as a full disk stops with ENOSPC.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "link/protocol.h"
#include "link/request_journal.h"
#include "settings/file_store.h"
#include "test_support.h"

namespace torvak {
namespace {

using Claim = RequestJournal::Claim;
using testing::TempDir;

// Files of this process may not grow beyond `bytes` for the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_{};
  void (*old_)(int);
};

std::string success(const std::string& id) {
  return writeMessage(ResultMessage{.RequestID = id, .Success = true, .DocumentNumber = "1"});
}

class JournalDiskTest : public ::testing::Test {
 protected:
  std::unique_ptr<RequestJournal> open(JournalLimits limits = {}) {
    return RequestJournal::open(path, {}, limits, systemWallMilliseconds, "jednotka").value();
  }
  std::string content() { return readWholeFile(path).value(); }

  TempDir dir;
  std::string path = dir.file("requests-test.jsonl");
};

// A record the disk does not take is refused with the system's reason, leaves no part of its
// line behind, and is written once the disk takes lines again: without a restart, and with the
// result that failed meanwhile, which the journal kept.
TEST_F(JournalDiskTest, ARecordTheDiskRefusesIsReportedAndWrittenLater) {
  testing::RecordingLogSink log;
  auto journal = open();
  ASSERT_EQ(journal->claim("before"), Claim::New);
  ASSERT_TRUE(journal->recordStart("before").ok());
  ASSERT_EQ(journal->claim("late"), Claim::New);
  ASSERT_TRUE(journal->recordStart("late").ok());
  const std::string written = content();
  {
    FileSizeLimit full(written.size() + 20);  // room for part of a line
    ASSERT_EQ(journal->claim("refused"), Claim::New);
    Status started = journal->recordStart("refused");
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().text.find(std::strerror(EFBIG)), std::string::npos)
        << started.error().text;
    EXPECT_FALSE(journal->recordResult("late", success("late")).ok());
    EXPECT_EQ(content(), written) << "no part of a failed line is left";
  }
  EXPECT_EQ(journal->claim("refused"), Claim::New) << "refused, never carried out";
  ASSERT_TRUE(journal->recordStart("refused").ok());
  EXPECT_EQ(journal->storedResult("late"), success("late"));

  auto reopened = open();
  EXPECT_EQ(testing::listFolder(dir.path()), std::vector<std::string>{"requests-test.jsonl"});
  EXPECT_EQ(reopened->storedResult("late"), success("late")) << "written again from memory";
  EXPECT_EQ(reopened->claim("refused"), Claim::Finished) << "its start is on disk";

  bool logged = false;
  for (const auto& event : log.events()) {
    logged |= event.level == LogLevel::Error && event.unit == "jednotka" &&
              event.text.find(std::strerror(EFBIG)) != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A rewrite that cannot be made (here: no temporary file can be created beside the journal)
// leaves the journal appending to its file, and is tried again after its back-off, not at every
// append.
TEST_F(JournalDiskTest, AFailedRewriteIsNotRetriedAtEveryAppend) {
  JournalLimits limits{.rewriteSlack = 2, .rewriteRetryFirst = std::chrono::hours(1)};
  auto journal = open(limits);
  int rewrites = 0;
  journal->setBeforeRewrite([&] {
    if (++rewrites > 1) return;
    for (int attempt = 0; attempt <= 100; ++attempt) {
      std::filesystem::create_directory(std::filesystem::u8path(
          path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt)));
    }
  });
  for (int n = 0; n < 50; ++n) {
    std::string id = "r" + std::to_string(n);
    ASSERT_EQ(journal->claim(id), Claim::New);
    ASSERT_TRUE(journal->recordStart(id).ok()) << n;
    ASSERT_TRUE(journal->recordResult(id, success(id)).ok()) << n;
  }
  EXPECT_EQ(rewrites, 1);
  journal.reset();
  for (int attempt = 0; attempt <= 100; ++attempt) {
    std::filesystem::remove(std::filesystem::u8path(path + ".tmp-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(attempt)));
  }
  auto reopened = open();
  EXPECT_EQ(reopened->storedResult("r49"), success("r49"));
  EXPECT_EQ(reopened->size(), 50u);
}

}  // namespace
}  // namespace torvak
