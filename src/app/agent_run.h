// The agent's run after the command line.
//
// For now this only keeps the process alive, holding the single-instance guard, until an
// interrupt or terminate signal (Ctrl+C, Ctrl+Break, console close, log-off, shut-down on
// Windows; SIGINT, SIGTERM on Linux). The connections and the tray are not built yet: they
// come with the connection manager and the tray, which replace this body.
#pragma once

namespace torvak {

void runAgent();

}  // namespace torvak
