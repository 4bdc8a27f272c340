#include "shell/unit_menu.h"

#include <algorithm>

namespace torvak {

namespace {

std::string_view toggleTitle(const UnitView& view) {
  return view.paused ? kResumeTitle : kPauseTitle;
}

}  // namespace

void UnitMenu::show(const std::vector<std::pair<std::string, UnitView>>& units) {
  // Units are only appended and removed, so the order holds; should it not, start over.
  if (!sameOrder(units)) {
    for (const Entry& entry : entries_) tray_.removeItem(entry.submenu);
    entries_.clear();
  }
  std::vector<Entry> kept;
  for (const auto& [id, view] : units) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&id = id](const Entry& entry) { return entry.id == id; });
    if (found == entries_.end()) {
      kept.push_back(add(id, view));
    } else {
      change(*found, view);
      kept.push_back(std::move(*found));
      found->id.clear();  // taken
    }
  }
  for (const Entry& entry : entries_) {
    if (!entry.id.empty()) tray_.removeItem(entry.submenu);
  }
  entries_ = std::move(kept);
}

// The ids the menu holds that are still wanted must come in the wanted order.
bool UnitMenu::sameOrder(const std::vector<std::pair<std::string, UnitView>>& units) const {
  std::size_t next = 0;
  for (const Entry& entry : entries_) {
    auto found = std::find_if(units.begin(), units.end(),
                              [&](const auto& unit) { return unit.first == entry.id; });
    if (found == units.end()) continue;
    auto at = static_cast<std::size_t>(found - units.begin());
    if (at < next) return false;
    next = at + 1;
  }
  return true;
}

UnitMenu::Entry UnitMenu::add(const std::string& id, const UnitView& view) {
  Entry entry{id, view, tray_.insertSubmenu(view.title, end_), 0, 0, 0, 0, 0};
  auto line = [&](const std::string& text) {
    TrayItem item = tray_.addSubmenuItem(entry.submenu, text);
    tray_.disable(item);
    tray_.update(item);
    return item;
  };
  entry.state = line(view.state);
  entry.error = line(view.error);
  entry.lastImport = line(view.lastImport);
  tray_.addSubmenuSeparator(entry.submenu);
  entry.toggle = tray_.addSubmenuItem(entry.submenu, toggleTitle(view));
  entry.remove = tray_.addSubmenuItem(entry.submenu, kRemoveTitle);
  return entry;
}

void UnitMenu::change(Entry& entry, const UnitView& view) {
  if (view.title != entry.view.title) retitle(entry.submenu, view.title);
  if (view.state != entry.view.state) retitle(entry.state, view.state);
  if (view.error != entry.view.error) retitle(entry.error, view.error);
  if (view.lastImport != entry.view.lastImport) retitle(entry.lastImport, view.lastImport);
  if (view.paused != entry.view.paused) retitle(entry.toggle, std::string(toggleTitle(view)));
  entry.view = view;
}

void UnitMenu::retitle(TrayItem item, const std::string& title) {
  tray_.setTitle(item, title);
  tray_.update(item);
}

std::optional<UnitMenu::Click> UnitMenu::clicked(TrayItem item) const {
  for (const Entry& entry : entries_) {
    if (item == entry.toggle) {
      return Click{entry.view.paused ? Click::Action::Resume : Click::Action::Pause, entry.id,
                   entry.view.label};
    }
    if (item == entry.remove) return Click{Click::Action::Remove, entry.id, entry.view.label};
  }
  return std::nullopt;
}

}  // namespace torvak
