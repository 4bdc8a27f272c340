// Winsock for the *_win.cpp files of net/: headers, the socket handle kind, and start-up.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/unique_handle.h"

namespace torvak {

struct SocketTraits {
  using Type = SOCKET;
  static Type invalid() { return INVALID_SOCKET; }
  static void close(Type socket) { ::closesocket(socket); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

// WSAStartup once per process, on first use, from whichever thread gets there first. Winsock
// is never cleaned up: the process ends with it in use.
inline bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace torvak
