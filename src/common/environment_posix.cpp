#include "common/environment.h"

#include <cstdlib>

namespace torvak {

std::optional<std::string> getEnvironmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace torvak
