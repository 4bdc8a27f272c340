/*
 * Holds the calling thread until a console control event arrives; Windows runs the handler on
 * another thread, and it sets the event waited for.
 */
#include <windows.h>

#include "app/agent_run.h"

namespace torvak {

namespace {

HANDLE quitEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
  SetEvent(quitEvent);
  return TRUE;
}

}  // namespace

void runAgent() {
  quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (quitEvent == nullptr) return;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  WaitForSingleObject(quitEvent, INFINITE);
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

}  // namespace torvak
