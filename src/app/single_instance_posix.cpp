#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "common/environment.h"
#include "common/posix_handles.h"

namespace torvak {

namespace {

UniqueFd instanceLock;

UniqueFd openLockFile(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// XDG_RUNTIME_DIR is the user's own. Without it, or when it is unusable (a value left over
// from another user after su), a per-user name in /tmp, so that a stale variable is not taken
// for a running agent.
UniqueFd openUserLockFile() {
  if (auto runtime = getEnvironmentVariable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    if (UniqueFd file = openLockFile(*runtime + "/torvak-agent.lock")) return file;
  }
  return openLockFile("/tmp/torvak-agent-" + std::to_string(::getuid()) + ".lock");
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

}  // namespace torvak
