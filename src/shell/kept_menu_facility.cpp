/*
 * Puts one lock around a menu model, so that tray items can be added, changed and read from
 * several threads. Calls that append build an entry and pass it to add(), which locks; the others
 * lock for themselves and forward to the model. No public method calls another, so the lock is
 * taken once per call.
 */
#include "shell/kept_menu_facility.h"

#include <string>

namespace torvak {

using Kind = TrayMenuModel::Kind;

// An item's tooltip is not kept: a popup menu has nowhere to show it.
TrayItem KeptMenuFacility::addItem(std::string_view title, std::string_view) {
  return add({Kind::Plain, std::string(title)});
}

TrayItem KeptMenuFacility::addCheckItem(std::string_view title, std::string_view, bool checked) {
  return add({Kind::CheckBox, std::string(title), false, checked});
}

TrayItem KeptMenuFacility::addSeparator() {
  return add({Kind::Separator});
}

TrayItem KeptMenuFacility::insertSubmenu(std::string_view title, TrayItem before) {
  MutexLock lock(menuMu_);
  // Goes to the model directly because add() can name a parent but not a position among the items.
  return menu_.insertBefore({Kind::Submenu, std::string(title)}, before);
}

TrayItem KeptMenuFacility::addSubmenuItem(TrayItem submenu, std::string_view title) {
  return add({Kind::Plain, std::string(title)}, submenu);
}

TrayItem KeptMenuFacility::addSubmenuSeparator(TrayItem submenu) {
  return add({Kind::Separator}, submenu);
}

void KeptMenuFacility::removeItem(TrayItem item) {
  MutexLock lock(menuMu_);
  menu_.remove(item);
}

void KeptMenuFacility::setTitle(TrayItem item, std::string_view title) {
  MutexLock lock(menuMu_);
  menu_.setTitle(item, title);
}

void KeptMenuFacility::disable(TrayItem item) {
  MutexLock lock(menuMu_);
  menu_.disable(item);
}

void KeptMenuFacility::setChecked(TrayItem item, bool checked) {
  MutexLock lock(menuMu_);
  menu_.setChecked(item, checked);
}

bool KeptMenuFacility::isChecked(TrayItem item) {
  MutexLock lock(menuMu_);
  return menu_.isChecked(item);
}

void KeptMenuFacility::update(TrayItem item) {
  MutexLock lock(menuMu_);
  menu_.update(item);
}

// The list is returned by value, so the lock is held only while it is built and not while the
// caller works through it.
std::vector<TrayMenuModel::Node> KeptMenuFacility::shownMenu() {
  MutexLock lock(menuMu_);
  return menu_.shownMenu();
}

// Callers must not hold menuMu_, which is taken here. Without a parent argument the entry gets
// kNoParent; the submenu methods pass their submenu instead.
TrayItem KeptMenuFacility::add(TrayMenuModel::Entry entry, TrayItem parent) {
  MutexLock lock(menuMu_);
  return menu_.add(std::move(entry), parent);
}

}  // namespace torvak
