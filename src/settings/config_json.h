// The settings file's JSON, without any file or key-protection work: keys are encoded and decoded
// in whatever form the record holds them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "settings/config.h"

namespace torvak {

// The file layout: members in field order, two-space indent, "name" and "unitId" only when set,
// an empty list as [], no line end after the closing brace.
std::string encodeConfig(const Config& config);

// Member names match exactly or else without regard to case; unknown members are ignored; null
// leaves the zero value; a wrong type, a syntax error or trailing data fails.
Result<Config> decodeConfig(std::string_view json);

}  // namespace torvak
