// The mServer reads and writes Windows-1250; inside the agent text is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

inline constexpr std::string_view kUnsupportedRuneText =
    "encoding: rune not supported by encoding.";

// Encodes an XML document one byte per character, declared as what it then is: the encoding of
// its XML declaration becomes "Windows-1250" (any value, either quotes, blanks around '='), a
// declaration without one gets one, and a document without a declaration gets
// `<?xml version="1.0" encoding="Windows-1250"?>` in front. Nothing after the declaration is
// touched. A leading UTF-8 byte order mark is dropped; an empty document stays empty. Fails
// whole, with kUnsupportedRuneText, at the first character the code page lacks or the first
// byte sequence that is not valid UTF-8.
Result<std::string> convertToWin1250(std::string_view utf8);

// Never fails: the five unassigned bytes become U+FFFD.
std::string convertFromWin1250(std::string_view bytes);

// The STW-Authorization value: "Basic " and the base64 of "user:password" in UTF-8.
std::string mServerAuthorization(std::string_view username, std::string_view password);

}  // namespace torvak
