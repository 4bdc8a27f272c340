// The items of the tray's menu, as a facility keeps them: plain items, check-box items,
// separators and submenus, each with the state it shows and the state changed since, which it
// shows once updated. The facility builds the real menu from the shown state when it opens.
// Not thread-safe: the facility guards it.
#pragma once

#include <string>
#include <vector>

#include "shell/tray_facility.h"

namespace torvak {

class TrayMenuModel {
 public:
  enum class Kind { Plain, CheckBox, Separator, Submenu };

  struct Entry {
    Kind kind = Kind::Plain;
    std::string title{};
    bool disabled = false;
    bool checked = false;
    bool operator==(const Entry&) const = default;
  };

  // The shown menu, in order; a submenu with what it holds.
  struct Node {
    TrayItem item = 0;
    Entry entry{};
    std::vector<Node> children{};
    bool operator==(const Node&) const = default;
  };

  // Appends to the menu, or to the submenu `parent`. Shown at once.
  TrayItem add(Entry entry, TrayItem parent = kNoParent);
  // Puts the entry just before `before`, in the same menu or submenu. Shown at once.
  TrayItem insertBefore(Entry entry, TrayItem before);
  // Takes the item out, a submenu with everything in it. Its handle is never given out again;
  // changes made through it later are ignored.
  void remove(TrayItem item);

  // What the item will show once updated; nothing for an unknown item.
  void setTitle(TrayItem item, std::string_view title);
  void disable(TrayItem item);
  void setChecked(TrayItem item, bool checked);
  void update(TrayItem item);
  // As shown; false for an unknown item.
  bool isChecked(TrayItem item) const;
  // True for an item that exists and has not been removed.
  bool contains(TrayItem item) const;

  std::vector<Node> shownMenu() const;

  static constexpr TrayItem kNoParent = -1;

 private:
  struct Item {
    Entry pending;
    Entry shown;
    TrayItem parent = kNoParent;
    bool removed = false;
    std::vector<TrayItem> children;  // a submenu's, in order
  };

  Item* find(TrayItem item);
  const Item* find(TrayItem item) const;
  std::vector<TrayItem>& siblingsOf(TrayItem parent);
  std::vector<Node> nodes(const std::vector<TrayItem>& order) const;

  std::vector<Item> items_;  // by handle
  std::vector<TrayItem> top_;
};

}  // namespace torvak
