// The mServer reads and writes Windows-1250; inside the agent text is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

inline constexpr std::string_view kUnsupportedRuneText = "encoding: rune not supported by encoding.";

// Rewrites the first `encoding="UTF-8"` to `encoding="Windows-1250"` and encodes the document
// one byte per character. Fails whole, with kUnsupportedRuneText, at the first character the
// code page lacks or the first byte sequence that is not valid UTF-8.
Result<std::string> convertToWin1250(std::string_view utf8);

// Never fails: the five unassigned bytes become U+FFFD.
std::string convertFromWin1250(std::string_view bytes);

// The STW-Authorization value: "Basic " and the base64 of "user:password" in UTF-8.
std::string mServerAuthorization(std::string_view username, std::string_view password);

}  // namespace torvak
