/*
 * Appends units to globalConfig under configMu, hands the new list to the tray and then saves it.
 * Connecting is a separate step that takes no configMu here, so a caller adds first and connects
 * once that lock is released.
 */
#include "app/unit_addition.h"

#include <algorithm>

#include "common/mutex.h"
#include "link/connection_manager.h"
#include "settings/config.h"
#include "shell/agent_tray_source.h"

namespace torvak {

AddResult addUnitAndSave(const std::string& key) {
  MutexLock lock(configMu);
  if (!globalConfig.AddUnit(key)) return {AddOutcome::AlreadyPresent, {}};
  publishSettingsToTray(globalConfig);
  Status saved = SaveConfig(globalConfig);
  if (!saved) return {AddOutcome::SaveFailed, saved.error().text};
  return {AddOutcome::Added, {}};
}

AddManyResult addUnitsAndSave(const std::vector<UnitConfig>& units) {
  AddManyResult result;
  MutexLock lock(configMu);
  for (const UnitConfig& unit : units) {
    // Searches the list as it grows, so a key given twice is added once: with no units kept, the
    // keys A, A give added = [A] and present = 1.
    bool present = std::any_of(globalConfig.Units.begin(), globalConfig.Units.end(),
                               [&](const UnitConfig& kept) { return kept.APIKey == unit.APIKey; });
    if (present) {
      ++result.present;
      continue;
    }
    UnitConfig added;
    added.APIKey = unit.APIKey;
    added.Name = unit.Name;
    added.Enabled = unit.Enabled;
    globalConfig.Units.push_back(std::move(added));
    result.added.push_back(unit.APIKey);
  }
  // With nothing new, the tray is not republished and the file is not rewritten.
  if (result.added.empty()) return result;
  publishSettingsToTray(globalConfig);
  if (Status saved = SaveConfig(globalConfig); !saved) result.saveError = saved.error().text;
  return result;
}

void connectAddedUnit(const std::string& key) {
  if (ConnectionManager* manager = globalManager.load()) {
    manager->AddConnection(key);
    manager->notifyUpdate();
  }
}

}  // namespace torvak
