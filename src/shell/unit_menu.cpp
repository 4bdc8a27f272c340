/*
 * Brings the submenus in line with the settings' units by comparing them with the entries of the
 * last call, so an unchanged unit causes no call to the tray. The show method drops the entries no
 * longer wanted, changes those kept and adds the new ones; clicked then reads the same entries to
 * tell which unit and action an item stands for.
 */
#include "shell/unit_menu.h"

#include <unordered_map>

namespace torvak {

namespace {

std::string_view toggleTitle(const UnitView& view) {
  return view.paused ? kResumeTitle : kPauseTitle;
}

}  // namespace

void UnitMenu::show(const std::vector<std::pair<std::string, UnitView>>& units) {
  std::unordered_map<std::string_view, std::size_t> wanted;  // id -> place in `units`
  for (std::size_t i = 0; i < units.size(); ++i) wanted.emplace(units[i].first, i);
  // Units are only appended and removed, so the order holds; should it not, start over.
  std::size_t next = 0;
  // Walks the old entries and checks that their places in `units` rise. With A, B shown, the units
  // B, A put A at 1, so `next` is 2 and B at 0 falls below it: all submenus go and are built anew.
  // Entries no longer wanted are skipped.
  for (const Entry& entry : entries_) {
    auto found = wanted.find(entry.id);
    if (found == wanted.end()) continue;
    if (found->second < next) {
      for (const Entry& stale : entries_) tray_.removeItem(stale.submenu);
      entries_.clear();
      break;
    }
    next = found->second + 1;
  }
  std::unordered_map<std::string, Entry> held;
  for (Entry& entry : entries_) {
    if (wanted.contains(entry.id)) {
      held.emplace(entry.id, std::move(entry));
    } else {
      tray_.removeItem(entry.submenu);
    }
  }
  std::vector<Entry> shown;
  shown.reserve(units.size());
  for (const auto& [id, view] : units) {
    auto kept = held.find(id);
    if (kept == held.end()) {
      // The new submenu goes just before `end_`, thus after all kept ones; the menu matches
      // `units` only while new units come last.
      shown.push_back(add(id, view));
    } else {
      change(kept->second, view);
      shown.push_back(std::move(kept->second));
      held.erase(kept);  // a key twice in a hand-edited file gets a second submenu
    }
  }
  entries_ = std::move(shown);
}

UnitMenu::Entry UnitMenu::add(const std::string& id, const UnitView& view) {
  // The zeros are filled in below, once the submenu exists to hold the items.
  Entry entry{id, view, tray_.insertSubmenu(view.title, end_), 0, 0, 0, 0, 0};
  auto line = [&](const std::string& text) {
    TrayItem item = tray_.addSubmenuItem(entry.submenu, text);
    // These lines only inform, so they are greyed; the change shows only after the update.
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
  // Last, since the comparisons above need the old view. It also carries the label, which no item
  // shows by itself but clicked returns.
  entry.view = view;
}

void UnitMenu::retitle(TrayItem item, const std::string& title) {
  tray_.setTitle(item, title);
  tray_.update(item);
}

std::optional<UnitMenu::Click> UnitMenu::clicked(TrayItem item) const {
  for (const Entry& entry : entries_) {
    if (item == entry.toggle) {
      // Taken from the view last shown, so the action matches the title the user clicked.
      return Click{entry.view.paused ? Click::Action::Resume : Click::Action::Pause, entry.id,
                   entry.view.label};
    }
    if (item == entry.remove) return Click{Click::Action::Remove, entry.id, entry.view.label};
  }
  return std::nullopt;
}

}  // namespace torvak
