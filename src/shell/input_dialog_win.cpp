// The key-entry window from plain user32 calls: no dialog template and no dialog manager, so the
// layout, and what Enter and Escape do, are all here. The program is per-monitor aware, so the
// window scales its sizes and font to its monitor itself.
#include <windows.h>

#include <array>
#include <cwchar>
#include <string>
#include <utility>

#include "common/utf.h"
#include "common/win_handles.h"
#include "shell/display_scale_win.h"
#include "shell/input_dialog.h"

namespace torvak {

namespace {

constexpr wchar_t kClassName[] = L"TorvakInputDialog";
constexpr int kWidth = 400;  // outer size at 100 %, caption and frame included
constexpr int kHeight = 180;
constexpr int kEditId = 1001;
constexpr int kOkId = 1002;
constexpr int kCancelId = 1003;

constexpr DWORD kWindowExStyle = WS_EX_DLGMODALFRAME;
constexpr DWORD kWindowStyle = WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kControlStyle = WS_CHILD | WS_VISIBLE;
constexpr DWORD kEditStyle = kControlStyle | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kButtonStyle = kControlStyle | WS_TABSTOP;
static_assert(kWindowStyle == 0x10C80000 && kEditStyle == 0x50010080);

struct ControlLayout {
  DWORD exStyle;
  const wchar_t* className;
  DWORD style;
  int x, y, width, height;  // at 100 %, in the main window's client coordinates
  int id;
};

// In the order of creation.
constexpr std::array<ControlLayout, 4> kControls = {{
    {0, L"STATIC", kControlStyle, 20, 20, 360, 40, 0},
    {WS_EX_CLIENTEDGE, L"EDIT", kEditStyle, 20, 70, 355, 25, kEditId},
    {0, L"BUTTON", kButtonStyle | BS_DEFPUSHBUTTON, 195, 110, 85, 28, kOkId},
    {0, L"BUTTON", kButtonStyle, 290, 110, 85, 28, kCancelId},
}};
constexpr std::size_t kEditIndex = 1;

// One per open window, owned by the showInputDialog call that made the window. Both window
// procedures reach it through the main window's user data, so windows on different threads
// never share anything but the class.
struct inputDialogState {
  std::string result;  // UTF-8
  HINSTANCE instance = nullptr;
  HWND edit = nullptr;
  WNDPROC previousEditProc = nullptr;
  bool answered = false;  // OK, Cancel or a close: the quit message that ends the loop is ours
  std::array<HWND, kControls.size()> controls{};  // as in kControls
  UINT dpi = kUnscaledDpi;                        // the scale the window is laid out for
  UniqueGdiObject scaledFont;  // the controls' font when the stock one is not at the window's scale
};

inputDialogState* stateOf(HWND window) {
  return reinterpret_cast<inputDialogState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void attachState(HWND window, inputDialogState* state) {
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
}

// Cuts the window off from the state, which ends with showInputDialog: the edit field gets its
// own procedure back first, since ours reaches the state through the window.
void detachState(inputDialogState& state, HWND window) {
  if (state.edit != nullptr && state.previousEditProc != nullptr) {
    SetWindowLongPtrW(state.edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(state.previousEditProc));
  }
  attachState(window, nullptr);
}

// The user's answer ends the loop; the window stays until showInputDialog lets go of it. What
// comes meanwhile (a second click, the rest of a key) finds no state and changes nothing.
void answer(inputDialogState& state, HWND window, std::string result) {
  state.result = std::move(result);
  state.answered = true;
  detachState(state, window);
  PostQuitMessage(0);
}

std::string readEditText(HWND edit) {
  auto length = static_cast<std::size_t>(SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0));
  if (length == 0) return {};
  std::wstring text(length + 1, L'\0');
  SendMessageW(edit, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()));
  text.resize(wcsnlen(text.c_str(), length));
  return fromWide(text);
}

// Windows makes the stock GUI font at the system's scale; a monitor of another scale gets the
// same font made for its own.
UniqueGdiObject scaledFontFor(UINT dpi) {
  UINT system = systemDpi();
  if (dpi == system) return {};
  LOGFONTW font{};
  if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font) == 0) return {};
  font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), static_cast<int>(system));
  font.lfWidth = MulDiv(font.lfWidth, static_cast<int>(dpi), static_cast<int>(system));
  return UniqueGdiObject(CreateFontIndirectW(&font));
}

HFONT controlFont(const inputDialogState& state) {
  if (state.scaledFont) return static_cast<HFONT>(state.scaledFont.get());
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

RECT scaledBox(const ControlLayout& layout, UINT dpi) {
  int x = scaleToDpi(layout.x, dpi);
  int y = scaleToDpi(layout.y, dpi);
  return {x, y, x + scaleToDpi(layout.width, dpi), y + scaleToDpi(layout.height, dpi)};
}

// The window moved to a monitor of another scale: the place Windows suggests, then the controls
// and their font for the new scale. The old font goes only once no control uses it.
void rescale(inputDialogState& state, HWND window, UINT dpi, const RECT& suggested) {
  SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  state.dpi = dpi;
  UniqueGdiObject previousFont = std::exchange(state.scaledFont, scaledFontFor(dpi));
  for (std::size_t i = 0; i < kControls.size(); ++i) {
    if (state.controls[i] == nullptr) continue;
    RECT box = scaledBox(kControls[i], dpi);
    SetWindowPos(state.controls[i], nullptr, box.left, box.top, box.right - box.left,
                 box.bottom - box.top, SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(state.controls[i], WM_SETFONT, reinterpret_cast<WPARAM>(controlFont(state)), TRUE);
  }
}

LRESULT CALLBACK dialogWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  inputDialogState* state = stateOf(window);
  switch (message) {
    case WM_CLOSE:  // the window is destroyed by its owner in showInputDialog, never here
      if (state != nullptr) answer(*state, window, {});
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == kOkId && state != nullptr) {
        answer(*state, window, readEditText(state->edit));
        return 0;
      }
      if (LOWORD(wParam) == kCancelId && state != nullptr) {
        answer(*state, window, {});
        return 0;
      }
      break;
    case WM_DPICHANGED:
      if (state != nullptr) {
        rescale(*state, window, LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Enter confirms and Escape cancels, as in a dialog; the edit field never sees either key.
LRESULT CALLBACK editSubclassProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND parent = GetParent(edit);
  if (message == WM_KEYDOWN && wParam == VK_RETURN) {
    SendMessageW(parent, WM_COMMAND, kOkId, 0);
    return 0;
  }
  if (message == WM_KEYDOWN && wParam == VK_ESCAPE) {
    SendMessageW(parent, WM_CLOSE, 0, 0);
    return 0;
  }
  inputDialogState* state = stateOf(parent);
  if (state == nullptr || state->previousEditProc == nullptr) {
    return DefWindowProcW(edit, message, wParam, lParam);  // not reached: restored before detaching
  }
  return CallWindowProcW(state->previousEditProc, edit, message, wParam, lParam);
}

// The class lives as long as the process; the first caller registers it, on whatever thread.
void registerClassOnce(HINSTANCE instance) {
  static const bool registered = [instance] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = dialogWndProc;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kClassName;
    return RegisterClassExW(&windowClass) != 0;
  }();
  (void)registered;  // if it failed, creating the window fails and the caller gets empty text
}

// Centred on the primary screen. Integer division truncates toward zero: a screen narrower than
// the window gives -1 for 398 at 100 %.
RECT mainWindowBox(UINT dpi) {
  int width = scaleToDpi(kWidth, dpi);
  int height = scaleToDpi(kHeight, dpi);
  int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  return {x, y, x + width, y + height};
}

// Laid out for the system's scale, which is the primary monitor's unless the user has changed
// it since logging on; then the window is laid out again for the monitor it is on.
HWND createMainWindow(inputDialogState& state, std::string_view title) {
  state.dpi = systemDpi();
  RECT box = mainWindowBox(state.dpi);
  auto wideTitle = utf16PtrFromString(title);
  HWND window = CreateWindowExW(kWindowExStyle, kClassName, asWide(wideTitle), kWindowStyle,
                                box.left, box.top, box.right - box.left, box.bottom - box.top,
                                nullptr, nullptr, state.instance, nullptr);
  if (window == nullptr) return nullptr;
  if (UINT dpi = windowDpi(window); dpi != state.dpi) {
    state.dpi = dpi;
    box = mainWindowBox(dpi);
    SetWindowPos(window, nullptr, box.left, box.top, box.right - box.left, box.bottom - box.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  state.scaledFont = scaledFontFor(state.dpi);
  return window;
}

HWND createControl(const inputDialogState& state, HWND parent, const ControlLayout& layout,
                   std::string_view text) {
  auto wideText = utf16PtrFromString(text);
  RECT box = scaledBox(layout, state.dpi);
  HWND control = CreateWindowExW(layout.exStyle, layout.className, asWide(wideText), layout.style,
                                 box.left, box.top, box.right - box.left, box.bottom - box.top,
                                 parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(layout.id)),
                                 state.instance, nullptr);
  if (control != nullptr) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(controlFont(state)), TRUE);
  }
  return control;
}

void createControls(inputDialogState& state, HWND window, std::string_view prompt,
                    std::string_view initial) {
  const std::array<std::string_view, kControls.size()> texts = {prompt, initial, "OK", "Zrušit"};
  for (std::size_t i = 0; i < kControls.size(); ++i) {
    state.controls[i] = createControl(state, window, kControls[i], texts[i]);
    if (i == kEditIndex) {
      state.edit = state.controls[i];
      SetFocus(state.edit);
    }
  }
  if (state.edit != nullptr) {
    state.previousEditProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(state.edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(editSubclassProc)));
  }
}

// Runs until the answer posts the quit message. A quit that someone else posted to this thread
// (or a failing GetMessageW) ends the loop before any answer: that is a cancel, and a foreign
// quit is handed on to the thread's outer loop.
void runMessageLoop(inputDialogState& state, HWND window) {
  MSG message{};
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (state.answered) return;
  detachState(state, window);
  state.result.clear();
  if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
}

}  // namespace

std::string showInputDialog(std::string_view title, std::string_view prompt,
                            std::string_view initial) {
  inputDialogState state;
  state.instance = GetModuleHandleW(nullptr);
  registerClassOnce(state.instance);
  UniqueWindow window(createMainWindow(state, title));  // goes before the state and its font
  if (!window) return {};
  attachState(window.get(), &state);
  createControls(state, window.get(), prompt, initial);
  runMessageLoop(state, window.get());
  return state.result;
}

}  // namespace torvak
