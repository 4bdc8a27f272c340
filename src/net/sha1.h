// SHA-1 (FIPS 180-4), only for the WebSocket opening handshake, whose Sec-WebSocket-Accept is
// defined with it (RFC 6455 4.2.2). Not for anything that needs a secure hash.
#pragma once

#include <array>
#include <string_view>

namespace torvak {

using Sha1Digest = std::array<unsigned char, 20>;

Sha1Digest sha1(std::string_view bytes);

}  // namespace torvak
