#include "app/unit_addition.h"

#include "common/mutex.h"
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

}  // namespace torvak
