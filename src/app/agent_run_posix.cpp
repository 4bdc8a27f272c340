/*
 * Holds the calling thread until SIGINT or SIGTERM arrives, blocked first so that sigwait can take
 * it.
 */
#include <pthread.h>
#include <signal.h>

#include "app/agent_run.h"

namespace torvak {

void runAgent() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace torvak
