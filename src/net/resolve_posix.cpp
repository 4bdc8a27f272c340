/*
 * Runs getaddrinfo and copies its list into SocketAddress values, so nothing returned points into
 * memory the system owns. A failure code becomes a Resolve error, and so does a list without a
 * usable entry, which means that success carries at least one address.
 */
#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace torvak {

namespace {

Error lookupError(const std::string& host, int code) {
  std::string reason;
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      reason = "no such host";
      break;
    case EAI_AGAIN:
      reason = "temporary failure in name resolution";
      break;
    // Only with this code does errno hold the cause; it must be read before another call changes
    // it.
    case EAI_SYSTEM:
      reason = std::strerror(errno);
      break;
    default:
      reason = gai_strerror(code);
  }
  return Error{ErrorKind::Resolve, "lookup " + host + ": " + reason};
}

// The caller must have checked that ai_addrlen fits address.bytes, as the memcpy does not.
SocketAddress toSocketAddress(const addrinfo& info, uint16_t port) {
  SocketAddress address;
  std::memcpy(address.bytes, info.ai_addr, info.ai_addrlen);
  address.length = info.ai_addrlen;
  char numeric[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address without a reverse lookup. A failure costs only the text,
  // "?:443" for port 443.
  if (getnameinfo(info.ai_addr, info.ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    std::strcpy(numeric, "?");
  }
  address.ip = numeric;
  address.text = joinHostPort(numeric, port);
  return address;
}

}  // namespace

Result<std::vector<SocketAddress>> lookupHost(const std::string& host, uint16_t port,
                                              LookupMode mode) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type given, getaddrinfo may list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (mode == LookupMode::NumericOnly ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (code != 0) return lookupError(host, code);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, freeaddrinfo);

  std::vector<SocketAddress> addresses;
  for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
    bool ip = info->ai_family == AF_INET || info->ai_family == AF_INET6;
    if (ip && info->ai_addrlen <= sizeof(SocketAddress::bytes)) {
      addresses.push_back(toSocketAddress(*info, port));
    }
  }
  if (addresses.empty()) return lookupError(host, EAI_NONAME);
  return addresses;
}

}  // namespace torvak
