/*
 * Runs parseUrl() over two tables: texts it must accept, with the parts each yields, and texts it
 * must refuse with ErrorKind::Parse. Every entry is parsed on its own, and an unexpected outcome
 * ends that test at once, since the checks after it need the value or the error.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

TEST(Url, ParsesTheFormsTheAgentUses) {
  struct Case {
    std::string text, scheme, host;
    uint16_t port;
    std::string target, hostHeader;
  } cases[] = {
      {"wss://app.torvak.cz/api/agent/ws", "wss", "app.torvak.cz", 443, "/api/agent/ws",
       "app.torvak.cz"},
      {"ws://127.0.0.1:8080/ws?x=1#frag", "ws", "127.0.0.1", 8080, "/ws?x=1", "127.0.0.1:8080"},
      {"http://pohoda:5336/xml", "http", "pohoda", 5336, "/xml", "pohoda:5336"},
      {"HTTPS://[::1]:444", "https", "::1", 444, "/", "[::1]:444"},
      {"https://[fe80::1]/status", "https", "fe80::1", 443, "/status", "[fe80::1]"},
      {"http://host?q", "http", "host", 80, "/?q", "host"},
      {"http://host:80/", "http", "host", 80, "/", "host"},
  };
  for (const Case& c : cases) {
    Result<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().text;
    EXPECT_EQ(url.value().scheme, c.scheme) << c.text;
    EXPECT_EQ(url.value().host, c.host) << c.text;
    EXPECT_EQ(url.value().port, c.port) << c.text;
    EXPECT_EQ(url.value().target, c.target) << c.text;
    EXPECT_EQ(url.value().hostHeader(), c.hostHeader) << c.text;
  }
}

// Ports 0 and 65536 lie just outside the accepted range.
TEST(Url, RefusesEverythingElse) {
  for (std::string_view text :
       {"", "app.torvak.cz/ws", "ftp://host/", "wss://user@host/", "wss://user:pw@host/",
        "http://:80/", "http://host:/", "http://host:0/", "http://host:65536/", "http://host:-1/",
        "http://host:80x/", "http://ho st/", "http://a@b/", "http://[::1/", "http://[::1]x/",
        "http://[host]/", "http://host/a b", "http://ex.com\\@evil/"}) {
    Result<Url> url = parseUrl(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error().kind, ErrorKind::Parse) << text;
  }
}

}  // namespace
}  // namespace torvak
