#include "shell/display_scale_win.h"

#include "common/win_handles.h"

namespace torvak {

namespace {

// Windows 10 1607 and later have these; the manifest still promises Windows 7 to 8.1, where a
// static import would keep the program from starting at all.
template <typename Function>
Function user32Function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

using GetDpiForSystemFunction = UINT(WINAPI*)();
using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
using GetSystemMetricsForDpiFunction = int(WINAPI*)(int, UINT);

}  // namespace

UINT systemDpi() {
  static const auto getDpiForSystem = user32Function<GetDpiForSystemFunction>("GetDpiForSystem");
  if (getDpiForSystem != nullptr) return getDpiForSystem();
  UniqueScreenDc screen(GetDC(nullptr));
  int dpi = screen ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
  return dpi > 0 ? static_cast<UINT>(dpi) : kUnscaledDpi;
}

UINT windowDpi(HWND window) {
  static const auto getDpiForWindow = user32Function<GetDpiForWindowFunction>("GetDpiForWindow");
  UINT dpi = window != nullptr && getDpiForWindow != nullptr ? getDpiForWindow(window) : 0;
  return dpi != 0 ? dpi : systemDpi();
}

int scaleToDpi(int pixels, UINT dpi) {
  return MulDiv(pixels, static_cast<int>(dpi), static_cast<int>(kUnscaledDpi));
}

int smallIconSize(UINT dpi) {
  static const auto getSystemMetricsForDpi =
      user32Function<GetSystemMetricsForDpiFunction>("GetSystemMetricsForDpi");
  if (getSystemMetricsForDpi != nullptr) return getSystemMetricsForDpi(SM_CXSMICON, dpi);
  // Older Windows has one scale for everything: its metrics are already at the system's.
  return MulDiv(GetSystemMetrics(SM_CXSMICON), static_cast<int>(dpi),
                static_cast<int>(systemDpi()));
}

}  // namespace torvak
