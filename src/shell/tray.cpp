#include "shell/tray.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_info.h"
#include "common/detached_thread.h"
#include "common/printable.h"
#include "link/connection_manager.h"
#include "settings/autostart.h"
#include "settings/config.h"
#include "shell/status_icon.h"
#include "shell/tray_facility.h"
#include "shell/tray_status.h"

namespace torvak {

namespace {

constexpr std::string_view kNoUnits = "Žádné jednotky";

struct MenuItems {
  TrayItem title, status, addKey, autoStart, quit;
};

std::mutex trayMu;
TrayParts parts;                 // set before the tray runs, read-only afterwards
std::optional<MenuItems> items;  // guarded by trayMu; set once by onTrayReady
std::function<void()> trayExitAction;
std::string writtenState;  // guarded by trayMu

// "[stav] <tooltip> | <status line>" on standard error at each change: the tray of the headless
// Linux agent, and on Windows a record for whoever started the agent with its standard error
// redirected (a windowed program normally has none, and the line goes nowhere). Marked, so that
// it is told apart from message boxes, which the headless agent writes there too.
void writeStateLine(const TrayView& view) {
  std::string line = view.tooltip + " | " + view.statusLine;
  if (line == writtenState) return;
  writtenState = line;
  std::string text = printableLine("[stav] " + line) + "\n";  // the last error is a peer's text
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

TrayFacility& facility() { return parts.facility ? *parts.facility : systemTrayFacility(); }
AutoStartStore& autoStart() { return parts.autoStart ? *parts.autoStart : systemAutoStart(); }

// The registration and the check mark change together; AutoStart in the settings follows.
void toggleAutoStart(TrayItem item) {
  TrayFacility& tray = facility();
  bool enable = !tray.isChecked(item);
  Status changed = enable ? autoStart().enable() : autoStart().disable();
  if (!changed) return;
  tray.setChecked(item, enable);
  tray.update(item);
  std::lock_guard lock(configMu);
  globalConfig.AutoStart = enable;
  (void)SaveConfig(globalConfig);  // the registration decides; the file catches up next save
}

void handleMenuClicks(MenuItems menu) {
  TrayFacility& tray = facility();
  while (std::optional<TrayItem> click = tray.waitForClick({menu.quit, menu.autoStart, menu.addKey})) {
    if (*click == menu.quit) {
      tray.quit();
      return;
    }
    if (*click == menu.autoStart) {
      toggleAutoStart(menu.autoStart);
    } else if (parts.addKey) {
      startDetachedThread(parts.addKey);  // its window may stay open while others open
    }
  }
}

void onTrayReady() {
  TrayFacility& tray = facility();
  MenuItems menu;
  {
    std::lock_guard lock(trayMu);
    tray.setIcon(trayIcon(TrayColour::Red));
    tray.setTooltip(AppName);
    menu.title = tray.addItem(std::string(AppName) + " v" + std::string(Version), "");
    tray.disable(menu.title);
    tray.update(menu.title);
    tray.addSeparator();
    menu.status = tray.addItem(kNoUnits, "Připojené účetní jednotky");
    tray.disable(menu.status);
    tray.update(menu.status);
    tray.addSeparator();
    menu.addKey = tray.addItem("\u2795 Přidat API klíč...", "Přidat novou účetní jednotku");
    tray.addSeparator();
    menu.autoStart = tray.addCheckItem("Spouštět při startu Windows",
                                       "Automaticky spustit agent při startu systému",
                                       autoStart().isEnabled());
    tray.addSeparator();
    menu.quit = tray.addItem("Ukončit", "Ukončit TORVAK Agent");
    items = menu;
  }
  startDetachedThread([menu] { handleMenuClicks(menu); });
  updateTrayFromConnections();
}

}  // namespace

void setTrayParts(TrayParts newParts) { parts = std::move(newParts); }

void RunTray(std::function<void()> onReady, std::function<void()> onExit) {
  trayExitAction = std::move(onExit);
  facility().setResumeHandler(parts.onResume);
  facility().run(
      [onReady = std::move(onReady)] {
        onTrayReady();
        if (onReady) onReady();
      },
      [] {
        if (trayExitAction) trayExitAction();
      });
}

void requestTrayQuit() { facility().quit(); }

void updateTrayFromConnections() {
  std::lock_guard lock(trayMu);
  ConnectionManager* manager = globalManager.load();
  if (manager == nullptr || !items) return;
  TrayFacility& tray = facility();
  auto [connected, total] = manager->GetConnectedCount();
  TrayView view = total == 0 ? trayViewFor(0, 0, {})
                             : trayViewFor(connected, total, manager->GetStatuses());
  tray.setIcon(trayIcon(view.colour));
  tray.setTooltip(view.tooltip);
  tray.setTitle(items->status, view.statusLine);
  tray.disable(items->status);
  tray.update(items->status);
  writeStateLine(view);
}

}  // namespace torvak
