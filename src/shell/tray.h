// The tray: the agent's lasting visible surface. It runs on the main thread until a quit
// request has been carried out.
#pragma once

#include <functional>
#include <string>

#include "common/mutex.h"
#include "settings/config.h"
#include "shell/unit_notices.h"

namespace torvak {

class AutoStartStore;
class Desktop;
class TrayFacility;

// Runs the tray's loop on the calling thread. `onReady` runs once on a task of its own when the
// tray is up; `onExit` runs on the calling thread when a quit request is carried out, before
// the loop ends (and when the user's session ends). Returns after the loop has ended.
void RunTray(std::function<void()> onReady, std::function<void()> onExit);

// From any thread. One made before the loop has started ends the loop as soon as it starts.
void requestTrayQuit();

// Refreshes the tray from globalManager and the settings' units; from any thread holding no
// lock, also before the tray is up (it then does nothing).
void updateTrayFromConnections();
// Has the tray refreshed on its own thread within a moment, together with every other ask
// until then; returns at once. What the link calls at each change of a unit. From any thread,
// also before the tray is up and after it has ended (it then does nothing).
void askTrayRefresh();

// Tells the tray what the settings hold: their units and ShowNotify. Called with configMu held,
// after each change of either in globalConfig (and once before the tray runs), so that the
// tray never waits for configMu, which a save holds while it protects every key. The change
// shows at the next refresh.
void publishSettingsToTray(const Config& config) REQUIRES(configMu);
// Tells the tray why a change of the settings is not saved yet (a save's error text), or that
// every change is (empty): the status line says so until then. From any thread, also with
// configMu held (it takes publishedMu and asks for a refresh, nothing else) and before the
// tray runs.
void publishUnsavedSettings(std::string failure);

// What the tray's menu reaches beyond the shell. Set before RunTray; the defaults are the
// platform's facility, registration and desktop, and no actions of the agent's.
struct TrayParts {
  TrayFacility* facility = nullptr;
  AutoStartStore* autoStart = nullptr;
  std::function<void()> addKey{};    // runs on a task of its own, once per click
  std::function<void()> onResume{};  // the machine resumed from sleep; on the tray's thread
  Desktop* desktop = nullptr;        // for the tray's own boxes
  // A unit's items, each on a task of its own, once per click: Pozastavit and Obnovit switch
  // the unit (by its TrayUnit id) off and on, Odebrat… removes it (the label names it).
  std::function<void(const std::string& id, bool enabled)> setUnitEnabled{};
  std::function<void(const std::string& id, const std::string& label)> removeUnit{};
  // None: the log folder is made when missing and shown (shell/log_folder.h).
  std::function<void()> openLogFolder{};
  NoticeTimings notices{};
};
void setTrayParts(TrayParts parts);

}  // namespace torvak
