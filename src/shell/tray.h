// The tray: the agent's lasting visible surface. It runs on the main thread until a quit
// request has been carried out.
#pragma once

#include <functional>

namespace torvak {

class AutoStartStore;
class TrayFacility;

// Runs the tray's loop on the calling thread. `onReady` runs once on a task of its own when the
// tray is up; `onExit` runs on the calling thread when a quit request is carried out, before
// the loop ends (and when the user's session ends). Returns after the loop has ended.
void RunTray(std::function<void()> onReady, std::function<void()> onExit);

// From any thread. One made before the loop has started ends the loop as soon as it starts.
void requestTrayQuit();

// Refreshes the tray from globalManager; from any thread, also before the tray is up (it then
// does nothing).
void updateTrayFromConnections();

// What the tray's menu reaches beyond the shell. Set before RunTray; the defaults are the
// platform's facility and registration and no add-key action.
struct TrayParts {
  TrayFacility* facility = nullptr;
  AutoStartStore* autoStart = nullptr;
  std::function<void()> addKey;  // runs on a task of its own, once per click
  std::function<void()> onResume{};  // the machine resumed from sleep; on the tray's thread
};
void setTrayParts(TrayParts parts);

}  // namespace torvak
