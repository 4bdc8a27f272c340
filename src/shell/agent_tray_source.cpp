/*
 * Stands between the tray and the agent. Settings writers push copies of the units and ShowNotify
 * in, look() joins them with the connections' statuses, and clicks go out through the callbacks in
 * parts_ or change globalConfig here. configMu is taken before the source's own two locks, and no
 * method takes watchMu_ while it holds publishedMu_.
 */
#include "shell/agent_tray_source.h"

#include <utility>

#include "common/app_info.h"
#include "common/detached_thread.h"
#include "link/connection_manager.h"
#include "settings/autostart.h"
#include "shell/desktop.h"
#include "shell/log_folder.h"
#include "shell/message_box.h"

namespace torvak {

std::atomic<AgentTraySource*> globalTraySource{nullptr};

namespace {

void showLogFolder(Desktop& shownOn) {
  Result<std::string> folder = logFolder();
  Status shown = folder ? showFolder(folder.value()) : Status(folder.error());
  if (!shown) {
    shownOn.showMessage(errorTitle(),
                        "Složku se záznamy se nepodařilo otevřít: " + shown.error().text,
                        kMessageError);
  }
}

}  // namespace

AutoStartStore& AgentTraySource::autoStart() {
  return parts_.autoStart ? *parts_.autoStart : systemAutoStart();
}

Desktop& AgentTraySource::desktop() {
  return parts_.desktop ? *parts_.desktop : systemDesktop();
}

void AgentTraySource::publishSettings(const Config& config) {
  std::vector<TrayUnit> units;
  for (const UnitConfig& unit : config.Units) {
    bool usable = unit.HasUsableKey();
    // A unit without a usable key is still listed, carrying LockedAPIKey in place of APIKey.
    units.push_back({usable ? unit.APIKey : unit.LockedAPIKey, unit.Name, unit.Enabled, usable});
  }
  // The list is built before the lock is taken, so look() waits for little more than a move.
  MutexLock lock(publishedMu_);
  units_ = std::move(units);
  showNotify_ = config.ShowNotify;
}

void AgentTraySource::publishUnsavedSettings(std::string failure) {
  {
    MutexLock lock(publishedMu_);
    unsavedSettings_ = std::move(failure);
  }
  // Called once publishedMu_ is released, so that a watcher may read this source without waiting
  // on its own thread.
  changed();
}

void AgentTraySource::changed() {
  MutexLock lock(watchMu_);
  // Runs with watchMu_ held: a watcher must be quick and must not call watch() or changed()
  // itself.
  if (watcher_) watcher_();
}

void AgentTraySource::watch(std::function<void()> onChange) {
  MutexLock lock(watchMu_);
  watcher_ = std::move(onChange);
}

std::optional<TrayLook> AgentTraySource::look() {
  ConnectionManager* manager = globalManager.load();
  if (manager == nullptr) return std::nullopt;
  TrayLook look;
  // Fetched before publishedMu_ is taken, so that a slow answer holds up no publisher. Statuses
  // and units may therefore be from slightly different moments.
  look.connections = manager->GetStatuses();
  MutexLock lock(publishedMu_);
  look.units = units_;
  look.showNotify = showNotify_;
  look.unsavedSettings = unsavedSettings_;
  return look;
}

void AgentTraySource::addKey() {
  if (parts_.addKey) parts_.addKey();
}

void AgentTraySource::setUnitEnabled(const std::string& id, bool enabled) {
  if (parts_.setUnitEnabled) parts_.setUnitEnabled(id, enabled);
}

void AgentTraySource::removeUnit(const std::string& id, const std::string& label) {
  if (parts_.removeUnit) parts_.removeUnit(id, label);
}

void AgentTraySource::openLogFolder() {
  if (parts_.openLogFolder) {
    parts_.openLogFolder();
  } else {
    showLogFolder(desktop());
  }
}

bool AgentTraySource::startsAtLogOn() {
  return autoStart().isEnabled();
}

// AutoStart in the settings follows the registration.
bool AgentTraySource::setStartAtLogOn(bool on) {
  // Done before configMu is taken, so a slow registration blocks no settings writer; when it
  // fails, the settings stay untouched.
  Status changed = on ? autoStart().enable() : autoStart().disable();
  if (!changed) return false;
  MutexLock lock(configMu);
  globalConfig.AutoStart = on;
  (void)SaveConfig(globalConfig);  // the registration decides; the file catches up next save
  return true;
}

// This run follows the click; a save that fails is told, since only the file carries the
// choice to the next start.
void AgentTraySource::setShowNotify(bool show) {
  // Declared outside the block so that the result is looked at after configMu is released.
  Status saved;
  {
    MutexLock lock(configMu);
    globalConfig.ShowNotify = show;
    // Published ahead of the save, so the tray can show the new choice while the file is still
    // being written, and keeps it if the save fails.
    publishSettings(globalConfig);
    saved = SaveConfig(globalConfig);
  }
  if (saved) return;
  // showMessage blocks its caller until the box is closed, so it gets a thread of its own. That
  // thread may outlast this call: the text is copied, and the desktop, held by address, must live
  // on.
  startDetachedThread([shownOn = &desktop(), text = saved.error().text] {
    shownOn->showMessage(errorTitle(), "Chyba při ukládání konfigurace: " + text, kMessageError);
  });
}

void AgentTraySource::resumed() {
  if (parts_.onResume) parts_.onResume();
}

void publishSettingsToTray(const Config& config) {
  if (AgentTraySource* source = globalTraySource.load()) source->publishSettings(config);
}

}  // namespace torvak
