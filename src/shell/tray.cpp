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
#include "shell/status_icon.h"
#include "shell/tray_status.h"

namespace torvak {

namespace {

constexpr std::string_view kNoUnits = "Žádné jednotky";
// A change the source tells of shows within this long; the changes meanwhile show together.
constexpr auto kRefreshDelay = std::chrono::milliseconds(100);

// A marked line on standard error: the tray of the headless Linux agent, and on Windows a
// record for whoever started the agent with its standard error redirected (a windowed program
// normally has none, and the line goes nowhere). The mark tells it from the message boxes,
// which the headless agent writes there too. Texts from peers are in it: one line, escaped.
void writeMarkedLine(std::string_view mark, std::string_view text) {
  std::string line = printableLine(std::string(mark) + " " + std::string(text)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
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
std::optional<ImportOutcome> latestImport(std::map<std::string, ImportOutcome>& imports,
                                          const std::string& id, const ConnectionStatus* status) {
  auto known = imports.find(id);
  if (status != nullptr && status->LastImport &&
      (known == imports.end() || known->second.Sequence < status->LastImport->Sequence)) {
    known = imports.insert_or_assign(id, *status->LastImport).first;
  }
  if (known == imports.end()) return std::nullopt;
  return known->second;
}

// The service's name for the unit outlives its connection (a unit paused), and the settings'
// copy may predate it.
void rememberName(std::map<std::string, std::string>& names, TrayUnit& unit,
                  const ConnectionStatus* status) {
  if (status != nullptr && !status->UnitName.empty()) names[unit.id] = status->UnitName;
  auto known = names.find(unit.id);
  if (known != names.end()) unit.name = known->second;
}

// "[jednotka] <title> | <state> | <error> | <last import>" at each change of a unit.
void writeUnitLines(std::map<std::string, std::string>& written,
                    const std::vector<std::pair<std::string, UnitView>>& views) {
  std::map<std::string, std::string> lines;
  for (const auto& [id, view] : views) {
    std::string line = unitViewLine(view);
    auto before = written.find(id);
    if (before == written.end() || before->second != line) writeMarkedLine("[jednotka]", line);
    lines[id] = std::move(line);
  }
  written = std::move(lines);
}

}  // namespace

Tray::Tray(TrayFacility& facility, TraySource& source, NoticeTimings notices)
    : facility_(facility), source_(source), noticeTimings_(notices) {
  source_.watch([this] { askRefresh(); });
}

Tray::~Tray() {
  source_.watch(nullptr);
}

// "[stav] <tooltip> | <status line>" at each change.
void Tray::writeStateLine(const TrayView& view) {
  std::string line = view.tooltip + " | " + view.statusLine;
  if (line == writtenState_) return;
  writtenState_ = line;
  writeMarkedLine("[stav]", line);
}

// The registration and the check mark change together.
void Tray::toggleStartAtLogOn(TrayItem item) {
  bool enable = !facility_.isChecked(item);
  if (!source_.setStartAtLogOn(enable)) return;
  facility_.setChecked(item, enable);
  facility_.update(item);
}

// The mark and this run follow the click.
void Tray::toggleNotify(TrayItem item) {
  bool show = !facility_.isChecked(item);
  facility_.setChecked(item, show);
  facility_.update(item);
  source_.setShowNotify(show);
  refresh();
}

// The tasks a click starts may outlive the tray; its source outlives them.
void Tray::handleUnitClick(TrayItem item) {
  std::optional<UnitMenu::Click> click;
  {
    MutexLock lock(mu_);
    if (units_) click = units_->menu.clicked(item);
  }
  if (!click) return;
  using Action = UnitMenu::Click::Action;
  if (click->action == Action::Remove) {
    startDetachedThread([source = &source_, id = click->id, label = click->label] {
      source->removeUnit(id, label);
    });
  } else {
    startDetachedThread([source = &source_, id = click->id, on = click->action == Action::Resume] {
      source->setUnitEnabled(id, on);
    });
  }
}

void Tray::handleClicks(MenuItems menu) {
  while (std::optional<TrayItem> click = facility_.waitForClick()) {
    if (*click == menu.quit) {
      facility_.quit();
      return;
    }
    if (*click == menu.autoStart) {
      toggleStartAtLogOn(menu.autoStart);
    } else if (*click == menu.notify) {
      toggleNotify(menu.notify);
    } else if (*click == menu.addKey) {
      // Its window may stay open.
      startDetachedThread([source = &source_] { source->addKey(); });
    } else if (*click == menu.logs) {
      // Explorer may take its time.
      startDetachedThread([source = &source_] { source->openLogFolder(); });
    } else {
      handleUnitClick(*click);
    }
  }
}

Tray::MenuItems Tray::buildMenu(bool showNotify) {
  TrayFacility& tray = facility_;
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
                        "Automaticky spustit agent při startu systému", source_.startsAtLogOn());
  tray.addSeparator();
  menu.quit = tray.addItem("Ukončit", "Ukončit TORVAK Agent");
  return menu;
}

void Tray::onFacilityReady() {
  std::optional<TrayLook> look = source_.look();
  bool showNotify = look && look->showNotify;
  {
    MutexLock lock(mu_);
    facility_.setIcon(trayIcon(TrayColour::Red));
    facility_.setTooltip(AppName);
    MenuItems menu = buildMenu(showNotify);
    items_ = menu;
    units_.emplace(UnitsShown{UnitMenu(facility_, menu.unitsEnd), UnitNotices(noticeTimings_)});
    clickTask_ = std::thread([this, menu] { handleClicks(menu); });
    MutexLock timing(timerMu_);
    timer_ = std::make_unique<RefreshTimer>([this] { refresh(); });
  }
  refresh();
}

void Tray::showUnits(const TrayLook& look) {
  UnitsShown& shown = *units_;
  WallTime now = std::chrono::system_clock::now();
  LocalTime localNow = toLocalTime(now);
  std::unordered_map<std::string_view, const ConnectionStatus*> byKey;
  for (const ConnectionStatus& status : look.connections) byKey.emplace(status.APIKey, &status);
  std::vector<std::pair<std::string, UnitView>> views;
  std::vector<UnitSighting> sightings;
  for (TrayUnit unit : look.units) {
    auto found = byKey.find(unit.id);
    const ConnectionStatus* status =
        unit.usable && unit.enabled && found != byKey.end() ? found->second : nullptr;
    rememberName(shown.names, unit, status);
    UnitView view =
        unitViewFor(unit, status, latestImport(shown.imports, unit.id, status), localNow);
    sightings.push_back({unit.id, view.label, !unit.enabled || !unit.usable,
                         status != nullptr ? std::optional(*status) : std::nullopt});
    views.emplace_back(unit.id, std::move(view));
  }
  shown.menu.show(views);
  writeUnitLines(shown.lines, views);
  std::erase_if(shown.names, [&](const auto& entry) { return !shown.lines.contains(entry.first); });
  std::erase_if(shown.imports,
                [&](const auto& entry) { return !shown.lines.contains(entry.first); });
  for (const Notice& notice : shown.notices.observe(sightings, now, look.showNotify)) {
    facility_.showBalloon(notice.title, notice.text, iconOf(notice.kind));
    writeMarkedLine("[upozornění]", notice.title + ": " + notice.text);
  }
  MutexLock timing(timerMu_);
  if (timer_) timer_->schedule(shown.notices.nextDue());
}

void Tray::run(std::function<void()> onReady, std::function<void()> onExit) {
  exitAction_ = std::move(onExit);
  facility_.setResumeHandler([this] { source_.resumed(); });
  facility_.run(
      [this, onReady = std::move(onReady)] {
        onFacilityReady();
        if (onReady) onReady();
      },
      [this] {
        if (exitAction_) exitAction_();
      });
  std::unique_ptr<RefreshTimer> ended;
  {
    MutexLock lock(timerMu_);
    ended = std::move(timer_);
  }
  ended.reset();  // outside mu_: its last refresh may be waiting for it
  // The facility's loop has ended its clicks; a click being handled finishes first.
  std::thread clicks;
  {
    MutexLock lock(mu_);
    clicks = std::move(clickTask_);
  }
  if (clicks.joinable()) clicks.join();
}

void Tray::quit() {
  facility_.quit();
}

void Tray::askRefresh() {
  MutexLock lock(timerMu_);
  if (timer_) timer_->runWithin(kRefreshDelay);
}

void Tray::refresh() {
  MutexLock lock(mu_);
  if (!items_ || !units_) return;
  // One look at the units: the counts and the lines agree.
  std::optional<TrayLook> look = source_.look();
  if (!look) return;
  const std::vector<ConnectionStatus>& statuses = look->connections;
  auto connected = std::count_if(statuses.begin(), statuses.end(),
                                 [](const ConnectionStatus& status) { return status.Connected; });
  TrayView view =
      trayViewFor(static_cast<int>(connected), static_cast<int>(statuses.size()), statuses);
  view.statusLine = withUnsavedSettings(std::move(view.statusLine), look->unsavedSettings);
  facility_.setIcon(trayIcon(view.colour));
  facility_.setTooltip(view.tooltip);
  facility_.setTitle(items_->status, view.statusLine);
  facility_.disable(items_->status);
  facility_.update(items_->status);
  writeStateLine(view);
  showUnits(*look);
}

}  // namespace torvak
