// The folder of the agent's logs, which the tray's menu opens for the user.
#pragma once

#include <string>

#include "common/result.h"

namespace torvak {

// getLogDir(), made when missing (the log makes it at its start, unless it could not).
Result<std::string> logFolder();

// Shows the folder to the user: in Explorer on Windows; as a line with its path on standard
// error elsewhere, where no desktop is at hand. Implemented per platform.
Status showFolder(const std::string& path);

}  // namespace torvak
