// A Wine virtual desktop of the driver's own, for the program it runs.
//
// On the ordinary desktop Wine gives each top-level window to the X window manager and, when it
// hides one, waits up to 2 s for the manager to confirm; under Xvfb there is no manager, so every
// dismissed message box would hold its program for 2 s. A virtual desktop is one X window with
// the program's windows inside it, as in `./dev demo`, and nothing waits.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "handle.h"

namespace uidriver {

class VirtualDesktop {
 public:
  // Creates a desktop named after this process, whose screen is `size` ("1024x768"), and moves
  // the calling thread onto it, so that EnumWindows sees its windows; the thread is on it before
  // Wine's explorer starts for it, which keeps the desktop open as long as the driver runs. Null,
  // with `error` set, on failure.
  static std::optional<VirtualDesktop> create(const std::wstring& size, std::wstring& error);

  VirtualDesktop(VirtualDesktop&& other) noexcept;
  VirtualDesktop& operator=(VirtualDesktop&&) = delete;
  ~VirtualDesktop();

  // For STARTUPINFOW::lpDesktop.
  std::wstring& name() { return name_; }

 private:
  VirtualDesktop(std::wstring name, HDESK desktop) : name_(std::move(name)), desktop_(desktop) {}

  std::wstring name_;
  HDESK desktop_ = nullptr;
};

// The first window that `find` returns (non-null) on one of the window station's desktops, with
// the calling thread left on that desktop, so that its input goes there and its screen is that
// desktop's; null when no desktop has one. The calling thread must own no windows, so that it
// may move between desktops.
HWND findOnAnyDesktop(const std::function<HWND()>& find);

// The name of the calling thread's desktop ("?" when it cannot be read).
std::wstring currentDesktopName();

// What the window station holds now, for a failure that must explain itself: each desktop by
// name, whether the calling thread can enter it, and its top-level windows (class, title,
// visible or hidden, process and thread, box), one per line. The thread ends on the desktop
// it started on.
std::wstring describeDesktops();

}  // namespace uidriver
