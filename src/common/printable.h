// Text that others wrote (unit names from the service, notes and failure texts from the
// mServer) reaches the lines the agent prints and the tray's texts. Shown raw, an escape
// sequence in it would drive the user's terminal, a line feed would forge a line of its own, and
// a right-to-left override would show the rest of its line backwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvak {

// The longest line printableLine gives, in bytes, without its line end.
inline constexpr std::size_t kPrintableLineLimit = 4096;

// `text` as one line a terminal shows as it is: the C0 controls, DEL and the C1 controls
// (U+0080-U+009F) escaped as "\n", "\r", "\t" or "\x1b", "\x7f", "\u009b", the bidirectional
// controls (U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators (U+2028,
// U+2029) as "\u202e", and every byte that is not valid UTF-8 as "\xff". A longer result is cut
// after a whole character or escape and ended with "…", within kPrintableLineLimit. Backslashes
// stay as they are: the line is for reading, not for decoding. Add the line end after it.
std::string printableLine(std::string_view text);

}  // namespace torvak
