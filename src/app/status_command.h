// torvak-agent --status: asks the running agent over its control channel how its units are,
// and prints it. Safe beside the agent: it takes no guard and changes nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/deadline.h"

namespace torvak {

// The exit code when no agent answered (none runs, or it did not answer in time): apart from
// 1, so that a script can tell "a unit is down" from "no agent".
inline constexpr int kStatusNoAgent = 3;

// Prints the version and mode, one line per unit (its name, its masked key, on or paused, its
// state and since when, its last error and last import) and a verdict. Returns 0 when every
// enabled unit is connected, 1 when one is not, kStatusNoAgent when no agent answered within
// `patience`. `address`: the channel's, empty for the agent's own.
int runStatus(const std::function<void(std::string_view)>& print, Clock::duration patience,
              const std::string& address = {});

}  // namespace torvak
