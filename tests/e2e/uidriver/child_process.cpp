#include "child_process.h"

namespace uidriver {

namespace {

std::wstring commandLine(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const std::wstring& arg : args) {
    if (!line.empty()) line += L' ';
    line += quoteArgument(arg);
  }
  return line;
}

// The child writes where the driver writes: the tests read the program's output through the
// driver's. Only inheritable handles reach a child, whatever the driver's parent gave.
void shareStandardHandles(STARTUPINFOW& startup) {
  startup.dwFlags |= STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
}

}  // namespace

std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote, which itself gets one.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

std::optional<Child> startChild(const std::vector<std::wstring>& args, std::wstring& desktop,
                                std::wstring& error) {
  std::wstring line = commandLine(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  shareStandardHandles(startup);
  PROCESS_INFORMATION info{};
  // Wine now and then fails a start with ERROR_INTERNAL_ERROR (about once in 300 starts on a
  // loaded machine); the same start a moment later succeeds.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(args.front().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &info)) {
      break;
    }
    DWORD code = GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
      error = L"cannot start " + args.front() + L" (error " + std::to_wstring(code) + L")";
      return std::nullopt;
    }
    Sleep(200);
  }
  Handle mainThread(info.hThread);  // of no use here: closed on return
  return Child{Handle(info.hProcess), info.dwProcessId};
}

}  // namespace uidriver
