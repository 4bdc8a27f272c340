// After a crash. Windows: an exception nobody handles writes a minidump beside the log
// (agent-crash-<UTC time>.dmp, the last three kept) and an error line in the log; the agent in
// a user's session also asks Windows to start it again (RegisterApplicationRestart), while the
// service leaves that to the SCM's recovery. Linux: nothing (a core dump is the system's).
#pragma once

namespace torvak {

// Once, on the run's thread before the run, after the place of the files is chosen.
void installCrashHandler(bool restartAfterCrash);

}  // namespace torvak
