/*
 * Reads the environment through the wide Windows calls, converting to and from UTF-8.
 */
#include "common/environment.h"

#include <windows.h>

#include "common/utf.h"

namespace torvak {

std::optional<std::string> getEnvironmentVariable(std::string_view name) {
  std::wstring wideName = toWide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    // Length 0 means unset or empty; clearing the error first keeps a stale one from deciding.
    SetLastError(ERROR_SUCCESS);
    DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A 64-character value returns 65 here, so the loop retries with that size.
    if (length < value.size()) {
      value.resize(length);
      return fromWide(value);
    }
    value.resize(length);  // the needed size, terminating NUL included
  }
}

unsigned long currentProcessId() {
  return GetCurrentProcessId();
}

}  // namespace torvak
