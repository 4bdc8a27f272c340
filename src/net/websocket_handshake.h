// The client's side of the WebSocket opening handshake (RFC 6455 section 4), free of I/O:
// which URLs qualify, the upgrade request, and the check of the server's answer.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/http_head.h"
#include "net/http_message.h"
#include "net/url.h"

namespace torvak {

// A ws or wss URL. Another scheme or user information ("user@host") fails with Parse
// "malformed ws or wss URL"; any other fault keeps parseUrl's failure.
Result<Url> parseWebSocketUrl(std::string_view text);

// Sec-WebSocket-Key: base64 of 16 random bytes (4.1).
std::string webSocketKey(const std::array<unsigned char, 16>& nonce);

// The Sec-WebSocket-Accept a server must answer to `key` (4.2.2).
std::string webSocketAccept(std::string_view key);

// The GET request that asks for the upgrade, with `extra` headers after the handshake's own.
// No subprotocol and no extension is offered. Fails with ErrorKind::Other for a header whose
// name is not a token or whose value holds CR, LF or NUL.
Result<std::string> upgradeRequest(const Url& url, std::string_view key,
                                   std::span<const HttpHeader> extra);

// Whether the answer switches protocols as asked (4.1, the client's checks): status 101, an
// Upgrade token "websocket" and a Connection token "upgrade" (ASCII case ignored, in comma
// lists, across repeated fields), the right Sec-WebSocket-Accept, and no extension or
// subprotocol, since none was offered. Fails with Protocol "websocket: bad handshake".
Status checkUpgradeAnswer(const HttpHead& answer, std::string_view key);

}  // namespace torvak
