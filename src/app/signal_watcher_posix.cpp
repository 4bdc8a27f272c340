/*
 * Turns SIGINT and SIGTERM into one call of onSignal on an ordinary thread, where it may do work
 * that a signal handler may not. The handler writes a byte into a pipe, and a detached thread
 * blocks on the other end.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app/signal_watcher.h"
#include "common/detached_thread.h"

namespace torvak {

namespace {

int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe.
extern "C" void onSignalReceived(int) {
  char byte = 1;
  ssize_t ignored = ::write(signalPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

void startSignalWatcher(std::function<void()> onSignal) {
  // The pipe must exist before the handlers are installed, since they write to its descriptor.
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = onSignalReceived;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  startDetachedThread([onSignal = std::move(onSignal)] {
    char byte;
    // A failed read, such as one interrupted by a signal, is tried again. After one byte the
    // thread calls onSignal and ends, so bytes of later signals stay unread.
    while (::read(signalPipe[0], &byte, 1) < 0) {
    }
    onSignal();
  });
}

void signalShutdownComplete() {}

}  // namespace torvak
