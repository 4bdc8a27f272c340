// Moments after which every unit should look at its link at once rather than wait out a
// back-off: on Windows a network interface coming up (the IP helper's change notification;
// resuming from sleep reaches the tray's window instead), on Linux SIGUSR1, which whoever runs
// the headless agent sends after a resume or a network change.
#pragma once

#include <functional>
#include <string_view>

namespace torvak {

// From now on runs `onWake` for each such event, with a few words on what happened, on a task
// of the system's or of its own; it must not block for long. Returns false when the events
// cannot be watched (the agent then runs without them).
bool startWakeWatcher(std::function<void(std::string_view what)> onWake);

}  // namespace torvak
