#include <windows.h>

#include <shellapi.h>

#include "common/system_error.h"
#include "common/utf.h"
#include "shell/log_folder.h"

namespace torvak {

// "explore" opens the folder itself in Explorer, whatever program the user made the default
// for folders.
Status showFolder(const std::string& path) {
  auto folder = utf16PtrFromString(path);
  if (!folder) return Error{ErrorKind::Io, "invalid folder name"};
  auto started = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"explore", asWide(folder), nullptr, nullptr, SW_SHOWNORMAL));
  if (started > 32) return {};
  // Its small codes are those of Win32 (2: the path was not found).
  return systemError("ShellExecute", static_cast<int>(started), path);
}

}  // namespace torvak
