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

// XDG_RUNTIME_DIR is the user's own; without it, a per-user name in /tmp.
std::string lockPath() {
  if (auto runtime = getEnvironmentVariable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    return *runtime + "/torvak-agent.lock";
  }
  return "/tmp/torvak-agent-" + std::to_string(::getuid()) + ".lock";
}

}  // namespace

bool CheckSingleInstance() {
  UniqueFd file(::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  instanceLock = std::move(file);
  return true;
}

void ReleaseSingleInstance() {
  instanceLock.reset();  // closing the file drops the lock
}

}  // namespace torvak
