// The client against a well-behaved server, Python's `websockets` (tests/peers/peer_websocket.py),
// plain and over TLS: messages both ways, the server's pings and closes, a 50 MB message,
// deadlines and a close from another thread.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/environment.h"
#include "common/event.h"
#include "net/websocket.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

// Each test opens its own connection to the peer whose address comes from the environment. Without
// that address the tests are skipped and do not fail.
class WebSocketPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> base = getEnvironmentVariable("TORVAK_PEER_WS");
    // A skip in SetUp() also keeps the test's body from running, so base_ is never used unset.
    if (!base) GTEST_SKIP() << "no WebSocket peer (run under tests/peers/run_with_peers.py)";
    base_ = *base;
  }

  // Opens base + path (or a whole URL) and gives every read 20 s.
  std::unique_ptr<WebSocket> open(const std::string& path, const WebSocketOptions& options = {}) {
    // Text with "://" is taken as a complete URL, which the TLS test needs because its peer has
    // another address.
    std::string url = path.find("://") == std::string::npos ? base_ + path : path;
    Result<std::unique_ptr<WebSocket>> ws = openWebSocket(url, options, deadlineAfter(20s));
    EXPECT_TRUE(ws.ok()) << url << ": " << ws.error().text;
    // A function that returns a value cannot use ASSERT, so a failed opening is recorded and null
    // returned. Callers must check the pointer before they use it.
    if (!ws.ok()) return nullptr;
    // Tests that need another deadline set it again after open().
    ws.value()->setReadDeadline(deadlineAfter(20s));
    return std::move(ws).value();
  }

  std::string base_;
};

// Records a failed read and returns an empty string, so the caller's comparison runs on without
// touching a missing value.
std::string read(WebSocket& ws) {
  Result<std::string> message = ws.readMessage();
  EXPECT_TRUE(message.ok()) << message.error().text;
  return message.ok() ? message.value() : std::string();
}

TEST_F(WebSocketPeer, EchoesMessagesAcrossTheLengthForms) {
  std::unique_ptr<WebSocket> ws = open("/echo");
  ASSERT_TRUE(ws);
  // Has sizes on both sides of the changes at 126 and 65536, plus an empty message and 1 MiB.
  for (std::size_t size : {0, 1, 125, 126, 65535, 65536, 1 << 20}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(ws->writeText(text).ok()) << size;
    EXPECT_EQ(read(*ws), text) << size;
  }
}

TEST_F(WebSocketPeer, SendsTheExtraHeadersAndOffersNothingElse) {
  WebSocketOptions options;
  options.headers = {{"User-Agent", "TORVAK-Agent/1.5.0"}};
  std::unique_ptr<WebSocket> ws = open("/headers", options);
  ASSERT_TRUE(ws);
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object() check
  // below catches.
  nlohmann::json headers = nlohmann::json::parse(read(*ws), nullptr, false);
  ASSERT_TRUE(headers.is_object());
  EXPECT_EQ(headers.value("user-agent", ""), "TORVAK-Agent/1.5.0");
  EXPECT_EQ(headers.value("host", ""), base_.substr(5));
  for (const char* absent : {"sec-websocket-extensions", "sec-websocket-protocol", "cookie"}) {
    EXPECT_FALSE(headers.contains(absent)) << absent;
  }
}

TEST_F(WebSocketPeer, AnswersTheServersPingWhileReading) {
  std::unique_ptr<WebSocket> ws = open("/ping");
  ASSERT_TRUE(ws);
  // The test calls nothing but readMessage(), so the answer to the ping has to be sent from within
  // that call.
  EXPECT_EQ(read(*ws), "pong ok");
}

TEST_F(WebSocketPeer, JoinsFragmentsWithAPingBetweenThem) {
  std::unique_ptr<WebSocket> ws = open("/fragments");
  ASSERT_TRUE(ws);
  EXPECT_EQ(read(*ws), "Hello");
  EXPECT_EQ(read(*ws), "pong ok");
}

TEST_F(WebSocketPeer, ACloseByTheServerFailsTheReadWithItsStatus) {
  for (int code : {1000, 1001, 4001}) {
    // A close ends the connection, so each status needs a new one.
    std::unique_ptr<WebSocket> ws = open("/close?code=" + std::to_string(code) + "&reason=bye");
    ASSERT_TRUE(ws);
    Result<std::string> message = ws->readMessage();
    ASSERT_FALSE(message.ok()) << code;
    EXPECT_EQ(message.error().kind, ErrorKind::Closed);
    EXPECT_EQ(message.error().code, code);
  }
}

TEST_F(WebSocketPeer, TheServerEchoesOurPingAndClose) {
  std::unique_ptr<WebSocket> ws = open("/echo");
  ASSERT_TRUE(ws);
  // The pong that comes back is no message, so the read below must pass over it and go on to the
  // close.
  ASSERT_TRUE(ws->writePing("are you there").ok());
  // Only sends the close frame; the server's reply to it is what ends the read below, with the
  // same status.
  ASSERT_TRUE(ws->writeClose(4003, "done").ok());
  Result<std::string> message = ws->readMessage();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().kind, ErrorKind::Closed);
  EXPECT_EQ(message.error().code, 4003);
}

TEST_F(WebSocketPeer, ReadsAFiftyMegabyteMessage) {
  std::unique_ptr<WebSocket> ws = open("/big");
  ASSERT_TRUE(ws);
  std::string message = read(*ws);
  const std::string_view pattern = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string expected;
  // The loop adds whole patterns of 36 characters and ends 16 past the target, so the extra room
  // avoids a second allocation of this size before resize() trims it.
  expected.reserve(50u * 1024 * 1024 + pattern.size());
  while (expected.size() < 50u * 1024 * 1024) expected += pattern;
  expected.resize(50u * 1024 * 1024);
  ASSERT_EQ(message.size(), expected.size());
  // Compares inside EXPECT_TRUE because EXPECT_EQ would print both 50 MiB strings on a mismatch.
  EXPECT_TRUE(message == expected) << "the message differs from the pattern";
}

TEST_F(WebSocketPeer, AReadDeadlineEndsAQuietRead) {
  std::unique_ptr<WebSocket> ws = open("/echo");
  ASSERT_TRUE(ws);
  // Replaces the 20 s set by open().
  ws->setReadDeadline(deadlineAfter(200ms));
  auto start = Clock::now();
  Result<std::string> message = ws->readMessage();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().kind, ErrorKind::Timeout);
  // Far more than 200 ms, so that a busy machine does not fail the test, yet well below the 20 s
  // of open().
  EXPECT_LT(Clock::now() - start, 5s);
  // The old deadline has passed, so it is lifted before the next read. The echo then shows that a
  // timeout leaves the connection usable.
  ws->setReadDeadline(kNoDeadline);
  ASSERT_TRUE(ws->writeText("still here").ok());
  EXPECT_EQ(read(*ws), "still here");
}

TEST_F(WebSocketPeer, CloseFromAnotherThreadEndsABlockedRead) {
  std::unique_ptr<WebSocket> ws = open("/echo");
  ASSERT_TRUE(ws);
  // With no deadline, the read cannot end by a timeout that would look like success.
  ws->setReadDeadline(kNoDeadline);
  // Zero means that the reader thread has not started yet.
  std::atomic<testing::SystemThreadId> readerId{0};
  // Written by the reader thread and looked at only after join(), so it needs no lock.
  std::optional<Result<std::string>> message;
  Event ended;
  std::thread reader([&] {
    readerId = testing::currentSystemThreadId();
    message = ws->readMessage();  // the echo server sends nothing unasked
    ended.set();
  });
  while (readerId == 0) std::this_thread::yield();
  // Closing before the read has blocked would test an easier case, a read on a stream that is
  // already closed.
  EXPECT_TRUE(testing::waitUntilBlocked(readerId)) << "the read never blocked";
  ws->close();
  // Only a guard against a hang: a read that close() left waiting gets an echo instead.
  if (!ended.waitUntil(deadlineAfter(30s))) {
    ADD_FAILURE() << "the read still waits after close()";
    (void)ws->writeText("wake");
  }
  // Must come before the result is read, and before ws, which the thread uses, is destroyed.
  reader.join();
  ASSERT_TRUE(message);
  ASSERT_FALSE(message->ok());
  EXPECT_EQ(message->error().kind, ErrorKind::Closed);
  // Code 0 tells this apart from a close sent by the server, where the code is the status.
  EXPECT_EQ(message->error().code, 0) << "the stream's own failure, not a close frame";
  // A second close() must do no harm, and writing afterwards must fail.
  ws->close();
  EXPECT_FALSE(ws->writeText("after close").ok());
}

TEST_F(WebSocketPeer, EchoesOverTlsWithTheTestCa) {
  std::optional<std::string> wss = getEnvironmentVariable("TORVAK_PEER_WSS");
  std::optional<std::string> ca = getEnvironmentVariable("TORVAK_PEER_WSS_CA_PEM");
  if (!wss || !ca) GTEST_SKIP() << "no WSS peer";
  WebSocketOptions options;
  // The peer's certificate is signed by a test CA, so that CA has to be added for this one
  // connection.
  options.tls.extraRootsPem = {*ca};
  std::unique_ptr<WebSocket> ws = open(*wss + "/echo", options);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->writeText("secure").ok());
  EXPECT_EQ(read(*ws), "secure");

  // Without the test CA the certificate is unknown, and TLS says so in its own words.
  Result<std::unique_ptr<WebSocket>> refused =
      openWebSocket(*wss + "/echo", {}, deadlineAfter(20s));
  // The options are per call: the CA given to the first connection must not count for this one.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Tls) << refused.error().text;
}

TEST_F(WebSocketPeer, KeepsTheLowerLayersFailures) {
  // The scheme alone is refused, so nothing has to listen at this address.
  Result<std::unique_ptr<WebSocket>> ws = openWebSocket("http://127.0.0.1/", {}, deadlineAfter(5s));
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().text, "malformed ws or wss URL");
  // "0x" is no port number, so the URL parser's own Parse error must come through unchanged.
  ws = openWebSocket("ws://127.0.0.1:0x/", {}, deadlineAfter(5s));
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().kind, ErrorKind::Parse);

  // The two checks above need no peer and have already run when this skips.
  std::optional<std::string> refusing = getEnvironmentVariable("TORVAK_PEER_TCP_REFUSED");
  if (!refusing) GTEST_SKIP() << "no refusing port";
  ws = openWebSocket("ws://" + *refusing + "/", {}, deadlineAfter(5s));
  ASSERT_FALSE(ws.ok());
  // The refusal by the TCP layer must keep its own kind and not turn into a handshake error.
  EXPECT_EQ(ws.error().kind, ErrorKind::Refused) << ws.error().text;
}

}  // namespace
}  // namespace torvak
