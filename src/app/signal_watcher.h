// Interrupt and terminate signals as a quit request: Ctrl+C, Ctrl+Break, the console's close,
// log-off and shut-down events on Windows; SIGINT and SIGTERM on Linux. On Windows also the
// named event "Local\TORVAKAgentQuit" of the user's session, which the installer sets to ask a
// running agent to end; the agent holds it until its process ends.
#pragma once

#include <functional>

namespace torvak {

// From now on those signals no longer end the process by themselves: the first one runs
// `onSignal` on a watcher task, later ones do nothing more.
void startSignalWatcher(std::function<void()> onSignal);

// Tells the watcher that the agent has shut down. Windows gives a console's close, log-off and
// shut-down events only until their handler returns, so the handler waits for this.
void signalShutdownComplete();

}  // namespace torvak
