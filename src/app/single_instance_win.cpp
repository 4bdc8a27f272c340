#include "app/single_instance.h"

#include <windows.h>

namespace torvak {

namespace {

constexpr wchar_t kMutexName[] = L"Global\\TORVAKAgentMutex";

HANDLE instanceMutex = nullptr;

}  // namespace

bool CheckSingleInstance() {
  HANDLE handle = CreateMutexW(nullptr, TRUE, kMutexName);
  if (handle == nullptr) return false;  // e.g. access denied to another user's mutex
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return false;
  }
  instanceMutex = handle;
  return true;
}

void ReleaseSingleInstance() {
  if (instanceMutex == nullptr) return;
  ReleaseMutex(instanceMutex);
  CloseHandle(instanceMutex);
  instanceMutex = nullptr;
}

// Opening never owns the mutex; the named mutex exists exactly as long as an agent holds it
// (and for the moment our handle keeps it).
std::optional<bool> IsAgentRunning() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
  if (mutex != nullptr) {
    CloseHandle(mutex);
    return true;
  }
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
