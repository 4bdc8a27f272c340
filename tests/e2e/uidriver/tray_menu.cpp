#include "tray_menu.h"

#include <string>
#include <vector>

namespace uidriver {

namespace {

constexpr DWORD kPollMs = 20;
constexpr DWORD kKeyGapMs = 50;  // lets the menu's loop take each key before the next

BOOL CALLBACK collectDesktop(LPWSTR name, LPARAM names) {
  reinterpret_cast<std::vector<std::wstring>*>(names)->push_back(name);
  return TRUE;
}

// The open menu on one of the window station's desktops; the calling thread is left on the
// desktop where it was found, so that its input goes there. The thread has no windows, so it
// may move between desktops.
HWND findOpenMenu() {
  std::vector<std::wstring> names;
  EnumDesktopsW(GetProcessWindowStation(), collectDesktop, reinterpret_cast<LPARAM>(&names));
  for (const std::wstring& name : names) {
    HDESK desktop = OpenDesktopW(name.c_str(), 0, FALSE, GENERIC_ALL);
    if (desktop == nullptr) continue;
    if (SetThreadDesktop(desktop)) {
      HWND menu = FindWindowW(L"#32768", nullptr);
      if (menu != nullptr && IsWindowVisible(menu)) return menu;  // the desktop stays open
    }
    CloseDesktop(desktop);
  }
  return nullptr;
}

void pressKey(WORD key) {
  INPUT inputs[2]{};
  inputs[0].type = INPUT_KEYBOARD;
  inputs[0].ki.wVk = key;
  inputs[1] = inputs[0];
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, inputs, sizeof(INPUT));
  Sleep(kKeyGapMs);
}

}  // namespace

bool chooseInOpenMenu(int downs, ULONGLONG deadline) {
  while (findOpenMenu() == nullptr) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
  if (downs == 0) {
    pressKey(VK_ESCAPE);
    return true;
  }
  for (int i = 0; i < downs; ++i) pressKey(VK_DOWN);
  pressKey(VK_RETURN);
  return true;
}

}  // namespace uidriver
