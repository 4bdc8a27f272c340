// At most one agent per machine. Windows: the named mutex "Global\TORVAKAgentMutex", which all
// sessions share. Linux: an flock on a file in the user's runtime folder. Both are released by
// the system when the process ends in any way.
#pragma once

#include <optional>

namespace torvak {

// True when this process now holds the guard. Call on the main thread.
bool CheckSingleInstance();
// Gives the guard up; harmless when it is not held. Same thread as the check.
void ReleaseSingleInstance();

// Whether some process holds the guard now, looked at from outside: it neither takes the guard
// nor waits, so a running agent keeps it and an agent starting meanwhile is not turned away.
// Absent when the system does not tell. Any thread.
std::optional<bool> IsAgentRunning();

}  // namespace torvak
