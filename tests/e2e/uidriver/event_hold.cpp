/*
 * Keeps a named event open for a given time, printing a line once it is held and another once it
 * is let go, so that a caller can act between the two.
 */
#include "event_hold.h"

#include <windows.h>

#include <cwchar>

#include "handle.h"

namespace uidriver {

namespace {

void writeLine(DWORD which, const std::string& line) {
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int holdEvent(const std::vector<std::wstring>& args) {
  wchar_t* end = nullptr;
  unsigned long milliseconds = 0;
  if (args.size() == 4) milliseconds = std::wcstoul(args[3].c_str(), &end, 10);
  // The count is tested first because end stays null unless there are four words. "12x" stops at
  // the x and is refused; an empty number needs its own test, as it would also end at the
  // terminator.
  if (args.size() != 4 || args[2].empty() || args[3].empty() || *end != L'\0') {
    writeLine(STD_ERROR_HANDLE, "uidriver: usage: uidriver hold-event NAME MILLISECONDS");
    return 2;
  }
  {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, args[2].c_str()));
    if (!event.valid()) {
      DWORD error = GetLastError();
      writeLine(STD_ERROR_HANDLE,
                "uidriver: cannot create the event to hold: error " + std::to_string(error));
      return 1;
    }
    writeLine(STD_OUTPUT_HANDLE, "held");
    Sleep(milliseconds);
  }
  // The block above has already closed the handle, so this line is printed only after the release.
  writeLine(STD_OUTPUT_HANDLE, "released");
  return 0;
}

}  // namespace uidriver
