// The WebSocket connection over an in-memory stream: what it reads, what it answers and
// writes, deadlines and threads. The tests against real peers are in websocket_peer_test.cpp.
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/event.h"
#include "net/websocket_client_frames.h"
#include "net/websocket_test_stream.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::MemoryStream;
using testing::MemoryStreamState;

// An unmasked frame as a server sends it; `first` is the whole first byte.
std::string serverFrame(int first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  uint64_t n = payload.size();
  // Up to 125 the length fits the second byte itself; its high bit, the mask flag, stays clear in
  // all three forms.
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    // 126 announces a 16-bit length, high byte first: 300 becomes 0x01 0x2C.
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    // 127 announces a 64-bit length in eight bytes, the most significant first.
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return frame + std::string(payload);
}

// The test and the stream inside the WebSocket share one MemoryStreamState: the test feeds server
// bytes into it and reads the client's bytes out of it.
class WebSocketConnection : public ::testing::Test {
 protected:
  std::vector<ClientFrame> sent() {
    // Parses the whole output from its beginning, so call it when no write is under way: a
    // half-written frame would count as a failure. EXPECT is used because ASSERT cannot return
    // from a function with a result.
    auto frames = testing::parseClientFrames(peer->output());
    EXPECT_TRUE(frames.has_value()) << "the client's bytes are not whole frames";
    return frames.value_or(std::vector<ClientFrame>{});
  }

  // Declared before ws, whose initializer already uses it: members are initialized in declaration
  // order.
  std::shared_ptr<MemoryStreamState> peer = std::make_shared<MemoryStreamState>();
  WebSocket ws{std::make_unique<MemoryStream>(peer)};
};

TEST_F(WebSocketConnection, ReturnsDataMessagesAndAnswersEachPing) {
  // The first byte is the FIN bit plus the opcode: 0x89 is a ping, 0x81 a text, 0x82 a binary
  // message and 0x8A a pong.
  peer->feed(serverFrame(0x89, "abc") + serverFrame(0x81, "hello"));
  peer->feed(serverFrame(0x89, "") + serverFrame(0x8A, "unasked") +
             serverFrame(0x82, std::string("\x00\xff", 2)));
  EXPECT_EQ(ws.readMessage().value(), "hello");
  // The length is given explicitly because the zero byte would otherwise end the literal.
  EXPECT_EQ(ws.readMessage().value(), std::string("\x00\xff", 2));
  std::vector<ClientFrame> frames = sent();
  // Two pings, two pongs: the unasked pong is skipped without an answer.
  ASSERT_EQ(frames.size(), 2u);
  for (const ClientFrame& frame : frames) {
    EXPECT_EQ(frame.opcode, 0xA);
    EXPECT_TRUE(frame.fin && frame.masked);
  }
  EXPECT_EQ(frames[0].payload, "abc");
  EXPECT_EQ(frames[1].payload, "");
}

// A thousand idle connections each hold their read buffer: it grows for a large message and
// goes back to small, also when the next message came in the same read.
TEST(WebSocketReadBuffer, GrowsForALargeMessageAndShrinksBack) {
  const std::string large(300 * 1024, 'x');
  // 0x01 opens a text message without FIN and 0x00 continues it, so these two frames carry the
  // first 120000 bytes and leave the message open.
  const std::string large126 =
      serverFrame(0x01, large.substr(0, 60000)) + serverFrame(0x00, large.substr(60000, 60000));
  std::string rest;  // the remaining 180 KiB in frames of at most 64 KiB - 1
  // The large text has 307200 bytes, so frames start at 120000, 180000, 240000 and 300000. Only
  // the last, of 7200 bytes, gets 0x80, the final continuation.
  for (std::size_t at = 120000; at < large.size(); at += 60000) {
    bool last = at + 60000 >= large.size();
    rest += serverFrame(last ? 0x80 : 0x00, large.substr(at, 60000));
  }
  // The next message arrives either after the large one was returned or in the same feed, where
  // its bytes may already sit in the grown buffer.
  for (bool together : {false, true}) {
    auto peer = std::make_shared<MemoryStreamState>();
    WebSocket ws(std::make_unique<MemoryStream>(peer));
    std::size_t idle = ws.readBufferSize();
    EXPECT_LE(idle, 4096u);
    peer->feed(large126 + rest + (together ? serverFrame(0x81, "next") : ""));
    EXPECT_EQ(ws.readMessage().value(), large) << together;
    if (!together) peer->feed(serverFrame(0x81, "next"));
    EXPECT_EQ(ws.readMessage().value(), "next") << together;
    EXPECT_EQ(ws.readBufferSize(), idle) << together;
  }
}

// A data frame's payload goes from the stream straight into its message: the read buffer
// stays small while megabytes come, and a read deadline in the middle loses nothing.
TEST(WebSocketReadBuffer, StaysSmallWhileAMessagesPayloadIsReadIntoIt) {
  std::string large(3 * 1024 * 1024, '\0');
  // A repeating pattern of 23 letters shows lost or shifted bytes, which a uniform filling would
  // hide.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  const std::string frame = serverFrame(0x82, large);
  auto peer = std::make_shared<MemoryStreamState>();
  WebSocket ws(std::make_unique<MemoryStream>(peer));
  std::size_t idle = ws.readBufferSize();
  // The first half holds the complete 10-byte header and about 1.5 MiB of payload, so the read
  // starts on the message and then runs out of input.
  peer->feed(frame.substr(0, frame.size() / 2));
  ws.setReadDeadline(Clock::now() + 50ms);
  Result<std::string> early = ws.readMessage();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(ws.readBufferSize(), idle) << "half of the message has come";

  peer->feed(frame.substr(frame.size() / 2) + serverFrame(0x81, "next"));
  // The old deadline has passed and would fail this read too, so it is lifted before reading on.
  ws.setReadDeadline(kNoDeadline);
  Result<std::string> message = ws.readMessage();
  ASSERT_TRUE(message.ok());
  EXPECT_TRUE(message.value() == large);  // not EXPECT_EQ: no failure message of megabytes
  EXPECT_EQ(ws.readMessage().value(), "next");
  EXPECT_EQ(ws.readBufferSize(), idle);
}

TEST(WebSocketReceived, ReadsTheBytesThatCameWithTheAnswerFirst) {
  auto peer = std::make_shared<MemoryStreamState>();
  // The bytes given to the constructor end after the first byte of a second frame. Its length and
  // payload come from the stream, so both sources must join inside a header.
  WebSocket ws(std::make_unique<MemoryStream>(peer), serverFrame(0x81, "early") + "\x81");
  peer->feed("\x04late");
  EXPECT_EQ(ws.readMessage().value(), "early");
  EXPECT_EQ(ws.readMessage().value(), "late");
}

TEST(WebSocketPeerClose, FailsTheReadWithTheStatusAndEchoesIt) {
  struct Case {
    std::string payload;  // of the peer's close frame
    int code;             // the read's error code
    std::string echoed;   // payload of the client's answer
  } cases[] = {
      {closePayload(1000, "bye"), 1000, closePayload(1000, "")},
      {closePayload(4001, ""), 4001, closePayload(4001, "")},
      {"", kCloseNoStatus, ""},
  };
  for (const Case& c : cases) {
    auto peer = std::make_shared<MemoryStreamState>();
    WebSocket ws(std::make_unique<MemoryStream>(peer));
    // The text behind the close frame must never be returned: both reads below fail with the close
    // code.
    peer->feed(serverFrame(0x88, c.payload) + serverFrame(0x81, "after the close"));
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<std::string> read = ws.readMessage();
      ASSERT_FALSE(read.ok()) << c.code;
      EXPECT_EQ(read.error().kind, ErrorKind::Closed);
      EXPECT_EQ(read.error().code, c.code);
    }
    auto frames = testing::parseClientFrames(peer->output());
    ASSERT_TRUE(frames && frames->size() == 1) << "one answer, however often it is read";
    EXPECT_EQ(frames->front().opcode, 0x8);
    // Only the status code goes back, without the reason. A close frame without a status is
    // answered with an empty payload.
    EXPECT_EQ(frames->front().payload, c.echoed);
  }
}

TEST_F(WebSocketConnection, AStreamThatEndsWithoutACloseFrameIs1006) {
  // The second frame announces five bytes but the stream ends after three, so the part must not be
  // returned as a message.
  peer->feed(serverFrame(0x81, "whole") + "\x81\x05par");
  peer->end();
  EXPECT_EQ(ws.readMessage().value(), "whole");
  Result<std::string> read = ws.readMessage();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::Closed);
  EXPECT_EQ(read.error().code, kCloseAbnormal);
  EXPECT_TRUE(peer->output().empty());
}

TEST_F(WebSocketConnection, AProtocolViolationFailsTheReadAndSends1002) {
  // The second 0x81 is the mask bit with length 1, followed by four key bytes and one payload
  // byte. The correct frame behind it must not be read any more.
  peer->feed(serverFrame(0x81, "fine") + "\x81\x81\x01\x02\x03\x04x" + serverFrame(0x81, "x"));
  EXPECT_EQ(ws.readMessage().value(), "fine");
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> read = ws.readMessage();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ErrorKind::Protocol);
    EXPECT_EQ(read.error().code, kCloseProtocolError);
    EXPECT_EQ(read.error().text, "websocket: masked frame from the server");
  }
  std::vector<ClientFrame> frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x8);
  EXPECT_EQ(frames[0].payload, closePayload(1002, ""));
}

TEST_F(WebSocketConnection, AMessageOverTheLimitFailsTheReadAtItsHeaderAndSends1009) {
  // A header announcing 2^40 bytes, and no payload: the refusal may not wait for any.
  peer->feed(serverFrame(0x81, "fine") + std::string("\x82\x7F\x00\x00\x01\x00\0\0\0\0", 10));
  EXPECT_EQ(ws.readMessage().value(), "fine");
  ws.setReadDeadline(deadlineAfter(5s));  // a read waiting for the payload fails, and not here
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt repeats the error, yet the close frame below is counted once.
    Result<std::string> read = ws.readMessage();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ErrorKind::Protocol);
    EXPECT_EQ(read.error().code, kCloseMessageTooBig);
  }
  std::vector<ClientFrame> frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x8);
  EXPECT_EQ(frames[0].payload, closePayload(kCloseMessageTooBig, ""));
}

TEST_F(WebSocketConnection, AReadDeadlineFailsTheReadWhichMayGoOnLater) {
  // 0x0E announces 14 bytes: the 5 of "half " now and the 9 of "a message" later.
  peer->feed("\x81\x0Ehalf ");  // half a message before the deadline
  ws.setReadDeadline(deadlineAfter(50ms));
  auto start = Clock::now();
  Result<std::string> read = ws.readMessage();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::Timeout);
  EXPECT_LT(Clock::now() - start, 5s);

  // The deadline stays until changed.
  read = ws.readMessage();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::Timeout);

  ws.setReadDeadline(kNoDeadline);
  // These bytes have no header of their own; they complete the frame begun above. A read timeout
  // therefore keeps what has arrived, whereas a failed write is final.
  peer->feed("a message");
  EXPECT_EQ(ws.readMessage().value(), "half a message");
}

TEST_F(WebSocketConnection, CloseFromAnotherThreadEndsABlockedRead) {
  Event readEnded;
  std::thread closer([this, &readEnded] {
    // Waits until the read is blocked, so that close() has to wake it and does not merely precede
    // it.
    peer->waitForABlockedRead();
    ws.close();
    ws.close();
    // Only a guard against a hang: a read that close() left waiting is released by the end of
    // the input, so that the test fails instead.
    if (!readEnded.waitUntil(deadlineAfter(30s))) {
      ADD_FAILURE() << "the read still waits after close()";
      peer->end();
    }
  });
  Result<std::string> read = ws.readMessage();
  // Must come before the join: the closer waits for this event and would otherwise report a hang
  // after 30 seconds.
  readEnded.set();
  closer.join();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::Closed);
  EXPECT_EQ(read.error().code, 0) << "the stream's own failure, not a close frame";
  EXPECT_FALSE(ws.writeText("late").ok());
}

TEST_F(WebSocketConnection, MasksEveryFrameWithAFreshKey) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ws.writeText("message " + std::to_string(i)).ok());
  ASSERT_TRUE(ws.writePing("are you there").ok());
  ASSERT_TRUE(ws.writeClose(1000, "done").ok());
  std::vector<ClientFrame> frames = sent();
  // Twenty texts, one ping and one close.
  ASSERT_EQ(frames.size(), 22u);
  std::set<std::array<unsigned char, 4>> keys;
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(frames[i].opcode, 0x1);
    EXPECT_EQ(frames[i].payload, "message " + std::to_string(i));
  }
  for (const ClientFrame& frame : frames) {
    EXPECT_TRUE(frame.masked && frame.fin && frame.rsv == 0);
    keys.insert(frame.key);
  }
  // Of 22 random keys two may repeat by chance without failing the test; a fixed key would leave
  // just one in the set.
  EXPECT_GE(keys.size(), 20u) << "mask keys repeat";
  EXPECT_EQ(frames[20].opcode, 0x9);
  EXPECT_EQ(frames[20].payload, "are you there");
  EXPECT_EQ(frames[21].opcode, 0x8);
  EXPECT_EQ(frames[21].payload, closePayload(1000, "done"));
}

TEST_F(WebSocketConnection, RefusesOverLongControlPayloadsWithoutWriting) {
  // A control frame carries at most 125 bytes. In a close frame two of them are the status code,
  // so a reason of 124 makes 126 and is refused, while 123 just fits. The refusals do not spoil
  // the connection: the valid calls below still succeed.
  EXPECT_EQ(ws.writePing(std::string(126, 'p')).error().kind, ErrorKind::Other);
  EXPECT_EQ(ws.writeClose(1000, std::string(124, 'r')).error().kind, ErrorKind::Other);
  EXPECT_TRUE(peer->output().empty());
  EXPECT_TRUE(ws.writePing(std::string(125, 'p')).ok());
  EXPECT_TRUE(ws.writeClose(1000, std::string(123, 'r')).ok());
}

TEST_F(WebSocketConnection, AfterAFailedWriteEveryLaterWriteFailsAtOnce) {
  // A write that gives up may leave part of a frame in the stream, and whatever followed would be
  // taken for the rest of it. Hence the first failure is kept for all later writes.
  peer->hangWrites(true);
  ws.setWriteDeadline(deadlineAfter(50ms));
  Status first = ws.writeText("stuck");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, ErrorKind::Timeout);

  peer->hangWrites(false);
  // With no deadline and a working stream, a later Timeout can only be the remembered first error.
  ws.setWriteDeadline(kNoDeadline);
  int callsBefore = peer->writesStarted();
  // All three writes run before the loop body, as the list is built first; the call count below
  // shows that none reached the stream.
  for (Status later : {ws.writeText("x"), ws.writePing(), ws.writeClose(1000)}) {
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().kind, ErrorKind::Timeout);
  }
  EXPECT_EQ(peer->writesStarted(), callsBefore);
}

TEST_F(WebSocketConnection, SendsNothingButTheCloseAfterItsOwnClose) {
  ASSERT_TRUE(ws.writeClose(1000).ok());
  EXPECT_EQ(ws.writeText("x").error().kind, ErrorKind::Closed);
  EXPECT_EQ(ws.writePing().error().kind, ErrorKind::Closed);
  // The ping comes after the client's own close and gets no pong. The peer's close still ends the
  // read with its code, but is not answered by a second close.
  peer->feed(serverFrame(0x89, "late ping") + serverFrame(0x88, closePayload(1000, "")));
  Result<std::string> read = ws.readMessage();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, 1000);
  std::vector<ClientFrame> frames = sent();
  ASSERT_EQ(frames.size(), 1u) << "neither a pong nor a second close after the close";
}

TEST_F(WebSocketConnection, RepliesAndWritesFromManyThreadsNeverInterleave) {
  peer->writesInPieces = true;
  constexpr int kWriters = 4, kMessages = 25, kPings = 100;
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += serverFrame(0x89, "ping " + std::to_string(i));
  // The closing text lets the single readMessage() below pass through all the pings, answering
  // them while the writers run.
  peer->feed(pings + serverFrame(0x81, "last"));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kMessages; ++i) {
        // Payloads of 10, 310 and 610 bytes use both the one-byte and the 16-bit length form. Each
        // writer sends one letter only, so mixed letters in a payload betray interleaved writes.
        EXPECT_TRUE(ws.writeText(std::string(10 + 300 * (i % 3), static_cast<char>('a' + w))).ok());
      }
    });
  }
  EXPECT_EQ(ws.readMessage().value(), "last");
  // The output is parsed only after every writer has finished, when no frame can be half written.
  for (std::thread& writer : writers) writer.join();
  // A pong that cannot get the lock within its second is given up by design, which a loaded
  // machine may well cause here; the pongs that went out keep their order.
  std::vector<ClientFrame> frames = sent();
  int texts = 0, lastPing = -1;
  for (const ClientFrame& frame : frames) {
    if (frame.opcode == 0xA) {
      ASSERT_TRUE(frame.payload.starts_with("ping ")) << frame.payload;
      int ping = std::stoi(frame.payload.substr(5));
      // Strictly rising numbers allow gaps for dropped pongs, but neither repeats nor a changed
      // order.
      EXPECT_GT(ping, lastPing);
      lastPing = ping;
    } else {
      ASSERT_EQ(frame.opcode, 0x1);
      EXPECT_EQ(frame.payload.find_first_not_of(frame.payload[0]), std::string::npos);
      ++texts;
    }
  }
  // Unlike pongs, texts may not be dropped: 4 writers with 25 messages make 100.
  EXPECT_EQ(texts, kWriters * kMessages);
  EXPECT_GE(lastPing, 0) << "no pong at all";
}

TEST_F(WebSocketConnection, AStuckWriterCostsThePongNotTheRead) {
  peer->hangWrites(true);  // the caller's write below holds the write lock until close()
  std::thread writer([this] { EXPECT_FALSE(ws.writeText("never finishes").ok()); });
  while (peer->writesStarted() == 0) std::this_thread::yield();

  // Set once the other thread is already inside the stream's write. The time spent waiting for the
  // lock counts against this deadline, so the second text times out without reaching the stream.
  ws.setWriteDeadline(deadlineAfter(50ms));
  Status waiting = ws.writeText("waits for the lock");
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error().kind, ErrorKind::Timeout);

  // The pong cannot get the lock held by the stuck writer; the read must give it up and still
  // deliver the message behind the ping.
  peer->feed(serverFrame(0x89, "p") + serverFrame(0x81, "data"));
  auto start = Clock::now();
  EXPECT_EQ(ws.readMessage().value(), "data");
  EXPECT_LT(Clock::now() - start, 5s);
  // Ends the stuck write; without it the join would wait for ever.
  ws.close();
  writer.join();
  EXPECT_TRUE(peer->output().empty());
}

}  // namespace
}  // namespace torvak
