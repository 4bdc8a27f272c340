/*
 * Prints each message as one line and answers questions at once, without waiting. The closing line
 * feed is added after printableLine has run, since that call would turn it into a visible "\n"
 * too.
 */
#include "app/quiet_desktop.h"

#include "common/printable.h"

namespace torvak {

void QuietDesktop::showMessage(std::string_view title, std::string_view text, uint32_t) {
  print_(printableLine(std::string(title) + ": " + std::string(text)) + "\n");
}

bool QuietDesktop::askYesNo(std::string_view, std::string_view) {
  return false;
}

std::string QuietDesktop::showInputDialog(std::string_view, std::string_view, std::string_view) {
  return {};
}

}  // namespace torvak
