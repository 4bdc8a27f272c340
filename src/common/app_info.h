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

// The titles of information and error boxes.
inline std::string errorTitle() { return std::string(AppName) + " - Chyba"; }

}  // namespace torvak
