// The process environment, as UTF-8, and the process's id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvak {

// The value of an environment variable; absent when it is not set.
std::optional<std::string> getEnvironmentVariable(std::string_view name);

// This process's id, as the system's task lists show it.
unsigned long currentProcessId();

}  // namespace torvak
