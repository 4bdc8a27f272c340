#include "common/system_error.h"

#include <windows.h>

#include <string>

#include "common/utf.h"

namespace torvak {

namespace {

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    message = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
  }
  LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

}  // namespace

Error lastSystemError(std::string_view call, std::string_view subject) {
  DWORD code = GetLastError();
  std::string text(call);
  if (!subject.empty()) text.append(" ").append(subject);
  text.append(": ").append(systemMessage(code));
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error{missing ? ErrorKind::NotFound : ErrorKind::Io, std::move(text)};
}

}  // namespace torvak
