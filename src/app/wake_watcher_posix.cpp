#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/wake_watcher.h"
#include "common/detached_thread.h"

namespace torvak {

namespace {

int wakePipe[2] = {-1, -1};

// Only async-signal-safe work here. A full pipe already holds a wake that will be seen.
extern "C" void onWakeSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = ::write(wakePipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

bool startWakeWatcher(std::function<void(std::string_view what)> onWake) {
  if (::pipe2(wakePipe, O_CLOEXEC) != 0) return false;
  (void)::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);  // a burst of signals never blocks a handler
  bool started = startDetachedThread([onWake = std::move(onWake)] {
    char bytes[64];
    for (;;) {
      ssize_t got = ::read(wakePipe[0], bytes, sizeof bytes);
      if (got > 0) {
        onWake("SIGUSR1");  // a burst is one wake
      } else if (got == 0 || errno != EINTR) {
        return;
      }
    }
  });
  if (!started) return false;
  struct sigaction action {};
  action.sa_handler = onWakeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGUSR1, &action, nullptr) == 0;
}

}  // namespace torvak
