// The agent's local data folder: what the agent records about its own work on this machine
// (the request journals), as opposed to the settings, which roam with the user.
#pragma once

#include <string>

#include "common/result.h"

namespace torvak {

// %LOCALAPPDATA%\TORVAK on Windows; $XDG_STATE_HOME/TORVAK, else ~/.local/state/TORVAK,
// elsewhere; the machine folder for the service (settings/agent_files.h). Created (mode 0700,
// or with the machine folder's access list) when missing.
Result<std::string> getLocalStateDir();
// The same path, the folder left as it is.
Result<std::string> localStateDirPath();

// The folder of the agent's log files: "logs" in the local data folder. Neither is made here:
// the log makes them when it opens.
Result<std::string> getLogDir();

// The platform's base folder for it (without TORVAK); implemented per platform.
Result<std::string> localStateBase();

}  // namespace torvak
