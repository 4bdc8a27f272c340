// API keys at rest. On Windows a stored key is "dpapi:" followed by the base64 of the key
// protected with DPAPI for the current user; anything else is a plain key. Where no protection
// is available (Linux), keys are stored plain in a file only the owner can read.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

inline constexpr std::string_view kProtectedKeyMarker = "dpapi:";

// The stored form of a plain key.
Result<std::string> protectAPIKey(std::string_view plainKey);
// The plain key of a stored form; a plain stored key comes back unchanged. Fails when the
// protected form cannot be turned back here (another user's, damaged, no DPAPI).
Result<std::string> unprotectAPIKey(std::string_view storedKey);

// The platform's protection of raw bytes for the current user (DPAPI on Windows).
bool keyProtectionAvailable();
Result<std::string> protectBytes(std::string_view plain);
Result<std::string> unprotectBytes(std::string_view protectedBytes);

}  // namespace torvak
