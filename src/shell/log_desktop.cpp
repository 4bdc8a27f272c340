/*
 * Turns each request for a window into a log line and returns at once. Questions get a fixed
 * answer, and are logged as warnings because a decision was made without the user.
 */
#include "shell/log_desktop.h"

#include "common/log.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

std::string boxLine(std::string_view title, std::string_view text) {
  return std::string(title) + ": " + std::string(text);
}

}  // namespace

void LogDesktop::showMessage(std::string_view title, std::string_view text, uint32_t flags) {
  // Tests the error bit within the flags: 16 gives Error, while 64 & 16 is 0 and gives Info.
  logEvent((flags & kMessageError) == kMessageError ? LogLevel::Error : LogLevel::Info, {},
           boxLine(title, text));
}

bool LogDesktop::askYesNo(std::string_view title, std::string_view text) {
  logWarn({},
          "Otázka bez odpovědi (služba se nemá koho zeptat), platí Ne: " + boxLine(title, text));
  return false;
}

std::string LogDesktop::showInputDialog(std::string_view title, std::string_view prompt,
                                        std::string_view) {
  logWarn({}, "Okno pro zadání údaje nelze ve službě zobrazit: " + boxLine(title, prompt));
  return {};
}

// Built on the first call; C++ makes that initialisation safe between threads.
LogDesktop& logDesktop() {
  static LogDesktop desktop;
  return desktop;
}

}  // namespace torvak
