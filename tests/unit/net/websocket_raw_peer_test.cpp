// The client against a raw server that misbehaves on purpose and records the frames it gets
// (tests/peers/peer_websocket.py): every misbehaviour's error, and what went over the wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "common/event.h"
#include "net/websocket.h"
#include "net/websocket_frame.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

// recorded() fills this by position in an aggregate, so the field order matters: swapping fin with
// masked, or key with payload, would still compile and mix up the values.
struct RecordedFrame {
  bool fin, masked;
  int rsv, opcode;
  std::string key, payload;  // the key in hex, the payload unmasked
};

// Turns each pair of digits into one byte: "7000" becomes 'p' and a NUL. A last digit without a
// partner is dropped, and a pair such as "zz" makes std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

class WebSocketRawPeer : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test's body from running, so no test gets as far as using an
  // empty base_.
  void SetUp() override {
    std::optional<std::string> base = getEnvironmentVariable("TORVAK_PEER_WS_RAW");
    if (!base) GTEST_SKIP() << "no raw WebSocket peer (run under tests/peers/run_with_peers.py)";
    base_ = *base;
  }

  // Hands the failure to the caller, for the tests that expect one. The timeout becomes a fixed
  // point in time here, before the connection is started.
  Result<std::unique_ptr<WebSocket>> tryOpen(const std::string& path,
                                             Clock::duration timeout = 20s) {
    return openWebSocket(base_ + path, {}, deadlineAfter(timeout));
  }

  // For the tests that need a connection. ASSERT_ macros only work in functions returning void, so
  // a failure is noted with EXPECT_ and nullptr returned; callers must check the pointer before
  // they use it.
  std::unique_ptr<WebSocket> open(const std::string& path) {
    Result<std::unique_ptr<WebSocket>> ws = tryOpen(path);
    EXPECT_TRUE(ws.ok()) << path << ": " << ws.error().text;
    if (!ws.ok()) return nullptr;
    // Keeps a server that never answers from hanging the test; a test that wants a shorter wait
    // sets its own deadline over this one.
    ws.value()->setReadDeadline(deadlineAfter(20s));
    return std::move(ws).value();
  }

  // The frames the server got on the connection opened with ?id=`id`, once it has ended.
  std::vector<RecordedFrame> recorded(const std::string& id) {
    // The report comes as a text message over a second connection, which leaves the recorded one
    // alone.
    std::unique_ptr<WebSocket> ws = open("/report?id=" + id);
    if (!ws) return {};
    Result<std::string> report = ws->readMessage();
    EXPECT_TRUE(report.ok()) << report.error().text;
    // With exceptions turned off, empty or malformed text parses to a discarded value, which is no
    // array. The loop then runs over an empty one, and the caller's check of the frame count fails
    // instead of the parser throwing.
    nlohmann::json frames =
        nlohmann::json::parse(report.ok() ? report.value() : "", nullptr, false);
    std::vector<RecordedFrame> out;
    for (const nlohmann::json& f : frames.is_array() ? frames : nlohmann::json::array()) {
      out.push_back({f["fin"], f["masked"], f["rsv"], f["opcode"], f["key"],
                     fromHex(f["payload"].get<std::string>())});
    }
    return out;
  }

  std::string base_;
};

// Expects the next read to fail and returns a copy of its error. message.value() in the failure
// text is evaluated only if the read succeeded, so it is there whenever it is asked for.
Error readError(WebSocket& ws) {
  Result<std::string> message = ws.readMessage();
  EXPECT_FALSE(message.ok()) << "read " << message.value().size() << " bytes";
  return message.ok() ? Error{} : message.error();
}

TEST_F(WebSocketRawPeer, AnAnswerThatDoesNotSwitchProtocolsIsABadHandshake) {
  for (const char* path : {"/status-200", "/no-upgrade", "/no-connection", "/wrong-accept",
                           "/not-http", "/cut-answer"}) {
    Result<std::unique_ptr<WebSocket>> ws = tryOpen(path);
    // Stops at the first path that opens after all, since the lines below need an error to look
    // at.
    ASSERT_FALSE(ws.ok()) << path;
    EXPECT_EQ(ws.error().kind, ErrorKind::Protocol) << path;
    EXPECT_EQ(ws.error().text, "websocket: bad handshake") << path;
  }
}

TEST_F(WebSocketRawPeer, TheHandshakeDeadlineCoversTheAnswer) {
  auto start = Clock::now();
  Result<std::unique_ptr<WebSocket>> ws = tryOpen("/hang", 200ms);
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().kind, ErrorKind::Timeout) << ws.error().text;
  // Far above the 200 ms asked for, so a slow machine passes, yet well below the 20 s that
  // tryOpen() would allow by default.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(WebSocketRawPeer, AProtocolViolationFailsTheReadAndIsAnsweredWith1002) {
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/masked", "websocket: masked frame from the server"},
      {"/reserved-bits", "websocket: reserved bits set in a frame"},
      {"/reserved-opcode", "websocket: reserved opcode 3"},
      {"/fragmented-ping", "websocket: fragmented control frame"},
      {"/long-ping", "websocket: control frame longer than 125 bytes"},
      {"/lone-continuation", "websocket: continuation frame without a message"},
      {"/data-inside-message", "websocket: new data frame inside a fragmented message"},
      {"/close-of-one-byte", "websocket: close frame with a 1-byte payload"},
  };
  for (const Case& c : cases) {
    // Gives each case a recording of its own, such as "violation/masked", so no case sees the
    // frames of another.
    std::string id = std::string("violation") + c.path;
    std::unique_ptr<WebSocket> ws = open(std::string(c.path) + "?id=" + id);
    ASSERT_TRUE(ws) << c.path;
    Error error = readError(*ws);
    EXPECT_EQ(error.kind, ErrorKind::Protocol) << c.path;
    EXPECT_EQ(error.text, c.error) << c.path;
    // Has to come before recorded(), which reports on a connection that has ended.
    ws->close();
    std::vector<RecordedFrame> frames = recorded(id);
    // Exactly one frame: the violation is answered with a close frame, and close() adds no second
    // one.
    ASSERT_EQ(frames.size(), 1u) << c.path;
    EXPECT_EQ(frames[0].opcode, 0x8) << c.path;
    EXPECT_EQ(frames[0].payload, closePayload(1002, "")) << c.path;
  }
}

TEST_F(WebSocketRawPeer, AStreamThatEndsWithoutACloseFrameIs1006) {
  std::unique_ptr<WebSocket> ws = open("/end");
  ASSERT_TRUE(ws);
  Error error = readError(*ws);
  EXPECT_EQ(error.kind, ErrorKind::Closed);
  EXPECT_EQ(error.code, 1006);

  // Here a complete message precedes the cut: it must still be delivered, and only the read after
  // it fails.
  ws = open("/cut-frame");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->readMessage().value(), "whole");
  error = readError(*ws);
  EXPECT_EQ(error.kind, ErrorKind::Closed);
  EXPECT_EQ(error.code, 1006);
}

TEST_F(WebSocketRawPeer, EchoesTheServersCloseStatusOrItsAbsence) {
  struct Case {
    const char* path;
    int code;
    std::string echoed;
  } cases[] = {
      {"/close-with-code", 4002, closePayload(4002, "")},
      {"/close-without-code", kCloseNoStatus, ""},
  };
  for (const Case& c : cases) {
    std::string id = std::string("close") + c.path;
    std::unique_ptr<WebSocket> ws = open(std::string(c.path) + "?id=" + id);
    ASSERT_TRUE(ws);
    // This read is the only call made on the connection after opening, so the echo does not depend
    // on the test calling close().
    Error error = readError(*ws);
    EXPECT_EQ(error.kind, ErrorKind::Closed) << c.path;
    EXPECT_EQ(error.code, c.code) << c.path;
    std::vector<RecordedFrame> frames = recorded(id);
    ASSERT_EQ(frames.size(), 1u) << c.path;
    EXPECT_EQ(frames[0].opcode, 0x8);
    EXPECT_TRUE(frames[0].masked);
    EXPECT_EQ(frames[0].payload, c.echoed) << c.path;
  }
}

TEST_F(WebSocketRawPeer, EchoesThePingPayloadInAMaskedPong) {
  std::unique_ptr<WebSocket> ws = open("/ping?id=ping");
  ASSERT_TRUE(ws);
  // The length is given because the text holds a NUL, at which the constructor would otherwise
  // stop: 8 bytes of "pong raw", the NUL and 4 of "ping" make 13.
  EXPECT_EQ(ws->readMessage().value(), std::string("pong raw\0ping", 13));
  ws->close();
  std::vector<RecordedFrame> frames = recorded("ping");
  // The pong alone: close() ends the connection without writing a close frame of its own.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0xA);
  EXPECT_TRUE(frames[0].masked && frames[0].fin);
  EXPECT_EQ(frames[0].payload, std::string("raw\0ping", 8));
}

TEST_F(WebSocketRawPeer, AnswersPingsBetweenTheFragmentsOfAMessage) {
  std::unique_ptr<WebSocket> ws = open("/pings-then-message?id=between");
  ASSERT_TRUE(ws);
  // The pings arrive inside this message, yet the read returns it whole; the server's three texts
  // about the pongs follow as messages of their own.
  EXPECT_EQ(ws->readMessage().value(), "abc");
  for (const char* answer : {"pong 1", "pong 2", "pong 3"}) {
    EXPECT_EQ(ws->readMessage().value(), answer);
  }
}

TEST_F(WebSocketRawPeer, ReadsFramesThatCameWithTheAnswer) {
  std::unique_ptr<WebSocket> ws = open("/with-answer");
  ASSERT_TRUE(ws);
  // The message can arrive in the same read as the handshake's answer, so bytes after the answer's
  // headers have to be kept for the first readMessage().
  EXPECT_EQ(ws->readMessage().value(), "early");
}

TEST_F(WebSocketRawPeer, MasksEveryFrameWithItsOwnKey) {
  std::unique_ptr<WebSocket> ws = open("/record?id=masking");
  ASSERT_TRUE(ws);
  // More than 65535 bytes, so its frame needs the 64-bit length field, while "hello" fits the
  // 7-bit one.
  const std::string big(70000, 'b');
  ASSERT_TRUE(ws->writeText("hello").ok());
  ASSERT_TRUE(ws->writePing(std::string("p\0q", 3)).ok());
  ASSERT_TRUE(ws->writeText(big).ok());
  ASSERT_TRUE(ws->writeClose(1000, "bye").ok());
  EXPECT_EQ(readError(*ws).code, 1000);

  std::vector<RecordedFrame> frames = recorded("masking");
  // Must hold before the loop, which uses the same index for the four entries of `expected`.
  ASSERT_EQ(frames.size(), 4u);
  const std::pair<int, std::string> expected[] = {
      {0x1, "hello"}, {0x9, std::string("p\0q", 3)}, {0x1, big}, {0x8, closePayload(1000, "bye")}};
  std::set<std::string> keys;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].fin && frames[i].masked) << i;
    EXPECT_EQ(frames[i].rsv, 0) << i;
    EXPECT_EQ(frames[i].opcode, expected[i].first) << i;
    EXPECT_EQ(frames[i].payload, expected[i].second) << i;
    keys.insert(frames[i].key);
  }
  // A set keeps equal keys once, so a repeated key makes it smaller than the number of frames.
  // Four random 32-bit keys would collide by chance about once in 700 million runs.
  EXPECT_EQ(keys.size(), 4u) << "a mask key was used twice";
}

TEST_F(WebSocketRawPeer, AReadDeadlineEndsAQuietConnection) {
  std::unique_ptr<WebSocket> ws = open("/silent");
  ASSERT_TRUE(ws);
  ws->setReadDeadline(deadlineAfter(200ms));
  auto start = Clock::now();
  Error error = readError(*ws);
  EXPECT_EQ(error.kind, ErrorKind::Timeout) << error.text;
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(WebSocketRawPeer, AStalledWriteFailsAtItsDeadlineAndSoDoesEveryLaterWrite) {
  std::unique_ptr<WebSocket> ws = open("/deaf");
  ASSERT_TRUE(ws);
  // Messages of 1 MiB until the buffers are full and one stalls. Each is quick to mask (one
  // of 32 MiB took seconds under ThreadSanitizer), so the stalled one's time is its wait.
  const std::string mebibyte(1 << 20, 's');
  Status stalled;
  Clock::duration took{};
  for (int i = 0; i < 256 && stalled.ok(); ++i) {
    // A deadline is a point in time, not a length, so each write needs a new one; otherwise the
    // time of the writes before it would count against it.
    ws->setWriteDeadline(deadlineAfter(300ms));
    auto start = Clock::now();
    stalled = ws->writeText(mebibyte);
    // Overwritten in each round, so after the loop it holds the time of the last write, the one
    // that stalled.
    took = Clock::now() - start;
  }
  ASSERT_FALSE(stalled.ok()) << "256 MiB went into the buffers";
  EXPECT_EQ(stalled.error().kind, ErrorKind::Timeout) << stalled.error().text;
  EXPECT_LT(took, 5s);

  // Without a deadline a write that reached the stalled connection would wait for ever: the
  // later ones return only because they fail without touching it, with the stalled one's error.
  // Made on a thread of their own with a guard, so that such a wait fails the test.
  ws->setWriteDeadline(kNoDeadline);
  std::vector<Status> later;
  Event returned;
  std::thread writer([&] {
    later = {ws->writeText("small"), ws->writePing(), ws->writeClose(1000)};
    returned.set();
  });
  if (!returned.waitUntil(deadlineAfter(60s))) {
    ws->close();  // ends the write that waits
    // FAIL() returns from the test, and destroying a thread that is still joinable ends the whole
    // process. The join also has to come after close(), or it would wait for the stuck write.
    writer.join();
    FAIL() << "a write after the failed one waited for the connection";
  }
  // `later` is filled by the other thread and read here only once that thread has been joined.
  writer.join();
  for (const Status& status : later) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(status.error().text, stalled.error().text);
  }
}

}  // namespace
}  // namespace torvak
