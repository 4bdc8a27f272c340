/*
 * Checks the tray's menu model: entries go to the end of a menu, into a submenu or before another
 * item, and outline turns the shown tree into one line of text to compare. Removing a submenu
 * takes its items with it, and their handles stay unused afterwards. Changes made through the
 * setters are only staged: shownMenu and isChecked answer with the old state until update is
 * called for that item.
 */
#include "shell/tray_menu_model.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

using Kind = TrayMenuModel::Kind;
using Node = TrayMenuModel::Node;

// The shown menu as "title" and "title[children]" texts, to compare at a glance.
std::string outline(const std::vector<Node>& nodes) {
  std::string text;
  for (const Node& node : nodes) {
    if (!text.empty()) text += ",";
    text += node.entry.kind == Kind::Separator ? "-" : node.entry.title;
    if (node.entry.kind == Kind::Submenu) text += "[" + outline(node.children) + "]";
  }
  return text;
}

TEST(TrayMenuModel, SubmenusGoWhereTheyAreInsertedAndLeaveWithTheirItems) {
  TrayMenuModel menu;
  menu.add({Kind::Plain, "stav"});
  // The handle of this separator marks where the submenus end: each insertBefore lands directly
  // above it, so A, B and later C keep the order of the calls.
  TrayItem end = menu.add({Kind::Separator});
  menu.add({Kind::Plain, "konec"});
  TrayItem first = menu.insertBefore({Kind::Submenu, "A"}, end);
  TrayItem second = menu.insertBefore({Kind::Submenu, "B"}, end);
  TrayItem pause = menu.add({Kind::Plain, "pauza"}, first);
  menu.add({Kind::Separator}, first);
  menu.add({Kind::Plain, "odebrat"}, second);
  EXPECT_EQ(outline(menu.shownMenu()), "stav,A[pauza,-],B[odebrat],-,konec");

  menu.remove(first);
  EXPECT_EQ(outline(menu.shownMenu()), "stav,B[odebrat],-,konec");
  EXPECT_FALSE(menu.contains(first));
  EXPECT_FALSE(menu.contains(pause)) << "gone with its submenu";
  menu.setTitle(pause, "pozdě");  // ignored, like every later change through a gone handle
  menu.update(pause);
  TrayItem third = menu.insertBefore({Kind::Submenu, "C"}, end);
  EXPECT_GT(third, pause) << "handles are not given out again";
  EXPECT_EQ(outline(menu.shownMenu()), "stav,B[odebrat],C[],-,konec");
}

TEST(TrayMenuModel, ChangesShowOnceUpdated) {
  TrayMenuModel menu;
  TrayItem item = menu.add({Kind::CheckBox, "Zobrazovat"});
  menu.setTitle(item, "Nový");
  menu.setChecked(item, true);
  menu.disable(item);
  // The three fields left out of the calls so far still have their old values here, because
  // nothing has been updated yet.
  EXPECT_EQ(menu.shownMenu()[0].entry, (TrayMenuModel::Entry{Kind::CheckBox, "Zobrazovat"}));
  EXPECT_FALSE(menu.isChecked(item));
  menu.update(item);
  EXPECT_EQ(menu.shownMenu()[0].entry, (TrayMenuModel::Entry{Kind::CheckBox, "Nový", true, true}));
  EXPECT_TRUE(menu.isChecked(item));
  // A number that is no item's handle gives false instead of failing.
  EXPECT_FALSE(menu.isChecked(99));
}

}  // namespace
}  // namespace torvak
