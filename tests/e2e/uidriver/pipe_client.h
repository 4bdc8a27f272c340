// uidriver pipe-send: a client of the agent's control pipe that sends what the agent's own
// client never would (garbage, an oversized message), as a local program might.
#pragma once

#include <string>
#include <vector>

namespace uidriver {

// uidriver pipe-send PIPE FILE
//     connects to the named pipe in message mode, sends the file's bytes as one message, and
//     writes the one message that comes back to standard output as it is, with a line end;
//     exit 1 when the pipe cannot be opened or no answer comes within 10 s.
int pipeSend(const std::vector<std::wstring>& args);

}  // namespace uidriver
