// Standard output for the command line's texts: UTF-8 bytes to a redirection, Unicode to a
// console. A windowed Windows program started from a console has no standard output of its
// own; it then writes to the console it was started from.
#pragma once

#include <string_view>

namespace torvak {

// Any thread; a missing or closed output loses the text silently.
void writeStandardOutput(std::string_view text);

}  // namespace torvak
