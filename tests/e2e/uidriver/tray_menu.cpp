/*
 * Waits for a popup menu to open and plays a list of virtual keys into it as keyboard input. The
 * lists come from menuKeys, which parses names with repeats, or from downsAndEnter, which counts
 * steps. SendInput names no target window, so the keys rely on findOpenMenu having left the thread
 * on the menu's desktop; nothing should switch desktops between the search and the last key.
 */
#include "tray_menu.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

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
  // The release is a copy of the press with the key-up flag added; both go in one SendInput call,
  // so no other input comes between them.
  inputs[1] = inputs[0];
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, inputs, sizeof(INPUT));
  Sleep(kKeyGapMs);
}

}  // namespace

bool pressInOpenMenu(const std::vector<WORD>& keys, ULONGLONG deadline) {
  while (findOpenMenu() == nullptr) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
  for (WORD key : keys) pressKey(key);
  return true;
}

std::vector<WORD> menuKeys(const std::wstring& names) {
  static const std::pair<const wchar_t*, WORD> kNames[] = {
      {L"down", VK_DOWN}, {L"up", VK_UP},        {L"right", VK_RIGHT},
      {L"left", VK_LEFT}, {L"enter", VK_RETURN}, {L"escape", VK_ESCAPE}};
  std::vector<WORD> keys;
  std::size_t start = 0;
  // The bound includes the end of the string, so "down," yields a last empty token, which matches
  // no name and makes the whole list empty.
  while (start <= names.size()) {
    std::size_t comma = names.find(L',', start);
    std::wstring token = names.substr(start, comma == std::wstring::npos ? comma : comma - start);
    std::size_t star = token.find(L'*');
    std::wstring name = token.substr(0, star);
    // "down*3" gives 3 and a bare "down" 1. _wtoi returns 0 for text that is no number, so
    // "down*x" is rejected below.
    int times = star == std::wstring::npos ? 1 : _wtoi(token.c_str() + star + 1);
    auto known = std::find_if(std::begin(kNames), std::end(kNames),
                              [&](const auto& entry) { return name == entry.first; });
    if (known == std::end(kNames) || times < 1) return {};
    keys.insert(keys.end(), static_cast<std::size_t>(times), known->second);
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
  return keys;
}

std::vector<WORD> downsAndEnter(int downs) {
  if (downs == 0) return {VK_ESCAPE};
  // For 2 the keys are Down, Down, Enter, which choose the second item.
  std::vector<WORD> keys(static_cast<std::size_t>(downs), VK_DOWN);
  keys.push_back(VK_RETURN);
  return keys;
}

}  // namespace uidriver
