// The part of a tray facility that keeps the menu's items: both platforms' facilities keep them
// in a TrayMenuModel, from which the Win32 one builds its popup menu each time it opens and
// from which the headless one reads back the check marks. Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "shell/tray_facility.h"
#include "shell/tray_menu_model.h"

namespace torvak {

class KeptMenuFacility : public TrayFacility {
 public:
  TrayItem addItem(std::string_view title, std::string_view tooltip) override;
  TrayItem addCheckItem(std::string_view title, std::string_view tooltip, bool checked) override;
  TrayItem addSeparator() override;
  TrayItem insertSubmenu(std::string_view title, TrayItem before) override;
  TrayItem addSubmenuItem(TrayItem submenu, std::string_view title) override;
  TrayItem addSubmenuSeparator(TrayItem submenu) override;
  void removeItem(TrayItem item) override;
  void setTitle(TrayItem item, std::string_view title) override;
  void disable(TrayItem item) override;
  void setChecked(TrayItem item, bool checked) override;
  bool isChecked(TrayItem item) override;
  void update(TrayItem item) override;

 protected:
  // The menu as its items show now.
  std::vector<TrayMenuModel::Node> shownMenu();

 private:
  TrayItem add(TrayMenuModel::Entry entry, TrayItem parent = TrayMenuModel::kNoParent);

  Mutex menuMu_;
  TrayMenuModel menu_ GUARDED_BY(menuMu_);
};

}  // namespace torvak
