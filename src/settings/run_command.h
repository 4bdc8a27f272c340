// What program a Windows command line (a Run value's data) starts. Pure text work, so that it
// is tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvak {

// The paths the command may start, as Windows reads it: a quoted first argument is the one
// path; an unquoted one may itself hold blanks, so every prefix that ends before a blank and
// the whole text are candidates (Windows tries them in that order). Empty for a blank command.
std::vector<std::string> runCommandPrograms(std::string_view command);

// Whether `path` is absolute on Windows: a drive letter with a colon and a separator, or a UNC
// path (two separators). Anything else depends on a current folder or the search path.
bool isAbsoluteWindowsPath(std::string_view path);

}  // namespace torvak
