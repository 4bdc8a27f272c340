// The desktop of "--add KEY --quiet": installers and scripts get each outcome as a line on
// standard output, never in a box that would wait for someone to close it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/desktop.h"

namespace torvak {

class QuietDesktop final : public Desktop {
 public:
  // `print` writes to standard output; called from the thread that shows a message.
  explicit QuietDesktop(std::function<void(std::string_view)> print) : print_(std::move(print)) {}

  // One line "<title>: <text>", a line feed in the text shown as "\n".
  void showMessage(std::string_view title, std::string_view text, uint32_t flags) override;
  // Nobody to ask: No, which changes nothing.
  bool askYesNo(std::string_view title, std::string_view text) override;
  // Nobody to ask: the answer is that of a cancelled window.
  std::string showInputDialog(std::string_view title, std::string_view prompt,
                              std::string_view initial) override;

 private:
  std::function<void(std::string_view)> print_;
};

}  // namespace torvak
