/*
 * Finds message boxes among the top-level windows of the calling thread's desktop, reads their
 * caption and text, and closes them by posting a button's command. Both finders fill a Search and
 * let matchBox stop the enumeration at the first window that fits. Nothing is locked between these
 * steps, so a box may vanish after it was found; reading it then yields empty strings, and
 * pressing a button counts it as closed.
 */
#include "message_boxes.h"

#include <cwchar>

namespace uidriver {

namespace {

constexpr int kTextControlId = 0xFFFF;
constexpr DWORD kPollMs = 20;
constexpr UINT kTextTimeoutMs = 2000;

// Passed through EnumWindows as its LPARAM. Process 0 accepts any program, and found stays null
// when no window fits.
struct Search {
  DWORD process;
  bool question;
  HWND found;
};

bool isDialog(HWND window) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  return std::wcscmp(name, L"#32770") == 0;
}

BOOL CALLBACK matchBox(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (!IsWindowVisible(window) || !isDialog(window)) return TRUE;
  if ((GetDlgItem(window, IDYES) != nullptr) != search->question) return TRUE;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (search->process != 0 && owner != search->process) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

// Through WM_GETTEXT, which reaches a window of another process as well.
std::wstring windowText(HWND window) {
  if (window == nullptr) return {};
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kTextTimeoutMs,
                           &length)) {
    return {};
  }
  // The reported length leaves out the terminator, but WM_GETTEXT counts it: "Error" gives length
  // 5, a buffer of 6 and copied 5. If this second message times out, copied stays 0 and the result
  // is empty.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_ABORTIFHUNG, kTextTimeoutMs, &copied);
  text.resize(copied);
  return text;
}

HWND findMessageBox(DWORD process) {
  Search search{process, false, nullptr};
  EnumWindows(matchBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND findQuestion() {
  Search search{0, true, nullptr};
  EnumWindows(matchBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND waitForMessageBox(DWORD process, ULONGLONG deadline) {
  for (;;) {
    // Looks before checking the time, so even a deadline already past gets one look.
    if (HWND box = findMessageBox(process)) return box;
    if (GetTickCount64() >= deadline) return nullptr;
    Sleep(kPollMs);
  }
}

BoxContent readMessageBox(HWND box) {
  return {windowText(box), windowText(GetDlgItem(box, kTextControlId))};
}

bool pressOk(HWND box, DWORD timeoutMs) {
  return pressButton(box, IDOK, timeoutMs);
}

bool pressButton(HWND box, int id, DWORD timeoutMs) {
  HWND button = GetDlgItem(box, id);
  // Posted rather than sent, so a busy box cannot block the driver here; the loop below bounds the
  // wait.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (IsWindow(box)) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
  return true;
}

}  // namespace uidriver
