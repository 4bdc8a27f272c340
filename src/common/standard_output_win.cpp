#include <windows.h>

#include "common/mutex.h"
#include "common/standard_output.h"
#include "common/utf.h"

namespace torvak {

namespace {

bool isUsable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The inherited standard output (a redirection wins), else the parent's console: cmd.exe and
// PowerShell give a windowed program none, and the user would see nothing where they typed.
HANDLE outputHandle() {
  HANDLE inherited = GetStdHandle(STD_OUTPUT_HANDLE);
  if (isUsable(inherited)) return inherited;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return nullptr;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  return isUsable(console) ? console : nullptr;
}

}  // namespace

void writeStandardOutput(std::string_view text) {
  static Mutex outputMu;
  MutexLock lock(outputMu);
  static HANDLE output = outputHandle();
  if (output == nullptr) return;
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(output, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    std::wstring wide = toWide(text);
    WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

}  // namespace torvak
