// The tray's popup menu as a user drives it with the keyboard: the open menu window (class
// "#32768") on any of the driver's virtual desktops. Wine keeps a menu's items inside the
// process that owns it, so another process can neither read them nor find their places; the
// keys are what remains, and they are what a user can always use.
#pragma once

#include <windows.h>

namespace uidriver {

// Waits for an open menu until the tick count reaches `deadline` (GetTickCount64); then moves
// the highlight down `downs` times from none and presses Enter, or presses Escape when `downs`
// is 0. False when no menu opened in time.
bool chooseInOpenMenu(int downs, ULONGLONG deadline);

}  // namespace uidriver
