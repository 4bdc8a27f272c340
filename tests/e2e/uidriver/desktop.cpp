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

std::vector<std::wstring> desktopNames() {
  std::vector<std::wstring> names;
  EnumDesktopsW(GetProcessWindowStation(), collectDesktop, reinterpret_cast<LPARAM>(&names));
  return names;
}

std::wstring objectName(HANDLE object) {
  wchar_t name[256] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(object, UOI_NAME, name, sizeof name - sizeof(wchar_t), &needed)) {
    return L"?";
  }
  return name;
}

// One line of describeDesktops: "  <class> \"<title>\" visible|hidden pid P tid T at x,y WxH".
std::wstring describeWindow(HWND window) {
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  wchar_t title[128] = {};
  GetWindowTextW(window, title, 128);  // the stored text: no message to a process that may hang
  DWORD process = 0;
  DWORD thread = GetWindowThreadProcessId(window, &process);
  RECT box{};
  GetWindowRect(window, &box);
  return L"  " + std::wstring(className) + L" \"" + title + L"\" " +
         (IsWindowVisible(window) ? L"visible" : L"hidden") + L" pid " + std::to_wstring(process) +
         L" tid " + std::to_wstring(thread) + L" at " + std::to_wstring(box.left) + L"," +
         std::to_wstring(box.top) + L" " + std::to_wstring(box.right - box.left) + L"x" +
         std::to_wstring(box.bottom - box.top) + L"\n";
}

BOOL CALLBACK collectWindow(HWND window, LPARAM windows) {
  reinterpret_cast<std::vector<HWND>*>(windows)->push_back(window);
  return TRUE;
}

std::wstring describeDesktop(const std::wstring& name, HDESK home) {
  std::wstring out = L"desktop " + name;
  HDESK desktop = OpenDesktopW(name.c_str(), 0, FALSE, GENERIC_ALL);
  if (desktop == nullptr) {
    return out + L": cannot open (error " + std::to_wstring(GetLastError()) + L")\n";
  }
  if (SetThreadDesktop(desktop)) {
    SetThreadDesktop(home);
  } else {
    out += L" (cannot enter: error " + std::to_wstring(GetLastError()) + L")";
  }
  std::vector<HWND> windows;
  EnumDesktopWindows(desktop, collectWindow, reinterpret_cast<LPARAM>(&windows));
  out += L": " + std::to_wstring(windows.size()) + L" top-level window(s)\n";
  for (HWND window : windows) out += describeWindow(window);
  CloseDesktop(desktop);
  return out;
}

// The desktop that findOnAnyDesktop last moved the thread onto. Wine refuses to close the handle
// of a thread's own desktop, so it is closed once the thread has moved on, not before.
HDESK searched = nullptr;

bool enter(HDESK desktop) {
  if (!SetThreadDesktop(desktop)) return false;
  if (searched != nullptr && searched != desktop) CloseDesktop(searched);
  searched = desktop;
  return true;
}

}  // namespace

HWND findOnAnyDesktop(const std::function<HWND()>& find) {
  for (const std::wstring& name : desktopNames()) {
    HDESK desktop = OpenDesktopW(name.c_str(), 0, FALSE, GENERIC_ALL);
    if (desktop == nullptr) continue;
    if (!enter(desktop)) {
      CloseDesktop(desktop);
      continue;
    }
    if (HWND window = find()) return window;
  }
  return nullptr;
}

std::wstring currentDesktopName() {
  return objectName(GetThreadDesktop(GetCurrentThreadId()));
}

std::wstring describeDesktops() {
  HDESK home = GetThreadDesktop(GetCurrentThreadId());
  std::wstring out = L"window station " + objectName(GetProcessWindowStation()) +
                     L", the driver on desktop " + objectName(home) + L"\n";
  for (const std::wstring& name : desktopNames()) out += describeDesktop(name, home);
  return out;
}

// The driver creates the desktop and moves onto it before explorer starts: Wine closes a desktop
// a second after the last program other than explorer leaves it, and another driver searching
// the desktops would otherwise be that program while explorer is still starting.
std::optional<VirtualDesktop> VirtualDesktop::create(const std::wstring& size,
                                                     std::wstring& error) {
  std::wstring name = L"uidriver-" + std::to_wstring(GetCurrentProcessId());
  HDESK desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (desktop == nullptr || !SetThreadDesktop(desktop)) {
    error = L"cannot enter the virtual desktop " + name + L" (error " +
            std::to_wstring(GetLastError()) + L")";
    if (desktop != nullptr) CloseDesktop(desktop);
    return std::nullopt;
  }
  VirtualDesktop made(std::move(name), desktop);
  if (!startDesktopOwner(made.name_, size)) {
    error = L"cannot start the virtual desktop " + made.name_;
    return std::nullopt;
  }
  return made;
}

VirtualDesktop::VirtualDesktop(VirtualDesktop&& other) noexcept
    : name_(std::move(other.name_)), desktop_(std::exchange(other.desktop_, nullptr)) {}

VirtualDesktop::~VirtualDesktop() {
  if (desktop_ != nullptr) CloseDesktop(desktop_);
}

}  // namespace uidriver
