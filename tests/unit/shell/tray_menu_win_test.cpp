// The popup menu as Windows holds it, read back through the same API a menu is read with.
#include "shell/tray_menu_win.h"

#include <gtest/gtest.h>

#include "common/utf.h"

namespace torvak {
namespace {

using Kind = TrayMenuModel::Kind;

// Reads up to 255 characters and the terminating null. The buffer starts zeroed, so a position
// without text gives an empty string.
std::wstring stringOf(HMENU menu, UINT position) {
  wchar_t text[256] = {};
  GetMenuStringW(menu, position, text, 256, MF_BYPOSITION);
  return text;
}

TEST(TrayMenuWin, BuildsSubmenusWithLiteralTitlesAndTheItemsIds) {
  TrayMenuModel model;
  TrayItem status = model.add({Kind::Plain, "2/3 jednotek připojeno", true});
  TrayItem end = model.add({Kind::Separator});
  TrayItem notify = model.add({Kind::CheckBox, "Zobrazovat upozornění", false, true});
  // In a Windows menu a single ampersand marks an accelerator and a tab starts the shortcut
  // column. The title has both, and must come out with the ampersand doubled and the tab as a
  // space.
  TrayItem unit = model.insertBefore({Kind::Submenu, "\U0001F7E2 Novák & syn\ts.r.o."}, end);
  TrayItem state = model.add({Kind::Plain, "Připojeno od 9:05", true}, unit);
  model.add({Kind::Separator}, unit);
  TrayItem pause = model.add({Kind::Plain, "Pozastavit"}, unit);

  UniqueMenu made = createPopupMenu(model.shownMenu());
  ASSERT_TRUE(made);
  // A borrowed handle: made owns the menu, and with it the submenu fetched below, so it has to
  // outlive the checks.
  HMENU menu = made.get();
  // The submenu went in before the separator, so the order is status 0, unit 1, separator 2, check
  // box 3.
  ASSERT_EQ(GetMenuItemCount(menu), 4);
  EXPECT_EQ(GetMenuItemID(menu, 0), commandIdOf(status));
  EXPECT_TRUE(GetMenuState(menu, 0, MF_BYPOSITION) & MF_GRAYED);
  EXPECT_EQ(stringOf(menu, 1), toWide("\U0001F7E2 Novák && syn s.r.o.")) << "no accelerator";
  EXPECT_TRUE(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_TRUE(GetMenuState(menu, 3, MF_BYPOSITION) & MF_CHECKED);
  EXPECT_EQ(GetMenuItemID(menu, 3), commandIdOf(notify));

  HMENU submenu = GetSubMenu(menu, 1);
  ASSERT_NE(submenu, nullptr);
  ASSERT_EQ(GetMenuItemCount(submenu), 3);
  EXPECT_EQ(stringOf(submenu, 0), toWide("Připojeno od 9:05"));
  EXPECT_EQ(GetMenuItemID(submenu, 0), commandIdOf(state));
  EXPECT_TRUE(GetMenuState(submenu, 0, MF_BYPOSITION) & MF_GRAYED);
  EXPECT_EQ(GetMenuItemID(submenu, 2), commandIdOf(pause));
  EXPECT_FALSE(GetMenuState(submenu, 2, MF_BYPOSITION) & MF_GRAYED);
}

}  // namespace
}  // namespace torvak
