/*
 * Holds a file or an event open for a given time, or sets an event, and returns 2 for bad usage, 1
 * for a failed call and 0 for success. Both holding commands go through hold, which checks the
 * words, opens the object, and prints "held" and "released" around the wait; they differ in the
 * opener and the wording they pass.
 */
#include "hold.h"

#include <windows.h>

#include <cwchar>
#include <functional>

#include "handle.h"

namespace uidriver {

namespace {

void writeLine(DWORD which, const std::string& line) {
  std::string text = line + "\n";
  DWORD written = 0;
  // Written straight to the handle, with no C runtime buffer, so "held" goes out before the sleep
  // begins.
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// `args`: the driver's command line, its third word what `open` takes. `usage` and `what` word
// the complaints.
int hold(const std::vector<std::wstring>& args, const std::string& usage, const std::string& what,
         const std::function<HANDLE(const std::wstring&)>& open) {
  wchar_t* end = nullptr;
  unsigned long milliseconds = 0;
  if (args.size() == 4) milliseconds = std::wcstoul(args[3].c_str(), &end, 10);
  if (args.size() != 4 || args[2].empty() || args[3].empty() || *end != L'\0') {
    writeLine(STD_ERROR_HANDLE, "uidriver: usage: " + usage);
    return 2;
  }
  {
    Handle held(open(args[2]));
    if (!held.valid()) {
      // Read before writeLine, whose own calls could replace the error code.
      DWORD error = GetLastError();
      writeLine(STD_ERROR_HANDLE,
                "uidriver: cannot open the " + what + " to hold: error " + std::to_string(error));
      return 1;
    }
    writeLine(STD_OUTPUT_HANDLE, "held");
    Sleep(milliseconds);
  }
  writeLine(STD_OUTPUT_HANDLE, "released");
  return 0;
}

}  // namespace

int holdFile(const std::vector<std::wstring>& args) {
  std::vector<std::wstring> rest = args;
  DWORD share = 0;
  if (rest.size() > 2 && rest[2] == L"--share-read-write") {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // Dropping the option turns five words into the four that hold expects, with the path third
    // and the time fourth.
    rest.erase(rest.begin() + 2);
  }
  return hold(rest, "uidriver hold-file [--share-read-write] PATH MILLISECONDS", "file",
              [share](const std::wstring& path) {
                // OPEN_EXISTING makes a missing file an error instead of creating it.
                return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
              });
}

int holdEvent(const std::vector<std::wstring>& args) {
  return hold(args, "uidriver hold-event NAME MILLISECONDS", "event", [](const std::wstring& name) {
    return CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  });
}

int setEvent(const std::vector<std::wstring>& args) {
  if (args.size() != 3 || args[2].empty()) {
    writeLine(STD_ERROR_HANDLE, "uidriver: usage: uidriver set-event NAME");
    return 2;
  }
  // Unlike CreateEventW, this fails when no event has the name, which is how a missing event gives
  // exit 1.
  Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[2].c_str()));
  if (!event.valid() || !SetEvent(event.get())) {
    DWORD error = GetLastError();
    writeLine(STD_ERROR_HANDLE, "uidriver: cannot set the event: error " + std::to_string(error));
    return 1;
  }
  return 0;
}

}  // namespace uidriver
