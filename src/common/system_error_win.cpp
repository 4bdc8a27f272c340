/*
 * Turns a Windows error code into an Error: systemMessage gets the system's text for it, and
 * systemError puts the call and subject before that text and picks the kind.
 */
#include "common/system_error.h"

#include <windows.h>

#include <string>

#include "common/utf.h"
#include "common/win_handles.h"

namespace torvak {

namespace {

std::string systemMessage(DWORD code) {
  UniqueLocalMemory buffer;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With ALLOCATE_BUFFER the text parameter is where the new buffer's address goes.
  DWORD length =
      FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  std::string message;
  // A length of 0 means that no text was found; the message then stays empty and gets its fallback
  // below.
  if (length > 0 && buffer) {
    message = utf16ToUtf8(std::u16string_view(static_cast<const char16_t*>(buffer.get()), length));
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

}  // namespace

Error systemError(std::string_view call, int code, std::string_view subject) {
  // Undoes lastSystemError's cast to int: 0x80070005 arrives negative and becomes the same DWORD
  // again.
  DWORD systemCode = static_cast<DWORD>(code);
  std::string text(call);
  if (!subject.empty()) text.append(" ").append(subject);
  text.append(": ").append(systemMessage(systemCode));
  bool missing = systemCode == ERROR_FILE_NOT_FOUND || systemCode == ERROR_PATH_NOT_FOUND;
  return Error{missing ? ErrorKind::NotFound : ErrorKind::Io, std::move(text)};
}

Error lastSystemError(std::string_view call, std::string_view subject) {
  // The code is read before any string is built, since a later system call could overwrite it.
  return systemError(call, static_cast<int>(GetLastError()), subject);
}

}  // namespace torvak
