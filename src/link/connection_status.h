// What one unit's link shows: the record the tray and the diagnosis read for each unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/import_outcome.h"

namespace torvak {

struct ConnectionStatus {
  std::string APIKey;
  int64_t UnitID = 0;
  std::string UnitName;
  bool Connected = false;
  std::string Error;     // the last failure's text as the tray shows it, not an Error value
  bool Refused = false;  // Error is the service's refusal of the key ("auth_error")
  WallTime Since{};      // when Connected last changed, else when the client began
  std::optional<ImportOutcome> LastImport{};
};

}  // namespace torvak
