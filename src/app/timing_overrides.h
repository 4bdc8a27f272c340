// A developer setting: TORVAK_TIMINGS="read=2000,ping=500" (milliseconds) shortens the real
// program's time limits, so that end-to-end tests and trials see a silent service or a slow
// mServer in seconds. Unset in normal use; what it cannot read is left at the default.
#pragma once

#include <functional>
#include <string_view>

#include "bridge/mserver_client.h"
#include "common/deadline.h"
#include "link/timings.h"
#include "settings/config.h"
#include "shell/unit_notices.h"

namespace torvak {

struct AgentTimings {
  LinkTimings link;
  MServerOptions mserver;
  // How long the settings file is read again at start while it exists but cannot be read.
  Clock::duration fileRetry = kSettingsReadPatience;
  NoticeTimings notices;
  // How soon a failed save of the settings is tried again, and the longest wait between tries.
  SaveRetryTimings saveRetry;
  // How long --status waits for the running agent to take its request and answer.
  Clock::duration controlWait = std::chrono::seconds(5);
};

// Called with one line (no line end) for each value refused as out of range.
using TimingComplaint = std::function<void(std::string_view)>;

// Names: handshake, auth, read, ping, write, backoffFirst, backoffLimit, linkCheck, resultHold,
// quitImports (the link), import, status, queueWait (the mServer calls), fileRetry (the settings
// file at start), saveRetryFirst and saveRetryLimit (a failed save of the settings),
// notifyDisconnected and notifyRepeat (the tray's notifications), controlWait (--status waiting
// for the agent's answer). Values are whole milliseconds
// from 1 ms to 24 h. An entry with an unknown name or another value is skipped; a whole number
// out of that range is also told to `complain`.
AgentTimings applyTimingOverrides(std::string_view text, AgentTimings timings,
                                  const TimingComplaint& complain = {});

// The defaults with TORVAK_TIMINGS applied; refused values are told on standard error.
AgentTimings agentTimingsFromEnvironment();

}  // namespace torvak
