#include "settings/config.h"

#include <algorithm>

namespace torvak {

const std::string_view DefaultServerURL = "wss://" TORVAK_SERVICE_HOST "/api/agent/ws";

Config globalConfig;
std::mutex configMu;

namespace {

// Numbered changes of changeAndSaveConfig, all guarded by configMu: the latest made, the latest
// that a save has taken, and that save's outcome.
uint64_t changesMade = 0;
uint64_t changesSaved = 0;
Status lastSave;
// Held by the one thread that saves for all: the others wait here, not for configMu, so that
// the changes go on being made meanwhile. Taken before configMu.
std::mutex saverMu;

}  // namespace

// Each save writes the whole file and waits for the disk, so a thousand units authenticating
// at once must not take a thousand saves in turn: one thread at a time saves, for all whose
// changes are in by then.
Status changeAndSaveConfig(const std::function<bool(Config&)>& change) {
  uint64_t mine = 0;
  {
    std::lock_guard lock(configMu);
    if (!change(globalConfig)) return {};
    mine = ++changesMade;
  }
  std::lock_guard saving(saverMu);
  std::lock_guard lock(configMu);
  if (changesSaved >= mine) return lastSave;
  changesSaved = changesMade;
  lastSave = SaveConfig(globalConfig);
  return lastSave;
}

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
