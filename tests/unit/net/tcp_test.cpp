// TCP streams against the Python peers of tests/peers/peer_tls.py.
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/environment.h"
#include "peer_address.h"
#include "test_support.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

using testing::peer;
using testing::PeerAddress;
using testing::readExactly;

std::unique_ptr<Stream> connectOrFail(const PeerAddress& address) {
  Result<std::unique_ptr<Stream>> stream =
      connectTcp(address.host, address.port, deadlineAfter(5s));
  EXPECT_TRUE(stream.ok()) << stream.error().text;
  return stream.ok() ? std::move(stream).value() : nullptr;
}

std::string patternOfSize(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

double secondsSince(TimePoint start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void expectEchoes(const PeerAddress& address) {
  std::unique_ptr<Stream> stream = connectOrFail(address);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write("hello", deadlineAfter(5s)).ok());
  EXPECT_EQ(readExactly(*stream, 5, deadlineAfter(5s)), "hello");
}

TEST(Tcp, EchoesOverIpv4) {
  auto echo = peer("TORVAK_PEER_TCP_ECHO");
  if (!echo) GTEST_SKIP() << "no echo peer";
  expectEchoes(*echo);
}

TEST(Tcp, EchoesOverIpv6Loopback) {
  auto echo = peer("TORVAK_PEER_TCP_ECHO6");
  if (!echo) GTEST_SKIP() << "no IPv6 loopback";
  expectEchoes(*echo);
}

TEST(Tcp, ResolvesLocalhost) {
  auto echo = peer("TORVAK_PEER_TCP_ECHO");
  if (!echo) GTEST_SKIP() << "no echo peer";
  expectEchoes({"localhost", echo->port});
}

// One reader and one writer at once, with more data than the socket buffers hold.
TEST(Tcp, CarriesManyBytesBothWaysAtOnce) {
  auto echo = peer("TORVAK_PEER_TCP_ECHO");
  if (!echo) GTEST_SKIP() << "no echo peer";
  std::unique_ptr<Stream> stream = connectOrFail(*echo);
  ASSERT_TRUE(stream);
  const std::string sent = patternOfSize(4 << 20);
  std::thread writer([&] {
    Status written = stream->write(sent, deadlineAfter(30s));
    EXPECT_TRUE(written.ok()) << written.error().text;
  });
  std::string received = readExactly(*stream, sent.size(), deadlineAfter(30s));
  writer.join();
  EXPECT_TRUE(received == sent);
}

TEST(Tcp, PeerEndReadsAsZeroAndLaterWritesFailWithoutSignal) {
  auto bye = peer("TORVAK_PEER_TCP_BYE");
  if (!bye) GTEST_SKIP() << "no closing peer";
  std::unique_ptr<Stream> stream = connectOrFail(*bye);
  ASSERT_TRUE(stream);
  EXPECT_EQ(readExactly(*stream, 3, deadlineAfter(5s)), "bye");
  char buffer[10];
  for (int i = 0; i < 2; ++i) {  // and stays ended
    Result<std::size_t> got = stream->read(buffer, deadlineAfter(5s));
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value(), 0u);
  }
  // The first write may still be taken; the peer's reset then fails a later one, which must
  // come back as an error rather than a SIGPIPE that ends the process.
  Status written;
  for (TimePoint until = deadlineAfter(5s); written.ok() && Clock::now() < until;) {
    written = stream->write(std::string(1024, 'x'), deadlineAfter(1s));
    std::this_thread::yield();
  }
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::Io) << written.error().text;
}

TEST(Tcp, RefusedConnectionSaysSo) {
  auto refusing = peer("TORVAK_PEER_TCP_REFUSED");
  if (!refusing) GTEST_SKIP() << "no refusing peer";
  Result<std::unique_ptr<Stream>> stream =
      connectTcp(refusing->host, refusing->port, deadlineAfter(5s));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, ErrorKind::Refused);
  EXPECT_EQ(stream.error().text, "dial tcp 127.0.0.1:" + std::to_string(refusing->port) +
                                     ": connect: connection refused");
}

TEST(Tcp, UnknownNameFailsToResolve) {
  Result<std::unique_ptr<Stream>> stream = connectTcp("nothing.invalid", 80, deadlineAfter(10s));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, ErrorKind::Resolve) << stream.error().text;
  EXPECT_TRUE(stream.error().text.starts_with("lookup nothing.invalid: ")) << stream.error().text;
}

TEST(Tcp, PassedDeadlineStopsTheLookup) {
  Result<std::unique_ptr<Stream>> stream = connectTcp("localhost", 80, Clock::now() - 1s);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(stream.error().text, "dial tcp localhost:80: i/o timeout");
}

// Deadlines from none up to the time a lookup and a connection take: each call either gives up
// with the timeout or connects, and the lookup threads that end after their calls meet what
// those calls left behind (a lookup held up for certain: tcp_posix_test.cpp).
TEST(Tcp, DeadlinesAroundTheLookupTimeEndInATimeoutOrAConnection) {
  auto echo = peer("TORVAK_PEER_TCP_ECHO");
  if (!echo) GTEST_SKIP() << "no echo peer";
  std::string timeoutText = "dial tcp localhost:" + std::to_string(echo->port) + ": i/o timeout";
  int timeouts = 0;
  std::unique_ptr<Stream> connected;
  // Up to 10 ms in steps of 50 us, then one deadline that any lookup of localhost meets.
  for (int step = 0; step <= 201 && !connected; ++step) {
    auto wait = step <= 200 ? std::chrono::microseconds(step * 50) : std::chrono::microseconds(10s);
    Result<std::unique_ptr<Stream>> stream =
        connectTcp("localhost", echo->port, deadlineAfter(wait));
    if (stream.ok()) {
      connected = std::move(stream).value();
    } else {
      EXPECT_EQ(stream.error().text, timeoutText) << "after " << wait.count() << " us";
      ++timeouts;
    }
  }
  EXPECT_GE(timeouts, 1) << "not even a deadline that had passed gave up";
  ASSERT_TRUE(connected);
  ASSERT_TRUE(connected->write("late", deadlineAfter(5s)).ok());
  EXPECT_EQ(readExactly(*connected, 4, deadlineAfter(5s)), "late");
}

class SilentPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto silent = peer("TORVAK_PEER_TCP_SILENT");
    if (!silent) GTEST_SKIP() << "no silent peer";
    stream_ = connectOrFail(*silent);
    ASSERT_TRUE(stream_);
  }

  // More than the socket buffers of both ends hold, so a write to a peer that never reads
  // blocks.
  const std::string flood_ = std::string(16 << 20, 'x');
  std::unique_ptr<Stream> stream_;
};

TEST_F(SilentPeer, ReadDeadlinePasses) {
  TimePoint start = Clock::now();
  char buffer[100];
  Result<std::size_t> got = stream_->read(buffer, deadlineAfter(200ms));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
  EXPECT_NE(got.error().text.find("i/o timeout"), std::string::npos) << got.error().text;
  EXPECT_GE(secondsSince(start), 0.19);
  EXPECT_LT(secondsSince(start), 5.0);
}

TEST_F(SilentPeer, WriteDeadlinePasses) {
  TimePoint start = Clock::now();
  Status written = stream_->write(flood_, deadlineAfter(300ms));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::Timeout);
  EXPECT_NE(written.error().text.find("i/o timeout"), std::string::npos) << written.error().text;
  EXPECT_LT(secondsSince(start), 5.0);
}

// close() from another thread ends a read and a write that wait without a deadline: without it
// they would wait for ever.
TEST_F(SilentPeer, CloseUnblocksReaderAndWriter) {
  std::atomic<testing::SystemThreadId> readerId{0}, writerId{0};
  std::atomic<bool> readEnded{false}, writeEnded{false};
  std::optional<Error> readError, writeError;
  std::thread reader([&] {
    char buffer[100];
    readerId = testing::currentSystemThreadId();
    Result<std::size_t> got = stream_->read(buffer, kNoDeadline);
    if (!got) readError = got.error();
    readEnded = true;
  });
  std::thread writer([&] {
    writerId = testing::currentSystemThreadId();
    Status written = stream_->write(flood_, kNoDeadline);
    if (!written) writeError = written.error();
    writeEnded = true;
  });
  for (std::atomic<testing::SystemThreadId>* id : {&readerId, &writerId}) {
    while (*id == 0) std::this_thread::yield();
    EXPECT_TRUE(testing::waitUntilBlocked(*id)) << "a call never blocked";
  }
  EXPECT_FALSE(readEnded);
  EXPECT_FALSE(writeEnded);
  stream_->close();
  reader.join();
  writer.join();
  ASSERT_TRUE(readError && writeError);
  EXPECT_EQ(readError->kind, ErrorKind::Closed) << readError->text;
  EXPECT_EQ(writeError->kind, ErrorKind::Closed) << writeError->text;

  char buffer[10];
  Result<std::size_t> later = stream_->read(buffer, deadlineAfter(1s));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind, ErrorKind::Closed);
  stream_->close();  // harmless twice
}

}  // namespace
}  // namespace torvak
