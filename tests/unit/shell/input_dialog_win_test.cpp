// The real key-entry window, driven with the messages that keys and clicks produce.
#include "shell/input_dialog.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "common/utf.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

constexpr int kEditId = 1001;
constexpr int kOkId = 1002;
constexpr int kCancelId = 1003;
constexpr int kPromptId = 0;

std::wstring classOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  std::wstring text(name);
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::string textOf(HWND window) {
  int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return fromWide(text);
}

// Under Wine without a window manager, every window that goes away holds its thread for 2 s
// waiting for the manager; in a virtual desktop (one X window that Wine manages itself) nothing
// waits. Null on Windows, or when Wine cannot make one: the windows then go on the ordinary
// desktop.
HDESK testDesktop() {
  static HDESK desktop = []() -> HDESK {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr)
      return nullptr;
    std::wstring name = L"torvak-unit-" + std::to_wstring(GetCurrentProcessId());
    std::wstring line = L"explorer.exe /desktop=" + name + L",1024x768";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      return nullptr;
    }
    WaitForInputIdle(info.hProcess, 10000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return OpenDesktopW(name.c_str(), 0, FALSE, GENERIC_ALL);
  }();
  return desktop;
}

// Puts the calling thread on the test desktop, where the windows are made and found.
void enterTestDesktop() {
  if (HDESK desktop = testDesktop()) SetThreadDesktop(desktop);
}

// Wine without an X display can make no window at all.
bool windowsCanBeMade() {
  static const bool can = [] {
    bool made = false;
    std::thread([&] {
      enterTestDesktop();
      HWND probe =
          CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      made = probe != nullptr;
      if (made) DestroyWindow(probe);
    }).join();
    return made;
  }();
  return can;
}

class InputDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests' own thread stays on the desktop for the whole run: Wine closes a virtual
    // desktop that no thread is on any more, and a window made on a closed one takes its
    // process down with an X error.
    enterTestDesktop();
    if (!windowsCanBeMade()) GTEST_SKIP() << "no display for windows (run under Xvfb)";
  }
};

// Every child, by its id (the prompt's is 0).
std::map<int, HWND> findControls(HWND window) {
  std::map<int, HWND> found;
  if (window == nullptr) return found;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM param) {
        (*reinterpret_cast<std::map<int, HWND>*>(param))[GetDlgCtrlID(child)] = child;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// showInputDialog on a thread of its own, as the tray's add-key task runs it.
class DialogThread {
 public:
  explicit DialogThread(std::string title = "Titulek", std::string prompt = "Otázka",
                        std::string initial = "") {
    thread_ = std::thread([this, title, prompt, initial] {
      enterTestDesktop();
      screen_ = {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
      threadId_ = GetCurrentThreadId();
      result_ = showInputDialog(title, prompt, initial);
      MSG message;
      if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        quitLeftForTheThread_ = message.wParam;
      }
      done_ = true;
    });
    window_ = waitForWindow();
    controls_ = findControls(window_);
  }
  DialogThread(const DialogThread&) = delete;
  DialogThread& operator=(const DialogThread&) = delete;
  ~DialogThread() {
    if (!thread_.joinable()) return;
    stop();
    thread_.join();
  }

  HWND window() const { return window_; }
  // The primary screen's width and height as the window's thread sees them.
  std::pair<int, int> screen() const { return screen_; }
  DWORD threadId() const { return threadId_; }
  // Found once the window was complete, so that they can be named after it has gone.
  HWND control(int id) const { return controls_.at(id); }
  const std::map<int, HWND>& controls() const { return controls_; }
  HWND edit() const { return control(kEditId); }

  // What the call returned, once the window has gone; a window still open after 10 s is a
  // failure, and is then closed so that the test can go on.
  std::string result() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!done_) {
      ADD_FAILURE() << "the window is still open";
      stop();
    }
    thread_.join();
    EXPECT_FALSE(IsWindow(window_)) << "the window outlived the call";
    return result_;
  }
  std::optional<WPARAM> quitLeftForTheThread() const { return quitLeftForTheThread_; }

  void type(std::string_view text) const {
    for (char16_t unit : utf8ToUtf16(text)) PostMessageW(edit(), WM_CHAR, unit, 1);
  }
  void press(WPARAM key) const {
    UINT scan = MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
    PostMessageW(edit(), WM_KEYDOWN, key, 1 | (scan << 16));
    PostMessageW(edit(), WM_KEYUP, key, 1 | (scan << 16) | (3u << 30));
  }
  void altF4() const {
    UINT scan = MapVirtualKeyW(VK_F4, MAPVK_VK_TO_VSC);
    PostMessageW(edit(), WM_SYSKEYDOWN, VK_F4, 1 | (scan << 16) | (1u << 29));
  }
  void click(int id) const { PostMessageW(control(id), BM_CLICK, 0, 0); }

 private:
  // A quit ends the window's loop (as a cancel) whether or not the window was ever found.
  void stop() {
    if (DWORD id = threadId_.load(); id != 0 && !done_) PostThreadMessageW(id, WM_QUIT, 0, 0);
  }

  HWND waitForWindow() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    HWND found = nullptr;
    while (found == nullptr && std::chrono::steady_clock::now() < deadline) {
      if (DWORD id = threadId_.load()) {
        EnumThreadWindows(
            id,
            [](HWND window, LPARAM param) {
              if (classOf(window) != L"torvakinputdialog") return TRUE;
              if (GetDlgItem(window, kCancelId) == nullptr) return TRUE;  // still being built
              *reinterpret_cast<HWND*>(param) = window;
              return FALSE;
            },
            reinterpret_cast<LPARAM>(&found));
      }
      if (found == nullptr) std::this_thread::sleep_for(10ms);
    }
    // A message sent to another thread is taken only by its loop: once answered, the window is
    // complete and its edit field sub-classed.
    if (found != nullptr) SendMessageTimeoutW(found, WM_NULL, 0, 0, SMTO_BLOCK, 5000, nullptr);
    return found;
  }

  std::thread thread_;
  std::atomic<DWORD> threadId_{0};
  std::atomic<bool> done_{false};
  HWND window_ = nullptr;
  std::string result_;
  std::optional<WPARAM> quitLeftForTheThread_;
  std::pair<int, int> screen_;
  std::map<int, HWND> controls_;
};

// x, y, width, height
using Box = std::array<long, 4>;

Box boxOf(const RECT& rect) {
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

Box clientBoxOf(HWND control) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return boxOf(rect);
}

struct Layout {
  std::wstring className;
  std::string text;
  DWORD exStyle;
  DWORD style;
  Box box;  // in the main window's client coordinates
};

TEST_F(InputDialog, WindowAndControlsAreLaidOutAsDesigned) {
  DialogThread dialog("TORVAK Agent - Nastavení", "Vítejte!\n\nDruhý řádek", "tv_");
  HWND window = dialog.window();
  ASSERT_NE(window, nullptr) << "no key-entry window within 10 s";

  EXPECT_EQ(textOf(window), "TORVAK Agent - Nastavení");
  EXPECT_EQ(GetParent(window), nullptr);
  EXPECT_EQ(GetMenu(window), nullptr);
  auto style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
  // Windows adds WS_CLIPSIBLINGS to every top-level window, and the edge to a modal frame.
  EXPECT_EQ(style & ~DWORD{WS_CLIPSIBLINGS}, 0x10C80000u) << std::hex << style;
  auto exStyle = static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE));
  EXPECT_EQ(exStyle & ~DWORD{WS_EX_WINDOWEDGE}, 0x00000001u) << std::hex << exStyle;
  RECT outer;
  GetWindowRect(window, &outer);
  int x = (dialog.screen().first - 400) / 2;
  int y = (dialog.screen().second - 180) / 2;
  EXPECT_EQ(boxOf(outer), (Box{x, y, 400, 180}));

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"TorvakInputDialog", &windowClass));
  EXPECT_EQ(windowClass.style, 0u);
  EXPECT_EQ(windowClass.hbrBackground, reinterpret_cast<HBRUSH>(16));
  EXPECT_EQ(windowClass.hIcon, nullptr);
  EXPECT_EQ(windowClass.hCursor, nullptr);
  EXPECT_EQ(windowClass.cbClsExtra + windowClass.cbWndExtra, 0);

  const std::map<int, Layout> expected = {
      {kPromptId, {L"static", "Vítejte!\n\nDruhý řádek", 0, 0x50000000, {20, 20, 360, 40}}},
      {kEditId, {L"edit", "tv_", 0x200, 0x50010080, {20, 70, 355, 25}}},
      {kOkId, {L"button", "OK", 0, 0x50010001, {195, 110, 85, 28}}},
      {kCancelId, {L"button", "Zrušit", 0, 0x50010000, {290, 110, 85, 28}}},
  };
  std::map<int, HWND> controls = dialog.controls();
  ASSERT_EQ(controls.size(), 4u);
  auto font = reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  for (const auto& [id, layout] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(controls.contains(id));
    HWND control = controls[id];
    EXPECT_EQ(classOf(control), layout.className);
    EXPECT_EQ(textOf(control), layout.text);
    EXPECT_EQ(GetWindowLongW(control, GWL_EXSTYLE), static_cast<LONG>(layout.exStyle));
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(control, GWL_STYLE)), layout.style)
        << std::hex << GetWindowLongW(control, GWL_STYLE);
    EXPECT_EQ(clientBoxOf(control), layout.box);
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), font);
  }
  EXPECT_EQ(SendMessageW(window, WM_GETFONT, 0, 0), 0) << "only the controls get the font";

  GUITHREADINFO focus{};
  focus.cbSize = sizeof focus;
  ASSERT_TRUE(GetGUIThreadInfo(dialog.threadId(), &focus));
  EXPECT_EQ(focus.hwndFocus, controls[kEditId]);
}

// What the text takes, laid out as a static control lays out its own, in `width` pixels.
SIZE textExtent(HFONT font, const std::string& text, long width) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  std::u16string wide = utf8ToUtf16(text);
  RECT measured{0, 0, width, 0};
  DrawTextW(dc, reinterpret_cast<const wchar_t*>(wide.c_str()), static_cast<int>(wide.size()),
            &measured, DT_CALCRECT | DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS);
  SelectObject(dc, old);
  DeleteDC(dc);
  return {measured.right, measured.bottom};
}

LONG fontHeight(HFONT font) {
  LOGFONTW description{};
  GetObjectW(font, sizeof description, &description);
  return description.lfHeight;
}

// Moved to a monitor of another scale, the window takes the place Windows suggests and lays out
// its controls for that scale: every size and place of the layout at 100 % times the scale, and
// a font of that scale, in which the whole prompt fits its control. Back on a monitor of the
// system's scale it has the stock font again.
TEST_F(InputDialog, OnAMonitorOfAnotherScaleTheLayoutAndFontFollowIt) {
  const std::string prompt =
      "Vítejte! Pro připojení zadejte API klíč.\n\nAPI klíč najdete v TORVAK: Nastavení → TORVAK "
      "Agent";
  DialogThread dialog("TORVAK Agent - Nastavení", prompt, "");
  HWND window = dialog.window();
  ASSERT_NE(window, nullptr) << "no key-entry window within 10 s";
  const std::map<int, Box> at100 = {{kPromptId, {20, 20, 360, 40}},
                                    {kEditId, {20, 70, 355, 25}},
                                    {kOkId, {195, 110, 85, 28}},
                                    {kCancelId, {290, 110, 85, 28}}};
  const UINT system = GetDpiForSystem();
  const auto stock = reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  for (UINT dpi : {120u, 144u, 168u, 192u, system}) {
    SCOPED_TRACE(dpi);
    auto scaled = [dpi](long pixels) { return long{MulDiv(pixels, int(dpi), 96)}; };
    RECT suggested = {30, 40, 30 + scaled(400), 40 + scaled(180)};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));

    RECT outer;
    GetWindowRect(window, &outer);
    EXPECT_EQ(boxOf(outer), boxOf(suggested));
    auto font = reinterpret_cast<HFONT>(SendMessageW(dialog.control(kPromptId), WM_GETFONT, 0, 0));
    if (dpi == system) {
      EXPECT_EQ(font, stock);
    } else {
      EXPECT_NE(font, stock);
      EXPECT_EQ(fontHeight(font), MulDiv(fontHeight(stock), int(dpi), int(system)));
    }
    for (const auto& [id, box] : at100) {
      SCOPED_TRACE(id);
      EXPECT_EQ(clientBoxOf(dialog.control(id)),
                (Box{scaled(box[0]), scaled(box[1]), scaled(box[2]), scaled(box[3])}));
      EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(dialog.control(id), WM_GETFONT, 0, 0)), font);
    }
    RECT promptClient;
    GetClientRect(dialog.control(kPromptId), &promptClient);
    SIZE text = textExtent(font, prompt, promptClient.right);
    EXPECT_LE(text.cx, promptClient.right);
    EXPECT_LE(text.cy, promptClient.bottom) << "the prompt's last line is cut off";
  }
  dialog.press(VK_ESCAPE);
  EXPECT_EQ(dialog.result(), "");
}

struct Drive {
  const char* name;
  std::string initial;
  std::function<void(const DialogThread&)> act;
  std::string returned;
};

// One window after another, which also shows that later calls in a process work like the first.
TEST_F(InputDialog, ReturnsTheTextOnlyWhenConfirmed) {
  const std::string typed = "tv_ěščřžýáíé 🙂";
  const Drive drives[] = {
      {"Enter", "",
       [&](auto& d) {
         d.type(typed);
         d.press(VK_RETURN);
       },
       typed},
      {"OK", "",
       [&](auto& d) {
         d.type(typed);
         d.click(kOkId);
       },
       typed},
      {"initial text kept", "  tv_1234567 \t", [](auto& d) { d.click(kOkId); }, "  tv_1234567 \t"},
      {"other keys reach the field", "abc",
       [](auto& d) {
         d.press(VK_HOME);
         d.type("X");
         d.press(VK_END);
         d.type("Y");
         d.press(VK_RETURN);
       },
       "XabcY"},
      {"OK on an empty field", "", [](auto& d) { d.click(kOkId); }, ""},
      {"Enter on an empty field", "", [](auto& d) { d.press(VK_RETURN); }, ""},
      {"Escape", "tv_1234567", [](auto& d) { d.press(VK_ESCAPE); }, ""},
      {"Cancel", "tv_1234567", [](auto& d) { d.click(kCancelId); }, ""},
      {"close box or system menu", "tv_1234567",
       [](auto& d) { PostMessageW(d.window(), WM_SYSCOMMAND, SC_CLOSE, 0); }, ""},
      {"Alt+F4", "tv_1234567", [](auto& d) { d.altF4(); }, ""},
  };
  for (const Drive& drive : drives) {
    SCOPED_TRACE(drive.name);
    DialogThread dialog("Titulek", "Otázka", drive.initial);
    ASSERT_NE(dialog.window(), nullptr);
    drive.act(dialog);
    EXPECT_EQ(dialog.result(), drive.returned);
    EXPECT_EQ(dialog.quitLeftForTheThread(), std::nullopt) << "the loop took its own quit";
  }
}

TEST_F(InputDialog, WindowsOnTwoThreadsKeepTheirOwnText) {
  DialogThread first("První", "Otázka", "tv_first00");
  DialogThread second("Druhé", "Otázka", "tv_second0");
  ASSERT_NE(first.window(), nullptr);
  ASSERT_NE(second.window(), nullptr);
  EXPECT_EQ(textOf(first.window()), "První");
  EXPECT_EQ(textOf(second.window()), "Druhé");

  second.press(VK_END);
  second.type("X");
  second.press(VK_RETURN);
  EXPECT_EQ(second.result(), "tv_second0X");
  EXPECT_TRUE(IsWindow(first.window())) << "closing one window left the other open";

  first.press(VK_END);
  first.type("Y");
  first.press(VK_RETURN);
  EXPECT_EQ(first.result(), "tv_first00Y");
}

// A quit posted to the thread by someone else ends the window's loop early: the window goes as
// cancelled, and the quit is left for the thread's own loop.
TEST_F(InputDialog, AForeignQuitCancelsAndIsPassedOn) {
  DialogThread dialog("Titulek", "Otázka", "tv_1234567");
  ASSERT_NE(dialog.window(), nullptr);
  PostThreadMessageW(dialog.threadId(), WM_QUIT, 7, 0);
  EXPECT_EQ(dialog.result(), "");
  EXPECT_EQ(dialog.quitLeftForTheThread(), std::optional<WPARAM>(7));
}

}  // namespace
}  // namespace torvak
