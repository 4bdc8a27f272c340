// At most one agent per machine. Windows: the named mutex "Global\TORVAKAgentMutex", which all
// sessions share. Linux: an flock on a file in the user's runtime folder. Both are released by
// the system when the process ends in any way.
#pragma once

namespace torvak {

// True when this process now holds the guard. Call on the main thread.
bool CheckSingleInstance();
// Gives the guard up; harmless when it is not held. Same thread as the check.
void ReleaseSingleInstance();

}  // namespace torvak
