// Message boxes as the user sees them: dialog windows (class "#32770") of any program in this
// desktop, whose caption is the title and whose static control 0xFFFF holds the text. A box
// with a Yes button is a question, which only the test can answer: the box functions leave
// questions alone, and the question functions find only them.
#pragma once

#include <windows.h>

#include <string>

namespace uidriver {

struct BoxContent {
  std::wstring title;
  std::wstring text;
};

// A visible box, or null. With a process id only that process's boxes count, else anyone's.
HWND findMessageBox(DWORD process);
// A visible question of any program in this desktop, or null.
HWND findQuestion();

// Polls for a box until the tick count reaches `deadline` (GetTickCount64); null on timeout.
HWND waitForMessageBox(DWORD process, ULONGLONG deadline);

BoxContent readMessageBox(HWND box);

// The text of any window, also one of another process (WM_GETTEXT); empty when there is none.
std::wstring windowText(HWND window);

// Presses OK and waits for the box to close; false when it is still open after `timeoutMs`.
bool pressOk(HWND box, DWORD timeoutMs);
// The same with any of its buttons (IDOK, IDYES, IDNO...).
bool pressButton(HWND box, int id, DWORD timeoutMs);

}  // namespace uidriver
