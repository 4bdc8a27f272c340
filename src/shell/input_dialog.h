// The key-entry window: a small centred window that asks for one line of text. On Linux, where
// the agent has no desktop, a question on the terminal.
#pragma once

#include <string>
#include <string_view>

namespace torvak {

// Shows the window on the calling thread and returns when it is gone: the edit field's text as
// typed (UTF-8, not trimmed) when the user confirms with OK or Enter, else empty (Cancel,
// Escape, the close box, Alt+F4, or a window that could not be made). Each call has a window
// and message loop of its own, so several threads may ask at once; the calling thread's own
// message loop, if it has one, must not be running meanwhile.
//
// Linux: title and prompt on standard error, then one line read from standard input, when
// standard input is a terminal and the agent is not a background job on it; otherwise empty at
// once, so an agent started by a service manager or with "&" never waits for input nobody gives.
std::string showInputDialog(std::string_view title, std::string_view prompt,
                            std::string_view initial);

}  // namespace torvak
