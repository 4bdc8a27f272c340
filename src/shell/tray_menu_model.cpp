/*
 * Keeps the menu's items in one vector whose index is the handle, so a removed item stays in
 * place, marked, and the next handle is always a new one. Order lives apart from it, in the top
 * list and each submenu's child list. The setters write the pending state, update copies it to the
 * shown one, and shownMenu walks the lists and reads only the shown.
 */
#include "shell/tray_menu_model.h"

#include <algorithm>

namespace torvak {

TrayMenuModel::Item* TrayMenuModel::find(TrayItem item) {
  if (item < 0 || static_cast<std::size_t>(item) >= items_.size()) return nullptr;
  Item& found = items_[static_cast<std::size_t>(item)];
  return found.removed ? nullptr : &found;
}

const TrayMenuModel::Item* TrayMenuModel::find(TrayItem item) const {
  return const_cast<TrayMenuModel*>(this)->find(item);
}

std::vector<TrayItem>& TrayMenuModel::siblingsOf(TrayItem parent) {
  Item* found = find(parent);
  return found != nullptr ? found->children : top_;
}

TrayItem TrayMenuModel::add(Entry entry, TrayItem parent) {
  Item* owner = find(parent);
  // A parent that is unknown, removed or not a submenu falls back to the top menu.
  if (owner == nullptr || owner->shown.kind != Kind::Submenu) parent = kNoParent;
  auto item = static_cast<TrayItem>(items_.size());
  items_.push_back({entry, entry, parent, false, {}});
  siblingsOf(parent).push_back(item);
  return item;
}

TrayItem TrayMenuModel::insertBefore(Entry entry, TrayItem before) {
  const Item* next = find(before);
  // Copied out before push_back, which may move the items and leave `next` dangling.
  TrayItem parent = next != nullptr ? next->parent : kNoParent;
  auto item = static_cast<TrayItem>(items_.size());
  items_.push_back({entry, entry, parent, false, {}});
  std::vector<TrayItem>& siblings = siblingsOf(parent);
  // When `before` is unknown, the search ends at the end of the top menu and the item is appended
  // there.
  siblings.insert(std::find(siblings.begin(), siblings.end(), before), item);
  return item;
}

void TrayMenuModel::remove(TrayItem item) {
  Item* found = find(item);
  if (found == nullptr) return;
  // A copy, because each child's removal erases it from the list being walked.
  std::vector<TrayItem> children = found->children;
  for (TrayItem child : children) remove(child);
  std::vector<TrayItem>& siblings = siblingsOf(found->parent);
  siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
  found->removed = true;
}

void TrayMenuModel::setTitle(TrayItem item, std::string_view title) {
  if (Item* found = find(item)) found->pending.title = title;
}

void TrayMenuModel::disable(TrayItem item) {
  if (Item* found = find(item)) found->pending.disabled = true;
}

void TrayMenuModel::setChecked(TrayItem item, bool checked) {
  if (Item* found = find(item)) found->pending.checked = checked;
}

void TrayMenuModel::update(TrayItem item) {
  if (Item* found = find(item)) found->shown = found->pending;
}

bool TrayMenuModel::isChecked(TrayItem item) const {
  const Item* found = find(item);
  return found != nullptr && found->shown.checked;
}

bool TrayMenuModel::contains(TrayItem item) const {
  return find(item) != nullptr;
}

std::vector<TrayMenuModel::Node> TrayMenuModel::nodes(const std::vector<TrayItem>& order) const {
  std::vector<Node> shown;
  for (TrayItem item : order) {
    // Needs no check for removed items: remove takes the handle out of its list.
    const Item& found = items_[static_cast<std::size_t>(item)];
    shown.push_back({item, found.shown, nodes(found.children)});
  }
  return shown;
}

std::vector<TrayMenuModel::Node> TrayMenuModel::shownMenu() const {
  return nodes(top_);
}

}  // namespace torvak
