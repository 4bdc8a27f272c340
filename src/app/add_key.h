// A key given on the command line ("--add KEY" or a bare key).
#pragma once

#include <string_view>

#include "shell/desktop.h"

namespace torvak {

// Trims the key, checks it, adds it to globalConfig as an enabled unit and saves, reporting the
// outcome in a box. Returns false when the key was rejected or could not be saved: the process
// must then end with exit code 1.
[[nodiscard]] bool addKeyFromArg(std::string_view arg, Desktop& desktop);

}  // namespace torvak
