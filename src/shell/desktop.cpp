/*
 * Passes each message or question on to the shell's own functions, and hands out the one object
 * that does so.
 */
#include "shell/desktop.h"

#include "shell/input_dialog.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

class SystemDesktop final : public Desktop {
 public:
  void showMessage(std::string_view title, std::string_view text, uint32_t flags) override {
    MessageBox(title, text, flags);
  }
  bool askYesNo(std::string_view title, std::string_view text) override {
    return AskYesNo(title, text);
  }
  std::string showInputDialog(std::string_view title, std::string_view prompt,
                              std::string_view initial) override {
    // The qualifier is needed: the bare name would find this method and call itself without end.
    return torvak::showInputDialog(title, prompt, initial);
  }
};

}  // namespace

Desktop& systemDesktop() {
  // Built at the first call, which C++ makes safe from several threads at once; the object has no
  // fields to share.
  static SystemDesktop desktop;
  return desktop;
}

}  // namespace torvak
