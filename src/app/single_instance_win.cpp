#include "app/single_instance.h"

#include <windows.h>

namespace torvak {

namespace {

HANDLE instanceMutex = nullptr;

}  // namespace

bool CheckSingleInstance() {
  HANDLE handle = CreateMutexW(nullptr, TRUE, L"Global\\TORVAKAgentMutex");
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

}  // namespace torvak
