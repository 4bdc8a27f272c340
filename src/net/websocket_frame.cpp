#include "net/websocket_frame.h"

#include <algorithm>
#include <cstring>

namespace torvak {

namespace {

Error protocolError(std::string text) {
  return Error{ErrorKind::Protocol, std::move(text), kCloseProtocolError};
}

bool isControl(Opcode opcode) {
  return (static_cast<uint8_t>(opcode) & 0x8) != 0;
}

bool isKnownOpcode(uint8_t opcode) {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

// Codes a peer may send (7.4.1, 7.4.2 and the IANA registry): 1005, 1006 and 1015 only ever
// stand for what happened locally, the rest below 3000 are unassigned.
bool isValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

void appendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// XOR with the key, eight bytes at a time: eight is a multiple of the key's four, so the
// key's phase stays the same across words.
void maskInto(char* out, std::string_view payload, const MaskKey& key) {
  unsigned char pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
  uint64_t word_mask;
  std::memcpy(&word_mask, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, payload.data() + i, 8);
    word ^= word_mask;
    std::memcpy(out + i, &word, 8);
  }
  for (; i < payload.size(); ++i) out[i] = static_cast<char>(payload[i] ^ key[i % 4]);
}

// Bytes of the header after the first two, from the second byte (5.2).
std::size_t headerSizeFor(unsigned char second) {
  unsigned char length7 = second & 0x7F;
  std::size_t size = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0);
  return size + ((second & 0x80) ? 4 : 0);
}

}  // namespace

std::string encodeClientFrame(Opcode opcode, std::string_view payload, const MaskKey& key,
                              bool fin) {
  std::string frame;
  frame.reserve(14 + payload.size());
  frame += static_cast<char>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    appendBigEndian(frame, payload.size(), 2);
  } else {
    frame += static_cast<char>(0x80 | 127);
    appendBigEndian(frame, payload.size(), 8);
  }
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  std::size_t start = frame.size();
  frame.resize(start + payload.size());
  maskInto(frame.data() + start, payload, key);
  return frame;
}

std::string closePayload(uint16_t code, std::string_view reason) {
  std::string payload;
  appendBigEndian(payload, code, 2);
  payload += reason;
  return payload;
}

Result<WebSocketEvent> WebSocketDecoder::decode(std::string_view& input) {
  if (failed_) return error_;
  while (!input.empty() || inPayload_) {
    if (!inPayload_) {
      bool complete = false;
      if (Status status = takeHeader(input, complete); !status) return fail(status.error());
      if (!complete) break;
      if (Status status = startFrame(); !status) return fail(status.error());
    }
    takePayload(input);
    if (payloadLeft_ > 0) break;
    Result<WebSocketEvent> event = finishFrame();
    if (!event || event.value().kind != WebSocketEvent::Kind::NeedMore) return event;
  }
  return WebSocketEvent{};
}

// Gathers the header, checking what the first two bytes say as soon as they are here, so that
// a broken frame fails without waiting for more bytes.
Status WebSocketDecoder::takeHeader(std::string_view& input, bool& complete) {
  while (!input.empty()) {
    std::size_t wanted = headerSize_ < 2 ? 2 : headerSizeFor(headerBytes_[1]);
    if (headerSize_ == wanted) break;
    headerBytes_[headerSize_++] = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    if (headerSize_ != 2) continue;
    unsigned char first = headerBytes_[0], second = headerBytes_[1];
    auto opcode = static_cast<Opcode>(first & 0x0F);
    uint8_t length7 = second & 0x7F;
    if (second & 0x80) return protocolError("websocket: masked frame from the server");
    if (first & 0x70) return protocolError("websocket: reserved bits set in a frame");
    if (!isKnownOpcode(first & 0x0F)) {
      return protocolError("websocket: reserved opcode " + std::to_string(first & 0x0F));
    }
    if (isControl(opcode) && !(first & 0x80)) {
      return protocolError("websocket: fragmented control frame");
    }
    if (isControl(opcode) && length7 > kMaxControlPayload) {
      return protocolError("websocket: control frame longer than 125 bytes");
    }
    if (opcode == Opcode::Close && length7 == 1) {
      return protocolError("websocket: close frame with a 1-byte payload");
    }
  }
  complete = headerSize_ >= 2 && headerSize_ == headerSizeFor(headerBytes_[1]);
  return {};
}

Status WebSocketDecoder::startFrame() {
  frame_.fin = (headerBytes_[0] & 0x80) != 0;
  frame_.opcode = static_cast<Opcode>(headerBytes_[0] & 0x0F);
  uint8_t length7 = headerBytes_[1] & 0x7F;
  frame_.length = length7;
  int extra = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  if (extra > 0) frame_.length = 0;
  for (int i = 0; i < extra; ++i) frame_.length = frame_.length << 8 | headerBytes_[2 + i];
  headerSize_ = 0;
  if (frame_.length >> 63) {
    return protocolError("websocket: frame length with the top bit set");
  }
  if (frame_.opcode == Opcode::Continuation && !inMessage_) {
    return protocolError("websocket: continuation frame without a message");
  }
  bool startsData = frame_.opcode == Opcode::Text || frame_.opcode == Opcode::Binary;
  if (startsData && inMessage_) {
    return protocolError("websocket: new data frame inside a fragmented message");
  }
  // Joined frames are checked too: endless fragments must not fill memory where one long
  // frame may not. taken_ never exceeds the limit, so the subtraction cannot wrap.
  if (!isControl(frame_.opcode) && frame_.length > maxMessageSize_ - taken_) {
    return Error{ErrorKind::Protocol,
                 "websocket: message larger than " + std::to_string(maxMessageSize_) + " bytes",
                 kCloseMessageTooBig};
  }
  if (startsData) inMessage_ = true;
  inPayload_ = true;
  payloadLeft_ = frame_.length;
  return {};
}

void WebSocketDecoder::takePayload(std::string_view& input) {
  std::size_t n =
      input.size() < payloadLeft_ ? input.size() : static_cast<std::size_t>(payloadLeft_);
  if (isControl(frame_.opcode)) {
    control_.append(input.data(), n);
  } else {
    storePayload(input.data(), n);
  }
  input.remove_prefix(n);
  payloadLeft_ -= n;
}

std::span<char> WebSocketDecoder::payloadRoom(std::size_t most) {
  if (failed_ || !inPayload_ || isControl(frame_.opcode) || payloadLeft_ == 0) return {};
  std::size_t n = most < payloadLeft_ ? most : static_cast<std::size_t>(payloadLeft_);
  makeRoom(n);
  return {message_.data() + taken_, n};
}

void WebSocketDecoder::commitPayload(std::size_t count) {
  taken_ += count;
  payloadLeft_ -= count;
}

// A header may announce far more than ever arrives, so its length is trusted only once the
// message is within kAheadOfArrived times the bytes that came, or kMessageReserve; short of
// that the memory grows from kMessageReserve by doubling as bytes arrive. A message of any real
// size is thus stored where it ends up after its first mebibyte, not moved on every doubling;
// the frames of a fragmented message still grow it by doubling.
void WebSocketDecoder::reserveFor(std::size_t needed) {
  constexpr std::size_t kAheadOfArrived = 32;
  std::size_t capacity = message_.capacity();
  if (needed <= capacity) return;
  std::size_t frameEnd = taken_ + static_cast<std::size_t>(payloadLeft_);
  std::size_t trusted = std::max(kMessageReserve, kAheadOfArrived * taken_);
  if (frameEnd <= trusted) {
    message_.reserve(std::max(frameEnd, std::min(2 * capacity, trusted)));
  } else {
    message_.reserve(std::max(needed, std::min(std::max(2 * capacity, kMessageReserve), trusted)));
  }
}

void WebSocketDecoder::makeRoom(std::size_t count) {
  reserveFor(taken_ + count);
  if (taken_ + count > message_.size()) message_.resize(taken_ + count);
}

// Into the room left by payloadRoom first, if any; appended after it, which spares the zeroes
// resize would write first.
void WebSocketDecoder::storePayload(const char* bytes, std::size_t count) {
  if (count == 0) return;  // `bytes` may be null then
  reserveFor(taken_ + count);
  std::size_t inRoom = std::min(count, message_.size() - taken_);
  std::memcpy(message_.data() + taken_, bytes, inRoom);
  message_.append(bytes + inRoom, count - inRoom);
  taken_ += count;
}

Result<WebSocketEvent> WebSocketDecoder::finishFrame() {
  inPayload_ = false;
  if (isControl(frame_.opcode)) return finishControl();
  if (!frame_.fin) return WebSocketEvent{};
  inMessage_ = false;
  message_.resize(taken_);  // the room no read filled
  WebSocketEvent event{WebSocketEvent::Kind::Message, std::move(message_)};
  message_ = std::string();
  taken_ = 0;
  return event;
}

Result<WebSocketEvent> WebSocketDecoder::finishControl() {
  WebSocketEvent event;
  event.payload = std::move(control_);
  control_.clear();
  if (frame_.opcode == Opcode::Ping) event.kind = WebSocketEvent::Kind::Ping;
  if (frame_.opcode == Opcode::Pong) event.kind = WebSocketEvent::Kind::Pong;
  if (frame_.opcode != Opcode::Close) return event;
  event.kind = WebSocketEvent::Kind::Close;
  event.closeCode = kCloseNoStatus;
  if (event.payload.empty()) return event;
  event.closeCode = static_cast<unsigned char>(event.payload[0]) << 8 |
                    static_cast<unsigned char>(event.payload[1]);
  if (!isValidCloseCode(event.closeCode)) {
    return fail(protocolError("websocket: invalid close code " + std::to_string(event.closeCode)));
  }
  event.payload.erase(0, 2);
  return event;
}

// The parts of a message already taken are of no use any more: their memory goes at once,
// not when the connection object does.
Result<WebSocketEvent> WebSocketDecoder::fail(Error error) {
  failed_ = true;
  error_ = std::move(error);
  message_ = std::string();
  taken_ = 0;
  return error_;
}

}  // namespace torvak
