// The few URL forms the agent uses: http, https, ws and wss with a host, an optional port and
// a path with an optional query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

struct Url {
  std::string scheme;  // lower case: "http", "https", "ws" or "wss"
  std::string host;    // a name or an IP literal, IPv6 without brackets
  uint16_t port = 0;   // the scheme's default when the URL gives none
  std::string target;  // path and query as sent in a request line, at least "/"
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  std::string hostHeader() const;  // host, [v6], and ":port" unless the default
};

// Fails with ErrorKind::Parse for anything else, including user information ("user@host").
Result<Url> parseUrl(std::string_view text);

}  // namespace torvak
