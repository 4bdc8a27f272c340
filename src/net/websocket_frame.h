// The WebSocket framing of RFC 6455 section 5, free of I/O: an encoder for the masked frames a
// client sends and a decoder for the frames a server sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace torvak {

enum class Opcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Control frames carry at most this many payload bytes (5.5).
inline constexpr std::size_t kMaxControlPayload = 125;

// The close status the read reports when the peer's close frame carried none (7.4.1), and
// the one for a stream that ended without any close frame (7.1.5). Neither is ever sent.
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

using MaskKey = std::array<unsigned char, 4>;

// One frame from client to server: final (unless `fin` is false), masked with `key` (5.3).
std::string encodeClientFrame(Opcode opcode, std::string_view payload, const MaskKey& key,
                              bool fin = true);

// The payload of a close frame: the status code, big-endian, then the reason (5.5.1).
std::string closePayload(uint16_t code, std::string_view reason);

// One item decoded from the server's bytes.
struct WebSocketEvent {
  enum class Kind { NeedMore, Message, Ping, Pong, Close };
  Kind kind = Kind::NeedMore;
  std::string payload;  // Message: the joined data; Ping/Pong: the payload; Close: the reason
  int closeCode = 0;    // Close: the status code, kCloseNoStatus when the frame had none
};

// Decodes the frames a server sends into whole data messages and control frames. Data frames
// of a fragmented message are joined; text and binary are alike. Memory grows only as payload
// bytes arrive, never from what a header announces. Not thread-safe.
class WebSocketDecoder {
 public:
  // Consumes bytes from the front of `input` until one item is complete (the rest stays in
  // `input`) or the input is used up (NeedMore). A violation of the protocol fails with
  // ErrorKind::Protocol, and so does every later call.
  Result<WebSocketEvent> decode(std::string_view& input);

 private:
  struct Header {
    bool fin = false;
    Opcode opcode = Opcode::Continuation;
    uint64_t length = 0;
  };

  Status takeHeader(std::string_view& input, bool& complete);
  Status startFrame();
  void takePayload(std::string_view& input);
  Result<WebSocketEvent> finishFrame();
  Result<WebSocketEvent> finishControl();
  Result<WebSocketEvent> fail(std::string text);

  unsigned char headerBytes_[14] = {};  // at most 2 + 8 length bytes + 4 mask bytes
  std::size_t headerSize_ = 0;
  bool inPayload_ = false;
  Header frame_;
  uint64_t payloadLeft_ = 0;
  bool inMessage_ = false;  // a fragmented data message has begun and not ended
  std::string message_;
  std::string control_;
  bool failed_ = false;
  Error error_;
};

}  // namespace torvak
