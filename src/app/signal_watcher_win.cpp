#include <windows.h>

#include "app/signal_watcher.h"
#include "common/detached_thread.h"
#include "common/event.h"
#include "common/win_handles.h"

namespace torvak {

namespace {

// Windows ends the process soon after a close, log-off or shut-down handler returns; the
// agent's own shutdown is quick, and this bounds the wait if it is not.
constexpr auto kShutdownWait = std::chrono::seconds(4);

// Whoever runs in the user's session may ask the agent to end, as its tray's Quit does: the
// installer sets this event before it replaces or removes the program.
constexpr wchar_t kQuitEventName[] = L"Local\\TORVAKAgentQuit";

Event signalled;
Event shutDown;

// Held until the process ends, never closed before: the installer takes the event's
// disappearance for the sign that the agent has ended.
UniqueKernelHandle quitEvent;

BOOL WINAPI onConsoleEvent(DWORD event) {
  signalled.set();
  bool sessionEnding =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (sessionEnding) shutDown.waitUntil(Clock::now() + kShutdownWait);
  return TRUE;
}

void watchQuitEvent() {
  // Manual reset, so that a request made before the watcher waits is not lost.
  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, kQuitEventName);
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  quitEvent.reset(created);
  if (!quitEvent.valid()) return;  // then only the tray and the signals end the agent
  // Set for an agent that has ended while someone still held the event: not meant for us.
  if (existed) ResetEvent(quitEvent.get());
  startDetachedThread([event = quitEvent.get()] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) signalled.set();
  });
}

}  // namespace

void startSignalWatcher(std::function<void()> onSignal) {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  watchQuitEvent();
  startDetachedThread([onSignal = std::move(onSignal)] {
    signalled.wait();
    onSignal();
  });
}

void signalShutdownComplete() {
  shutDown.set();
}

}  // namespace torvak
