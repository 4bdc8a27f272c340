// Text that others wrote (unit names from the service, notes and failure texts from the
// mServer) reaches the lines the agent prints. Shown raw, an escape sequence in it would drive
// the user's terminal, and a line feed would forge a line of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvak {

// The longest line printableLine gives, in bytes, without its line end.
inline constexpr std::size_t kPrintableLineLimit = 4096;

// `text` as one line a terminal shows as it is: the C0 controls, DEL and the C1 controls
// (U+0080-U+009F) escaped as "\n", "\r", "\t" or "\x1b", "\x7f", "\u009b", and every byte that is
// not valid UTF-8 as "\xff". A longer result is cut after a whole character or escape and
// ended with "…", within kPrintableLineLimit. Backslashes stay as they are: the line is for
// reading, not for decoding. Add the line end after it.
std::string printableLine(std::string_view text);

}  // namespace torvak
