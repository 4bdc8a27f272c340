// The tray's popup menu as Windows shows it, built from the shown state of the menu's items
// each time it opens.
#pragma once

#include <windows.h>

#include <vector>

#include "common/win_handles.h"
#include "shell/tray_menu_model.h"

namespace torvak {

// An item's command id is its handle plus one (TrackPopupMenu's 0 means nothing was chosen).
inline UINT commandIdOf(TrayItem item) {
  return static_cast<UINT>(item) + 1;
}

// A new popup menu (its submenus go with it); empty when Windows has no room.
// Titles show as they are: an "&" is no accelerator mark, a tab no column.
UniqueMenu createPopupMenu(const std::vector<TrayMenuModel::Node>& nodes);

}  // namespace torvak
