#include "desktop.h"

#include <utility>
#include <vector>

namespace uidriver {

namespace {

constexpr DWORD kStartTimeoutMs = 10000;

// Wine's explorer owns a virtual desktop's window; it ends by itself once no program is left on
// the desktop. Returns when its window is up.
bool startDesktopOwner(const std::wstring& name, const std::wstring& size) {
  std::wstring line = L"explorer.exe /desktop=" + name + L"," + size;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  return WaitForInputIdle(process.get(), kStartTimeoutMs) == 0;
}

BOOL CALLBACK collectDesktop(LPWSTR name, LPARAM names) {
  reinterpret_cast<std::vector<std::wstring>*>(names)->push_back(name);
  return TRUE;
}

}  // namespace

HWND findOnAnyDesktop(const std::function<HWND()>& find) {
  std::vector<std::wstring> names;
  EnumDesktopsW(GetProcessWindowStation(), collectDesktop, reinterpret_cast<LPARAM>(&names));
  for (const std::wstring& name : names) {
    HDESK desktop = OpenDesktopW(name.c_str(), 0, FALSE, GENERIC_ALL);
    if (desktop == nullptr) continue;
    if (SetThreadDesktop(desktop)) {
      if (HWND window = find()) return window;  // the desktop stays open
    }
    CloseDesktop(desktop);
  }
  return nullptr;
}

std::optional<VirtualDesktop> VirtualDesktop::create(const std::wstring& size,
                                                     std::wstring& error) {
  std::wstring name = L"uidriver-" + std::to_wstring(GetCurrentProcessId());
  if (!startDesktopOwner(name, size)) {
    error = L"cannot start the virtual desktop " + name;
    return std::nullopt;
  }
  HDESK desktop = OpenDesktopW(name.c_str(), 0, FALSE, GENERIC_ALL);
  if (desktop == nullptr || !SetThreadDesktop(desktop)) {
    if (desktop != nullptr) CloseDesktop(desktop);
    error = L"cannot enter the virtual desktop " + name + L" (error " +
            std::to_wstring(GetLastError()) + L")";
    return std::nullopt;
  }
  return VirtualDesktop(std::move(name), desktop);
}

VirtualDesktop::VirtualDesktop(VirtualDesktop&& other) noexcept
    : name_(std::move(other.name_)), desktop_(std::exchange(other.desktop_, nullptr)) {}

VirtualDesktop::~VirtualDesktop() {
  if (desktop_ != nullptr) CloseDesktop(desktop_);
}

}  // namespace uidriver
