#include "net/websocket.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "net/http_head.h"
#include "net/random_bytes.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/websocket_handshake.h"

namespace torvak {

namespace {

// An idle connection brings a few small frames a minute, and a thousand of them wait at once:
// each reads into a small buffer, which grows (doubling) while reads fill it, up to the
// largest read, and goes back to small once the message that needed it is read. A data
// frame's payload is read straight into its message instead.
constexpr std::size_t kSmallRead = 2 * 1024;
constexpr std::size_t kLargestRead = 64 * 1024;
// A read straight into a message takes at most this much, whatever is left of its frame.
constexpr std::size_t kLargestPayloadRead = 1024 * 1024;
// Pong and close replies get this long, including the wait for a write in progress.
constexpr auto kReplyTimeout = std::chrono::seconds(1);

Error controlTooLong() {
  return Error{ErrorKind::Other, "websocket: control frame payload over 125 bytes"};
}

}  // namespace

bool WebSocket::WriteLock::acquire(TimePoint deadline) {
  MutexLock lock(mutex_);
  auto free = [this]() REQUIRES(mutex_) { return !held_; };
  if (deadline == kNoDeadline) {
    released_.wait(lock, free);  // wait_until cannot take the largest time point
  } else if (!released_.wait_until(lock, deadline, free)) {
    return false;
  }
  held_ = true;
  return true;
}

void WebSocket::WriteLock::release() {
  {
    MutexLock lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

WebSocket::WebSocket(std::unique_ptr<Stream> stream, std::string received)
    : stream_(std::move(stream)), received_(std::move(received)), buffer_(kSmallRead) {
  pending_ = received_;
}

Result<std::string> WebSocket::readMessage() {
  if (readError_) return *readError_;
  for (;;) {
    Result<WebSocketEvent> next = nextEvent();
    if (!next) return fail(next.error());
    WebSocketEvent& event = next.value();
    switch (event.kind) {
      case WebSocketEvent::Kind::Message:
        shrinkReadBuffer();
        return std::move(event.payload);
      case WebSocketEvent::Kind::Ping:
        reply(Opcode::Pong, event.payload);
        break;
      case WebSocketEvent::Kind::Close:
        // 5.5.1: echo the status; a frame without one is answered by one without one.
        reply(Opcode::Close, event.closeCode == kCloseNoStatus
                                 ? std::string()
                                 : closePayload(static_cast<uint16_t>(event.closeCode), {}));
        return fail(peerClosed(event));
      case WebSocketEvent::Kind::Pong:
      case WebSocketEvent::Kind::NeedMore:
        break;
    }
  }
}

// The next decoded item, reading from the stream whenever the decoder needs more.
Result<WebSocketEvent> WebSocket::nextEvent() {
  for (;;) {
    // Also finishes a frame whose last bytes a read put straight into its message.
    Result<WebSocketEvent> event = decoder_.decode(pending_);
    if (!event) {
      // 7.4.1: 1002 for broken framing, 1009 for a message over the limit.
      reply(Opcode::Close, closePayload(static_cast<uint16_t>(event.error().code), {}));
      return event;
    }
    if (event.value().kind != WebSocketEvent::Kind::NeedMore) return event;
    if (Status read = readMore(); !read) return read.error();
  }
}

// A data frame's payload is read from the stream straight into its message, which is where it
// stays; everything else (headers, control frames, what came with them) through the buffer.
// The decoder has taken every byte read before, so the buffer is free to change here.
Status WebSocket::readMore() {
  std::span<char> room = decoder_.payloadRoom(kLargestPayloadRead);
  if (room.empty() && grownTo_ > buffer_.size()) resizeReadBuffer(grownTo_);
  std::span<char> into = room.empty() ? std::span<char>(buffer_) : room;
  Result<std::size_t> got = stream_->read(into, readDeadline_.load());
  if (!got) return got.error();
  if (got.value() == 0) {
    return Error{ErrorKind::Closed, "websocket: the connection ended without a close frame",
                 kCloseAbnormal};
  }
  lastReceived_.store(Clock::now());
  if (!room.empty()) {
    decoder_.commitPayload(got.value());
    return {};
  }
  pending_ = std::string_view(buffer_.data(), got.value());
  if (got.value() == buffer_.size() && buffer_.size() < kLargestRead) {
    grownTo_ = std::min(buffer_.size() * 2, kLargestRead);
  }
  return {};
}

// Between reads only: pending_ may point into the buffer.
void WebSocket::resizeReadBuffer(std::size_t size) {
  std::vector<char>(size).swap(buffer_);  // a new one: shrinking in place keeps the memory
}

void WebSocket::shrinkReadBuffer() {
  grownTo_ = 0;
  if (buffer_.size() > kSmallRead && pending_.empty()) resizeReadBuffer(kSmallRead);
}

// A read that passed its deadline lost nothing (the decoder keeps partial frames), so only
// other failures stay.
Result<std::string> WebSocket::fail(Error error) {
  if (error.kind != ErrorKind::Timeout) readError_ = error;
  return error;
}

Error WebSocket::peerClosed(const WebSocketEvent& close) {
  std::string text = "websocket: closed by the peer with status " + std::to_string(close.closeCode);
  if (!close.payload.empty()) text += ": " + close.payload;
  return Error{ErrorKind::Closed, std::move(text), close.closeCode};
}

// The reader's replies wait at most a second in all; a writer stuck for longer costs the
// reply, not the read.
void WebSocket::reply(Opcode opcode, std::string_view payload) {
  TimePoint deadline = deadlineAfter(kReplyTimeout);
  if (!writeLock_.acquire(deadline)) return;
  WriteLock::Scope held(writeLock_, std::adopt_lock);
  (void)writeFrameLocked(opcode, payload, deadline);
}

Status WebSocket::writeText(std::string_view text) {
  return writeFrame(Opcode::Text, text, writeDeadline_.load());
}

Status WebSocket::writePing(std::string_view payload) {
  if (payload.size() > kMaxControlPayload) return controlTooLong();
  return writeFrame(Opcode::Ping, payload, writeDeadline_.load());
}

Status WebSocket::writeClose(uint16_t code, std::string_view reason) {
  if (reason.size() + 2 > kMaxControlPayload) return controlTooLong();
  return writeFrame(Opcode::Close, closePayload(code, reason), writeDeadline_.load());
}

Status WebSocket::writeFrame(Opcode opcode, std::string_view payload, TimePoint deadline) {
  if (!writeLock_.acquire(deadline)) {
    return Error{ErrorKind::Timeout, "websocket: write deadline passed waiting for another write"};
  }
  WriteLock::Scope held(writeLock_, std::adopt_lock);
  return writeFrameLocked(opcode, payload, deadline);
}

// A frame cut short leaves the peer mid-frame, so the first failure ends all writing (5.2).
Status WebSocket::writeFrameLocked(Opcode opcode, std::string_view payload, TimePoint deadline) {
  if (writeError_) return *writeError_;
  if (closeSent_) return Error{ErrorKind::Closed, "websocket: close frame already sent"};
  MaskKey key;
  if (Status random = randomBytes(key); !random) return random;
  Status written = stream_->write(encodeClientFrame(opcode, payload, key), deadline);
  if (!written) {
    writeError_ = written.error();
    return written;
  }
  if (opcode == Opcode::Close) closeSent_ = true;
  return {};
}

// Opening a WebSocket connection: the transport (TCP, then TLS for wss) and the upgrade.
namespace {

Error badHandshake() {
  return Error{ErrorKind::Protocol, "websocket: bad handshake"};
}

// Reads until the answer's head is complete; returns where it ends in `received`, which may
// hold the first frames after it. A stream that ends or a head that never ends is no switch of
// protocols.
Result<std::size_t> readAnswerHead(Stream& stream, std::string& received, TimePoint deadline) {
  char chunk[4096];
  std::size_t searched = 0;
  for (;;) {
    std::size_t end = findHttpHeadEnd(received, searched);
    if (end != std::string::npos) return end;
    if (received.size() > kMaxHttpHeadSize) return badHandshake();
    searched = received.size();
    Result<std::size_t> got = stream.read(chunk, deadline);
    if (!got) return got.error();
    if (got.value() == 0) return badHandshake();
    received.append(chunk, got.value());
  }
}

}  // namespace

Result<std::unique_ptr<WebSocket>> upgradeToWebSocket(std::unique_ptr<Stream> stream,
                                                      const Url& url,
                                                      std::span<const HttpHeader> headers,
                                                      TimePoint deadline) {
  std::array<unsigned char, 16> nonce;
  if (Status random = randomBytes(nonce); !random) return random.error();
  std::string key = webSocketKey(nonce);
  Result<std::string> request = upgradeRequest(url, key, headers);
  if (!request) return request.error();
  if (Status sent = stream->write(request.value(), deadline); !sent) return sent.error();

  std::string received;
  Result<std::size_t> headEnd = readAnswerHead(*stream, received, deadline);
  if (!headEnd) return headEnd.error();
  Result<HttpHead> answer = parseHttpHead(std::string_view(received).substr(0, headEnd.value()));
  if (!answer) return badHandshake();
  if (Status checked = checkUpgradeAnswer(answer.value(), key); !checked) return checked.error();
  received.erase(0, headEnd.value());
  return std::make_unique<WebSocket>(std::move(stream), std::move(received));
}

Result<std::unique_ptr<WebSocket>> openWebSocket(std::string_view text,
                                                 const WebSocketOptions& options,
                                                 TimePoint deadline) {
  Result<Url> url = parseWebSocketUrl(text);
  if (!url) return url.error();
  Result<std::unique_ptr<Stream>> stream = connectTcp(url.value().host, url.value().port, deadline);
  if (!stream) return stream.error();
  if (url.value().secure()) {
    stream = startTls(std::move(stream).value(), url.value().host, options.tls, deadline);
    if (!stream) return stream.error();
  }
  return upgradeToWebSocket(std::move(stream).value(), url.value(), options.headers, deadline);
}

}  // namespace torvak
