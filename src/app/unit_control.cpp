/*
 * Pauses, resumes or removes a unit in two steps held together by unitControlMu: globalConfig is
 * changed, published to the tray and saved under configMu, and then the connection manager is
 * told. configMu is released between the steps, so a Change record carries over what the second
 * one needs. The variants taking a Desktop wrap these calls and add the question and the error
 * box.
 */
#include "app/unit_control.h"

#include <algorithm>

#include "common/app_info.h"
#include "common/log.h"
#include "common/mutex.h"
#include "link/connection_manager.h"
#include "settings/config.h"
#include "shell/agent_tray_source.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

// Two quick clicks must leave the connection as the settings say: each change of the settings
// and of the connection is one step. Taken before the manager's lock too.
Mutex unitControlMu ACQUIRED_BEFORE(configMu);

// The unit in globalConfig.
std::vector<UnitConfig>::iterator findUnit(const std::string& id) REQUIRES(configMu) {
  return std::find_if(globalConfig.Units.begin(), globalConfig.Units.end(),
                      [&](const UnitConfig& unit) {
                        // A unit without a usable key is matched by its stored form, so it can
                        // still be switched or removed.
                        return unit.HasUsableKey() ? unit.APIKey == id : unit.LockedAPIKey == id;
                      });
}

struct Change {
  bool found = false;
  bool usable = false;
  bool changed = false;
  std::string logName;  // the unit as the log names it
  Status saved;
};

// `changed` starts as true, which is right for a removal; enableInSettings overwrites it after
// comparing the flags.
Change changeOf(const UnitConfig& unit) {
  return {true, unit.HasUsableKey(), true, logUnit(unit.APIKey, unit.Name), {}};
}

Change enableInSettings(const std::string& id, bool enabled) {
  MutexLock lock(configMu);
  auto unit = findUnit(id);
  if (unit == globalConfig.Units.end()) return {};
  Change change = changeOf(*unit);
  change.changed = unit->Enabled != enabled;
  // Asking for the state the unit already has skips the publish and the save, yet still returns
  // `found`, so the caller goes on to the connection.
  if (!change.changed) return change;
  unit->Enabled = enabled;
  publishSettingsToTray(globalConfig);
  change.saved = SaveConfig(globalConfig);
  return change;
}

Change removeFromSettings(const std::string& id) {
  MutexLock lock(configMu);
  auto unit = findUnit(id);
  if (unit == globalConfig.Units.end()) return {};
  // Must come before the erase, which invalidates the iterator and destroys the name and key read
  // here.
  Change change = changeOf(*unit);
  globalConfig.Units.erase(unit);
  publishSettingsToTray(globalConfig);
  change.saved = SaveConfig(globalConfig);
  return change;
}

void tellFailedSave(const Status& saved, Desktop& desktop) {
  if (saved) return;
  desktop.showMessage(errorTitle(), "Chyba při ukládání konfigurace: " + saved.error().text,
                      kMessageError);
}

}  // namespace

UnitChange changeUnitEnabled(const std::string& id, bool enabled, std::string_view origin) {
  MutexLock lock(unitControlMu);
  Change change = enableInSettings(id, enabled);
  // Before the connection's own lines, which this change causes.
  if (change.changed) {
    logInfo(change.logName, std::string(enabled ? "Jednotka obnovena" : "Jednotka pozastavena") +
                                std::string(origin));
  }
  ConnectionManager* manager = globalManager.load();
  // Tests `found`, not `changed`: a repeated request to enable still reaches AddConnection. A unit
  // without a usable key gets no connection call, just the menu refresh.
  if (change.found && manager != nullptr) {
    if (change.usable && enabled) manager->AddConnection(id);
    if (change.usable && !enabled) manager->RemoveConnection(id);
    manager->notifyUpdate();  // the menu shows the change before the connection reports
  }
  return {change.found, change.changed, change.saved};
}

UnitChange removeUnit(const std::string& id, std::string_view origin) {
  MutexLock lock(unitControlMu);
  Change change = removeFromSettings(id);
  if (change.changed) {
    logInfo(change.logName, "Jednotka odebrána z nastavení" + std::string(origin));
  }
  ConnectionManager* manager = globalManager.load();
  if (change.found && manager != nullptr) {
    if (change.usable) manager->RemoveConnection(id);
    manager->notifyUpdate();
  }
  return {change.found, change.changed, change.saved};
}

void setUnitEnabled(const std::string& id, bool enabled, Desktop& desktop) {
  tellFailedSave(changeUnitEnabled(id, enabled).saved, desktop);
}

void removeUnitAsked(const std::string& id, const std::string& label, Desktop& desktop) {
  std::string question = "Opravdu odebrat jednotku „" + label +
                         "“?\n\nAgent se od ní odpojí a její API klíč odstraní z nastavení.";
  // The question is put before removeUnit takes its locks, so an open box does not hold up other
  // changes. If the unit has gone by the time of the answer, removeUnit finds nothing and changes
  // nothing.
  if (!desktop.askYesNo(AppName, question)) return;
  tellFailedSave(removeUnit(id).saved, desktop);
}

}  // namespace torvak
