// A name lookup that outlives the deadline of its connectTcp, on every run: the system's lookup
// is made to wait for the test, which lets it go only once the call has returned.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/posix_handles.h"
#include "net/tcp.h"
#include "peer_address.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

// The mount namespace of a thread of this process, as /proc names it; empty once it has ended.
std::string mountNamespaceOf(const std::string& task) {
  std::error_code error;
  std::filesystem::path link =
      std::filesystem::read_symlink("/proc/self/task/" + task + "/ns/mnt", error);
  return error ? std::string() : link.string();
}

// Whether a thread other than `self` is in `self`'s mount namespace.
bool anotherThreadIn(const std::string& self) {
  std::string ours = mountNamespaceOf(self);
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name = task.path().filename().string();
    if (name != self && mountNamespaceOf(name) == ours) return true;
  }
  return false;
}

// Runs on a thread of its own, in a mount namespace of that thread's own (a namespace belongs to
// a thread, and to the threads it starts), where /etc/hosts is a pipe that nobody writes: the
// system's lookup of "localhost" waits in opening it until the test opens the pipe's other end.
// Returns what went wrong, or why it could not be tried ("-" first).
std::string lookupOutlivingItsCall(const std::string& pipe, uint16_t port) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("-unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("-mount --make-rprivate /: ") + std::strerror(errno);
  }
  if (::mount(pipe.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("-mount --bind over /etc/hosts: ") + std::strerror(errno);
  }
  std::string self = std::to_string(testing::currentSystemThreadId());

  Result<std::unique_ptr<Stream>> early = connectTcp("localhost", port, deadlineAfter(100ms));
  if (early.ok()) return "connected although the lookup cannot end";
  std::string timeout = "dial tcp localhost:" + std::to_string(port) + ": i/o timeout";
  if (early.error().kind != ErrorKind::Timeout || early.error().text != timeout) {
    return "not the timeout: " + early.error().text;
  }
  if (!anotherThreadIn(self)) return "no lookup thread left behind";

  // The call has returned and freed what was its own. Opening the pipe's other end succeeds
  // once the lookup has it open, and lets the lookup's open return; the lookup then finds no
  // name there (a pipe cannot be read as the hosts file is) and ends in its own time, which a
  // slow name server may stretch.
  UniqueFd writer;
  for (auto until = Clock::now() + 30s; !writer && Clock::now() < until;) {
    writer.reset(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer) std::this_thread::sleep_for(1ms);
  }
  if (!writer) return "the lookup never opened /etc/hosts";
  writer.reset();
  for (auto until = Clock::now() + 120s; anotherThreadIn(self);) {
    if (Clock::now() >= until) return "the lookup thread did not end";
    std::this_thread::sleep_for(1ms);
  }

  // Lookups after it are not disturbed.
  if (::umount2("/etc/hosts", 0) != 0) return std::string("umount: ") + std::strerror(errno);
  Result<std::unique_ptr<Stream>> later = connectTcp("localhost", port, deadlineAfter(10s));
  if (!later.ok()) return "a later connection failed: " + later.error().text;
  if (!later.value()->write("ping", deadlineAfter(10s)).ok()) return "a later write failed";
  if (testing::readExactly(*later.value(), 4, deadlineAfter(10s)) != "ping") return "no echo";
  return {};
}

// The caller stops waiting at its deadline; the lookup thread, which ends after the call, must
// not touch anything the caller has freed (AddressSanitizer and ThreadSanitizer watch it).
TEST(TcpPosix, LookupThatOutlivesItsDeadlineIsLeftBehindSafely) {
  auto echo = testing::peer("TORVAK_PEER_TCP_ECHO");
  if (!echo) GTEST_SKIP() << "no echo peer";
  if (::geteuid() != 0) GTEST_SKIP() << "a lookup held up on purpose needs root (unshare, mount)";
  testing::TempDir dir;
  std::string pipe = dir.file("hosts");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  std::string outcome;
  std::thread([&] { outcome = lookupOutlivingItsCall(pipe, echo->port); }).join();
  if (outcome.starts_with('-')) GTEST_SKIP() << outcome.substr(1);
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace torvak
