#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/agent_log.h"
#include "app/crash_dump.h"
#include "common/log.h"
#include "common/utf.h"
#include "common/win_handles.h"
#include "settings/local_state.h"

namespace torvak {

namespace {

constexpr std::size_t kDumpsKept = 3;

std::wstring dumpFolder;  // set before the filter is installed, then only read

// "agent-crash-20261218T093012Z.dmp": names that sort by time.
std::wstring dumpName() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  wchar_t name[64];
  swprintf(name, 64, L"agent-crash-%04u%02u%02uT%02u%02u%02uZ.dmp", now.wYear, now.wMonth, now.wDay,
           now.wHour, now.wMinute, now.wSecond);
  return name;
}

void removeOldDumps() {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((dumpFolder + L"\\agent-crash-*.dmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    names.emplace_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + kDumpsKept < names.size(); ++i) {
    DeleteFileW((dumpFolder + L"\\" + names[i]).c_str());
  }
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
  static LONG entered = 0;
  if (InterlockedExchange(&entered, 1) != 0) return EXCEPTION_CONTINUE_SEARCH;
  CreateDirectoryW(dumpFolder.c_str(), nullptr);  // the log may not have made it
  std::wstring path = dumpFolder + L"\\" + dumpName();
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  bool written = false;
  if (file) {
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), exception, FALSE};
    written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(),
                                MiniDumpNormal, &info, nullptr, nullptr) != FALSE;
    file.reset();
    if (!written) DeleteFileW(path.c_str());
  }
  removeOldDumps();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX",
                static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
  logOutsideRun(LogLevel::Error, std::string("Agent spadl (výjimka ") + code + "), " +
                                     (written ? "výpis paměti: " + fromWide(path)
                                              : std::string("výpis paměti se nepodařilo zapsat")));
  return EXCEPTION_CONTINUE_SEARCH;  // Windows Error Reporting, and the restart, take it on
}

}  // namespace

void installCrashHandler(bool restartAfterCrash) {
  Result<std::string> folder = getLogDir();
  if (folder) {
    dumpFolder = toWide(folder.value());
    SetUnhandledExceptionFilter(onUnhandledException);
  }
  // Only after a crash or a hang, not after an update or a restart of Windows (the start at
  // log-on takes care of that), and without the command line's options (a key is added once).
  if (restartAfterCrash) RegisterApplicationRestart(nullptr, RESTART_NO_PATCH | RESTART_NO_REBOOT);
}

}  // namespace torvak
