// The units' submenus in the tray's menu: one per unit of the settings, in their order,
// between the status line and the separator below them, each with the unit's state, its last
// error and last import, and its two actions. Not thread-safe: the tray uses it under its lock.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/tray_facility.h"
#include "shell/unit_view.h"

namespace torvak {

inline constexpr std::string_view kPauseTitle = "Pozastavit";
inline constexpr std::string_view kResumeTitle = "Obnovit";
inline constexpr std::string_view kRemoveTitle = "Odebrat…";

class UnitMenu {
 public:
  // The submenus go just before `end`, an item of the menu.
  UnitMenu(TrayFacility& tray, TrayItem end) : tray_(tray), end_(end) {}

  // Adds, changes and removes submenus so that the menu shows these units, by id, in order.
  void show(const std::vector<std::pair<std::string, UnitView>>& units);

  struct Click {
    enum class Action { Pause, Resume, Remove };
    Action action;
    std::string id;
    std::string label;
  };
  // What a click on `item` asks of which unit, as the menu showed it; none for another item.
  std::optional<Click> clicked(TrayItem item) const;

 private:
  struct Entry {
    std::string id;
    UnitView view;
    TrayItem submenu, state, error, lastImport, toggle, remove;
  };

  Entry add(const std::string& id, const UnitView& view);
  void change(Entry& entry, const UnitView& view);
  void retitle(TrayItem item, const std::string& title);

  TrayFacility& tray_;
  const TrayItem end_;
  std::vector<Entry> entries_;  // in menu order
};

}  // namespace torvak
