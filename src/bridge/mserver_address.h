// The mServer's address as the service gives it, checked before anything is sent: the host and
// port come from outside, and must not be able to change where a request goes.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "link/protocol.h"

namespace torvak {

// "<scheme>://<host>:<port><path>" for a host that is a DNS name or an IPv4/IPv6 literal and a
// port of 1-65535; anything else fails with a short reason (ErrorKind::Parse).
Result<std::string> mServerUrl(const MServerConfig& mserver, std::string_view path);

}  // namespace torvak
