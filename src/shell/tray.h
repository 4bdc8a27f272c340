// The tray: the agent's lasting visible surface. It runs on the main thread until a quit
// request has been carried out, and shows what its source tells it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "link/import_outcome.h"
#include "settings/config.h"
#include "shell/refresh_timer.h"
#include "shell/tray_facility.h"
#include "shell/tray_source.h"
#include "shell/tray_status.h"
#include "shell/unit_menu.h"
#include "shell/unit_notices.h"

namespace torvak {

class Tray {
 public:
  // `facility` and `source` outlive the tray. It watches `source` from now on.
  Tray(TrayFacility& facility, TraySource& source, NoticeTimings notices = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the tray's loop on the calling thread, once. `onReady` runs once on a task of its own
  // when the tray is up; `onExit` runs on the calling thread when a quit request is carried
  // out, before the loop ends (and when the user's session ends). Returns after the loop has
  // ended.
  void run(std::function<void()> onReady, std::function<void()> onExit);
  // From any thread. One made before the loop has started ends the loop as soon as it starts.
  void quit();
  // Refreshes the tray from a look of its source; from any thread holding no lock, also before
  // the tray is up (it then does nothing).
  void refresh();
  // Has the tray refreshed on its own thread within a moment, together with every other ask
  // until then; returns at once. From any thread, also before the tray is up and after it has
  // ended (it then does nothing).
  void askRefresh();

 private:
  struct MenuItems {
    TrayItem title, status, unitsEnd, logs, notify, addKey, autoStart, quit;
  };
  // The units part of the tray, made with the menu.
  struct UnitsShown {
    UnitMenu menu;
    UnitNotices notices;
    std::map<std::string, ImportOutcome> imports{};  // the latest seen per unit, by id
    std::map<std::string, std::string> names{};      // the service's latest name per unit, by id
    std::map<std::string, std::string> lines{};      // the last line written per unit, by id
  };

  void onFacilityReady();
  MenuItems buildMenu(bool showNotify) REQUIRES(mu_);
  void handleClicks(MenuItems menu);
  void handleUnitClick(TrayItem item);
  void toggleStartAtLogOn(TrayItem item);
  void toggleNotify(TrayItem item);
  void writeStateLine(const TrayView& view) REQUIRES(mu_);
  void showUnits(const TrayLook& look) REQUIRES(mu_);

  TrayFacility& facility_;
  TraySource& source_;
  const NoticeTimings noticeTimings_;
  std::function<void()> exitAction_;  // set by run before the loop starts

  Mutex mu_;
  std::optional<MenuItems> items_ GUARDED_BY(mu_);   // set once the tray is ready
  std::optional<UnitsShown> units_ GUARDED_BY(mu_);  // set once the tray is ready
  std::string writtenState_ GUARDED_BY(mu_);
  // Waits for the menu's clicks while the tray runs, joined when it ends: a click task still
  // waiting then would wait on a facility that is gone (a test's), or hold up the process's end
  // in the destructor of the system's.
  std::thread clickTask_ GUARDED_BY(mu_);  // set once the tray is ready
  // The refreshes that nobody waits for: a unit's moment to be told of, and the refresh after a
  // change the source tells of, which may come from a request thread that must not run it
  // itself (a refresh looks at every unit, and imports come many a second).
  Mutex timerMu_ ACQUIRED_AFTER(mu_, configMu);
  std::unique_ptr<RefreshTimer> timer_ GUARDED_BY(timerMu_);  // while the tray runs
};

}  // namespace torvak
