// Helpers shared by the stream tests: where a peer listens, and reading a known amount.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/environment.h"
#include "net/stream.h"

namespace torvak::testing {

struct PeerAddress {
  std::string host;
  uint16_t port = 0;
};

// A peer's "127.0.0.1:PORT" or "[::1]:PORT" from the environment.
inline std::optional<PeerAddress> peer(const char* variable) {
  std::optional<std::string> value = getEnvironmentVariable(variable);
  if (!value) return std::nullopt;
  std::size_t colon = value->rfind(':');
  std::string host = value->substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return PeerAddress{host, static_cast<uint16_t>(std::stoi(value->substr(colon + 1)))};
}

// Reads until `size` bytes have come; fails the test when the stream ends or fails first.
inline std::string readExactly(Stream& stream, std::size_t size, TimePoint deadline) {
  std::string data;
  char buffer[16384];
  while (data.size() < size) {
    Result<std::size_t> got = stream.read(buffer, deadline);
    if (!got || got.value() == 0) {
      ADD_FAILURE() << "after " << data.size()
                    << " bytes: " << (got ? std::string("end of stream") : got.error().text);
      break;
    }
    data.append(buffer, got.value());
  }
  return data;
}

}  // namespace torvak::testing
