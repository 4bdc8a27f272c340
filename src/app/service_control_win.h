// --install-service, --uninstall-service, --start-service, --stop-service: the service's
// registration and its state, changed through the SCM by the program itself (the installer
// calls these; `sc config` is missing from some systems).
#pragma once

#include <functional>
#include <string_view>

namespace torvak {

// Returns the process's exit code: 0 when done, else 1 with a Czech line through `print`.
int controlService(std::string_view option, const std::function<void(std::string_view)>& print);

}  // namespace torvak
