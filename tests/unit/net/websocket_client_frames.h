// Reads back the frames a client wrote, as a server would (RFC 6455 5.2), for tests that check
// what went over the wire: header bits, the mask key and the unmasked payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvak::testing {

struct ClientFrame {
  bool fin = false;
  int rsv = 0;
  int opcode = 0;
  bool masked = false;
  std::array<unsigned char, 4> key = {};
  std::string payload;  // unmasked
};

// Every whole frame in `bytes`; nullopt when bytes are left over or a frame is cut short.
inline std::optional<std::vector<ClientFrame>> parseClientFrames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) return std::nullopt;
    ClientFrame frame;
    frame.fin = byte(at) & 0x80;
    frame.rsv = (byte(at) >> 4) & 7;
    frame.opcode = byte(at) & 0x0F;
    frame.masked = byte(at + 1) & 0x80;
    uint64_t length = byte(at + 1) & 0x7F;
    std::size_t lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
    std::size_t header = 2 + lengthBytes + (frame.masked ? 4 : 0);
    if (bytes.size() - at < header) return std::nullopt;
    if (lengthBytes) length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | byte(at + 2 + i);
    if (frame.masked) {
      for (std::size_t i = 0; i < 4; ++i) frame.key[i] = byte(at + 2 + lengthBytes + i);
    }
    at += header;
    if (bytes.size() - at < length) return std::nullopt;
    frame.payload = std::string(bytes.substr(at, length));
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      if (frame.masked) frame.payload[i] = static_cast<char>(frame.payload[i] ^ frame.key[i % 4]);
    }
    at += length;
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace torvak::testing
