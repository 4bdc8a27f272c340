#include <cstdio>
#include <string>

#include "common/mutex.h"
#include "common/printable.h"
#include "shell/message_box.h"

namespace torvak {

void MessageBox(std::string_view title, std::string_view text, uint32_t) {
  static Mutex outputMu;  // one whole line at a time from any thread
  // One line per box, whatever line feeds its text holds, and nothing from a peer raw.
  std::string line = printableLine(std::string(title) + ": " + std::string(text)) + "\n";
  MutexLock lock(outputMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Nothing is ever removed unasked: a question only a desktop could answer is declined.
bool AskYesNo(std::string_view title, std::string_view text) {
  MessageBox(title, text, 0);
  return false;
}

}  // namespace torvak
