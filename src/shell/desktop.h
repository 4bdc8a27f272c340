// What the agent shows the user, and asks of them, behind one interface so that the flows above
// it can be tested with a fake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvak {

// Every method may be called from any thread and blocks only its caller.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void showMessage(std::string_view title, std::string_view text, uint32_t flags) = 0;
  // A question with Yes and No (see AskYesNo); true for Yes.
  virtual bool askYesNo(std::string_view title, std::string_view text) = 0;
  // The key-entry window (see shell/input_dialog.h): the text as typed, or empty when cancelled.
  virtual std::string showInputDialog(std::string_view title, std::string_view prompt,
                                      std::string_view initial) = 0;
};

// The real one: message boxes and the key-entry window on Windows; standard-error lines and a
// question on the terminal elsewhere.
Desktop& systemDesktop();

}  // namespace torvak
