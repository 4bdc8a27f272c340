/*
 * Builds the client's upgrade request and checks the server's answer to it, working on strings
 * alone. The key that goes into upgradeRequest must also be given to checkUpgradeAnswer, which
 * works out the expected accept value from it through webSocketAccept. Nothing is kept between the
 * calls, so the caller holds the key meanwhile. Every failed check of the answer gives the same
 * error, which does not tell which check it was.
 */
#include "net/websocket_handshake.h"

#include "common/base64.h"
#include "common/json_text.h"
#include "net/sha1.h"

namespace torvak {

namespace {

// 4.2.2: the server proves it read the key by hashing it with this fixed GUID.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Error badHandshake() {
  return Error{ErrorKind::Protocol, "websocket: bad handshake"};
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether any field named `name` lists `token` in its comma-separated value (RFC 9110 5.3:
// repeated fields are one list).
bool headerHasToken(std::span<const HttpHeader> headers, std::string_view name,
                    std::string_view token) {
  for (const HttpHeader& header : headers) {
    if (!equalFoldAscii(header.name, name)) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (equalFoldAscii(trimBlanks(rest.substr(0, comma)), token)) return true;
      // After the last item comma is npos, so rest becomes empty and the loop ends. "keep-alive,
      // Upgrade" is compared as "keep-alive" and then, with its blank trimmed, as "Upgrade".
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

bool isSafeHeaderValue(std::string_view value) {
  // The length 3 is spelled out because a plain literal would be read only up to its NUL, leaving
  // that byte unchecked. A CR or LF let through would end the header line early and let the value
  // add lines to the request.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<Url> parseWebSocketUrl(std::string_view text) {
  std::size_t schemeEnd = text.find("://");
  // Text without "://" skips these checks and is left to parseUrl to judge.
  if (schemeEnd != std::string_view::npos) {
    std::string_view scheme = text.substr(0, schemeEnd);
    std::string_view rest = text.substr(schemeEnd + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    bool wsScheme = equalFoldAscii(scheme, "ws") || equalFoldAscii(scheme, "wss");
    if (!wsScheme || authority.find('@') != std::string_view::npos) {
      return Error{ErrorKind::Parse, "malformed ws or wss URL"};
    }
  }
  return parseUrl(text);
}

std::string webSocketKey(const std::array<unsigned char, 16>& nonce) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

std::string webSocketAccept(std::string_view key) {
  // The hash runs over the key's base64 text as it was sent, not over the 16 bytes behind it.
  Sha1Digest digest = sha1(std::string(key) + std::string(kAcceptGuid));
  return base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> upgradeRequest(const Url& url, std::string_view key,
                                   std::span<const HttpHeader> extra) {
  std::string request = "GET " + url.target + " HTTP/1.1\r\n";
  request += "Host: " + url.hostHeader() + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  for (const HttpHeader& header : extra) {
    if (!isHttpToken(header.name) || !isSafeHeaderValue(header.value)) {
      return Error{ErrorKind::Other, "websocket: invalid request header " + header.name};
    }
    request += header.name + ": " + header.value + "\r\n";
  }
  request += "\r\n";
  return request;
}

Status checkUpgradeAnswer(const HttpHead& answer, std::string_view key) {
  if (answer.status != 101) return badHandshake();
  if (!headerHasToken(answer.headers, "Upgrade", "websocket")) return badHandshake();
  if (!headerHasToken(answer.headers, "Connection", "upgrade")) return badHandshake();
  const std::string* accept = findHeader(answer.headers, "Sec-WebSocket-Accept");
  // Compared exactly, since case carries meaning in base64, unlike in the two tokens above.
  if (!accept || trimBlanks(*accept) != webSocketAccept(key)) return badHandshake();
  if (findHeader(answer.headers, "Sec-WebSocket-Extensions") ||
      findHeader(answer.headers, "Sec-WebSocket-Protocol")) {
    return badHandshake();
  }
  return {};
}

}  // namespace torvak
