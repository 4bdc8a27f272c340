#include "settings/config.h"

#include <algorithm>

namespace torvak {

const std::string_view DefaultServerURL = "wss://" TORVAK_SERVICE_HOST "/api/agent/ws";

Config globalConfig;
std::mutex configMu;

bool Config::AddUnit(std::string_view apiKey) {
  bool present = std::any_of(Units.begin(), Units.end(),
                             [&](const UnitConfig& unit) { return unit.APIKey == apiKey; });
  if (present) return false;
  UnitConfig unit;
  unit.APIKey = std::string(apiKey);
  unit.Enabled = true;
  Units.push_back(std::move(unit));
  return true;
}

}  // namespace torvak
