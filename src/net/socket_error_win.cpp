/*
 * Turns Winsock and Win32 error codes into Error values. A linear search of one table gives the
 * kind and the fixed text, so several codes can share a text; a code that is not listed goes to
 * lastSystemError through the thread's last-error value.
 */
#include "net/socket_error.h"

#include "common/system_error.h"
#include "net/winsock.h"

namespace torvak {

namespace {

struct KnownError {
  int code;
  ErrorKind kind;
  const char* text;
};

// Winsock codes, and the Win32 codes that overlapped calls sometimes report in their place,
// in the texts of the POSIX build; FormatMessage would give them in the system's language.
constexpr KnownError kKnownErrors[] = {
    {WSAECONNREFUSED, ErrorKind::Refused, "connection refused"},
    {ERROR_CONNECTION_REFUSED, ErrorKind::Refused, "connection refused"},
    {WSAEHOSTUNREACH, ErrorKind::Unreachable, "no route to host"},
    {ERROR_HOST_UNREACHABLE, ErrorKind::Unreachable, "no route to host"},
    {WSAENETUNREACH, ErrorKind::Unreachable, "network is unreachable"},
    {ERROR_NETWORK_UNREACHABLE, ErrorKind::Unreachable, "network is unreachable"},
    {WSAEHOSTDOWN, ErrorKind::Unreachable, "host is down"},
    {WSAENETDOWN, ErrorKind::Unreachable, "network is down"},
    {WSAETIMEDOUT, ErrorKind::Timeout, "i/o timeout"},
    {ERROR_SEM_TIMEOUT, ErrorKind::Timeout, "i/o timeout"},
    {WSAECONNRESET, ErrorKind::Io, "connection reset by peer"},
    {ERROR_NETNAME_DELETED, ErrorKind::Io, "connection reset by peer"},
    {WSAENETRESET, ErrorKind::Io, "connection reset by peer"},
    {WSAECONNABORTED, ErrorKind::Io, "software caused connection abort"},
    {ERROR_CONNECTION_ABORTED, ErrorKind::Io, "software caused connection abort"},
    {WSAESHUTDOWN, ErrorKind::Io, "broken pipe"},
};

}  // namespace

int lastSocketError() {
  // Another call on this thread may replace the value, so it has to be fetched right after the
  // failure.
  return WSAGetLastError();
}

Error socketError(std::string_view context, int code) {
  for (const KnownError& known : kKnownErrors) {
    if (known.code == code) return Error{known.kind, std::string(context) + ": " + known.text};
  }
  // The code may come from elsewhere than the last error, such as the iErrorCode entry connectTo
  // passes, so it is stored before lastSystemError, which is given only the context. This
  // overwrites the thread's previous last-error value.
  SetLastError(static_cast<DWORD>(code));
  return lastSystemError(context);
}

}  // namespace torvak
