// What the agent shows the user, behind one interface so that the flows above it can be tested
// with a fake. Later: the key-entry window.
#pragma once

#include <cstdint>
#include <string_view>

namespace torvak {

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void showMessage(std::string_view title, std::string_view text, uint32_t flags) = 0;
};

// The real one: message boxes on Windows, standard-error lines elsewhere.
Desktop& systemDesktop();

}  // namespace torvak
