// Test driver for the end-to-end tests under Wine.
//
//   uidriver boxes --count N --timeout SECONDS
//       dismisses N message boxes of any program on the ordinary desktop, one after another,
//       each printed as a JSON line on standard output; exit 1 when one does not appear in time
//   uidriver none --for SECONDS
//       exit 0 when no box appears for that long; else prints and dismisses it, exit 1
//   uidriver run [--env NAME=VALUE]... [--report FILE] [--screen WxH] -- PROGRAM [ARG]...
//       runs the program with those variables set (Wine resets APPDATA and friends for a
//       program started from Linux), in a virtual desktop of its own (a screen of 1024x768
//       unless --screen says otherwise), sharing the driver's standard handles; dismisses each
//       box the program shows, reporting it as a JSON line to FILE (else standard error), and
//       exits with the program's exit code; questions are left for `question` to answer; with a
//       FILE, FILE.trace tells what the driver did and saw, with the milliseconds since it
//       started, for a test that waited in vain
//   uidriver menu --downs N --timeout SECONDS
//   uidriver menu --keys down*3,right,down*4,enter --timeout SECONDS
//       waits for a popup menu (a tray menu) open on any of the driver's desktops, then presses
//       Down N times and Enter, or Escape when N is 0, or the keys named (down, up, right,
//       left, enter, escape, each with an optional repeat; Right opens a submenu with its first
//       item highlighted); exit 1 when none opens in time
//   uidriver question --answer yes|no --timeout SECONDS
//       waits for a question (a box with Yes and No; `run` leaves those open) on any of the
//       driver's desktops, prints it as a JSON line on standard output and presses the button;
//       exit 1 when none appears in time
//   uidriver balloon --timeout SECONDS
//       waits for a notification balloon of the tray on any of the driver's desktops and prints
//       its text as {"text": ...} on standard output; exit 1 when none shows in time
//   uidriver window --title TITLE --timeout SECONDS
//       waits for a visible top-level window with that title on any of the driver's desktops
//       (a folder that Explorer shows) and prints its class as {"class": ...} on standard
//       output; exit 1 when none appears in time
//   uidriver dialog [--type TEXT] --press ok|enter|escape|cancel|close|alt+f4|none
//                   --timeout SECONDS
//       waits for the agent's key-entry window on any of the driver's desktops, types TEXT at
//       the end of its edit field and answers it as a user would (keyboard, or a click on the
//       button or the caption's close box), or leaves it open (none); prints what the window
//       showed as a JSON line on standard output; exit 1 when none appears in time or it does
//       not close
//   uidriver resume --timeout SECONDS
//       tells the agent's tray window, on any of the driver's desktops, that the machine has
//       resumed from sleep, as Windows does (WM_POWERBROADCAST); exit 1 when there is no such
//       window in time
//   uidriver hold-file [--share-read-write] PATH MILLISECONDS,
//   uidriver hold-event NAME MILLISECONDS,
//   uidriver set-event NAME
//       hold a file or a named event, or set an event, as another program would (hold.h)
//   uidriver mutex --name NAME --timeout SECONDS
//       exit 0 as soon as a mutex of that name exists, 1 when none does in time; it only opens,
//       so it never takes a program's single-instance mutex from it
//   uidriver trust-root add|remove PEMFILE
//       trusts a test CA in the prefix, or no longer (see root_store.h)
//   uidriver pipe-send PIPE FILE
//       sends the file's bytes as one message to the named pipe and prints the answer
//       (pipe_client.h)
//
// Whatever the driver has to say is a "uidriver: ..." line on standard error, which the tests
// treat as a failure of theirs; a wrong command line exits with 2, a failure of the driver
// itself (the program cannot start, a box does not close) with 125.
#include <windows.h>

#include <commctrl.h>

#include <cwchar>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "desktop.h"
#include "handle.h"
#include "hold.h"
#include "key_entry_window.h"
#include "message_boxes.h"
#include "output.h"
#include "pipe_client.h"
#include "root_store.h"
#include "tray_menu.h"

namespace uidriver {

namespace {

constexpr int kUsageError = 2;
constexpr int kDriverError = 125;
constexpr DWORD kCloseTimeoutMs = 10000;
constexpr DWORD kPollMs = 20;

struct Options {
  std::wstring command;
  long count = 1;
  double seconds = 10;  // --timeout or --for
  std::vector<std::wstring> environment;
  std::wstring report;
  std::wstring name;
  std::optional<std::wstring> typed;
  std::optional<Answer> answer;
  std::optional<bool> yes;  // --answer
  std::wstring windowTitle;
  std::vector<WORD> keys;  // --keys or --downs
  std::wstring screen = L"1024x768";
  std::vector<std::wstring> program;  // after --
};

std::optional<double> parseNumber(const std::wstring& text) {
  wchar_t* end = nullptr;
  double value = std::wcstod(text.c_str(), &end);
  if (text.empty() || *end != L'\0' || !(value >= 0)) return std::nullopt;
  return value;
}

// One "--name value" pair; false for an unknown name or a bad value.
bool applyOption(Options& options, const std::wstring& name, const std::wstring& value) {
  if (name == L"--env") {
    options.environment.push_back(value);
    return value.find(L'=') != std::wstring::npos;
  }
  if (name == L"--report") {
    options.report = value;
    return true;
  }
  if (name == L"--name") {
    options.name = value;
    return !value.empty();
  }
  if (name == L"--screen") {
    options.screen = value;
    return value.find(L'x') != std::wstring::npos;
  }
  if (name == L"--type") {
    options.typed = value;
    return true;
  }
  if (name == L"--press") {
    options.answer = parseAnswer(value);
    return options.answer.has_value();
  }
  if (name == L"--answer") {
    if (value == L"yes" || value == L"no") options.yes = value == L"yes";
    return options.yes.has_value();
  }
  if (name == L"--title") {
    options.windowTitle = value;
    return !value.empty();
  }
  if (name == L"--keys") {
    options.keys = menuKeys(value);
    return !options.keys.empty();
  }
  std::optional<double> number = parseNumber(value);
  if (!number) return false;
  if (name == L"--downs") {
    auto downs = static_cast<int>(*number);
    options.keys = downsAndEnter(downs);
    return downs >= 0 && downs == *number;
  }
  if (name == L"--count") {
    options.count = static_cast<long>(*number);
    return options.count >= 1 && options.count == *number;
  }
  if (name == L"--timeout" || name == L"--for") {
    options.seconds = *number;
    return true;
  }
  return false;
}

std::optional<Options> parseOptions(const std::vector<std::wstring>& args) {
  if (args.size() < 2) return std::nullopt;
  Options options;
  options.command = args[1];
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (args[i] == L"--") {
      options.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (i + 1 >= args.size() || !applyOption(options, args[i], args[i + 1])) return std::nullopt;
  }
  return options;
}

ULONGLONG deadlineAfter(double seconds) {
  return GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
}

// Reports the box to `out` and presses OK; false (after complaining) when it stays open.
bool dismiss(HWND box, HANDLE out) {
  writeBoxLine(out, readMessageBox(box));
  if (pressOk(box, kCloseTimeoutMs)) return true;
  complain(L"the message box did not close after OK");
  return false;
}

int dismissBoxes(const Options& options) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (long i = 1; i <= options.count; ++i) {
    HWND box = waitForMessageBox(0, deadlineAfter(options.seconds));
    if (box == nullptr) {
      complain(L"no message box within " + std::to_wstring(options.seconds) + L" s (box " +
               std::to_wstring(i) + L" of " + std::to_wstring(options.count) + L")");
      return 1;
    }
    if (!dismiss(box, out)) return kDriverError;
  }
  return 0;
}

int expectNoBox(const Options& options) {
  HWND box = waitForMessageBox(0, deadlineAfter(options.seconds));
  if (box == nullptr) return 0;
  dismiss(box, GetStdHandle(STD_OUTPUT_HANDLE));
  return 1;
}

bool setEnvironment(const std::vector<std::wstring>& assignments) {
  for (const std::wstring& assignment : assignments) {
    std::size_t equals = assignment.find(L'=');
    std::wstring name = assignment.substr(0, equals);
    if (!SetEnvironmentVariableW(name.c_str(), assignment.c_str() + equals + 1)) return false;
  }
  return true;
}

Handle openReport(const std::wstring& path) {
  if (path.empty()) return {};
  return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Progress lines for whoever finds a test waiting for something that never came.
class Trace {
 public:
  explicit Trace(const std::wstring& report) : start_(GetTickCount64()) {
    if (report.empty()) return;
    std::wstring path = report + L".trace";
    file_ = Handle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  void operator()(std::wstring_view what) {
    if (!file_.valid()) return;
    writeAll(file_.get(), std::to_string(GetTickCount64() - start_) + " " + toUtf8(what) + "\n");
  }

 private:
  ULONGLONG start_;
  Handle file_;
};

BOOL CALLBACK countWindowsOf(HWND window, LPARAM search) {
  auto* counted = reinterpret_cast<std::pair<DWORD, int>*>(search);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == counted->first) ++counted->second;
  return TRUE;
}

int topLevelWindowsOf(DWORD process) {
  std::pair<DWORD, int> counted{process, 0};
  EnumWindows(countWindowsOf, reinterpret_cast<LPARAM>(&counted));
  return counted.second;
}

constexpr ULONGLONG kHeartbeatMs = 5000;

// Dismisses the child's boxes until it ends; its exit code, or kDriverError.
int superviseChild(const Child& child, HANDLE report, Trace& trace) {
  ULONGLONG heartbeat = GetTickCount64() + kHeartbeatMs;
  for (;;) {
    DWORD state = WaitForSingleObject(child.process.get(), kPollMs);
    if (GetTickCount64() >= heartbeat) {
      trace(L"the program runs; its top-level windows here: " +
            std::to_wstring(topLevelWindowsOf(child.id)));
      heartbeat += kHeartbeatMs;
    }
    if (HWND box = findMessageBox(child.id)) {
      trace(L"a box: " + readMessageBox(box).title);
      if (!dismiss(box, report)) {
        TerminateProcess(child.process.get(), kDriverError);
        return kDriverError;
      }
      continue;
    }
    if (state != WAIT_TIMEOUT) break;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) return kDriverError;
  trace(L"the program ended with " + std::to_wstring(code));
  return static_cast<int>(code);
}

int runProgram(const Options& options) {
  if (options.program.empty()) {
    complain(L"run needs a program after --");
    return kUsageError;
  }
  Handle report = openReport(options.report);
  if (!options.report.empty() && !report.valid()) {
    complain(L"cannot create the report file " + options.report);
    return kDriverError;
  }
  if (!setEnvironment(options.environment)) {
    complain(L"cannot set the environment");
    return kDriverError;
  }
  Trace trace(options.report);
  std::wstring error;
  std::optional<VirtualDesktop> desktop = VirtualDesktop::create(options.screen, error);
  if (desktop) trace(L"desktop " + desktop->name() + L" made, its explorer ready");
  std::optional<Child> child;
  if (desktop) child = startChild(options.program, desktop->name(), error);
  if (!child) {
    trace(error);
    complain(error);
    return kDriverError;
  }
  trace(L"the program started as process " + std::to_wstring(child->id));
  return superviseChild(*child, report.valid() ? report.get() : GetStdHandle(STD_ERROR_HANDLE),
                        trace);
}

int waitForMutex(const Options& options) {
  ULONGLONG deadline = deadlineAfter(options.seconds);
  for (;;) {
    Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, options.name.c_str()));
    if (mutex.valid()) return 0;
    if (GetTickCount64() >= deadline) {
      complain(L"no mutex " + options.name + L" within " + std::to_wstring(options.seconds) +
               L" s");
      return 1;
    }
    Sleep(kPollMs);
  }
}

int reportMenu(const Options& options) {
  if (pressInOpenMenu(options.keys, deadlineAfter(options.seconds))) return 0;
  complain(L"no open menu within " + std::to_wstring(options.seconds) + L" s\n" +
           describeDesktops());
  return 1;
}

// The first window `find` gives on any of the driver's desktops before the deadline, or null
// (with a complaint about `what`).
HWND waitOnAnyDesktop(const std::function<HWND()>& find, const Options& options,
                      const std::wstring& what) {
  ULONGLONG deadline = deadlineAfter(options.seconds);
  for (;;) {
    if (HWND found = findOnAnyDesktop(find)) return found;
    if (GetTickCount64() >= deadline) {
      complain(L"no " + what + L" within " + std::to_wstring(options.seconds) + L" s");
      return nullptr;
    }
    Sleep(kPollMs);
  }
}

int answerQuestion(const Options& options) {
  HWND box = waitOnAnyDesktop(findQuestion, options, L"question");
  if (box == nullptr) return 1;
  writeBoxLine(GetStdHandle(STD_OUTPUT_HANDLE), readMessageBox(box));
  if (pressButton(box, *options.yes ? IDYES : IDNO, kCloseTimeoutMs)) return 0;
  complain(L"the question did not close");
  return kDriverError;
}

// The shell shows a tray icon's notification as a balloon tooltip of its own.
HWND findBalloon() {
  HWND tip = nullptr;
  while ((tip = FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr)) != nullptr) {
    if (IsWindowVisible(tip) && (GetWindowLongW(tip, GWL_STYLE) & TTS_BALLOON) != 0) return tip;
  }
  return nullptr;
}

int reportBalloon(const Options& options) {
  HWND balloon = waitOnAnyDesktop(findBalloon, options, L"balloon");
  if (balloon == nullptr) return 1;
  return writeJsonLine(GetStdHandle(STD_OUTPUT_HANDLE), "text", windowText(balloon)) ? 0
                                                                                     : kDriverError;
}

int reportWindow(const Options& options) {
  std::wstring title = options.windowTitle;
  HWND window = waitOnAnyDesktop(
      [&title]() -> HWND {
        HWND found = FindWindowW(nullptr, title.c_str());
        return found != nullptr && IsWindowVisible(found) ? found : nullptr;
      },
      options, L"window " + title);
  if (window == nullptr) return 1;
  wchar_t windowClass[256] = {};
  GetClassNameW(window, windowClass, 256);
  return writeJsonLine(GetStdHandle(STD_OUTPUT_HANDLE), "class", windowClass) ? 0 : kDriverError;
}

int postResume(const Options& options) {
  HWND tray = waitOnAnyDesktop([] { return FindWindowW(L"TorvakTrayWindow", nullptr); }, options,
                               L"tray window");
  if (tray == nullptr) return 1;
  return PostMessageW(tray, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0) ? 0 : kDriverError;
}

int runDriver(const std::vector<std::wstring>& args) {
  if (args.size() > 1 && args[1] == L"hold-file") return holdFile(args);
  if (args.size() > 1 && args[1] == L"hold-event") return holdEvent(args);
  if (args.size() > 1 && args[1] == L"set-event") return setEvent(args);
  if (args.size() > 1 && args[1] == L"trust-root") return trustRoot(args);
  if (args.size() > 1 && args[1] == L"pipe-send") return pipeSend(args);
  std::optional<Options> options = parseOptions(args);
  if (options && options->command == L"boxes") return dismissBoxes(*options);
  if (options && options->command == L"none") return expectNoBox(*options);
  if (options && options->command == L"run") return runProgram(*options);
  if (options && options->command == L"menu" && !options->keys.empty()) {
    return reportMenu(*options);
  }
  if (options && options->command == L"resume") return postResume(*options);
  if (options && options->command == L"question" && options->yes) return answerQuestion(*options);
  if (options && options->command == L"balloon") return reportBalloon(*options);
  if (options && options->command == L"window" && !options->windowTitle.empty()) {
    return reportWindow(*options);
  }
  if (options && options->command == L"dialog" && options->answer) {
    return answerKeyEntry(options->typed, *options->answer, deadlineAfter(options->seconds),
                          GetStdHandle(STD_OUTPUT_HANDLE));
  }
  if (options && options->command == L"mutex" && !options->name.empty()) {
    return waitForMutex(*options);
  }
  complain(
      L"usage: uidriver boxes --count N --timeout SECONDS | none --for SECONDS | "
      L"run [--env NAME=VALUE]... [--report FILE] [--screen WxH] -- PROGRAM [ARG]... | "
      L"menu --downs N|--keys KEYS --timeout SECONDS | resume --timeout SECONDS | "
      L"question --answer yes|no --timeout SECONDS | balloon --timeout SECONDS | "
      L"window --title TITLE --timeout SECONDS | "
      L"dialog [--type TEXT] --press ANSWER --timeout SECONDS | "
      L"mutex --name NAME --timeout SECONDS");
  return kUsageError;
}

}  // namespace

}  // namespace uidriver

int wmain(int argc, wchar_t** argv) {
  // Sizes and places as the screen shows them, whatever the display's scale: Windows shows a
  // program that is not DPI-aware the windows of others scaled back to 100 %.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  try {
    return uidriver::runDriver(std::vector<std::wstring>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::string what = e.what();  // ASCII from the standard library
    uidriver::complain(std::wstring(what.begin(), what.end()));
    return 125;
  }
}
