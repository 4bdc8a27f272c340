// Socket failures as Error values, with the same English texts on every platform, so that
// callers and users see "connection refused" whatever the system says. Private to net/.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

// The last socket error code of this thread: errno, or WSAGetLastError() on Windows.
int lastSocketError();

// "<context>: <reason>" with the kind the code means: Refused ("connection refused"),
// Unreachable ("no route to host", "network is unreachable"...), Timeout ("i/o timeout"),
// Io ("connection reset by peer", "broken pipe", or the system's message).
// The context names the operation, e.g. "dial tcp 127.0.0.1:80: connect".
Error socketError(std::string_view context, int code);

inline Error ioTimeout(std::string_view context) {
  return Error{ErrorKind::Timeout, std::string(context) + ": i/o timeout"};
}

inline Error useOfClosedConnection(std::string_view context) {
  return Error{ErrorKind::Closed, std::string(context) + ": use of closed network connection"};
}

}  // namespace torvak
