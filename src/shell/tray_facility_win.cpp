// The notification-area facility on Win32: a hidden window that owns a Shell_NotifyIconW icon
// and opens a popup menu at the cursor when the icon is clicked. The menu is built from the
// items' shown state each time it opens, so every menu call happens on the window's thread while
// other tasks only change that state. Notifications are the icon's own balloons.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "common/app_info.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/utf.h"
#include "common/win_handles.h"
#include "shell/click_queue.h"
#include "shell/display_scale_win.h"
#include "shell/kept_menu_facility.h"
#include "shell/status_icon.h"
#include "shell/tray_menu_win.h"

namespace torvak {

namespace {

constexpr wchar_t kWindowClass[] = L"TorvakTrayWindow";
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr wchar_t kEndingReason[] = L"TORVAK Agent dokončuje import dokladů do POHODY.";
// NOTIFYICONDATAW's texts, terminator included.
constexpr std::size_t kTooltipUnits = 128;      // szTip
constexpr std::size_t kBalloonTitleUnits = 64;  // szInfoTitle
constexpr std::size_t kBalloonTextUnits = 256;  // szInfo

// The text cut to fit `units` with its terminator, never in the middle of a surrogate pair.
std::wstring fitted(std::string_view text, std::size_t units) {
  std::wstring wide = toWide(text);
  if (wide.size() < units) return wide;
  std::size_t length = units - 1;
  if (IS_HIGH_SURROGATE(wide[length - 1])) --length;
  return wide.substr(0, length);
}

template <std::size_t N>
void copyInto(wchar_t (&field)[N], const std::wstring& text) {
  std::memcpy(field, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

DWORD balloonFlags(BalloonIcon icon) {
  switch (icon) {
    case BalloonIcon::Warning:
      return NIIF_WARNING;
    case BalloonIcon::Error:
      return NIIF_ERROR;
    case BalloonIcon::Information:
      break;
  }
  return NIIF_INFO;
}

// An HICON from the bytes of an ICO file with one image, at the size the notification area
// shows at the tray window's scale; empty when they are not one.
UniqueIcon iconFromIcoFile(const std::vector<uint8_t>& file, HWND tray) {
  const int side = smallIconSize(windowDpi(tray));
  const std::vector<uint8_t> ico = statusIconAtSize(file, side);
  constexpr std::size_t kDirectoryEnd = 22;
  if (ico.size() < kDirectoryEnd) return UniqueIcon();
  auto dword = [&ico](std::size_t at) {
    return DWORD(ico[at]) | DWORD(ico[at + 1]) << 8 | DWORD(ico[at + 2]) << 16 |
           DWORD(ico[at + 3]) << 24;
  };
  DWORD size = dword(14);
  DWORD offset = dword(18);
  if (offset < kDirectoryEnd || offset > ico.size() || size > ico.size() - offset) {
    return UniqueIcon();
  }
  return UniqueIcon(CreateIconFromResourceEx(const_cast<BYTE*>(ico.data() + offset), size, TRUE,
                                             0x00030000, side, side, LR_DEFAULTCOLOR));
}

class Win32Tray final : public KeptMenuFacility {
 public:
  void run(std::function<void()> ready, std::function<void()> exit) override {
    exit_ = std::move(exit);
    UniqueWindow window(createWindow());  // destroyed once the loop and the ready task are done
    if (!window) {
      // No window, no icon and no menu: nothing to show, but a quit must still end the agent.
      quitEvent_.wait();
      runExitOnce();
      return;
    }
    {
      MutexLock lock(mu_);
      window_ = window.get();
      addIcon();
    }
    std::thread readyTask([&ready] {
      if (ready) ready();
    });
    if (quitEvent_.isSet()) PostMessageW(window.get(), WM_CLOSE, 0, 0);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    readyTask.join();
  }

  void setResumeHandler(std::function<void()> onResume) override { resume_ = std::move(onResume); }

  void quit() override {
    if (quitRequested_.exchange(true)) return;
    quitEvent_.set();
    MutexLock lock(mu_);
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
  }

  void setIcon(const std::vector<uint8_t>& icoFile) override {
    MutexLock lock(mu_);
    UniqueIcon icon = iconFromIcoFile(icoFile, window_);
    if (!icon) return;
    std::swap(icon_, icon);
    modifyIcon(NIF_ICON);  // the one shown until now goes after this
  }

  void setTooltip(std::string_view text) override {
    MutexLock lock(mu_);
    tooltip_ = fitted(text, kTooltipUnits);
    modifyIcon(NIF_TIP);
  }

  // The icon's own balloon: NIM_MODIFY with NIF_INFO. Windows queues it behind one on screen
  // and shows none while the user is away or has them turned off.
  void showBalloon(std::string_view title, std::string_view text, BalloonIcon icon) override {
    MutexLock lock(mu_);
    if (!iconShown_) return;
    NOTIFYICONDATAW data = iconData(NIF_INFO);
    copyInto(data.szInfoTitle, fitted(title, kBalloonTitleUnits));
    copyInto(data.szInfo, fitted(text, kBalloonTextUnits));
    data.dwInfoFlags = balloonFlags(icon);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  std::optional<TrayItem> waitForClick() override { return clicks_.wait(); }

 private:
  HWND createWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    static const ATOM registered = [instance] {
      WNDCLASSEXW windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = windowProcedure;
      windowClass.hInstance = instance;
      windowClass.lpszClassName = kWindowClass;
      return RegisterClassExW(&windowClass);
    }();
    if (registered == 0) return nullptr;
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window, not a message-only one: only top-level windows hear the
    // taskbar's re-creation and the end of the session.
    return CreateWindowExW(0, kWindowClass, toWide(AppName).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                           nullptr, nullptr, instance, this);
  }

  NOTIFYICONDATAW iconData(UINT flags) const REQUIRES(mu_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    data.uFlags = flags;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_.get();
    copyInto(data.szTip, tooltip_);
    return data;
  }

  // A failure (no taskbar yet at log-on) is made good when the taskbar announces itself.
  void addIcon() REQUIRES(mu_) {
    UINT flags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
    NOTIFYICONDATAW data = iconData(flags);
    iconShown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }

  void modifyIcon(UINT flags) REQUIRES(mu_) {
    if (!iconShown_) return;
    NOTIFYICONDATAW data = iconData(flags);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void removeIcon() {
    MutexLock lock(mu_);
    if (!iconShown_) return;
    NOTIFYICONDATAW data = iconData(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
    iconShown_ = false;
    removed_ = true;
  }

  void runExitOnce() {
    if (exitRun_.exchange(true)) return;
    if (exit_) exit_();
  }

  void showMenu(HWND window) {
    UniqueMenu menu = createPopupMenu(shownMenu());
    if (!menu) return;
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window);
    POINT cursor{};
    GetCursorPos(&cursor);
    int chosen = static_cast<int>(TrackPopupMenu(
        menu.get(),
        TPM_LEFTALIGN | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, cursor.x,
        cursor.y, 0, window, nullptr));
    PostMessageW(window, WM_NULL, 0, 0);
    if (chosen > 0) clicks_.deliver(static_cast<TrayItem>(chosen - 1));
  }

  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case kIconMessage:
        if (LOWORD(lParam) == WM_LBUTTONUP || LOWORD(lParam) == WM_RBUTTONUP) showMenu(window);
        return 0;
      case WM_CLOSE:  // a quit: the loop ends, and run() destroys the window
        removeIcon();
        clicks_.close();
        runExitOnce();
        PostQuitMessage(0);
        return 0;
      case WM_POWERBROADCAST:
        // Automatic resume comes on every wake; the other only when a user is present too.
        if ((wParam == PBT_APMRESUMEAUTOMATIC || wParam == PBT_APMRESUMESUSPEND) && resume_) {
          resume_();
        }
        return TRUE;
      case WM_ENDSESSION:
        if (wParam != FALSE) {
          removeIcon();
          // The exit action lets imports already at the mServer finish (up to a quarter of a
          // minute); Windows shows the user why the agent holds the log-off up meanwhile.
          ShutdownBlockReasonCreate(window, kEndingReason);
          runExitOnce();
          ShutdownBlockReasonDestroy(window);
        }
        return 0;
      default:
        break;
    }
    if (message == taskbarCreated_ && taskbarCreated_ != 0) {
      MutexLock lock(mu_);
      if (!removed_) addIcon();
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return tray->handle(window, message, wParam, lParam);
  }

  std::function<void()> exit_;
  std::function<void()> resume_;  // set before run
  std::atomic<bool> exitRun_{false};
  std::atomic<bool> quitRequested_{false};
  Event quitEvent_;
  ClickQueue<TrayItem> clicks_;
  UINT taskbarCreated_ = 0;

  Mutex mu_;
  HWND window_ GUARDED_BY(mu_) = nullptr;
  UniqueIcon icon_ GUARDED_BY(mu_);
  std::wstring tooltip_ GUARDED_BY(mu_);
  bool iconShown_ GUARDED_BY(mu_) = false;
  bool removed_ GUARDED_BY(mu_) = false;  // after quit or the end of the session
};

}  // namespace

TrayFacility& systemTrayFacility() {
  static Win32Tray tray;
  return tray;
}

}  // namespace torvak
