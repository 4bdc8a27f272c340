/*
 * Joins call, subject and strerror's message into an Error, NotFound for ENOENT and ENOTDIR and Io
 * for the rest.
 */
#include "common/system_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace torvak {

Error lastSystemError(std::string_view call, std::string_view subject) {
  // errno is copied into the argument before systemError's string work could change it.
  return systemError(call, errno, subject);
}

Error systemError(std::string_view call, int code, std::string_view subject) {
  std::string text(call);
  if (!subject.empty()) text.append(" ").append(subject);
  text.append(": ").append(std::strerror(code));
  ErrorKind kind = (code == ENOENT || code == ENOTDIR) ? ErrorKind::NotFound : ErrorKind::Io;
  return Error{kind, std::move(text)};
}

}  // namespace torvak
