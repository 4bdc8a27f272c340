#include "settings/autostart.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/system_error.h"
#include "common/utf.h"
#include "common/win_handles.h"
#include "settings/run_command.h"

namespace torvak {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"TORVAKAgent";
constexpr std::string_view kRunKeyText = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kValueText = "TORVAKAgent";

// The module file name has no length limit with long paths enabled; a result that fills the
// buffer may be cut short, so the buffer grows until it is not filled.
Result<std::wstring> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return lastSystemError("GetModuleFileNameW");
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The path as Windows resolves it: absolute, without doubled separators or . and .. parts.
Result<std::wstring> fullPathOf(const std::wstring& path) {
  std::wstring full;
  for (;;) {
    DWORD needed =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (needed == 0) {
      int code = static_cast<int>(GetLastError());
      return systemError("GetFullPathNameW", code, fromWide(path));
    }
    if (needed < full.size()) {
      full.resize(needed);
      return full;
    }
    full.resize(needed);  // the needed size, terminating NUL included
  }
}

Result<UniqueRegistryKey> openRunKey(REGSAM access) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key);
  if (status != ERROR_SUCCESS) return systemError("RegOpenKeyExW", status, kRunKeyText);
  return UniqueRegistryKey(key);
}

// The value's text with %VARIABLES% expanded when its type says so; absent when there is no
// string value (or it changed while it was read).
std::optional<std::wstring> registeredCommand() {
  Result<UniqueRegistryKey> key = openRunKey(KEY_QUERY_VALUE);
  if (!key) return std::nullopt;
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(key.value().get(), kValueName, nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key.value().get(), kValueName, nullptr, &type,
                       reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(text.find(L'\0'));  // the data may or may not end with its NUL
  if (type == REG_SZ) return text;
  DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  std::wstring expanded(needed, L'\0');
  if (needed == 0 || ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed) == 0) {
    return std::nullopt;
  }
  expanded.resize(expanded.find(L'\0'));
  return expanded;
}

// Only Windows' word that nothing is there counts: a path it cannot look at now (a network
// share that is not connected yet, access denied) may well hold the program.
bool isMissing(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Windows adds ".exe" to a program named without it.
bool isProgramMissing(const std::string& program) {
  std::wstring path = toWide(program);
  return isMissing(path) && isMissing(path + L".exe");
}

}  // namespace

Status EnableAutoStart() {
  Result<std::wstring> module = executablePath();
  if (!module) return module.error();
  Result<std::wstring> path = fullPathOf(module.value());
  if (!path) return path.error();
  // Quoted, so that Windows keeps a path with spaces in one piece when it starts the agent.
  std::wstring data = L"\"" + path.value() + L"\"";
  Result<UniqueRegistryKey> key = openRunKey(KEY_SET_VALUE);
  if (!key) return key.error();
  DWORD size = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with its NUL
  LSTATUS status = RegSetValueExW(key.value().get(), kValueName, 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(data.c_str()), size);
  if (status != ERROR_SUCCESS) return systemError("RegSetValueExW", status, kValueText);
  return {};
}

Status DisableAutoStart() {
  Result<UniqueRegistryKey> key = openRunKey(KEY_SET_VALUE);
  if (!key) return key.error();
  LSTATUS status = RegDeleteValueW(key.value().get(), kValueName);
  if (status != ERROR_SUCCESS) return systemError("RegDeleteValueW", status, kValueText);
  return {};
}

bool IsAutoStartEnabled() {
  Result<UniqueRegistryKey> key = openRunKey(KEY_QUERY_VALUE);
  if (!key) return false;
  // Only the type is asked for, so a value of any length reads successfully.
  DWORD type = REG_NONE;
  LSTATUS status =
      RegQueryValueExW(key.value().get(), kValueName, nullptr, &type, nullptr, nullptr);
  return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
}

bool IsAutoStartStale() {
  std::optional<std::wstring> command = registeredCommand();
  if (!command) return false;
  std::vector<std::string> programs = runCommandPrograms(fromWide(*command));
  if (programs.empty()) return false;
  for (const std::string& program : programs) {
    if (!isAbsoluteWindowsPath(program) || !isProgramMissing(program)) return false;
  }
  return true;
}

}  // namespace torvak
