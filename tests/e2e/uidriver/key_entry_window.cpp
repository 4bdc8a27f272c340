#include "key_entry_window.h"

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <string_view>
#include <vector>

#include "desktop.h"
#include "message_boxes.h"
#include "output.h"

namespace uidriver {

namespace {

constexpr int kEditId = 1001;
constexpr int kOkId = 1002;
constexpr int kCancelId = 1003;
constexpr DWORD kPollMs = 20;
constexpr UINT kMessageTimeoutMs = 2000;
constexpr ULONGLONG kInputTimeoutMs = 3000;  // for input to show its effect before falling back
constexpr ULONGLONG kCloseTimeoutMs = 10000;

// x, y, width, height
struct Box {
  long x, y, width, height;
};

struct Control {
  int id;
  std::wstring className;
  std::wstring text;
  DWORD style, exStyle;
  Box box;  // in the window's client coordinates
};

struct Description {
  std::wstring title;
  std::wstring prompt;
  int screenWidth, screenHeight;
  UINT dpi;
  Box window;
  Box client;  // on the screen
  DWORD style, exStyle;
  int focus;  // the id of the control with the keyboard focus, -1 for none
  bool foreground;
  std::vector<Control> controls;
  std::optional<SIZE> promptText;  // what the prompt's text takes in the stock GUI font
};

// ------------------------------------------------------------------------------------------
// Finding the window

// What the search saw, for the complaint when the window does not come.
struct SearchTrace {
  ULONGLONG started = GetTickCount64();
  long searches = 0;
  ULONGLONG longestMs = 0;     // one search of every desktop
  std::wstring lastCandidate;  // the last window of the class that was not ready, and why
};

// Why a window of the class is not yet one to answer; empty when it is.
std::wstring notReadyBecause(HWND window) {
  if (!IsWindowVisible(window)) return L"hidden";
  if (GetDlgItem(window, kCancelId) == nullptr) return L"without its last control";
  if (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kMessageTimeoutMs, nullptr) ==
      0) {
    return L"not taking messages (error " + std::to_wstring(GetLastError()) + L")";
  }
  return {};
}

// The window, complete once its last control exists and its loop takes messages; the calling
// thread is left on its desktop.
HWND findKeyEntryWindow(SearchTrace& trace) {
  ULONGLONG begun = GetTickCount64();
  HWND found = findOnAnyDesktop([&trace]() -> HWND {
    HWND window = FindWindowW(L"TorvakInputDialog", nullptr);
    if (window == nullptr) return nullptr;
    std::wstring why = notReadyBecause(window);
    if (why.empty()) return window;
    trace.lastCandidate = L"on desktop " + currentDesktopName() + L" after " +
                          std::to_wstring(GetTickCount64() - trace.started) + L" ms: " + why;
    return nullptr;
  });
  ++trace.searches;
  trace.longestMs = std::max(trace.longestMs, GetTickCount64() - begun);
  return found;
}

std::wstring describeSearch(const SearchTrace& trace) {
  return L"no key-entry window after " + std::to_wstring(GetTickCount64() - trace.started) +
         L" ms (" + std::to_wstring(trace.searches) + L" searches of the desktops, the longest " +
         std::to_wstring(trace.longestMs) + L" ms); last window of its class not ready: " +
         (trace.lastCandidate.empty() ? L"none seen" : trace.lastCandidate) + L"\n" +
         describeDesktops();
}

HWND waitForWindow(ULONGLONG deadline, SearchTrace& trace) {
  for (;;) {
    if (HWND window = findKeyEntryWindow(trace)) return window;
    if (GetTickCount64() >= deadline) return nullptr;
    Sleep(kPollMs);
  }
}

bool waitUntil(ULONGLONG timeoutMs, auto condition) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!condition()) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
  return true;
}

// ------------------------------------------------------------------------------------------
// Reading it

std::wstring classOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

Box boxOf(const RECT& rect) {
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

Box clientBoxOf(HWND control, HWND window) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
  return boxOf(rect);
}

// The text laid out as a static control lays out its own (left-aligned, wrapped at words, tabs
// expanded) in the control's width, in the stock GUI font, which Windows makes at the system's
// scale. The control's own font cannot be read from another process (Wine refuses WM_GETFONT
// across processes), so this is the font the window must give its controls at that scale.
std::optional<SIZE> promptTextSize(HWND prompt) {
  if (prompt == nullptr) return std::nullopt;
  RECT client{};
  GetClientRect(prompt, &client);
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return std::nullopt;
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  std::wstring text = windowText(prompt);
  RECT measured{0, 0, client.right, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measured,
            DT_CALCRECT | DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS);
  SelectObject(dc, old);
  DeleteDC(dc);
  return SIZE{measured.right - measured.left, measured.bottom - measured.top};
}

// The client area on the screen.
Box clientOnScreen(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
  return boxOf(client);
}

std::vector<Control> controlsOf(HWND window) {
  std::vector<HWND> children;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  std::vector<Control> controls;
  for (HWND child : children) {
    controls.push_back({GetDlgCtrlID(child), classOf(child), windowText(child),
                        static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE)),
                        static_cast<DWORD>(GetWindowLongW(child, GWL_EXSTYLE)),
                        clientBoxOf(child, window)});
  }
  return controls;
}

int focusedId(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return -1;
  if (info.hwndFocus == nullptr || GetParent(info.hwndFocus) != window) return -1;
  return GetDlgCtrlID(info.hwndFocus);
}

Description describe(HWND window) {
  RECT outer;
  GetWindowRect(window, &outer);
  Description description{windowText(window),
                          windowText(GetDlgItem(window, 0)),
                          GetSystemMetrics(SM_CXSCREEN),
                          GetSystemMetrics(SM_CYSCREEN),
                          GetDpiForWindow(window),
                          boxOf(outer),
                          clientOnScreen(window),
                          static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)),
                          static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE)),
                          focusedId(window),
                          GetForegroundWindow() == window,
                          controlsOf(window),
                          promptTextSize(GetDlgItem(window, 0))};
  return description;
}

// ------------------------------------------------------------------------------------------
// Input

void sendKeys(std::vector<INPUT> inputs) {
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

INPUT key(WORD virtualKey, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtualKey;
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return input;
}

INPUT unicodeKey(wchar_t unit, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wScan = unit;
  input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
  return input;
}

INPUT mouse(DWORD flags, POINT at) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  // Absolute coordinates run from 0 to 65535 across the primary screen.
  input.mi.dx = at.x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
  input.mi.dy = at.y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
  input.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE;
  return input;
}

// The pointer is moved first, and pressed only once it is there: Wine may still report, and
// click at, where the last click was (the same place, for the same window of an earlier test).
void click(POINT at) {
  sendKeys({mouse(MOUSEEVENTF_MOVE, at)});
  waitUntil(kInputTimeoutMs, [&] {
    POINT now{};
    return GetCursorPos(&now) && std::abs(now.x - at.x) <= 1 && std::abs(now.y - at.y) <= 1;
  });
  sendKeys({mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTDOWN, at),
            mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTUP, at)});
}

POINT centreOf(HWND window) {
  RECT rect;
  GetWindowRect(window, &rect);
  return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// The caption's close box, found the way the window itself tells: by hit-testing along the
// middle of the caption from the right.
std::optional<POINT> closeBoxOf(HWND window) {
  RECT outer;
  GetWindowRect(window, &outer);
  POINT client{0, 0};
  ClientToScreen(window, &client);
  long y = (outer.top + client.y) / 2;
  for (long x = outer.right - 1; x > outer.left; --x) {
    DWORD_PTR hit = 0;
    SendMessageTimeoutW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_ABORTIFHUNG,
                        kMessageTimeoutMs, &hit);
    if (hit == HTCLOSE) return POINT{x - 3, y};  // a little inside its right edge
  }
  return std::nullopt;
}

// The edit field's text after typing, compared with what it should be; keyboard input first,
// then, if none of it arrived, the characters that the keys would have produced.
const char* typeInto(HWND edit, const std::wstring& text) {
  std::wstring expected = windowText(edit) + text;
  // At the end of the field, as a user who clicked after the text would be.
  SendMessageTimeoutW(edit, EM_SETSEL, static_cast<WPARAM>(-1), -1, SMTO_ABORTIFHUNG,
                      kMessageTimeoutMs, nullptr);
  std::wstring before = windowText(edit);
  std::vector<INPUT> inputs;
  for (wchar_t unit : text) {
    inputs.push_back(unicodeKey(unit, false));
    inputs.push_back(unicodeKey(unit, true));
  }
  sendKeys(inputs);
  if (waitUntil(kInputTimeoutMs, [&] { return windowText(edit) == expected; })) return "keyboard";
  if (windowText(edit) != before) return "partly";  // a failure the report shows
  for (wchar_t unit : text) PostMessageW(edit, WM_CHAR, unit, 1);
  return waitUntil(kInputTimeoutMs, [&] { return windowText(edit) == expected; }) ? "messages"
                                                                                  : "lost";
}

// Real input for the answer.
void answerWithInput(HWND window, Answer answer) {
  switch (answer) {
    case Answer::Enter:
      sendKeys({key(VK_RETURN, false), key(VK_RETURN, true)});
      break;
    case Answer::Escape:
      sendKeys({key(VK_ESCAPE, false), key(VK_ESCAPE, true)});
      break;
    case Answer::AltF4:
      sendKeys({key(VK_MENU, false), key(VK_F4, false), key(VK_F4, true), key(VK_MENU, true)});
      break;
    case Answer::Ok:
      click(centreOf(GetDlgItem(window, kOkId)));
      break;
    case Answer::Cancel:
      click(centreOf(GetDlgItem(window, kCancelId)));
      break;
    case Answer::CloseBox:
      if (std::optional<POINT> closeBox = closeBoxOf(window)) click(*closeBox);
      break;
    case Answer::None:
      break;
  }
}

// The messages that the same input would have produced.
void answerWithMessages(HWND window, Answer answer) {
  HWND edit = GetDlgItem(window, kEditId);
  switch (answer) {
    case Answer::Enter:
      PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 1);
      break;
    case Answer::Escape:
      PostMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 1);
      break;
    case Answer::AltF4:
      PostMessageW(edit, WM_SYSKEYDOWN, VK_F4, 1 | (1 << 29));
      break;
    case Answer::Ok:
      PostMessageW(GetDlgItem(window, kOkId), BM_CLICK, 0, 0);
      break;
    case Answer::Cancel:
      PostMessageW(GetDlgItem(window, kCancelId), BM_CLICK, 0, 0);
      break;
    case Answer::CloseBox:
      PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
    case Answer::None:
      break;
  }
}

const char* answerWith(HWND window, Answer answer) {
  if (answer == Answer::None) return "none";
  auto closed = [&] { return !IsWindow(window); };
  answerWithInput(window, answer);
  bool byMouse = answer == Answer::Ok || answer == Answer::Cancel || answer == Answer::CloseBox;
  if (waitUntil(kInputTimeoutMs, closed)) return byMouse ? "mouse" : "keyboard";
  answerWithMessages(window, answer);
  return waitUntil(kCloseTimeoutMs, closed) ? "messages" : "still open";
}

// ------------------------------------------------------------------------------------------
// The report

void appendBox(std::string& out, const Box& box) {
  out += "[" + std::to_string(box.x) + ", " + std::to_string(box.y) + ", " +
         std::to_string(box.width) + ", " + std::to_string(box.height) + "]";
}

void appendMember(std::string& out, const char* name, std::wstring_view text) {
  out += std::string(", \"") + name + "\": ";
  appendJsonString(out, toUtf8(text));
}

void appendMember(std::string& out, const char* name, long long number) {
  out += std::string(", \"") + name + "\": " + std::to_string(number);
}

void appendMember(std::string& out, const char* name, bool flag) {
  out += std::string(", \"") + name + "\": " + (flag ? "true" : "false");
}

void appendMember(std::string& out, const char* name, const std::optional<SIZE>& size) {
  out += std::string(", \"") + name + "\": ";
  out += size ? "[" + std::to_string(size->cx) + ", " + std::to_string(size->cy) + "]" : "null";
}

std::string reportLine(const Description& window, const std::wstring& entered, const char* typed,
                       const char* answered) {
  std::string line = "{\"class\": \"TorvakInputDialog\"";
  appendMember(line, "title", window.title);
  appendMember(line, "prompt", window.prompt);
  line += ", \"screen\": [" + std::to_string(window.screenWidth) + ", " +
          std::to_string(window.screenHeight) + "], \"box\": ";
  appendBox(line, window.window);
  appendMember(line, "dpi", static_cast<long long>(window.dpi));
  line += ", \"client\": ";
  appendBox(line, window.client);
  appendMember(line, "promptText", window.promptText);
  appendMember(line, "style", static_cast<long long>(window.style));
  appendMember(line, "exStyle", static_cast<long long>(window.exStyle));
  appendMember(line, "focus", static_cast<long long>(window.focus));
  appendMember(line, "foreground", window.foreground);
  line += ", \"controls\": [";
  for (std::size_t i = 0; i < window.controls.size(); ++i) {
    const Control& control = window.controls[i];
    line += (i == 0 ? "{\"id\": " : ", {\"id\": ") + std::to_string(control.id);
    appendMember(line, "class", control.className);
    appendMember(line, "text", control.text);
    appendMember(line, "style", static_cast<long long>(control.style));
    appendMember(line, "exStyle", static_cast<long long>(control.exStyle));
    line += ", \"box\": ";
    appendBox(line, control.box);
    line += "}";
  }
  line += "]";
  appendMember(line, "entered", entered);
  line += ", \"typed\": ";
  line += typed == nullptr ? "null" : "\"" + std::string(typed) + "\"";
  line += ", \"answered\": \"" + std::string(answered) + "\"}\n";
  return line;
}

}  // namespace

std::optional<Answer> parseAnswer(const std::wstring& name) {
  std::wstring lower = name;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  if (lower == L"ok") return Answer::Ok;
  if (lower == L"enter") return Answer::Enter;
  if (lower == L"escape") return Answer::Escape;
  if (lower == L"cancel") return Answer::Cancel;
  if (lower == L"close") return Answer::CloseBox;
  if (lower == L"alt+f4") return Answer::AltF4;
  if (lower == L"none") return Answer::None;
  return std::nullopt;
}

int answerKeyEntry(const std::optional<std::wstring>& text, Answer answer, ULONGLONG deadline,
                   HANDLE out) {
  SearchTrace trace;
  HWND window = waitForWindow(deadline, trace);
  if (window == nullptr) {
    complain(describeSearch(trace));
    return 1;
  }
  Description description = describe(window);
  HWND edit = GetDlgItem(window, kEditId);
  const char* typed = text ? typeInto(edit, *text) : nullptr;
  std::wstring entered = windowText(edit);
  const char* answered = answerWith(window, answer);
  writeAll(out, reportLine(description, entered, typed, answered));
  if (typed != nullptr && std::string_view(typed) != "keyboard" &&
      std::string_view(typed) != "messages") {
    complain(L"the text did not arrive whole in the key-entry window's edit field");
    return 1;
  }
  if (answer != Answer::None && IsWindow(window)) {
    complain(L"the key-entry window is still open after the answer");
    return 1;
  }
  return 0;
}

}  // namespace uidriver
