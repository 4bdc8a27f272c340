// The headless agent asks on its terminal: the question on standard error, in the same
// "<title>: <text>" form as its message boxes, and the answer as one line of standard input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/mutex.h"
#include "shell/input_dialog.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

// One line without its line end; empty at the end of input (Ctrl+D) or on a read error.
std::string readLine() {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t length = ::getline(&buffer, &capacity, stdin);
  std::string line = length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "";
  std::free(buffer);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Whether someone at a terminal can answer: a service manager's agent has no terminal, and one
// started in the background of a shell ("torvak-agent &") would be stopped by its first read
// (SIGTTIN) until brought to the foreground. A terminal that is not our controlling one stops
// nobody.
bool canAsk() {
  if (!::isatty(STDIN_FILENO)) return false;
  pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground == -1 || foreground == ::getpgrp();
}

}  // namespace

// A terminal cannot show a text to be edited, so `initial` is not offered (callers pass none).
std::string showInputDialog(std::string_view title, std::string_view prompt, std::string_view) {
  if (!canAsk()) return {};
  static Mutex terminalMu;  // one question at a time, each with the line typed for it
  MutexLock lock(terminalMu);
  MessageBox(title, prompt, kMessageInformation);
  return readLine();
}

}  // namespace torvak
