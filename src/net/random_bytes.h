// Unpredictable bytes for WebSocket keys and masks (RFC 6455 5.3 and 10.3 ask for a strong
// source of entropy).
#pragma once

#include <span>

#include "common/result.h"

namespace torvak {

// Fills `out` from the system's random source (std::random_device: getrandom or the CPU's
// generator on Linux, rand_s with mingw-w64). Thread-safe. Fails with ErrorKind::Other when
// the system has none.
Status randomBytes(std::span<unsigned char> out);

}  // namespace torvak
