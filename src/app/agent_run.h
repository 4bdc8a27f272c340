// The agent's run after the command line: connect every enabled unit, run the tray until a
// quit request (the tray's Quit, or an interrupt or terminate signal), then close everything.
#pragma once

#include <string>

#include "link/request_handlers.h"
#include "link/timings.h"
#include "settings/config.h"
#include "shell/unit_notices.h"

namespace torvak {

class Desktop;
class TrayFacility;

// Where the run shows itself; null for the platform's own (the agent in a user's session). The
// Windows service, with no desktop, gives the headless tray and the log's desktop.
struct RunSurface {
  TrayFacility* tray = nullptr;
  Desktop* desktop = nullptr;  // every box of the run, the tray's and the units' alike
  std::string mode = "user";   // how the agent runs, as its control channel's status tells
};

// Returns once the tray loop has ended and every connection is closed. `handlers` carry out
// the service's requests and must live as long as the process.
// `filePatience`: how long a unit's journal held open by another program is waited for.
// `notices`: when the tray tells of a unit that stays down, and how often of the same.
// `saveRetry`: how soon a failed save of the settings is tried again.
void runAgent(RequestHandlers* handlers, const LinkTimings& timings = {},
              Clock::duration filePatience = kSettingsReadPatience,
              const NoticeTimings& notices = {}, const SaveRetryTimings& saveRetry = {},
              RunSurface surface = {});

}  // namespace torvak
