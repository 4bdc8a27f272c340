/*
 * Shows native message boxes with UTF-8 text converted to UTF-16. The windows.h macro MessageBox
 * is removed before our header declares a function of that name.
 */
#include <windows.h>
#undef MessageBox

#include "common/utf.h"
#include "shell/message_box.h"

namespace torvak {

namespace {

// The button the user pressed (IDOK, IDYES...).
int showBox(std::string_view title, std::string_view text, UINT flags) {
  // Both conversions are kept in locals so that their buffers outlive the modal call.
  auto wideText = utf16PtrFromString(text);
  auto wideTitle = utf16PtrFromString(title);
  return MessageBoxW(nullptr, asWide(wideText), asWide(wideTitle), flags);
}

}  // namespace

void MessageBox(std::string_view title, std::string_view text, uint32_t flags) {
  (void)showBox(title, text, flags);
}

bool AskYesNo(std::string_view title, std::string_view text) {
  // A box that fails to open returns 0, which counts as No.
  return showBox(title, text, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

}  // namespace torvak
