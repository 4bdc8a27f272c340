// A program started by the driver, so that it gets the environment the test asked for and
// shares the driver's standard handles.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "handle.h"

namespace uidriver {

struct Child {
  Handle process;
  DWORD id = 0;
};

// args[0] is the program; it starts on the named desktop. Variables set in this process before
// the call are inherited. Null, with `error` set, when the program cannot be started.
std::optional<Child> startChild(const std::vector<std::wstring>& args, std::wstring& desktop,
                                std::wstring& error);

// The argument quoted so that the C runtime's parsing gives it back unchanged.
std::wstring quoteArgument(const std::wstring& arg);

}  // namespace uidriver
