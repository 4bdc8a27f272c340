// Who the agent is, and what an API key looks like.
#pragma once

#include <string>
#include <string_view>

namespace torvak {

inline constexpr std::string_view AppName = "TORVAK Agent";
// The one place of the version: CMakeLists.txt and installer/package.py read this line.
inline constexpr std::string_view Version = "1.5.0";

// Every key the service issues begins with these three characters.
inline constexpr std::string_view kKeyPrefix = "tv_";
inline constexpr std::size_t kMinimumKeyLength = 10;

inline bool isAcceptedKey(std::string_view key) {
  return key.size() >= kMinimumKeyLength && key.starts_with(kKeyPrefix);
}

// What may be shown of a key: its last four characters.
inline std::string keyTail(std::string_view apiKey) {
  // Whole characters from the end, should a key hold anything but ASCII.
  std::size_t start = apiKey.size();
  for (int taken = 0; taken < 4 && start > 0; ++taken) {
    do --start;
    while (start > 0 && (static_cast<unsigned char>(apiKey[start]) & 0xC0) == 0x80);
  }
  return std::string(apiKey.substr(start));
}

// A key as the log shows it: "tv_…" and its tail. The tail of a key too short to be accepted
// would give away most of it, so such a key shows only what it begins with.
inline std::string maskedKey(std::string_view apiKey) {
  std::string shown = apiKey.starts_with(kKeyPrefix) ? std::string(kKeyPrefix) : std::string();
  shown += "…";
  if (apiKey.size() >= kMinimumKeyLength) shown += keyTail(apiKey);
  return shown;
}

// The titles of information and error boxes.
inline std::string errorTitle() {
  return std::string(AppName) + " - Chyba";
}

}  // namespace torvak
