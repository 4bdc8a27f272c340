#include "tray_menu.h"

#include "desktop.h"

namespace uidriver {

namespace {

constexpr DWORD kPollMs = 20;
constexpr DWORD kKeyGapMs = 50;  // lets the menu's loop take each key before the next

// The open menu, with the calling thread left on its desktop so that the keys go there.
HWND findOpenMenu() {
  return findOnAnyDesktop([]() -> HWND {
    HWND menu = FindWindowW(L"#32768", nullptr);
    return menu != nullptr && IsWindowVisible(menu) ? menu : nullptr;
  });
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
