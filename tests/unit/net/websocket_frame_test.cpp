#include "net/websocket_frame.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "net/websocket_client_frames.h"

namespace torvak {
namespace {

using Kind = WebSocketEvent::Kind;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// An unmasked frame as a server sends it; `first` is the whole first byte.
std::string serverFrame(int first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    frame += bytes({126, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return frame + std::string(payload);
}

struct Seen {
  Kind kind;
  std::string payload;
  int code = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{kind " << static_cast<int>(seen.kind) << ", " << seen.payload.size()
             << " bytes, code " << seen.code << "}";
}

// Decodes `stream` cut into pieces at `cuts` (ascending offsets); an error ends the list as
// a Seen with kind NeedMore and the error text.
std::vector<Seen> decodeInPieces(std::string_view stream, const std::vector<std::size_t>& cuts) {
  WebSocketDecoder decoder;
  std::vector<Seen> seen;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::string_view piece = stream.substr(from, to - from);
    from = to;
    while (!piece.empty()) {
      Result<WebSocketEvent> event = decoder.decode(piece);
      if (!event) {
        seen.push_back({Kind::NeedMore, event.error().text});
        return seen;
      }
      if (event.value().kind == Kind::NeedMore) break;
      seen.push_back({event.value().kind, event.value().payload, event.value().closeCode});
    }
  }
  return seen;
}

std::vector<Seen> decodeWhole(std::string_view stream) {
  return decodeInPieces(stream, {});
}

std::vector<Seen> decodeByteByByte(std::string_view stream) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  return decodeInPieces(stream, cuts);
}

TEST(WebSocketEncoder, MasksLikeTheRfcExamples) {
  // RFC 6455 5.7: a masked "Hello" as text and as a pong, key 37 fa 21 3d.
  const MaskKey key = {0x37, 0xfa, 0x21, 0x3d};
  const std::string maskedHello = bytes({0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  EXPECT_EQ(encodeClientFrame(Opcode::Text, "Hello", key), bytes({0x81, 0x85}) + maskedHello);
  EXPECT_EQ(encodeClientFrame(Opcode::Pong, "Hello", key), bytes({0x8a, 0x85}) + maskedHello);
  EXPECT_EQ(encodeClientFrame(Opcode::Text, "Hel", key, false).substr(0, 2), bytes({0x01, 0x83}));
}

TEST(WebSocketEncoder, PicksTheShortestLengthFormAndMasksEveryByte) {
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
    auto frames = testing::parseClientFrames(frame);
    ASSERT_TRUE(frames && frames->size() == 1) << c.size;
    EXPECT_EQ(frames->front().key, key);
    EXPECT_EQ(frames->front().payload, payload) << c.size;
  }
}

TEST(WebSocketEncoder, PutsTheCloseStatusFirst) {
  EXPECT_EQ(closePayload(1000, ""), bytes({0x03, 0xe8}));
  EXPECT_EQ(closePayload(4001, "bye"), bytes({0x0f, 0xa1}) + "bye");
}

TEST(WebSocketDecoder, ReadsTheRfcExamples) {
  const std::string hello = "Hello";
  std::string binary256(256, '\x5a'), binary64k(65536, '\xa5');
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
  const std::string stream = serverFrame(0x81, "first") + serverFrame(0x01, "Hel") +
                             serverFrame(0x89, "between") + serverFrame(0x00, "") +
                             serverFrame(0x8A, "") + serverFrame(0x80, "lo") +
                             serverFrame(0x81, "") + serverFrame(0x82, std::string(300, 'b')) +
                             serverFrame(0x88, closePayload(1000, "bye"));
  const std::vector<Seen> expected = {
      {Kind::Message, "first"},   {Kind::Ping, "between"}, {Kind::Pong, ""},
      {Kind::Message, "Hello"},   {Kind::Message, ""},     {Kind::Message, std::string(300, 'b')},
      {Kind::Close, "bye", 1000},
  };
  EXPECT_EQ(decodeWhole(stream), expected);
  EXPECT_EQ(decodeByteByByte(stream), expected);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(decodeInPieces(stream, {cut}), expected) << "cut at " << cut;
  }
}

TEST(WebSocketDecoder, JoinsAMessageOfManyFramesWithTheLongLengthForm) {
  std::string part(70000, 'x');
  std::string stream = serverFrame(0x02, part) + serverFrame(0x89, "p") + serverFrame(0x80, part);
  std::vector<Seen> expected = {{Kind::Ping, "p"}, {Kind::Message, part + part}};
  EXPECT_EQ(decodeWhole(stream), expected);
  EXPECT_EQ(decodeByteByByte(stream), expected);
}

TEST(WebSocketDecoder, ReadsTheCloseStatusAndReason) {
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
    for (const auto& seen : {decodeWhole(c.stream), decodeByteByByte(c.stream)}) {
      ASSERT_FALSE(seen.empty()) << c.what;
      EXPECT_EQ(seen.back().kind, Kind::NeedMore) << c.what;
      EXPECT_NE(seen.back().payload.find(c.error), std::string::npos)
          << c.what << ": " << seen.back().payload;
    }
  }
}

TEST(WebSocketDecoder, RefusesCloseStatusesThatNeverTravel) {
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    std::vector<Seen> seen = decodeWhole(serverFrame(0x88, closePayload(code, "")));
    ASSERT_EQ(seen.size(), 1u) << code;
    EXPECT_EQ(seen[0].payload, "websocket: invalid close code " + std::to_string(code));
  }
}

TEST(WebSocketDecoder, StaysFailedWithAProtocolError) {
  WebSocketDecoder decoder;
  std::string rsv = bytes({0xC1, 0x00});
  std::string_view broken = rsv;
  ASSERT_FALSE(decoder.decode(broken).ok());
  std::string good = serverFrame(0x81, "fine");
  std::string_view next = good;
  Result<WebSocketEvent> again = decoder.decode(next);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::Protocol);
}

TEST(WebSocketDecoder, GrowsOnlyWithTheBytesThatArrive) {
  // A header that announces 2^63-1 bytes (and one announcing 4 GiB), then a little payload:
  // no allocation may follow the announced size (ASan refuses such a size outright).
  for (const std::string& header :
       {bytes({0x82, 0x7F, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        bytes({0x82, 0x7F, 0, 0, 0, 0x01, 0, 0, 0, 0})}) {
    WebSocketDecoder decoder;
    std::string stream = header + std::string(1000, 'x');
    std::string_view input = stream;
    Result<WebSocketEvent> event = decoder.decode(input);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(event.value().kind, Kind::NeedMore);
    EXPECT_TRUE(input.empty());
  }
}

TEST(WebSocketDecoder, LeavesTheBytesAfterAnItemInTheInput) {
  WebSocketDecoder decoder;
  std::string stream = serverFrame(0x81, "one") + serverFrame(0x81, "two");
  std::string_view input = stream;
  Result<WebSocketEvent> first = decoder.decode(input);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().payload, "one");
  EXPECT_EQ(input, serverFrame(0x81, "two"));
}

}  // namespace
}  // namespace torvak
