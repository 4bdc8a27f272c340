#include "app/agent_run.h"

#include <string>
#include <utility>
#include <vector>

#include "app/agent_log.h"
#include "app/control_service.h"
#include "app/key_entry.h"
#include "app/signal_watcher.h"
#include "app/unit_control.h"
#include "app/wake_watcher.h"
#include "common/app_info.h"
#include "common/log.h"
#include "common/mutex.h"
#include "link/connection_manager.h"
#include "settings/config.h"
#include "settings/local_state.h"
#include "shell/agent_tray_source.h"
#include "shell/desktop.h"
#include "shell/message_box.h"
#include "shell/tray.h"
#include "shell/tray_facility.h"

namespace torvak {

namespace {

struct RunSettings {
  std::string serverURL;
  std::vector<std::string> keys;  // enabled units, in settings order
};

RunSettings readRunSettings() {
  MutexLock lock(configMu);
  publishSettingsToTray(globalConfig);
  RunSettings settings{globalConfig.ServerURL, {}};
  for (const UnitConfig& unit : globalConfig.Units) {
    // A key this Windows user cannot unprotect is kept in the file, never connected.
    if (unit.Enabled && unit.HasUsableKey()) settings.keys.push_back(unit.APIKey);
  }
  return settings;
}

// Without a local data folder the agent still works, but cannot recognise a request sent again.
std::string journalFolder() {
  Result<std::string> folder = getLocalStateDir();
  return folder ? folder.value() : std::string();
}

std::string logFolder() {
  Result<std::string> folder = getLogDir();
  return folder ? folder.value() : std::string();
}

// After a resume or a network change, units should not wait out a back-off of up to a minute.
void wakeLinks() {
  if (ConnectionManager* manager = globalManager.load()) manager->wakeAll();
}

void onResume() {
  logResume();
  wakeLinks();
}

// Set by runAgent before anything may show a box.
Desktop* runDesktop = nullptr;

Desktop& desktop() {
  return runDesktop != nullptr ? *runDesktop : systemDesktop();
}

// Set by runAgent for the exit action.
RequestHandlers* runHandlers = nullptr;
Clock::duration importsAtQuit{};

// The tray's exit action, also when the Windows session ends (the process ends right after
// it), and once more after the tray: the log is told and written before anything else goes.
// POHODA finishes an import whether or not the agent waits for its answer, so the imports
// already at the mServer get a while to deliver their results before the connections close.
void shutdown() {
  if (ConnectionManager* manager = globalManager.load()) {
    auto [connected, units] = manager->GetConnectedCount();
    logAgentEnd(connected, units);
    RequestHandlers* handlers = std::exchange(runHandlers, nullptr);  // waited for once
    if (handlers != nullptr && !handlers->finish(Clock::now() + importsAtQuit)) {
      logWarn({}, "Agent končí dřív, než mServer odpověděl na všechny odeslané doklady");
    }
    manager->CloseAll();
  }
  stopAgentLog();
}

}  // namespace

void runAgent(RequestHandlers* handlers, const LinkTimings& timings, Clock::duration filePatience,
              const NoticeTimings& notices, const SaveRetryTimings& saveRetry, RunSurface surface) {
  runDesktop = surface.desktop;
  // The tray and its source live as long as the process: the tasks of the tray's clicks and the
  // signal watcher may use them until it ends.
  auto* source = new AgentTraySource(
      {.desktop = surface.desktop,
       .addKey = [] { handleAddKey(desktop()); },
       .onResume = onResume,
       .setUnitEnabled = [](const std::string& id,
                            bool enabled) { setUnitEnabled(id, enabled, desktop()); },
       .removeUnit = [](const std::string& id,
                        const std::string& label) { removeUnitAsked(id, label, desktop()); }});
  globalTraySource.store(source);
  auto* tray =
      new Tray(surface.tray != nullptr ? *surface.tray : systemTrayFacility(), *source, notices);
  // Also for a save that failed before the run (the first key's): the tray shows it when up.
  startConfigSaveRetries(
      saveRetry, [source](const std::string& failure) { source->publishUnsavedSettings(failure); });
  RunSettings settings = readRunSettings();
  runHandlers = handlers;
  importsAtQuit = timings.quitImports;
  startAgentLog();
  // Lives as long as the process: its tasks may still be winding down when the process ends.
  auto* manager = new ConnectionManager(
      settings.serverURL,
      LinkOptions{
          timings, {}, handlers, journalFolder(), filePatience, [](const std::string& text) {
            desktop().showMessage(errorTitle(), text, kMessageError);
          }});
  manager->SetUpdateCallback([source] { source->changed(); });
  globalManager.store(manager);
  for (const std::string& key : settings.keys) manager->AddConnection(key);
  // Only the guard's holder gets here, so there is never a second server.
  startControlChannel({surface.mode, logFolder()});

  startSignalWatcher([tray] { tray->quit(); });
  (void)startWakeWatcher([](std::string_view what) {
    logNetworkChange(what);
    wakeLinks();
  });  // without it, units still reconnect after their back-off
  tray->run(nullptr, shutdown);
  shutdown();
  closeSettingsForExit();  // the process ends as soon as this returns
  signalShutdownComplete();
}

}  // namespace torvak
