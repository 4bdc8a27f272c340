/*
 * Checks the opening handshake as plain functions on strings, without a connection. The tests
 * follow its course: a key is made from 16 bytes, put into the upgrade request, and the server's
 * answer is parsed and compared with the accept value computed from that key. Further tests cover
 * which URLs and extra headers are refused before a request exists.
 */
#include "net/websocket_handshake.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/base64.h"

namespace torvak {
namespace {

TEST(WebSocketHandshake, ComputesTheAcceptOfTheRfcExample) {
  // RFC 6455 1.3.
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, MakesTheKeyFromSixteenBytes) {
  std::array<unsigned char, 16> nonce;
  // Gives 0xF0 to 0xFF, all above 0x7F, so mistakes with signed chars would show.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(0xF0 + i);
  std::string key = webSocketKey(nonce);
  // 16 bytes make six groups of up to three, each encoded as four characters: 24 with the padding.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(base64Decode(key), std::string(nonce.begin(), nonce.end()));
}

TEST(WebSocketHandshake, AsksForTheUpgradeWithTheExtraHeaders) {
  Url url = parseUrl("ws://example.com:8080/api/agent/ws?x=1").value();
  std::vector<HttpHeader> extra = {{"User-Agent", "TORVAK-Agent/1.5.0"}};
  Result<std::string> request = upgradeRequest(url, "a2V5a2V5a2V5a2V5a2V5aw==", extra);
  ASSERT_TRUE(request.ok());
  // The full text is compared, so the order counts too: the extra headers come last, before the
  // empty line that ends the request. The port stays in Host and the query in the request line.
  EXPECT_EQ(request.value(),
            "GET /api/agent/ws?x=1 HTTP/1.1\r\n"
            "Host: example.com:8080\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "User-Agent: TORVAK-Agent/1.5.0\r\n"
            "\r\n");
}

TEST(WebSocketHandshake, RefusesHeadersThatWouldSplitTheRequest) {
  Url url = parseUrl("ws://host/").value();
  // A line break in a value would start a header of its own, and a space or nothing at all is no
  // valid name.
  const std::vector<HttpHeader> cases[] = {
      {{"User-Agent", "a\r\nX-Evil: 1"}},
      {{"User-Agent", "a\nb"}},
      {{"Bad Name", "x"}},
      {{"", "x"}},
      {{"X", std::string("a\0b", 3)}},
  };
  for (const auto& extra : cases) {
    // The key is not a real one; the test needs only the refusal of the headers.
    Result<std::string> request = upgradeRequest(url, "key", extra);
    ASSERT_FALSE(request.ok()) << extra[0].name;
    EXPECT_EQ(request.error().kind, ErrorKind::Other);
  }
}

// A head from its status line and header lines.
std::string head(std::string statusLine, const std::vector<std::string>& lines,
                 std::string_view end = "\r\n") {
  std::string text = statusLine.append(end);
  for (const std::string& line : lines) text.append(line).append(end);
  return text.append(end);
}

TEST(WebSocketHandshake, ChecksTheAnswer) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const std::string upgrade = "Upgrade: websocket", connection = "Connection: Upgrade";
  const std::string switching = "HTTP/1.1 101 Switching Protocols";
  // Field names and the tokens in Upgrade and Connection match in any case, within lists and
  // across repeated fields, but only as whole tokens: "websockets" and "upgrades" fail. The accept
  // value is base64, where case carries meaning, so it must match exactly apart from the spaces
  // around it.
  struct Case {
    const char* what;
    std::string head;
    bool ok;
  } cases[] = {
      {"proper", head(switching, {upgrade, connection, accept}), true},
      {"other case, lists, repeated fields",
       head("HTTP/1.1 101 OK",
            {"upgrade: foo, WebSocket", "CONNECTION: keep-alive", "connection: x,UPGRADE ",
             "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= "}),
       true},
      {"bare line ends", head(switching, {upgrade, connection, accept}, "\n"), true},
      {"status 200", head("HTTP/1.1 200 OK", {upgrade, connection, accept}), false},
      {"no Upgrade", head(switching, {connection, accept}), false},
      {"Upgrade of another protocol", head(switching, {"Upgrade: websockets", connection, accept}),
       false},
      {"no Connection", head(switching, {upgrade, accept}), false},
      {"Connection without upgrade",
       head(switching, {upgrade, "Connection: keep-alive, upgrades", accept}), false},
      {"no accept", head(switching, {upgrade, connection}), false},
      {"wrong accept",
       head(switching, {upgrade, connection, "Sec-WebSocket-Accept: " + webSocketAccept("x")}),
       false},
      {"accept in other case",
       head(switching, {upgrade, connection, "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO="}),
       false},
      {"an extension nobody asked for",
       head(switching,
            {upgrade, connection, accept, "Sec-WebSocket-Extensions: permessage-deflate"}),
       false},
      {"a subprotocol nobody asked for",
       head(switching, {upgrade, connection, accept, "Sec-WebSocket-Protocol: chat"}), false},
  };
  for (const Case& c : cases) {
    Result<HttpHead> answer = parseHttpHead(c.head);
    // Even the wrong answers must parse, so that the refusal below comes from
    // checkUpgradeAnswer().
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error().text;
    Status checked = checkUpgradeAnswer(answer.value(), key);
    EXPECT_EQ(checked.ok(), c.ok) << c.what;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().kind, ErrorKind::Protocol) << c.what;
      // Every refusal has the same kind and text, whichever field was wrong.
      EXPECT_EQ(checked.error().text, "websocket: bad handshake") << c.what;
    }
  }
}

TEST(WebSocketHandshake, TakesOnlyWsAndWssUrls) {
  // The scheme is accepted in upper case, and an IPv6 host in brackets.
  for (std::string_view text : {"ws://host/", "WSS://host:444/a?b", "wss://[::1]/"}) {
    EXPECT_TRUE(parseWebSocketUrl(text).ok()) << text;
  }
  for (std::string_view text : {"http://host/", "https://host/", "ftp://host/", "wss://user@host/",
                                "ws://user:pw@host/path", "ws://@host/"}) {
    Result<Url> url = parseWebSocketUrl(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error().text, "malformed ws or wss URL") << text;
  }
  // Faults of another kind keep the URL parser's words.
  for (std::string_view text : {"host/ws", "ws://ho st/", "ws://host:99999/", "ws:///path"}) {
    Result<Url> url = parseWebSocketUrl(text);
    ASSERT_FALSE(url.ok()) << text;
    // Compared with what parseUrl() itself says, so the test does not fix that wording.
    EXPECT_EQ(url.error().text, parseUrl(text).error().text) << text;
  }
}

}  // namespace
}  // namespace torvak
