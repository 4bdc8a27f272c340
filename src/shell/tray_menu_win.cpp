/*
 * Turns the shown nodes into a Windows menu, depth first: createPopupMenu appends each node, and
 * append calls it again for a submenu's children. One failure anywhere gives up the whole menu, so
 * a partly filled one is never returned.
 */
#include "shell/tray_menu_win.h"

#include <string>

#include "common/utf.h"

namespace torvak {

namespace {

// A menu reads "&x" as an accelerator mark and a tab as the start of a right-aligned column.
std::wstring literalTitle(std::string_view title) {
  std::wstring shown;
  for (wchar_t ch : toWide(title)) {
    // Doubled, "A&B" becomes "A&&B", which the menu draws as "A&B".
    if (ch == L'&') shown += L'&';
    shown += ch == L'\t' ? L' ' : ch;
  }
  return shown;
}

UINT stateFlags(const TrayMenuModel::Entry& entry) {
  return (entry.disabled ? MF_GRAYED : MF_ENABLED) | (entry.checked ? MF_CHECKED : MF_UNCHECKED);
}

bool append(HMENU menu, const TrayMenuModel::Node& node) {
  const TrayMenuModel::Entry& entry = node.entry;
  if (entry.kind == TrayMenuModel::Kind::Separator) {
    return AppendMenuW(menu, MF_SEPARATOR, 0, nullptr) != FALSE;
  }
  std::wstring title = literalTitle(entry.title);
  if (entry.kind != TrayMenuModel::Kind::Submenu) {
    return AppendMenuW(menu, MF_STRING | stateFlags(entry), commandIdOf(node.item),
                       title.c_str()) != FALSE;
  }
  UniqueMenu submenu = createPopupMenu(node.children);
  // Until AppendMenuW succeeds the submenu belongs to this function, so an early return frees it;
  // afterwards the parent menu destroys it, and keeping it here would destroy it twice.
  if (!submenu) return false;
  if (AppendMenuW(menu, MF_POPUP | MF_STRING | stateFlags(entry),
                  reinterpret_cast<UINT_PTR>(submenu.get()), title.c_str()) == FALSE) {
    return false;
  }
  (void)submenu.release();  // the menu's now
  return true;
}

}  // namespace

UniqueMenu createPopupMenu(const std::vector<TrayMenuModel::Node>& nodes) {
  UniqueMenu menu(CreatePopupMenu());
  if (!menu) return menu;
  for (const TrayMenuModel::Node& node : nodes) {
    if (!append(menu.get(), node)) return UniqueMenu();
  }
  return menu;
}

}  // namespace torvak
