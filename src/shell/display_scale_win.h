// The display's scale as Windows gives it, in dots per inch: 96 is 100 %, 144 is 150 %. The
// program declares itself per-monitor aware, so Windows does not stretch its windows and every
// size it draws must be scaled here.
#pragma once

#include <windows.h>

namespace torvak {

inline constexpr UINT kUnscaledDpi = 96;

// The scale the user had at log-on (the primary monitor's then).
UINT systemDpi();

// The scale of the monitor the window is on; systemDpi() where Windows cannot tell (before
// Windows 10 1607, or for no window).
UINT windowDpi(HWND window);

// A size in pixels at 100 % as it is at `dpi`, rounded to the nearest pixel.
int scaleToDpi(int pixels, UINT dpi);

// The width and height of a small icon at `dpi`: what the notification area shows.
int smallIconSize(UINT dpi);

}  // namespace torvak
