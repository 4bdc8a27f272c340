// A developer setting: TORVAK_TIMINGS="read=2000,ping=500" (milliseconds) shortens the real
// program's time limits, so that end-to-end tests and trials see a silent service or a slow
// mServer in seconds. Unset in normal use; what it cannot read is left at the default.
#pragma once

#include <string_view>

#include "bridge/mserver_client.h"
#include "link/timings.h"

namespace torvak {

struct AgentTimings {
  LinkTimings link;
  MServerOptions mserver;
};

// Names: handshake, auth, read, ping, write, backoffFirst, backoffLimit, resultHold (the link)
// and import, status (the mServer calls). Values are whole positive milliseconds. An entry with
// an unknown name or another value is skipped.
AgentTimings applyTimingOverrides(std::string_view text, AgentTimings timings);

// The defaults with TORVAK_TIMINGS applied.
AgentTimings agentTimingsFromEnvironment();

}  // namespace torvak
