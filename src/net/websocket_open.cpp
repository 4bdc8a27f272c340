// Opening a WebSocket connection: the transport (TCP, then TLS for wss) and the upgrade.
#include <array>

#include "net/http_head.h"
#include "net/random_bytes.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "net/websocket_handshake.h"

namespace torvak {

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
    // Tested only after the search found no end, so received can pass the limit by up to one chunk
    // of 4096 bytes before the loop gives up.
    if (received.size() > kMaxHttpHeadSize) return badHandshake();
    // Tells the next search how much was already looked through, so that a head arriving in small
    // pieces is not scanned from its start after each read.
    searched = received.size();
    Result<std::size_t> got = stream.read(chunk, deadline);
    if (!got) return got.error();
    if (got.value() == 0) return badHandshake();
    received.append(chunk, got.value());
  }
}

}  // namespace

// Owns the stream from here on: any failure returns without it, and so destroys it.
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
  // The parser's own error is replaced, so that an unreadable head and a refused upgrade look the
  // same to the caller.
  if (!answer) return badHandshake();
  if (Status checked = checkUpgradeAnswer(answer.value(), key); !checked) return checked.error();
  // What was read past the head is already frame data and must reach the WebSocket, or its first
  // frames would be lost. With 200 bytes received and a head of 150, the last 50 are handed on.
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
  // TLS has to be up before the upgrade request is written, so that the key and the caller's
  // headers travel encrypted. The one deadline covers connecting, TLS and the upgrade together.
  if (url.value().secure()) {
    stream = startTls(std::move(stream).value(), url.value().host, options.tls, deadline);
    if (!stream) return stream.error();
  }
  return upgradeToWebSocket(std::move(stream).value(), url.value(), options.headers, deadline);
}

}  // namespace torvak
