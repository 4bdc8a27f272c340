/*
 * Answers a lookup with Winsock's getaddrinfo and copies each IPv4 or IPv6 entry out before the
 * list is freed. Winsock has to be started first, and its error numbers are turned into the
 * wording used in Resolve errors. An empty result counts as "no such host", so callers can rely on
 * a first element after success.
 */
#include "net/resolve.h"

#include <cstring>
#include <memory>

#include "net/winsock.h"

namespace torvak {

namespace {

Error lookupError(const std::string& host, int code) {
  std::string reason;
  switch (code) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      reason = "no such host";
      break;
    case WSATRY_AGAIN:
      reason = "temporary failure in name resolution";
      break;
    case WSANO_RECOVERY:
      reason = "server misbehaving";
      break;
    // A code without wording of its own shows as a decimal number: WSAEAFNOSUPPORT gives "error
    // 10047".
    default:
      reason = "error " + std::to_string(code);
  }
  return Error{ErrorKind::Resolve, "lookup " + host + ": " + reason};
}

SocketAddress toSocketAddress(const addrinfo& info, uint16_t port) {
  SocketAddress address;
  std::memcpy(address.bytes, info.ai_addr, info.ai_addrlen);
  address.length = info.ai_addrlen;
  char numeric[NI_MAXHOST] = {};
  // The cast cannot lose bits, as lookupHost passes on only entries whose length fits
  // SocketAddress::bytes.
  if (getnameinfo(info.ai_addr, static_cast<socklen_t>(info.ai_addrlen), numeric, sizeof numeric,
                  nullptr, 0, NI_NUMERICHOST) != 0) {
    std::strcpy(numeric, "?");
  }
  address.ip = numeric;
  address.text = joinHostPort(numeric, port);
  return address;
}

}  // namespace

Result<std::vector<SocketAddress>> lookupHost(const std::string& host, uint16_t port,
                                              LookupMode mode) {
  if (!startWinsock()) return Error{ErrorKind::Io, "lookup " + host + ": winsock unavailable"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICHOST makes a name fail at once instead of going out to a name server.
  hints.ai_flags = AI_NUMERICSERV | (mode == LookupMode::NumericOnly ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (code != 0) return lookupError(host, code);
  // The deleter type has to spell out WSAAPI, a calling convention that differs from the default
  // on 32-bit x86.
  std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> owner(list, freeaddrinfo);

  std::vector<SocketAddress> addresses;
  for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
    bool ip = info->ai_family == AF_INET || info->ai_family == AF_INET6;
    if (ip && info->ai_addrlen <= sizeof(SocketAddress::bytes)) {
      addresses.push_back(toSocketAddress(*info, port));
    }
  }
  if (addresses.empty()) return lookupError(host, WSAHOST_NOT_FOUND);
  return addresses;
}

}  // namespace torvak
