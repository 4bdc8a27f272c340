// torvak-agent --diagnose: the self-test for support. It shows what the agent works with (its
// version, settings and log files, whether an agent runs, the units) and then opens the
// service's address step by step as the agent does (name lookup, TCP, TLS, WebSocket upgrade),
// but never authenticates: a running agent keeps its guard and its connections.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/deadline.h"

namespace torvak {

// Prints the report with `print` line by line as the steps go, and returns the process's exit
// code: 0 when every step passed, 1 when one failed (its reason is in the last line).
// `handshake` bounds the steps from the lookup to the upgrade together, as it bounds the
// agent's own opening of a connection. Writes no file; the settings and local data folders
// are created when missing, as the agent does.
int runDiagnose(const std::function<void(std::string_view)>& print, Clock::duration handshake);

}  // namespace torvak
