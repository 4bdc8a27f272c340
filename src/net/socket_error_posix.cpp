/*
 * Turns errno codes into Error values: a code in the table gets its fixed kind and text after the
 * caller's context, and any other code is left to lastSystemError.
 */
#include "net/socket_error.h"

#include <cerrno>

#include "common/system_error.h"

namespace torvak {

namespace {

struct KnownError {
  int code;
  ErrorKind kind;
  const char* text;
};

constexpr KnownError kKnownErrors[] = {
    {ECONNREFUSED, ErrorKind::Refused, "connection refused"},
    {EHOSTUNREACH, ErrorKind::Unreachable, "no route to host"},
    {ENETUNREACH, ErrorKind::Unreachable, "network is unreachable"},
    {EHOSTDOWN, ErrorKind::Unreachable, "host is down"},
    {ENETDOWN, ErrorKind::Unreachable, "network is down"},
    {ETIMEDOUT, ErrorKind::Timeout, "i/o timeout"},
    {ECONNRESET, ErrorKind::Io, "connection reset by peer"},
    {EPIPE, ErrorKind::Io, "broken pipe"},
    {ECONNABORTED, ErrorKind::Io, "software caused connection abort"},
};

}  // namespace

int lastSocketError() {
  return errno;
}

Error socketError(std::string_view context, int code) {
  for (const KnownError& known : kKnownErrors) {
    if (known.code == code) return Error{known.kind, std::string(context) + ": " + known.text};
  }
  // lastSystemError takes no code, so it is put in errno first: a code from SO_ERROR, as connectTo
  // passes, was never there.
  errno = code;
  return lastSystemError(context);
}

}  // namespace torvak
