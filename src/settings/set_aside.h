// Damaged files are never deleted or overwritten: they are kept beside their place under a name
// that says when they were found damaged, e.g. "agent-config.json.bad-20261217T081500Z".
#pragma once

#include <string>

#include "common/result.h"

namespace torvak {

// ".bad-" and the current UTC time.
std::string badFileSuffix();

// Renames `path` to `path` + badFileSuffix() (with "-2", "-3"... when taken); the new path.
Result<std::string> setAsideDamaged(const std::string& path);

}  // namespace torvak
