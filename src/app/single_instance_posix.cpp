#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/environment.h"
#include "common/posix_handles.h"

namespace torvak {

namespace {

UniqueFd instanceLock;

UniqueFd openLockFile(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

std::optional<std::string> runtimeLockPath() {
  auto runtime = getEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  return *runtime + "/torvak-agent.lock";
}

std::string fallbackLockPath() {
  return "/tmp/torvak-agent-" + std::to_string(::getuid()) + ".lock";
}

// XDG_RUNTIME_DIR is the user's own. Without it, or when it is unusable (a value left over
// from another user after su), a per-user name in /tmp, so that a stale variable is not taken
// for a running agent.
UniqueFd openUserLockFile() {
  if (auto path = runtimeLockPath()) {
    if (UniqueFd file = openLockFile(*path)) return file;
  }
  return openLockFile(fallbackLockPath());
}

// A file as /proc/locks names it: "<major>:<minor>:<inode>", the device in hex.
std::optional<std::string> lockIdentity(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%02x:%02x:%lu", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long>(info.st_ino));
  return text;
}

// The files on which some process holds an flock, from lines such as
// "1: FLOCK  ADVISORY  WRITE 4242 00:1a:1234 0 EOF"; a waiter's line ("1: -> FLOCK ...") holds
// nothing.
std::optional<std::set<std::string>> heldFlocks() {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::set<std::string> held;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word && words.size() < 6;) words.push_back(word);
    if (words.size() == 6 && words[1] == "FLOCK") held.insert(words[5]);
  }
  return held;
}

}  // namespace

bool CheckSingleInstance() {
  UniqueFd file = openUserLockFile();
  if (!file) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  instanceLock = std::move(file);
  return true;
}

void ReleaseSingleInstance() {
  instanceLock.reset();  // closing the file drops the lock
}

// Reading /proc/locks, since trying the lock, however briefly, could turn away an agent that
// starts at that very moment.
std::optional<bool> IsAgentRunning() {
  std::optional<std::set<std::string>> held = heldFlocks();
  if (!held) return std::nullopt;
  std::vector<std::string> paths{fallbackLockPath()};
  if (auto runtime = runtimeLockPath()) paths.push_back(*runtime);
  for (const std::string& path : paths) {
    std::optional<std::string> identity = lockIdentity(path);
    if (identity && held->contains(*identity)) return true;
  }
  return false;
}

}  // namespace torvak
