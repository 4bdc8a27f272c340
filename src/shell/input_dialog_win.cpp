// The key-entry window from plain user32 calls: no dialog template and no dialog manager, so the
// layout, and what Enter and Escape do, are all here.
#include <windows.h>

#include <cwchar>
#include <string>

#include "common/utf.h"
#include "shell/input_dialog.h"

namespace torvak {

namespace {

constexpr wchar_t kClassName[] = L"TorvakInputDialog";
constexpr int kWidth = 400;  // outer size, caption and frame included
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

// One per open window, owned by the showInputDialog call that made the window. Both window
// procedures reach it through the main window's user data, so windows on different threads
// never share anything but the class.
struct inputDialogState {
  std::string result;  // UTF-8
  HINSTANCE instance = nullptr;
  HWND edit = nullptr;
  WNDPROC previousEditProc = nullptr;
  bool destroyed = false;  // our WM_DESTROY ran, so the quit message that ends the loop is ours
};

inputDialogState* stateOf(HWND window) {
  return reinterpret_cast<inputDialogState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void attachState(HWND window, inputDialogState* state) {
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
}

std::string readEditText(HWND edit) {
  auto length = static_cast<std::size_t>(SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0));
  if (length == 0) return {};
  std::wstring text(length + 1, L'\0');
  SendMessageW(edit, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()));
  text.resize(wcsnlen(text.c_str(), length));
  return fromWide(text);
}

LRESULT CALLBACK dialogWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  inputDialogState* state = stateOf(window);
  switch (message) {
    case WM_DESTROY:
      // Without a state the window is being torn down after its loop has ended already.
      if (state != nullptr) {
        state->destroyed = true;
        PostQuitMessage(0);
      }
      return 0;
    case WM_CLOSE:
      if (state != nullptr) state->result.clear();
      DestroyWindow(window);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == kOkId && state != nullptr) {
        state->result = readEditText(state->edit);
        DestroyWindow(window);
        return 0;
      }
      if (LOWORD(wParam) == kCancelId && state != nullptr) {
        state->result.clear();
        DestroyWindow(window);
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

HWND createMainWindow(const inputDialogState& state, std::string_view title) {
  // Integer division truncates toward zero: a screen narrower than the window gives -1 for 398.
  int x = (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
  auto wideTitle = utf16PtrFromString(title);
  return CreateWindowExW(kWindowExStyle, kClassName, asWide(wideTitle), kWindowStyle, x, y, kWidth,
                         kHeight, nullptr, nullptr, state.instance, nullptr);
}

struct ControlLayout {
  DWORD exStyle;
  const wchar_t* className;
  DWORD style;
  int x, y, width, height;
  int id;
};

HWND createControl(const inputDialogState& state, HWND parent, const ControlLayout& layout,
                   std::string_view text) {
  auto wideText = utf16PtrFromString(text);
  HWND control = CreateWindowExW(layout.exStyle, layout.className, asWide(wideText), layout.style,
                                 layout.x, layout.y, layout.width, layout.height, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(layout.id)),
                                 state.instance, nullptr);
  if (control != nullptr) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 TRUE);
  }
  return control;
}

void createControls(inputDialogState& state, HWND window, std::string_view prompt,
                    std::string_view initial) {
  createControl(state, window, {0, L"STATIC", kControlStyle, 20, 20, 360, 40, 0}, prompt);
  state.edit = createControl(
      state, window, {WS_EX_CLIENTEDGE, L"EDIT", kEditStyle, 20, 70, 355, 25, kEditId}, initial);
  SetFocus(state.edit);
  createControl(state, window,
                {0, L"BUTTON", kButtonStyle | BS_DEFPUSHBUTTON, 195, 110, 85, 28, kOkId}, "OK");
  createControl(state, window, {0, L"BUTTON", kButtonStyle, 290, 110, 85, 28, kCancelId}, "Zrušit");
  if (state.edit != nullptr) {
    state.previousEditProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(state.edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(editSubclassProc)));
  }
}

// Runs until our window's WM_DESTROY posts the quit message. A quit that someone else posted
// to this thread (or a failing GetMessageW) ends the loop with the window still open: it is
// then taken down as a cancel, and a foreign quit is handed on to the thread's outer loop.
void runMessageLoop(inputDialogState& state, HWND window) {
  MSG message{};
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (state.destroyed) return;
  if (state.edit != nullptr && state.previousEditProc != nullptr) {
    SetWindowLongPtrW(state.edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(state.previousEditProc));
  }
  attachState(window, nullptr);  // the state ends with the call; the window must not reach it
  DestroyWindow(window);
  state.result.clear();
  if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
}

}  // namespace

std::string showInputDialog(std::string_view title, std::string_view prompt,
                            std::string_view initial) {
  inputDialogState state;
  state.instance = GetModuleHandleW(nullptr);
  registerClassOnce(state.instance);
  HWND window = createMainWindow(state, title);
  if (window == nullptr) return {};
  attachState(window, &state);
  createControls(state, window, prompt, initial);
  runMessageLoop(state, window);
  return state.result;
}

}  // namespace torvak
