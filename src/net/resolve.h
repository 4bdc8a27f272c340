// Name resolution for connectTcp: the system's lookup, bounded by the caller's deadline.
// Private to net/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/result.h"

namespace torvak {

// One address to connect to, as the socket calls take it.
struct SocketAddress {
  alignas(8) unsigned char bytes[128] = {};  // a sockaddr_in or sockaddr_in6
  std::size_t length = 0;
  std::string ip;    // "192.0.2.1" or "2001:db8::1"
  std::string text;  // "192.0.2.1:443" or "[2001:db8::1]:443", for messages
};

// "host:port", with the host in brackets when it is an IPv6 literal.
std::string joinHostPort(std::string_view host, uint16_t port);

enum class LookupMode { NumericOnly, Any };

// The system's blocking lookup (getaddrinfo), IPv4 and IPv6 in the order it gives them.
// NumericOnly never blocks: it accepts only IP literals. Fails with Resolve,
// "lookup <host>: <reason>". Implemented per platform.
Result<std::vector<SocketAddress>> lookupHost(const std::string& host, uint16_t port,
                                              LookupMode mode);

// lookupHost that gives up at `deadline` (Timeout, "dial tcp <host>:<port>: i/o timeout"). An
// IP literal is taken at once; a name is looked up on a helper thread, which owns everything it
// touches, so it may finish after this call has returned.
Result<std::vector<SocketAddress>> resolveHost(std::string_view host, uint16_t port,
                                               TimePoint deadline);

}  // namespace torvak
