// The WebSocket framing of RFC 6455 section 5, free of I/O: an encoder for the masked frames a
// client sends and a decoder for the frames a server sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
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

// The statuses we close with when the peer breaks the framing rules, and when its message is
// larger than we take (7.4.1).
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseMessageTooBig = 1009;

// The largest data message we take, its frames together. The service's messages are JSON of
// a document or two; a peer announcing more is refused before any of its bytes is kept.
inline constexpr uint64_t kMaxWebSocketMessageSize = 64ull * 1024 * 1024;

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
// of a fragmented message are joined; text and binary are alike. A message's bytes are stored
// once, in the string that is handed over, reserved from the frame's length; but a header alone
// claims little: the memory held for a message runs ahead of its bytes that arrived (and any
// room asked for) by at most kMessageReserve or 32 times them, whichever is more. Not
// thread-safe.
class WebSocketDecoder {
 public:
  // `maxMessageSize`: the largest data message taken, its frames together.
  explicit WebSocketDecoder(uint64_t maxMessageSize = kMaxWebSocketMessageSize)
      : maxMessageSize_(maxMessageSize) {}

  // Consumes bytes from the front of `input` until one item is complete (the rest stays in
  // `input`) or the input is used up (NeedMore). Fails with ErrorKind::Protocol, and so does
  // every later call, with the close status to answer as the error's code:
  //   kCloseMessageTooBig  a frame header would take its message past maxMessageSize (the
  //                        failure comes with that header, before any of its payload)
  //   kCloseProtocolError  any other violation of the protocol
  Result<WebSocketEvent> decode(std::string_view& input);

  // For reading a data frame's payload straight from a stream into the message: room at the
  // end of the message for at most `most` of the frame's next bytes, never past the frame.
  // Empty unless a data frame's payload is due (the header read, bytes of it still to come).
  // The caller writes the bytes it got at the front of the room, calls commitPayload with their
  // count, and then decode (empty input will do) to finish the frame. The room stays valid
  // until the next call of any method.
  std::span<char> payloadRoom(std::size_t most);
  void commitPayload(std::size_t count);

  // The memory held for the message being read, for tests of how far it runs ahead.
  std::size_t messageCapacity() const { return message_.capacity(); }

  // What a frame's header alone may have reserved for its message (see the class comment).
  static constexpr std::size_t kMessageReserve = 1024 * 1024;

 private:
  struct Header {
    bool fin = false;
    Opcode opcode = Opcode::Continuation;
    uint64_t length = 0;
  };

  Status takeHeader(std::string_view& input, bool& complete);
  Status startFrame();
  void takePayload(std::string_view& input);
  void reserveFor(std::size_t needed);
  void makeRoom(std::size_t count);
  void storePayload(const char* bytes, std::size_t count);
  Result<WebSocketEvent> finishFrame();
  Result<WebSocketEvent> finishControl();
  Result<WebSocketEvent> fail(Error error);

  uint64_t maxMessageSize_;
  unsigned char headerBytes_[14] = {};  // at most 2 + 8 length bytes + 4 mask bytes
  std::size_t headerSize_ = 0;
  bool inPayload_ = false;
  Header frame_;
  uint64_t payloadLeft_ = 0;
  bool inMessage_ = false;  // a fragmented data message has begun and not ended
  // The payload of the current message's frames so far, its first taken_ bytes; the rest is
  // room handed out by payloadRoom.
  std::string message_;
  std::size_t taken_ = 0;
  std::string control_;
  bool failed_ = false;
  Error error_;
};

}  // namespace torvak
