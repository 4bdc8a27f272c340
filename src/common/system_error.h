// The operating system's last error as an Error value, naming the call that failed.
#pragma once

#include <string_view>

#include "common/result.h"

namespace torvak {

// errno on POSIX, GetLastError() on Windows. The text is "<call> <subject>: <system message>"
// (the subject, typically a path, is left out when empty).
Error lastSystemError(std::string_view call, std::string_view subject = {});

// The same for a call that returns its error code rather than leaving it as the last error
// (the Windows registry functions). The code picks the kind; Error::code stays 0.
Error systemError(std::string_view call, int code, std::string_view subject = {});

}  // namespace torvak
