// TCP client streams over IPv4 and IPv6 (BSD sockets; Winsock on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/result.h"
#include "net/stream.h"

namespace torvak {

// Resolves `host` (a name or an IPv4/IPv6 literal, without brackets) and connects to the first
// address that answers, in the order the system gives them, all before `deadline` (a lookup
// that is still running then is left to end on its own). Failure kinds and texts, the same on
// every platform (<addr> is "192.0.2.1:443" or "[2001:db8::1]:443"):
//   Resolve      "lookup <host>: <reason>" ("no such host" for an unknown name)
//   Refused      "dial tcp <addr>: connect: connection refused"
//   Unreachable  "dial tcp <addr>: connect: no route to host" (or "network is unreachable")
//   Timeout      "dial tcp <host>:<port>: i/o timeout"
// When every address fails, the first failure is given.
//
// The stream sends small writes at once (TCP_NODELAY). Reads and writes that pass their
// deadline fail with Timeout, "read tcp <addr>: i/o timeout" (or "write tcp ..."); a reset
// connection fails with Io ("connection reset by peer"), and a peer that is gone never raises
// SIGPIPE. After close() they fail with Closed, "... use of closed network connection".
Result<std::unique_ptr<Stream>> connectTcp(std::string_view host, uint16_t port,
                                           TimePoint deadline);

// The addresses connectTcp would try for `host`, in its order, as IP literals ("192.0.2.1",
// "2001:db8::1"), before `deadline`: for a self-test that shows each step on its own. Fails as
// connectTcp's lookup of `host` and `port` does (Resolve, Timeout).
Result<std::vector<std::string>> lookupAddresses(std::string_view host, uint16_t port,
                                                 TimePoint deadline);

}  // namespace torvak
