// The desktop of the Windows service, which runs where nobody sees a window: every box becomes
// a line of the agent's log, and nothing waits for an answer.
#pragma once

#include <string>
#include <string_view>

#include "shell/desktop.h"

namespace torvak {

class LogDesktop final : public Desktop {
 public:
  // A log line "<title>: <text>": an error box as an error, any other as information.
  void showMessage(std::string_view title, std::string_view text, uint32_t flags) override;
  // Nobody to ask: a warning line with the question, and No, which changes nothing.
  bool askYesNo(std::string_view title, std::string_view text) override;
  // Nobody to type a key: a warning line, and the answer of a cancelled window.
  std::string showInputDialog(std::string_view title, std::string_view prompt,
                              std::string_view initial) override;
};

// The one of the process.
LogDesktop& logDesktop();

}  // namespace torvak
