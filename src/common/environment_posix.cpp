/*
 * Reads the environment through getenv, copying the value; a variable set to nothing gives an
 * empty string, not absence.
 */
#include "common/environment.h"

#include <unistd.h>

#include <cstdlib>

namespace torvak {

std::optional<std::string> getEnvironmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

unsigned long currentProcessId() {
  return static_cast<unsigned long>(::getpid());
}

}  // namespace torvak
