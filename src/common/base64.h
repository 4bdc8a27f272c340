// Standard base64 (RFC 4648, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvak {

std::string base64Encode(std::string_view bytes);
// Absent when the text is not padded base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace torvak
