/*
 * Checks how client frames are encoded and how server frames are decoded. Streams are built as raw
 * bytes by bytes(), serverFrame() and longHeader(), then given to a WebSocketDecoder whole, cut at
 * chosen offsets, byte by byte, or through payloadRoom() and commitPayload(). The helpers gather
 * what comes out as a list of Seen, failures included, so that one comparison covers items, their
 * order and the final error. Each helper call starts a new decoder, because a decoder keeps
 * half-read frames, unfinished messages and failures between calls. Tests about that state, about
 * memory or about unread input drive a decoder directly.
 */
#include "net/websocket_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "net/websocket_client_frames.h"

namespace torvak {
namespace {

using Kind = WebSocketEvent::Kind;

// Takes ints so that literals such as 0x81 need no cast; each is cut down to one char, so values
// belong in 0 to 255. Zero bytes are kept, where a string made from a C literal would end at the
// first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// An unmasked frame as a server sends it; `first` is the whole first byte.
std::string serverFrame(int first, std::string_view payload) {
  // The whole first byte comes from the caller, so that tests can also set a wrong opcode,
  // reserved bits or a missing final bit.
  std::string frame(1, static_cast<char>(first));
  uint64_t n = payload.size();
  // Uses the shortest length form, and the mask bit stays clear in each of them because the second
  // byte is at most 127.
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    // Most significant byte first: 300 becomes 126, 1, 44.
    frame += bytes({126, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  } else {
    frame += static_cast<char>(127);
    // Shifts run from 56 bits down to 0, so 65536 becomes 0, 0, 0, 0, 0, 1, 0, 0.
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return frame + std::string(payload);
}

// One decoded item or one failure. The code is the close status or the error code; for other kinds
// an expected value leaves it at 0, so the comparison also demands that the decoder reports no
// close code there.
struct Seen {
  Kind kind;
  std::string payload;
  int code = 0;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints values with this when a comparison fails. It gives the payload's size and not
// its bytes, since some messages here are 140000 bytes long.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{kind " << static_cast<int>(seen.kind) << ", " << seen.payload.size()
             << " bytes, code " << seen.code << "}";
}

// Decodes `stream` cut into pieces at `cuts` (ascending offsets); an error ends the list as
// a Seen with kind NeedMore, the error text and code.
std::vector<Seen> decodeInPieces(std::string_view stream, const std::vector<std::size_t>& cuts,
                                 uint64_t limit = kMaxWebSocketMessageSize) {
  WebSocketDecoder decoder(limit);
  std::vector<Seen> seen;
  std::size_t from = 0;
  // Runs once more than there are cuts, the last piece reaching to the end of the stream. A cut at
  // 3 in 10 bytes gives the pieces 0 to 3 and 3 to 10; no cuts give the whole stream.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::string_view piece = stream.substr(from, to - from);
    from = to;
    // decode() moves the view past what it used, so one piece can hold several items and is
    // offered again until it is empty.
    while (!piece.empty()) {
      Result<WebSocketEvent> event = decoder.decode(piece);
      if (!event) {
        seen.push_back({Kind::NeedMore, event.error().text, event.error().code});
        return seen;
      }
      // What is left of the piece is dropped here, so the result is only right if the decoder
      // takes all its input before it asks for more.
      if (event.value().kind == Kind::NeedMore) break;
      seen.push_back({event.value().kind, event.value().payload, event.value().closeCode});
    }
  }
  return seen;
}

std::vector<Seen> decodeWhole(std::string_view stream, uint64_t limit = kMaxWebSocketMessageSize) {
  return decodeInPieces(stream, {}, limit);
}

std::vector<Seen> decodeByteByByte(std::string_view stream,
                                   uint64_t limit = kMaxWebSocketMessageSize) {
  std::vector<std::size_t> cuts;
  // Starts at 1 because a cut at 0 would only add an empty piece. A stream of 4 bytes is cut at 1,
  // 2 and 3.
  for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  return decodeInPieces(stream, cuts, limit);
}

// Feeds `stream` as the connection's reader does: the payload of data frames straight into the
// decoder's room, at most `step` bytes a read, everything else through decode.
std::vector<Seen> decodeThroughRoom(std::string_view stream, std::size_t step,
                                    uint64_t limit = kMaxWebSocketMessageSize) {
  WebSocketDecoder decoder(limit);
  std::vector<Seen> seen;
  // Empty at first, so the first decode() call has no input and must simply ask for more.
  std::string_view pending;
  std::size_t at = 0;
  for (;;) {
    // Called on every round, even with no input left: a message whose last bytes were committed
    // through the room is handed over only by the next decode().
    Result<WebSocketEvent> event = decoder.decode(pending);
    if (!event) {
      seen.push_back({Kind::NeedMore, event.error().text, event.error().code});
      return seen;
    }
    if (event.value().kind != Kind::NeedMore) {
      seen.push_back({event.value().kind, event.value().payload, event.value().closeCode});
      // Goes back without reading on, as the pending bytes may hold further items, which must come
      // out before pending is replaced.
      continue;
    }
    // Tested only after decode() has asked for more, so that an item completed by the last bytes
    // is still collected.
    if (at == stream.size()) return seen;
    std::size_t n = std::min(step, stream.size() - at);
    // An empty room means that the next bytes are a header or a control frame's payload, which
    // have to pass through decode().
    std::span<char> room = decoder.payloadRoom(step);
    if (room.empty()) {
      pending = stream.substr(at, n);
    } else {
      // The room can be smaller than the read, as it stops at the end of the frame; the bytes
      // beyond it wait for the next round.
      n = std::min(n, room.size());
      std::memcpy(room.data(), stream.data() + at, n);
      decoder.commitPayload(n);
    }
    at += n;
  }
}

// The header alone of a server frame announcing `length` bytes, in the 8-byte length form.
std::string longHeader(int first, uint64_t length) {
  // Lets a test announce a length such as 2^63 without having to build the payload.
  std::string header = bytes({first, 127});
  for (int i = 7; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xFF);
  return header;
}

TEST(WebSocketEncoder, MasksLikeTheRfcExamples) {
  // RFC 6455 5.7: a masked "Hello" as text and as a pong, key 37 fa 21 3d.
  const MaskKey key = {0x37, 0xfa, 0x21, 0x3d};
  // The key comes first, then the payload XORed with it, the key starting over after four bytes:
  // 'H' 0x48 ^ 0x37 is 0x7f, and the fifth byte, 'o' 0x6f ^ 0x37, is 0x58.
  const std::string maskedHello = bytes({0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  // 0x81 is the final bit with opcode 1; 0x85 is the mask bit 0x80 plus the length 5.
  EXPECT_EQ(encodeClientFrame(Opcode::Text, "Hello", key), bytes({0x81, 0x85}) + maskedHello);
  EXPECT_EQ(encodeClientFrame(Opcode::Pong, "Hello", key), bytes({0x8a, 0x85}) + maskedHello);
  // The last argument clears the final bit, which turns 0x81 into 0x01.
  EXPECT_EQ(encodeClientFrame(Opcode::Text, "Hel", key, false).substr(0, 2), bytes({0x01, 0x83}));
}

// The sizes lie on both sides of each change of length form: 125 still fits the second byte, 126
// needs two more bytes and 65536 needs eight. The mask bit adds 0x80, so the markers 126 and 127
// appear as 0xFE and 0xFF.
TEST(WebSocketEncoder, PicksTheShortestLengthFormAndMasksEveryByte) {
  // Four different bytes, so that a key applied from the wrong position would change the result.
  const MaskKey key = {0x01, 0x80, 0xff, 0x5a};
  struct Case {
    std::size_t size;
    std::string lengthField;  // the second byte onwards, before the key
  } cases[] = {
      {0, bytes({0x80})},
      {125, bytes({0xFD})},
      {126, bytes({0xFE, 0x00, 0x7E})},
      {65535, bytes({0xFE, 0xFF, 0xFF})},
      {65536, bytes({0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    std::string payload(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 7);
    std::string frame = encodeClientFrame(Opcode::Binary, payload, key);
    EXPECT_EQ(frame.substr(1, c.lengthField.size()), c.lengthField) << c.size;
    // Parses the frame back and compares key and payload, which covers the masking of each byte.
    // The single-frame check has to come before front().
    auto frames = testing::parseClientFrames(frame);
    ASSERT_TRUE(frames && frames->size() == 1) << c.size;
    EXPECT_EQ(frames->front().key, key);
    EXPECT_EQ(frames->front().payload, payload) << c.size;
  }
}

TEST(WebSocketEncoder, PutsTheCloseStatusFirst) {
  // The status is two bytes, high byte first: 1000 is 0x03e8 and 4001 is 0x0fa1.
  EXPECT_EQ(closePayload(1000, ""), bytes({0x03, 0xe8}));
  EXPECT_EQ(closePayload(4001, "bye"), bytes({0x0f, 0xa1}) + "bye");
}

TEST(WebSocketDecoder, ReadsTheRfcExamples) {
  const std::string hello = "Hello";
  std::string binary256(256, '\x5a'), binary64k(65536, '\xa5');
  // The second case is a text frame without the final bit (0x01) and a final continuation (0x80),
  // which must come out as one message. The last two use the 2-byte length 0x0100 and the 8-byte
  // length 0x010000.
  struct Case {
    std::string stream;
    Seen expected;
  } cases[] = {
      {bytes({0x81, 0x05}) + hello, {Kind::Message, hello}},
      {bytes({0x01, 0x03}) + "Hel" + bytes({0x80, 0x02}) + "lo", {Kind::Message, hello}},
      {bytes({0x89, 0x05}) + hello, {Kind::Ping, hello}},
      {bytes({0x8a, 0x05}) + hello, {Kind::Pong, hello}},
      {bytes({0x82, 0x7E, 0x01, 0x00}) + binary256, {Kind::Message, binary256}},
      {bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0}) + binary64k, {Kind::Message, binary64k}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeWhole(c.stream), std::vector<Seen>{c.expected});
    EXPECT_EQ(decodeByteByByte(c.stream), std::vector<Seen>{c.expected});
  }
}

TEST(WebSocketDecoder, GivesTheSameItemsHoweverTheBytesArrive) {
  // Mixes what can meet on a connection: fragments with control frames between them, an empty
  // fragment, an empty message, a 2-byte length and a close at the end.
  const std::string stream = serverFrame(0x81, "first") + serverFrame(0x01, "Hel") +
                             serverFrame(0x89, "between") + serverFrame(0x00, "") +
                             serverFrame(0x8A, "") + serverFrame(0x80, "lo") +
                             serverFrame(0x81, "") + serverFrame(0x82, std::string(300, 'b')) +
                             serverFrame(0x88, closePayload(1000, "bye"));
  // Nine frames give seven items, as the two fragments without the final bit yield nothing by
  // themselves. The ping and pong come before "Hello" because a control frame is reported once it
  // is whole, while the message still waits for its last part.
  const std::vector<Seen> expected = {
      {Kind::Message, "first"},   {Kind::Ping, "between"}, {Kind::Pong, ""},
      {Kind::Message, "Hello"},   {Kind::Message, ""},     {Kind::Message, std::string(300, 'b')},
      {Kind::Close, "bye", 1000},
  };
  EXPECT_EQ(decodeWhole(stream), expected);
  EXPECT_EQ(decodeByteByByte(stream), expected);
  // Tries every place for a single cut, so a break falls inside headers, between the two bytes of
  // the long length and inside payloads.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(decodeInPieces(stream, {cut}), expected) << "cut at " << cut;
  }
  // The stream is 342 bytes long, so reads of 1000 take it at once, while reads of 1 bring the
  // header bytes singly and leave the data payloads to the room.
  for (std::size_t step : {1, 2, 7, 64, 1000}) {
    EXPECT_EQ(decodeThroughRoom(stream, step), expected) << "reads of " << step;
  }
}

TEST(WebSocketDecoder, JoinsAMessageOfManyFramesWithTheLongLengthForm) {
  // 70000 is above 65535, so both fragments carry the 8-byte length, and the second must be
  // appended to what the first left behind, across a ping.
  std::string part(70000, 'x');
  std::string stream = serverFrame(0x02, part) + serverFrame(0x89, "p") + serverFrame(0x80, part);
  std::vector<Seen> expected = {{Kind::Ping, "p"}, {Kind::Message, part + part}};
  EXPECT_EQ(decodeWhole(stream), expected);
  EXPECT_EQ(decodeByteByByte(stream), expected);
  EXPECT_EQ(decodeThroughRoom(stream, 4096), expected);
}

TEST(WebSocketDecoder, ReadsTheCloseStatusAndReason) {
  // An empty close payload is allowed and is reported as kCloseNoStatus. Otherwise the first two
  // bytes become the code and only the rest is the reason.
  struct Case {
    std::string payload;
    int code;
    std::string reason;
  } cases[] = {
      {"", kCloseNoStatus, ""},
      {closePayload(1000, ""), 1000, ""},
      {closePayload(1001, "away"), 1001, "away"},
      {closePayload(1003, ""), 1003, ""},
      {closePayload(1007, ""), 1007, ""},
      {closePayload(1014, ""), 1014, ""},
      {closePayload(3000, ""), 3000, ""},
      {closePayload(4999, "x"), 4999, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeWhole(serverFrame(0x88, c.payload)),
              std::vector<Seen>({{Kind::Close, c.reason, c.code}}));
  }
}

TEST(WebSocketDecoder, RefusesWhatBreaksTheProtocol) {
  // Each stream breaks one rule, and error is a part of the text that the failure must contain. In
  // the first bytes, 0x40, 0x20 and 0x10 are the reserved bits and the low four bits are the
  // opcode; 0x09 is a ping without the final bit.
  struct Case {
    const char* what;
    std::string stream;
    std::string error;
  } cases[] = {
      {"masked", bytes({0x81, 0x81, 1, 2, 3, 4, 'a' ^ 1}), "masked frame from the server"},
      {"rsv1", bytes({0xC1, 0x00}), "reserved bits set"},
      {"rsv2", bytes({0xA1, 0x00}), "reserved bits set"},
      {"rsv3", bytes({0x91, 0x00}), "reserved bits set"},
      {"opcode 3", bytes({0x83, 0x00}), "reserved opcode 3"},
      {"opcode 7", bytes({0x87, 0x00}), "reserved opcode 7"},
      {"opcode 11", bytes({0x8B, 0x00}), "reserved opcode 11"},
      {"opcode 15", bytes({0x8F, 0x00}), "reserved opcode 15"},
      {"fragmented ping", bytes({0x09, 0x00}), "fragmented control frame"},
      {"fragmented close", bytes({0x08, 0x00}), "fragmented control frame"},
      {"long ping", serverFrame(0x89, std::string(126, 'p')), "control frame longer than 125"},
      {"long close", serverFrame(0x88, std::string(200, 'c')), "control frame longer than 125"},
      {"lone continuation", serverFrame(0x80, "x"), "continuation frame without a message"},
      {"text inside a message", serverFrame(0x01, "a") + serverFrame(0x81, "b"),
       "new data frame inside a fragmented message"},
      {"binary inside a message", serverFrame(0x01, "a") + serverFrame(0x02, "b"),
       "new data frame inside a fragmented message"},
      {"close of 1 byte", bytes({0x88, 0x01, 0x03}), "close frame with a 1-byte payload"},
      {"length top bit", bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), "top bit"},
  };
  for (const Case& c : cases) {
    // Both ways of feeding must fail alike, so a rule may not depend on the whole frame being
    // there at once.
    for (const auto& seen : {decodeWhole(c.stream), decodeByteByByte(c.stream)}) {
      // Stops here on an empty list, because back() below needs an element.
      ASSERT_FALSE(seen.empty()) << c.what;
      // Only a failure is stored with kind NeedMore, so this tells it from a decoded item.
      EXPECT_EQ(seen.back().kind, Kind::NeedMore) << c.what;
      EXPECT_NE(seen.back().payload.find(c.error), std::string::npos)
          << c.what << ": " << seen.back().payload;
      EXPECT_EQ(seen.back().code, kCloseProtocolError) << c.what;
    }
  }
}

TEST(WebSocketDecoder, RefusesCloseStatusesThatNeverTravel) {
  // Covers the edges of the refused ranges: 999, 1016, 2999 and 5000 lie just outside codes that
  // may be sent, as ReadsTheCloseStatusAndReason accepts 1014, 3000 and 4999. 1004, 1005, 1006 and
  // 1015 are single gaps within the lower range.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    std::vector<Seen> seen = decodeWhole(serverFrame(0x88, closePayload(code, "")));
    ASSERT_EQ(seen.size(), 1u) << code;
    EXPECT_EQ(seen[0].payload, "websocket: invalid close code " + std::to_string(code));
  }
}

// After a refused header it is unknown where the next frame begins, so even a proper frame must
// fail on the same decoder.
TEST(WebSocketDecoder, StaysFailedWithAProtocolError) {
  WebSocketDecoder decoder;
  std::string rsv = bytes({0xC1, 0x00});
  // decode() moves the view it is given, so a separate view is needed, and the string behind it
  // has to outlive the call.
  std::string_view broken = rsv;
  ASSERT_FALSE(decoder.decode(broken).ok());
  std::string good = serverFrame(0x81, "fine");
  std::string_view next = good;
  Result<WebSocketEvent> again = decoder.decode(next);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::Protocol);
}

TEST(WebSocketDecoder, GrowsOnlyWithTheBytesThatArrive) {
  // A header that announces a gibibyte, then its payload bit by bit, whether copied in or read
  // into the room: the memory never runs far ahead of what came.
  constexpr uint64_t kAnnounced = 1ull << 30;
  for (bool throughRoom : {false, true}) {
    // The limit equals the announced length, so the header is accepted and only the growth is
    // tested.
    WebSocketDecoder decoder(kAnnounced);
    std::string header = longHeader(0x82, kAnnounced);
    std::string_view input = header;
    ASSERT_EQ(decoder.decode(input).value().kind, Kind::NeedMore);
    const std::string piece(64 * 1024, 'x');
    // Goes up to 8 MiB in 128 pieces of 64 KiB, far short of the announced length, so no message
    // is ever completed.
    for (std::size_t arrived = piece.size(); arrived <= 8 * piece.size() * 16;
         arrived += piece.size()) {
      if (throughRoom) {
        std::span<char> room = decoder.payloadRoom(piece.size());
        ASSERT_EQ(room.size(), piece.size());
        // Commits bytes that were never written, which is enough here because only the capacity is
        // looked at.
        decoder.commitPayload(room.size());
      } else {
        std::string_view bytes = piece;
        ASSERT_EQ(decoder.decode(bytes).value().kind, Kind::NeedMore);
      }
      // Up to kMessageReserve is allowed at any time, beyond that 32 times what arrived. After 8
      // MiB that is 256 MiB, a quarter of the announced length.
      ASSERT_LE(decoder.messageCapacity(),
                std::max(WebSocketDecoder::kMessageReserve, 32 * arrived))
          << arrived << " bytes arrived" << (throughRoom ? " through the room" : "");
    }
  }
}

// Read through the room, a message's bytes land in the very string handed over, which is
// allocated once for a message below kMessageReserve and twice above it.
TEST(WebSocketDecoder, StoresAMessageOnceWhereItIsHandedOver) {
  struct Case {
    std::size_t size;
    int allocations;
  } cases[] = {{100 * 1024, 1}, {20 * 1024 * 1024, 2}};
  for (const Case& c : cases) {
    WebSocketDecoder decoder;
    std::string header = longHeader(0x82, c.size);
    std::string_view input = header;
    ASSERT_EQ(decoder.decode(input).value().kind, Kind::NeedMore);
    // Null matches no room, so the first room counts as the first allocation.
    const char* next = nullptr;  // where the next byte lands unless the message moved
    int allocations = 0;
    for (std::size_t done = 0; done < c.size;) {
      std::span<char> room = decoder.payloadRoom(64 * 1024);
      // An empty room would add nothing to done, and the loop would never end.
      ASSERT_FALSE(room.empty()) << done;
      // A room that does not start right after the last committed byte means that the string has
      // moved to new memory.
      allocations += room.data() != next;
      std::size_t n = std::min<std::size_t>(room.size(), 5000);  // reads fill rooms in part
      // The letter depends on the position in the whole message, so bytes lost or shifted in a
      // move show up below.
      for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<char>('a' + (done + i) % 26);
      decoder.commitPayload(n);
      done += n;
      next = room.data() + n;
    }
    // The frame is full, but the message is still inside the decoder until decode() is called,
    // here with no input.
    EXPECT_TRUE(decoder.payloadRoom(64 * 1024).empty());
    std::string_view none;
    Result<WebSocketEvent> event = decoder.decode(none);
    ASSERT_TRUE(event.ok());
    const std::string& message = event.value().payload;
    ASSERT_EQ(message.size(), c.size);
    // Equal end pointers show that the string was moved out and not copied.
    EXPECT_EQ(message.data() + message.size(), next) << "handed over where it was read";
    EXPECT_EQ(allocations, c.allocations) << c.size;
    // Looks at every 4093rd byte to keep the check short. 4093 and 26 share no factor, so the
    // samples go through all the letters.
    for (std::size_t i = 0; i < c.size; i += 4093) {
      ASSERT_EQ(message[i], static_cast<char>('a' + i % 26)) << i;
    }
  }
}

// The room is for a data frame's payload only: headers and control frames go through decode.
TEST(WebSocketDecoder, OffersRoomOnlyForADataFramesPayload) {
  WebSocketDecoder decoder;
  EXPECT_TRUE(decoder.payloadRoom(100).empty()) << "before any header";
  // Announces 10 bytes and brings 2, so the room may offer 8 however much is asked for.
  std::string stream = bytes({0x81, 10, 'a', 'b'});
  std::string_view input = stream;
  ASSERT_EQ(decoder.decode(input).value().kind, Kind::NeedMore);
  std::span<char> room = decoder.payloadRoom(100);
  ASSERT_EQ(room.size(), 8u) << "never past the frame";
  std::memcpy(room.data(), "cdefghij", 8);
  decoder.commitPayload(8);
  EXPECT_TRUE(decoder.payloadRoom(100).empty()) << "the frame is whole";
  std::string_view none;
  // The two bytes taken by decode() and the eight written into the room must join in order.
  EXPECT_EQ(decoder.decode(none).value().payload, "abcdefghij");

  std::string ping = bytes({0x89, 4});
  // The same decoder goes on with a new frame after its message has been handed over.
  input = ping;
  ASSERT_EQ(decoder.decode(input).value().kind, Kind::NeedMore);
  EXPECT_TRUE(decoder.payloadRoom(100).empty()) << "a control frame's payload";

  WebSocketDecoder failed;
  // 0x85 has the mask bit set, which a server frame may not have, so the header alone is refused.
  std::string masked = bytes({0x81, 0x85});
  input = masked;
  ASSERT_FALSE(failed.decode(input).ok());
  EXPECT_TRUE(failed.payloadRoom(100).empty()) << "after a failure";
}

// With a limit of 100 bytes, so that the sums are plain to see.
TEST(WebSocketDecoder, RefusesAMessageOverItsLimitAtTheHeaderThatTakesItPast) {
  const std::string tooBig = "websocket: message larger than 100 bytes";
  // Seen as the helpers store a failure: kind NeedMore, then the text and the code.
  const Seen refused{Kind::NeedMore, tooBig, kCloseMessageTooBig};
  const std::string a60(60, 'a'), b40(40, 'b');
  // The sums are 60 + 40 = 100, which passes, and 60 + 41 = 101, which does not. The refused
  // streams end with the header, so the refusal cannot have waited for payload.
  struct Case {
    const char* what;
    std::string stream;
    std::vector<Seen> expected;
  } cases[] = {
      {"one frame of 100", serverFrame(0x81, a60 + b40), {{Kind::Message, a60 + b40}}},
      {"one frame of 101, its header alone", bytes({0x81, 101}), {refused}},
      {"one frame of 2^32", longHeader(0x82, 1ull << 32), {refused}},
      {"fragments of 100",
       serverFrame(0x01, a60) + serverFrame(0x00, "") + serverFrame(0x80, b40),
       {{Kind::Message, a60 + b40}}},
      {"fragments of 101", serverFrame(0x01, a60) + bytes({0x80, 41}), {refused}},
      {"a first fragment of 100, then one of 1",
       serverFrame(0x01, a60 + b40) + bytes({0x00, 1}),
       {refused}},
      {"control frames between fragments count for nothing",
       serverFrame(0x02, a60) + serverFrame(0x89, std::string(125, 'p')) + serverFrame(0x80, b40),
       {{Kind::Ping, std::string(125, 'p')}, {Kind::Message, a60 + b40}}},
      {"each message has the whole limit",
       serverFrame(0x81, a60 + b40) + serverFrame(0x01, b40) + serverFrame(0x80, a60),
       {{Kind::Message, a60 + b40}, {Kind::Message, b40 + a60}}},
      {"the lengths' own rules come first",
       longHeader(0x82, 1ull << 63),
       {{Kind::NeedMore, "websocket: frame length with the top bit set", kCloseProtocolError}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeWhole(c.stream, 100), c.expected) << c.what;
    EXPECT_EQ(decodeByteByByte(c.stream, 100), c.expected) << c.what;
    // Reads of 30 bytes spread a fragment of 60 over several rooms, so the sum must also hold for
    // bytes that bypass decode().
    EXPECT_EQ(decodeThroughRoom(c.stream, 30, 100), c.expected) << c.what;
  }
}

TEST(WebSocketDecoder, StaysFailedOnceAMessageIsTooBig) {
  WebSocketDecoder decoder(100);
  // 90 bytes are held and 11 more are announced, which makes 101.
  std::string stream = serverFrame(0x01, std::string(90, 'a')) + bytes({0x80, 11});
  std::string_view input = stream;
  Result<WebSocketEvent> first = decoder.decode(input);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(input.empty()) << "the refusal comes with the header";
  std::string good = serverFrame(0x81, "fine");
  std::string_view next = good;
  Result<WebSocketEvent> again = decoder.decode(next);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::Protocol);
  // The later failure keeps the first one's code, so the reason for the refusal is not lost.
  EXPECT_EQ(again.error().code, kCloseMessageTooBig);
}

// What one call made of bytes it had to take whole: the item's kind and size, or the
// failure's code.
struct Fed {
  Kind kind = Kind::NeedMore;
  std::size_t size = 0;
  int code = 0;
};

// Takes the view by value, so the caller's string can be fed again. A failure returns before the
// check for leftover bytes, and code 0 in the result means that nothing failed.
Fed feed(WebSocketDecoder& decoder, std::string_view bytes) {
  Result<WebSocketEvent> event = decoder.decode(bytes);
  if (!event) return {Kind::NeedMore, 0, event.error().code};
  EXPECT_TRUE(bytes.empty());
  return {event.value().kind, event.value().payload.size(), 0};
}

// The real limit: 64 MiB is taken, in one frame or in parts, and one byte more is not.
TEST(WebSocketDecoder, TakesSixtyFourMebibytesAndNotAByteMore) {
  ASSERT_EQ(kMaxWebSocketMessageSize, 64u * 1024 * 1024);
  {
    WebSocketDecoder decoder;
    // One byte too many is refused from the header, with no payload sent.
    EXPECT_EQ(feed(decoder, longHeader(0x82, kMaxWebSocketMessageSize + 1)).code,
              kCloseMessageTooBig);
  }
  const std::string half(kMaxWebSocketMessageSize / 2, 'h');
  WebSocketDecoder decoder;
  EXPECT_EQ(feed(decoder, longHeader(0x01, half.size())).kind, Kind::NeedMore);
  EXPECT_EQ(feed(decoder, half).kind, Kind::NeedMore);
  EXPECT_EQ(feed(decoder, longHeader(0x80, half.size())).kind, Kind::NeedMore);
  Fed whole = feed(decoder, half);
  EXPECT_EQ(whole.kind, Kind::Message);
  EXPECT_EQ(whole.size, kMaxWebSocketMessageSize);

  // Both headers lack the final bit, so the second message reaches exactly the limit and stays
  // open. That it gets so far also shows that the count began anew after the first message.
  for (int first : {0x01, 0x00}) {
    EXPECT_EQ(feed(decoder, longHeader(first, half.size())).code, 0);
    EXPECT_EQ(feed(decoder, half).kind, Kind::NeedMore);
  }
  // The announced byte would make 67108865, one more than the limit.
  EXPECT_EQ(feed(decoder, bytes({0x80, 1})).code, kCloseMessageTooBig);
}

TEST(WebSocketDecoder, LeavesTheBytesAfterAnItemInTheInput) {
  WebSocketDecoder decoder;
  std::string stream = serverFrame(0x81, "one") + serverFrame(0x81, "two");
  std::string_view input = stream;
  Result<WebSocketEvent> first = decoder.decode(input);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().payload, "one");
  // One call gives one item and moves the view just past it, so the caller has to call again for
  // the second frame.
  EXPECT_EQ(input, serverFrame(0x81, "two"));
}

}  // namespace
}  // namespace torvak
