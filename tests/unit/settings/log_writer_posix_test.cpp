#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "settings/log_writer.h"
#include "test_support.h"

namespace torvak {
namespace {

struct InChild {
  std::string skipped;  // why the disk could not be made
  std::string failed;   // what the check found wrong
};

// Runs `check` in a child process that sees a tmpfs of `options` at `where`: mounted in a mount
// namespace of the child's own, so that nothing else on the machine ever sees the tiny disk.
// A child, since a process with threads (gtest's, a peer's) cannot leave its mount namespace.
InChild onTinyDisk(const std::string& where, const char* options,
                   const std::function<std::string()>& check) {
  if (::geteuid() != 0) return {"a tiny disk of its own needs root (unshare -m, mount)", {}};
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {{}, std::string("pipe: ") + std::strerror(errno)};
  pid_t child = ::fork();
  if (child < 0) return {{}, std::string("fork: ") + std::strerror(errno)};
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string said;
    if (::unshare(CLONE_NEWNS) != 0) {
      said = std::string("-unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      said = std::string("-mount --make-rprivate /: ") + std::strerror(errno);
    } else if (::mount("tiny", where.c_str(), "tmpfs", 0, options) != 0) {
      said = std::string("-mount -t tmpfs: ") + std::strerror(errno);
    } else {
      said = "+" + check();
    }
    for (std::string_view rest = said; !rest.empty();) {
      ssize_t written = ::write(pipeFds[1], rest.data(), rest.size());
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (said.empty()) return {{}, "the child said nothing, status " + std::to_string(status)};
  if (said[0] == '-') return {said.substr(1), {}};
  return {{}, said.substr(1)};
}

// "record 0007 .....\n", 100 bytes: a page of 4 KiB never ends at a line's end.
std::string record(int n) {
  std::string text = "record " + std::to_string(10000 + n).substr(1) + " ";
  return text + std::string(100 - text.size() - 1, '.') + "\n";
}

// A real full disk: tmpfs takes a write up to its last free page, so the line that does not fit
// would be left in part. The next record, once there is room again, must begin a line of its
// own: the part is cut back, or the record begins with a line end.
TEST(LogWriterPosix, ARecordAfterAWriteTheFullDiskCutShortBeginsALineOfItsOwn) {
  testing::TempDir dir;
  InChild outcome = onTinyDisk(dir.path(), "size=16k", [&]() -> std::string {
    std::string folder = dir.file("logs");
    std::string filler = dir.file("filler");
    testing::writeFile(filler, std::string(4096, 'f'));  // a page to free later
    Result<std::unique_ptr<LogWriter>> writer = LogWriter::open(folder);
    if (!writer) return "open: " + writer.error().text;
    int n = 1;
    for (; n < 1000; ++n) {
      if (!writer.value()->append(record(n))) break;
    }
    if (n == 1000) return "the disk never filled";
    if (writer.value()->append(record(n + 1))) return "a write on the full disk went";
    std::string before = testing::readFile(folder + "/agent.log").value_or("");

    if (::unlink(filler.c_str()) != 0) return std::string("unlink: ") + std::strerror(errno);
    Status after = writer.value()->append(record(n + 2));
    if (!after) return "no write once there was room: " + after.error().text;
    std::string kept = testing::readFile(folder + "/agent.log").value_or("");
    std::string expected = before + (before.ends_with("\n") ? "" : "\n") + record(n + 2);
    if (kept != expected) {
      return "after the failed line: " + kept.substr(before.size() > 120 ? before.size() - 120 : 0);
    }
    return {};
  });
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  EXPECT_EQ(outcome.failed, "");
}

}  // namespace
}  // namespace torvak
