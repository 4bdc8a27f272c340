#include "shell/tray.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/app_info.h"
#include "common/detached_thread.h"
#include "common/mutex.h"
#include "common/printable.h"
#include "link/connection_manager.h"
#include "settings/autostart.h"
#include "settings/config.h"
#include "shell/desktop.h"
#include "shell/log_folder.h"
#include "shell/message_box.h"
#include "shell/refresh_timer.h"
#include "shell/status_icon.h"
#include "shell/tray_facility.h"
#include "shell/tray_status.h"
#include "shell/unit_menu.h"

namespace torvak {

namespace {

constexpr std::string_view kNoUnits = "Žádné jednotky";
// A change in the link shows within this long; the changes meanwhile show together.
constexpr auto kRefreshDelay = std::chrono::milliseconds(100);

struct MenuItems {
  TrayItem title, status, unitsEnd, logs, notify, addKey, autoStart, quit;
};

// The settings as the tray shows them: its own copy, published by whoever changes them.
struct TraySettings {
  std::vector<TrayUnit> units;
  bool showNotify = false;
};

// The units part of the tray, made with the menu.
struct UnitsShown {
  UnitMenu menu;
  UnitNotices notices;
  std::map<std::string, ImportOutcome> imports{};  // the latest seen per unit, by id
  std::map<std::string, std::string> names{};      // the service's latest name per unit, by id
  std::map<std::string, std::string> lines{};      // the last line written per unit, by id
};

Mutex trayMu;
TrayParts parts;  // set before the tray runs, read-only afterwards
std::optional<MenuItems> items GUARDED_BY(trayMu);   // set once by onTrayReady
std::optional<UnitsShown> units GUARDED_BY(trayMu);  // set once by onTrayReady
// The refreshes that nobody waits for: a unit's moment to be told of, and the refresh after a
// change in the link, which a request thread asks for and must not run itself (a refresh looks
// at every unit, and imports come many a second).
Mutex timerMu ACQUIRED_AFTER(trayMu, configMu);
std::unique_ptr<RefreshTimer> timer GUARDED_BY(timerMu);  // while the tray runs
// Waits for the menu's clicks while the tray runs, joined when it ends: a click task still
// waiting then would wait on a facility that is gone (a test's), or hold up the process's end
// in the destructor of the system's.
std::thread clickTask GUARDED_BY(trayMu);  // set once the tray is ready
std::function<void()> trayExitAction;
std::string writtenState GUARDED_BY(trayMu);
// configMu may be held for long (a save protects every key, one by one): the tray never waits
// for it, and reads the copy its writers publish under it.
Mutex publishedMu ACQUIRED_AFTER(configMu, trayMu);  // taken last, with either held or not
TraySettings published GUARDED_BY(publishedMu);
std::string unsavedSettings GUARDED_BY(publishedMu);  // the failed save's text, empty when saved

TrayFacility& facility() {
  return parts.facility ? *parts.facility : systemTrayFacility();
}
AutoStartStore& autoStart() {
  return parts.autoStart ? *parts.autoStart : systemAutoStart();
}
Desktop& desktop() {
  return parts.desktop ? *parts.desktop : systemDesktop();
}

// A marked line on standard error: the tray of the headless Linux agent, and on Windows a
// record for whoever started the agent with its standard error redirected (a windowed program
// normally has none, and the line goes nowhere). The mark tells it from the message boxes,
// which the headless agent writes there too. Texts from peers are in it: one line, escaped.
void writeMarkedLine(std::string_view mark, std::string_view text) {
  std::string line = printableLine(std::string(mark) + " " + std::string(text)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// "[stav] <tooltip> | <status line>" at each change.
void writeStateLine(const TrayView& view) REQUIRES(trayMu) {
  std::string line = view.tooltip + " | " + view.statusLine;
  if (line == writtenState) return;
  writtenState = line;
  writeMarkedLine("[stav]", line);
}

TraySettings publishedSettings() {
  MutexLock lock(publishedMu);
  return published;
}

std::string publishedUnsavedSettings() {
  MutexLock lock(publishedMu);
  return unsavedSettings;
}

// The tasks a click starts take what they use of `parts` along: they may outlive the tray.
void showBoxAside(std::string title, std::string text) {
  startDetachedThread([shownOn = &desktop(), title = std::move(title), text = std::move(text)] {
    shownOn->showMessage(title, text, kMessageError);
  });
}

// The registration and the check mark change together; AutoStart in the settings follows.
void toggleAutoStart(TrayItem item) {
  TrayFacility& tray = facility();
  bool enable = !tray.isChecked(item);
  Status changed = enable ? autoStart().enable() : autoStart().disable();
  if (!changed) return;
  tray.setChecked(item, enable);
  tray.update(item);
  MutexLock lock(configMu);
  globalConfig.AutoStart = enable;
  (void)SaveConfig(globalConfig);  // the registration decides; the file catches up next save
}

// The mark and this run follow the click; a save that fails is told, since only the file
// carries the choice to the next start.
void toggleNotify(TrayItem item) {
  TrayFacility& tray = facility();
  bool show = !tray.isChecked(item);
  tray.setChecked(item, show);
  tray.update(item);
  Status saved;
  {
    MutexLock lock(configMu);
    globalConfig.ShowNotify = show;
    publishSettingsToTray(globalConfig);
    saved = SaveConfig(globalConfig);
  }
  updateTrayFromConnections();
  if (!saved) showBoxAside(errorTitle(), "Chyba při ukládání konfigurace: " + saved.error().text);
}

void openLogFolder(Desktop& shownOn) {
  Result<std::string> folder = logFolder();
  Status shown = folder ? showFolder(folder.value()) : Status(folder.error());
  if (!shown) {
    shownOn.showMessage(errorTitle(),
                        "Složku se záznamy se nepodařilo otevřít: " + shown.error().text,
                        kMessageError);
  }
}

void startOpeningLogFolder() {  // Explorer may take its time
  if (parts.openLogFolder) {
    startDetachedThread(parts.openLogFolder);
  } else {
    startDetachedThread([shownOn = &desktop()] { openLogFolder(*shownOn); });
  }
}

void handleUnitClick(TrayItem item) {
  std::optional<UnitMenu::Click> click;
  {
    MutexLock lock(trayMu);
    if (units) click = units->menu.clicked(item);
  }
  if (!click) return;
  using Action = UnitMenu::Click::Action;
  if (click->action == Action::Remove) {
    if (parts.removeUnit) {
      startDetachedThread(
          [remove = parts.removeUnit, id = click->id, label = click->label] { remove(id, label); });
    }
  } else if (parts.setUnitEnabled) {
    startDetachedThread([enable = parts.setUnitEnabled, id = click->id,
                         on = click->action == Action::Resume] { enable(id, on); });
  }
}

void handleMenuClicks(MenuItems menu) {
  TrayFacility& tray = facility();
  while (std::optional<TrayItem> click = tray.waitForClick()) {
    if (*click == menu.quit) {
      tray.quit();
      return;
    }
    if (*click == menu.autoStart) {
      toggleAutoStart(menu.autoStart);
    } else if (*click == menu.notify) {
      toggleNotify(menu.notify);
    } else if (*click == menu.addKey) {
      if (parts.addKey) startDetachedThread(parts.addKey);  // its window may stay open
    } else if (*click == menu.logs) {
      startOpeningLogFolder();
    } else {
      handleUnitClick(*click);
    }
  }
}

MenuItems buildMenu(TrayFacility& tray, bool showNotify) REQUIRES(trayMu) {
  MenuItems menu;
  menu.title = tray.addItem(std::string(AppName) + " v" + std::string(Version), "");
  tray.disable(menu.title);
  tray.update(menu.title);
  tray.addSeparator();
  menu.status = tray.addItem(kNoUnits, "Připojené účetní jednotky");
  tray.disable(menu.status);
  tray.update(menu.status);
  menu.unitsEnd = tray.addSeparator();  // the units' submenus come in above it
  menu.logs = tray.addItem("Otevřít složku se záznamy", "Otevřít složku se záznamy agenta");
  menu.notify = tray.addCheckItem("Zobrazovat upozornění",
                                  "Upozornit na odpojené jednotky a chyby importu", showNotify);
  tray.addSeparator();
  menu.addKey = tray.addItem("\u2795 Přidat API klíč...", "Přidat novou účetní jednotku");
  tray.addSeparator();
  menu.autoStart =
      tray.addCheckItem("Spouštět při startu Windows",
                        "Automaticky spustit agent při startu systému", autoStart().isEnabled());
  tray.addSeparator();
  menu.quit = tray.addItem("Ukončit", "Ukončit TORVAK Agent");
  return menu;
}

void onTrayReady() {
  TrayFacility& tray = facility();
  bool showNotify = publishedSettings().showNotify;
  MenuItems menu;
  {
    MutexLock lock(trayMu);
    tray.setIcon(trayIcon(TrayColour::Red));
    tray.setTooltip(AppName);
    menu = buildMenu(tray, showNotify);
    items = menu;
    units.emplace(UnitsShown{UnitMenu(tray, menu.unitsEnd), UnitNotices(parts.notices)});
    clickTask = std::thread([menu] { handleMenuClicks(menu); });
    MutexLock timing(timerMu);
    timer = std::make_unique<RefreshTimer>(updateTrayFromConnections);
  }
  updateTrayFromConnections();
}

BalloonIcon iconOf(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Back:
      return BalloonIcon::Information;
    case NoticeKind::Disconnected:
      return BalloonIcon::Warning;
    case NoticeKind::Refused:
    case NoticeKind::ImportFailed:
      break;
  }
  return BalloonIcon::Error;
}

// The latest import seen for the unit; it outlives the unit's connection.
std::optional<ImportOutcome> latestImport(UnitsShown& shown, const std::string& id,
                                          const ConnectionStatus* status) REQUIRES(trayMu) {
  auto known = shown.imports.find(id);
  if (status != nullptr && status->LastImport &&
      (known == shown.imports.end() || known->second.Sequence < status->LastImport->Sequence)) {
    known = shown.imports.insert_or_assign(id, *status->LastImport).first;
  }
  if (known == shown.imports.end()) return std::nullopt;
  return known->second;
}

// The service's name for the unit outlives its connection (a unit paused), and the settings'
// copy may predate it.
void rememberName(UnitsShown& shown, TrayUnit& unit, const ConnectionStatus* status)
    REQUIRES(trayMu) {
  if (status != nullptr && !status->UnitName.empty()) shown.names[unit.id] = status->UnitName;
  auto known = shown.names.find(unit.id);
  if (known != shown.names.end()) unit.name = known->second;
}

// "[jednotka] <title> | <state> | <error> | <last import>" at each change of a unit.
void writeUnitLines(UnitsShown& shown, const std::vector<std::pair<std::string, UnitView>>& views) {
  std::map<std::string, std::string> lines;
  for (const auto& [id, view] : views) {
    std::string line = unitViewLine(view);
    auto written = shown.lines.find(id);
    if (written == shown.lines.end() || written->second != line) {
      writeMarkedLine("[jednotka]", line);
    }
    lines[id] = std::move(line);
  }
  shown.lines = std::move(lines);
}

void showUnits(UnitsShown& shown, const TraySettings& settings,
               const std::vector<ConnectionStatus>& statuses) REQUIRES(trayMu) {
  WallTime now = std::chrono::system_clock::now();
  LocalTime localNow = toLocalTime(now);
  std::unordered_map<std::string_view, const ConnectionStatus*> byKey;
  for (const ConnectionStatus& status : statuses) byKey.emplace(status.APIKey, &status);
  std::vector<std::pair<std::string, UnitView>> views;
  std::vector<UnitSighting> sightings;
  for (TrayUnit unit : settings.units) {
    auto found = byKey.find(unit.id);
    const ConnectionStatus* status =
        unit.usable && unit.enabled && found != byKey.end() ? found->second : nullptr;
    rememberName(shown, unit, status);
    UnitView view = unitViewFor(unit, status, latestImport(shown, unit.id, status), localNow);
    sightings.push_back({unit.id, view.label, !unit.enabled || !unit.usable,
                         status != nullptr ? std::optional(*status) : std::nullopt});
    views.emplace_back(unit.id, std::move(view));
  }
  shown.menu.show(views);
  writeUnitLines(shown, views);
  std::erase_if(shown.names, [&](const auto& entry) { return !shown.lines.contains(entry.first); });
  std::erase_if(shown.imports,
                [&](const auto& entry) { return !shown.lines.contains(entry.first); });
  for (const Notice& notice : shown.notices.observe(sightings, now, settings.showNotify)) {
    facility().showBalloon(notice.title, notice.text, iconOf(notice.kind));
    writeMarkedLine("[upozornění]", notice.title + ": " + notice.text);
  }
  MutexLock timing(timerMu);
  if (timer) timer->schedule(shown.notices.nextDue());
}

}  // namespace

void setTrayParts(TrayParts newParts) {
  parts = std::move(newParts);
}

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
  std::unique_ptr<RefreshTimer> ended;
  {
    MutexLock lock(timerMu);
    ended = std::move(timer);
  }
  ended.reset();  // outside trayMu: its last refresh may be waiting for it
  // The facility's loop has ended its clicks; a click being handled finishes first.
  std::thread clicks;
  {
    MutexLock lock(trayMu);
    clicks = std::move(clickTask);
  }
  if (clicks.joinable()) clicks.join();
}

void requestTrayQuit() {
  facility().quit();
}

void publishSettingsToTray(const Config& config) {
  TraySettings settings{{}, config.ShowNotify};
  for (const UnitConfig& unit : config.Units) {
    bool usable = unit.HasUsableKey();
    settings.units.push_back(
        {usable ? unit.APIKey : unit.LockedAPIKey, unit.Name, unit.Enabled, usable});
  }
  MutexLock lock(publishedMu);
  published = std::move(settings);
}

void publishUnsavedSettings(std::string failure) {
  {
    MutexLock lock(publishedMu);
    unsavedSettings = std::move(failure);
  }
  askTrayRefresh();
}

void askTrayRefresh() {
  MutexLock lock(timerMu);
  if (timer) timer->runWithin(kRefreshDelay);
}

void updateTrayFromConnections() {
  MutexLock lock(trayMu);
  ConnectionManager* manager = globalManager.load();
  if (manager == nullptr || !items || !units) return;
  TrayFacility& tray = facility();
  // One look at the units: the counts and the lines agree.
  std::vector<ConnectionStatus> statuses = manager->GetStatuses();
  auto connected = std::count_if(statuses.begin(), statuses.end(),
                                 [](const ConnectionStatus& status) { return status.Connected; });
  TrayView view =
      trayViewFor(static_cast<int>(connected), static_cast<int>(statuses.size()), statuses);
  view.statusLine = withUnsavedSettings(std::move(view.statusLine), publishedUnsavedSettings());
  tray.setIcon(trayIcon(view.colour));
  tray.setTooltip(view.tooltip);
  tray.setTitle(items->status, view.statusLine);
  tray.disable(items->status);
  tray.update(items->status);
  writeStateLine(view);
  showUnits(*units, publishedSettings(), statuses);
}

}  // namespace torvak
