// ASCII-only case handling, for protocol tokens that are ASCII by definition.
#pragma once

#include <string>
#include <string_view>

namespace torvak {

inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace torvak
