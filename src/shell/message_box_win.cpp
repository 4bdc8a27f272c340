#include <windows.h>
#undef MessageBox

#include "common/utf.h"
#include "shell/message_box.h"

namespace torvak {

void MessageBox(std::string_view title, std::string_view text, uint32_t flags) {
  auto wideText = utf16PtrFromString(text);
  auto wideTitle = utf16PtrFromString(title);
  MessageBoxW(nullptr, asWide(wideText), asWide(wideTitle), flags);
}

bool AskYesNo(std::string_view title, std::string_view text) {
  auto wideText = utf16PtrFromString(text);
  auto wideTitle = utf16PtrFromString(title);
  return MessageBoxW(nullptr, asWide(wideText), asWide(wideTitle), MB_YESNO | MB_ICONQUESTION) ==
         IDYES;
}

}  // namespace torvak
