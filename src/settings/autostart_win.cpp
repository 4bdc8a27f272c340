#include "settings/autostart.h"

#include <windows.h>

#include <string>

#include "common/system_error.h"
#include "common/utf.h"
#include "common/win_handles.h"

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

}  // namespace torvak
