// Fuzz target of the WebSocket frame decoder. The first byte picks the message size limit (a
// small one, so that fragments can reach it, or the real one), the next two a place to cut the
// stream; the rest is what a server sent. Nothing may crash; the decoder must give the same
// items and the same failure whether the bytes come whole, cut in two, one by one or read
// straight into the decoder's room as the connection does; and what it gives must be what a
// plain reading of RFC 6455 section 5 over the whole stream gives.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/websocket_frame.h"

namespace {

using namespace torvak;
using Kind = WebSocketEvent::Kind;

// Past this, feeding byte by byte costs more than it finds.
constexpr std::size_t kByteByByteLimit = 4096;

struct Item {
  Kind kind = Kind::NeedMore;
  std::string payload;
  int code = 0;  // Close: the status; a failure: the close code to answer with
  bool failed = false;
  bool operator==(const Item&) const = default;
};

[[noreturn]] void fail(const char* what, std::string_view stream) {
  std::fprintf(stderr, "websocket_frame_fuzz: %s\nstream (%zu bytes)\n", what, stream.size());
  std::abort();
}

// Feeds the pieces of `stream` between `cuts` in turn; a failure ends the items.
std::vector<Item> decodeInPieces(std::string_view stream, const std::vector<std::size_t>& cuts,
                                 uint64_t limit) {
  WebSocketDecoder decoder(limit);
  std::vector<Item> items;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::string_view piece = stream.substr(from, to - from);
    from = to;
    while (!piece.empty()) {
      Result<WebSocketEvent> event = decoder.decode(piece);
      if (!event) {
        items.push_back({Kind::NeedMore, event.error().text, event.error().code, true});
        std::string_view more = "\x81";
        Result<WebSocketEvent> again = decoder.decode(more);
        if (again || again.error().text != event.error().text)
          fail("a failure did not stay", stream);
        return items;
      }
      if (event.value().kind == Kind::NeedMore) {
        if (!piece.empty()) fail("more needed with input left", stream);
        break;
      }
      items.push_back({event.value().kind, event.value().payload, event.value().closeCode});
    }
  }
  return items;
}

// Feeds `stream` as the connection's reader does: data frames' payload straight into the
// decoder's room, at most `step` bytes a read, the rest through decode.
std::vector<Item> decodeThroughRoom(std::string_view stream, std::size_t step, uint64_t limit) {
  WebSocketDecoder decoder(limit);
  std::vector<Item> items;
  std::string_view pending;
  std::size_t at = 0;
  for (;;) {
    Result<WebSocketEvent> event = decoder.decode(pending);
    if (!event) {
      items.push_back({Kind::NeedMore, event.error().text, event.error().code, true});
      if (!decoder.payloadRoom(step).empty()) fail("room after a failure", stream);
      return items;
    }
    if (event.value().kind != Kind::NeedMore) {
      items.push_back({event.value().kind, event.value().payload, event.value().closeCode});
      continue;
    }
    if (at == stream.size()) return items;
    std::size_t n = std::min(step, stream.size() - at);
    std::span<char> room = decoder.payloadRoom(step);
    if (room.empty()) {
      pending = stream.substr(at, n);
    } else {
      n = std::min(n, room.size());
      std::memcpy(room.data(), stream.data() + at, n);
      decoder.commitPayload(n);
    }
    at += n;
  }
}

// RFC 6455 section 5 read plainly over the whole stream, failing at the same byte as the
// decoder: the first two bytes are judged as soon as they are here.
class Reference {
 public:
  Reference(std::string_view stream, uint64_t limit) : in_(stream), limit_(limit) {}

  std::vector<Item> run() {
    while (at_ + 2 <= in_.size()) {
      if (!frame()) break;
    }
    return items_;
  }

 private:
  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(in_[i]); }

  bool refuse(const char* text, int code = kCloseProtocolError) {
    items_.push_back({Kind::NeedMore, text, code, true});
    return false;
  }

  // False when the stream ends or fails.
  bool frame() {
    unsigned char first = byte(at_), second = byte(at_ + 1);
    bool fin = first & 0x80;
    int opcode = first & 0x0F;
    bool control = opcode & 0x8;
    uint64_t length = second & 0x7F;
    if (second & 0x80) return refuse("masked");
    if (first & 0x70) return refuse("reserved bits");
    if (!(opcode <= 2 || (opcode >= 8 && opcode <= 10))) return refuse("opcode");
    if (control && !fin) return refuse("fragmented control");
    if (control && length > 125) return refuse("long control");
    if (opcode == 8 && length == 1) return refuse("close of one byte");
    std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (at_ + 2 + extra > in_.size()) return false;
    if (extra > 0) length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = length << 8 | byte(at_ + 2 + i);
    at_ += 2 + extra;
    if (length >> 63) return refuse("top bit");
    if (opcode == 0 && !inMessage_) return refuse("lone continuation");
    if ((opcode == 1 || opcode == 2) && inMessage_) return refuse("data inside a message");
    if (!control && length > limit_ - message_.size())
      return refuse("too big", kCloseMessageTooBig);
    if (length > in_.size() - at_) return false;
    std::string payload(in_.substr(at_, static_cast<std::size_t>(length)));
    at_ += static_cast<std::size_t>(length);
    return control ? controlFrame(opcode, std::move(payload)) : dataFrame(fin, payload);
  }

  bool dataFrame(bool fin, std::string_view payload) {
    inMessage_ = true;
    message_ += payload;
    if (fin) {
      items_.push_back({Kind::Message, std::move(message_)});
      message_.clear();
      inMessage_ = false;
    }
    return true;
  }

  bool controlFrame(int opcode, std::string payload) {
    if (opcode == 9) items_.push_back({Kind::Ping, std::move(payload)});
    if (opcode == 10) items_.push_back({Kind::Pong, std::move(payload)});
    if (opcode != 8) return true;
    if (payload.empty()) {
      items_.push_back({Kind::Close, "", kCloseNoStatus});
      return true;
    }
    int code =
        (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                 (code >= 3000 && code <= 4999);
    if (!valid) return refuse("close code");
    items_.push_back({Kind::Close, payload.substr(2), code});
    return true;
  }

  std::string_view in_;
  uint64_t limit_;
  std::size_t at_ = 0;
  bool inMessage_ = false;
  std::string message_;
  std::vector<Item> items_;
};

// The decoder's texts are its own; the reference names failures only by their close code.
bool sameAsReference(const std::vector<Item>& decoded, const std::vector<Item>& expected) {
  if (decoded.size() != expected.size()) return false;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const Item &a = decoded[i], &b = expected[i];
    if (a.failed != b.failed || a.code != b.code || a.kind != b.kind) return false;
    if (!a.failed && a.payload != b.payload) return false;
  }
  return true;
}

void checkItems(const std::vector<Item>& items, uint64_t limit, std::string_view stream) {
  for (const Item& item : items) {
    if (item.kind == Kind::Message && item.payload.size() > limit)
      fail("a message over the limit", stream);
    bool control = item.kind == Kind::Ping || item.kind == Kind::Pong || item.kind == Kind::Close;
    if (control && item.payload.size() > kMaxControlPayload) fail("a long control payload", stream);
    if (item.failed && item.code != kCloseProtocolError && item.code != kCloseMessageTooBig) {
      fail("a failure without a close code to answer with", stream);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint64_t limit = data[0] == 0xFF ? kMaxWebSocketMessageSize : data[0];
  std::size_t cutAt = static_cast<std::size_t>(data[1]) << 8 | data[2];
  std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::vector<Item> whole = decodeInPieces(stream, {}, limit);
  checkItems(whole, limit, stream);
  if (!sameAsReference(whole, Reference(stream, limit).run()))
    fail("differs from the reference", stream);
  std::vector<std::size_t> cut = {cutAt % (stream.size() + 1)};
  if (decodeInPieces(stream, cut, limit) != whole) fail("differs when cut in two", stream);
  if (decodeThroughRoom(stream, cutAt % 97 + 1, limit) != whole)
    fail("differs through the room", stream);
  if (stream.size() <= kByteByByteLimit) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    if (decodeInPieces(stream, cuts, limit) != whole) fail("differs byte by byte", stream);
  }
  return 0;
}
