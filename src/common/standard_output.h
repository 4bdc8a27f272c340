// Standard output for the command line's texts and the handled documents' lines: UTF-8 bytes
// to a redirection, Unicode to a console. A windowed Windows program started from a console
// has no standard output of its own; it then writes to the console it was started from.
#pragma once

#include <string_view>

namespace torvak {

// Both: any thread; a missing or closed output loses the text silently.

// The program's own texts (help, version, usage), as they are.
void writeStandardOutput(std::string_view text);

// One line that may carry text from others (a handled document: "[%s] %s\n"): shown as
// printableLine shows it, and ended with a line feed (a final one of `line` is its line end).
void writeStandardOutputLine(std::string_view line);

}  // namespace torvak
