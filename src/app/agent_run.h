// The agent's run after the command line: connect every enabled unit, run the tray until a
// quit request (the tray's Quit, or an interrupt or terminate signal), then close everything.
#pragma once

#include <string>

#include "link/request_handlers.h"
#include "link/timings.h"
#include "settings/config.h"
#include "shell/unit_notices.h"

namespace torvak {

// Returns once the tray loop has ended and every connection is closed. `handlers` carry out
// the service's requests and must live as long as the process.
// `filePatience`: how long a unit's journal held open by another program is waited for.
// `notices`: when the tray tells of a unit that stays down, and how often of the same.
// `saveRetry`: how soon a failed save of the settings is tried again.
// `controlMode`: how the agent runs, as its control channel's status tells ("user").
void runAgent(RequestHandlers* handlers, const LinkTimings& timings = {},
              Clock::duration filePatience = kSettingsReadPatience,
              const NoticeTimings& notices = {}, const SaveRetryTimings& saveRetry = {},
              const std::string& controlMode = "user");

}  // namespace torvak
