// WebSocket throughput on loopback: round trips of small messages against the Python
// `websockets` echo, the same frame bytes against a raw TCP echo (the limit of the transport),
// the client's own work per round trip over an in-memory echo, and the time to read a 50 MB
// message. Run beside the peers: bench/run_ws_bench.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/tcp.h"
#include "net/websocket.h"
#include "net/websocket_frame.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr int kRoundTrips = 20000;
constexpr int kBigRuns = 3;
const std::string kMessage(32, 'm');

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) {
    std::fprintf(stderr, "ws_bench: %s is not set (run under tests/peers/run_with_peers.py)\n",
                 name);
    std::exit(2);
  }
  return value;
}

[[noreturn]] void fail(const char* what, const Error& error) {
  std::fprintf(stderr, "ws_bench: %s: %s\n", what, error.text.c_str());
  std::exit(1);
}

std::unique_ptr<WebSocket> open(const std::string& url) {
  Result<std::unique_ptr<WebSocket>> ws = openWebSocket(url, {}, deadlineAfter(10s));
  if (!ws) fail("open", ws.error());
  return std::move(ws).value();
}

void report(const char* what, Seconds elapsed, int count) {
  std::printf("%-44s %9.0f round trips/s  (%.1f us each)\n", what, count / elapsed.count(),
              elapsed.count() * 1e6 / count);
}

void webSocketRoundTrips(const std::string& base) {
  std::unique_ptr<WebSocket> ws = open(base + "/echo");
  auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (Status sent = ws->writeText(kMessage); !sent) fail("write", sent.error());
    if (Result<std::string> echo = ws->readMessage(); !echo) fail("read", echo.error());
  }
  report("websocket echo (Python websockets), 32 B", Clock::now() - start, kRoundTrips);
}

// Answers every write with the server's frame of kMessage, at once: what is left of a round
// trip is the client's own work.
class InstantEcho final : public Stream {
 public:
  Result<std::size_t> read(std::span<char> buffer, TimePoint) override {
    std::size_t n = std::min(buffer.size(), pending_);
    std::memcpy(buffer.data(), answer_.data() + answer_.size() - pending_, n);
    pending_ -= n;
    return n;
  }
  Status write(std::string_view, TimePoint) override {
    pending_ = answer_.size();
    return {};
  }
  void close() override {}

 private:
  const std::string answer_ = std::string("\x81") + static_cast<char>(kMessage.size()) + kMessage;
  std::size_t pending_ = 0;
};

void clientWork() {
  WebSocket ws(std::make_unique<InstantEcho>());
  constexpr int kCount = 10 * kRoundTrips;
  auto start = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    if (Status sent = ws.writeText(kMessage); !sent) fail("write", sent.error());
    if (Result<std::string> echo = ws.readMessage(); !echo) fail("read", echo.error());
  }
  report("client work alone (in-memory echo), 32 B", Clock::now() - start, kCount);
}

// Writes the bytes of one masked frame and reads as many back, with no WebSocket work.
void tcpRoundTrips(const std::string& address) {
  std::size_t colon = address.rfind(':');
  auto port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
  Result<std::unique_ptr<Stream>> tcp =
      connectTcp(address.substr(0, colon), port, deadlineAfter(10s));
  if (!tcp) fail("connect", tcp.error());
  Stream& stream = *tcp.value();
  const std::string frame = encodeClientFrame(Opcode::Text, kMessage, {1, 2, 3, 4});
  std::vector<char> buffer(frame.size());
  auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (Status sent = stream.write(frame, kNoDeadline); !sent) fail("write", sent.error());
    for (std::size_t got = 0; got < frame.size();) {
      Result<std::size_t> n = stream.read(std::span(buffer).subspan(got), kNoDeadline);
      if (!n || n.value() == 0) fail("read", n ? Error{ErrorKind::Closed, "ended"} : n.error());
      got += n.value();
    }
  }
  report("raw TCP echo of the same frame bytes", Clock::now() - start, kRoundTrips);
}

void readBigMessage(const std::string& base) {
  std::vector<double> runs;
  std::size_t size = 0;
  for (int run = 0; run < kBigRuns; ++run) {
    std::unique_ptr<WebSocket> ws = open(base + "/big");
    auto start = Clock::now();
    Result<std::string> message = ws->readMessage();
    Seconds elapsed = Clock::now() - start;
    if (!message) fail("read", message.error());
    size = message.value().size();
    runs.push_back(elapsed.count());
  }
  std::sort(runs.begin(), runs.end());
  double mb = static_cast<double>(size) / (1024 * 1024);
  std::printf(
      "read one %.0f MB text message                best %.3f s, median %.3f s (%.0f MB/s)\n", mb,
      runs.front(), runs[runs.size() / 2], mb / runs.front());
}

}  // namespace
}  // namespace torvak

int main() {
  std::string ws = torvak::env("TORVAK_PEER_WS");
  std::string tcp = torvak::env("TORVAK_PEER_TCP_ECHO");
  torvak::webSocketRoundTrips(ws);
  torvak::tcpRoundTrips(tcp);
  torvak::clientWork();
  torvak::readBigMessage(ws);
  return 0;
}
