// TCP client streams over IPv4 and IPv6 (BSD sockets; Winsock on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/deadline.h"
#include "common/result.h"
#include "net/stream.h"

namespace torvak {

// Resolves `host` (a name or an IPv4/IPv6 literal, without brackets) and connects to the first
// address that answers, all before `deadline`. Failure kinds and texts:
//   Resolve      "lookup <host>: <reason>"
//   Refused      "dial tcp <addr>: connect: connection refused"
//   Unreachable  "dial tcp <addr>: connect: no route to host" (or "network is unreachable")
//   Timeout      "dial tcp <host>:<port>: i/o timeout"
// Reads and writes on the stream that pass their deadline fail with Timeout and a text that
// contains "i/o timeout"; a reset connection fails with Io ("connection reset by peer").
Result<std::unique_ptr<Stream>> connectTcp(std::string_view host, uint16_t port, TimePoint deadline);

}  // namespace torvak
