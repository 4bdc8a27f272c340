// What the local control channel's requests do to the running agent: the status of its units
// from globalConfig and globalManager, and the changes an administrator may ask for, through
// the same steps as the tray's (unit_control.h, unit_addition.h) but never with a box or a
// question: the outcome goes into the answer and the log.
#pragma once

#include <string>
#include <string_view>

#include "common/mutex.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"
#include "settings/config.h"

namespace torvak {

struct ControlContext {
  std::string mode = "user";  // how the agent runs: "user", or "service"
  std::string logFolder;
};

// The status as it is now: every unit of the settings in order, with its connection's state.
StatusAnswer currentStatus(const ControlContext& context) EXCLUDES(configMu);

// Answers one request's bytes for `caller`: a refusal for what is no request, and for a change
// asked by a caller who is not an administrator (nothing changes then). Changes are logged with
// the caller.
std::string answerControl(std::string_view request, const CallerIdentity& caller,
                          const ControlContext& context) EXCLUDES(configMu);

// Serves the channel for the rest of the process (the single-instance guard's holder only). A
// channel that cannot be opened is a warning in the log; the agent runs without it.
void startControlChannel(ControlContext context);

}  // namespace torvak
