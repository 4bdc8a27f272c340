// The program after its arguments have been read, the same on every platform.
#pragma once

#include <string>
#include <vector>

namespace torvak {

// Runs the entry with the real desktop, output and agent, then ends the process with the
// entry's exit code, without waiting for tasks that are still winding down.
[[noreturn]] void agentMain(const std::vector<std::string>& args);

}  // namespace torvak
