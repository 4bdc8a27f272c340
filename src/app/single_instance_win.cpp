#include "app/single_instance.h"

#include <windows.h>

#include <utility>

#include "common/win_handles.h"

namespace torvak {

namespace {

constexpr wchar_t kMutexName[] = L"Global\\TORVAKAgentMutex";

UniqueKernelHandle instanceMutex;  // owned from the check until the release

}  // namespace

bool CheckSingleInstance() {
  UniqueKernelHandle mutex(CreateMutexW(nullptr, TRUE, kMutexName));
  if (!mutex) return false;  // e.g. access denied to another user's mutex
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
  instanceMutex = std::move(mutex);
  return true;
}

void ReleaseSingleInstance() {
  if (!instanceMutex) return;
  ReleaseMutex(instanceMutex.get());
  instanceMutex.reset();
}

// Opening never owns the mutex; the named mutex exists exactly as long as an agent holds it
// (and for the moment our handle keeps it).
std::optional<bool> IsAgentRunning() {
  if (UniqueKernelHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, kMutexName)); mutex) return true;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
      return false;
    case ERROR_ACCESS_DENIED:  // another user's agent
      return true;
    default:
      return std::nullopt;
  }
}

}  // namespace torvak
