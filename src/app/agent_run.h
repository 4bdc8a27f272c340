// The agent's run after the command line: connect every enabled unit, run the tray until a
// quit request (the tray's Quit, or an interrupt or terminate signal), then close everything.
#pragma once

#include "link/request_handlers.h"
#include "link/timings.h"
#include "settings/config.h"

namespace torvak {

// Returns once the tray loop has ended and every connection is closed. `handlers` carry out
// the service's requests and must live as long as the process.
// `filePatience`: how long a unit's journal held open by another program is waited for.
void runAgent(RequestHandlers* handlers, const LinkTimings& timings = {},
              Clock::duration filePatience = kSettingsReadPatience);

}  // namespace torvak
