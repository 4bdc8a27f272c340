#include <windows.h>


#include "app/signal_watcher.h"
#include "common/detached_thread.h"
#include "common/event.h"

namespace torvak {

namespace {

// Windows ends the process soon after a close, log-off or shut-down handler returns; the
// agent's own shutdown is quick, and this bounds the wait if it is not.
constexpr auto kShutdownWait = std::chrono::seconds(4);

Event signalled;
Event shutDown;

BOOL WINAPI onConsoleEvent(DWORD event) {
  signalled.set();
  bool sessionEnding = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                       event == CTRL_SHUTDOWN_EVENT;
  if (sessionEnding) shutDown.waitUntil(Clock::now() + kShutdownWait);
  return TRUE;
}

}  // namespace

void startSignalWatcher(std::function<void()> onSignal) {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  startDetachedThread([onSignal = std::move(onSignal)] {
    signalled.wait();
    onSignal();
  });
}

void signalShutdownComplete() { shutDown.set(); }

}  // namespace torvak
