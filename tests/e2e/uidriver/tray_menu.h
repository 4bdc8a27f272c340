// The tray's popup menu as a user drives it with the keyboard: the open menu window (class
// "#32768") on any of the driver's virtual desktops. Wine keeps a menu's items inside the
// process that owns it, so another process can neither read them nor find their places; the
// keys are what remains, and they are what a user can always use.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace uidriver {

// Waits for an open menu until the tick count reaches `deadline` (GetTickCount64); then presses
// the keys one after another. False when no menu opened in time.
bool pressInOpenMenu(const std::vector<WORD>& keys, ULONGLONG deadline);

// The keys of "down*3,right,down*4,enter" (down, up, right, left, enter, escape, each with an
// optional repeat); empty for anything else. In a submenu opened with Right its first item is
// highlighted already.
std::vector<WORD> menuKeys(const std::wstring& names);

// Down `downs` times from no highlight and Enter, or Escape when `downs` is 0.
std::vector<WORD> downsAndEnter(int downs);

}  // namespace uidriver
