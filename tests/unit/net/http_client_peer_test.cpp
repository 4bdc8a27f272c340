// The client against real HTTP servers (tests/peers/peer_http.py), plain and over TLS.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/environment.h"
#include "net/http_client.h"
#include "test_support.h"

namespace torvak {
namespace {

// The peer's body for a size n: every byte value occurs.
std::string pattern(std::size_t n) {
  // 31 is odd, so (i * 31 + 7) % 256 runs through all 256 values before it repeats, which is why a
  // body of 300000 bytes holds each one. A shorter body does not: pattern(10) is 7, 38, 69, 100,
  // 131, 162, 193, 224, 255, 30. The formula has to stay equal to the peer's.
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 256);
  return bytes;
}

// Takes the peers' addresses from the environment, so the tests skip rather than fail where no
// peer is running.
class HttpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> base = getEnvironmentVariable("TORVAK_PEER_HTTP");
    // Skipping returns from SetUp and keeps the test body from running, so no test builds a URL
    // from an empty http_.
    if (!base) GTEST_SKIP() << "no HTTP peer (run under tests/peers/run_with_peers.py)";
    http_ = *base;
    https_ = getEnvironmentVariable("TORVAK_PEER_HTTPS");
    caPem_ = getEnvironmentVariable("TORVAK_PEER_TLS_CA_PEM");
  }

  // The plain server, and the TLS one when the test CA is there too.
  std::vector<std::string> bases() const {
    std::vector<std::string> all = {http_};
    // Both are needed: get() passes caPem_ as the extra root, and without it the TLS peer's
    // certificate would not verify.
    if (https_ && caPem_) all.push_back(*https_);
    return all;
  }

  HttpRequest get(const std::string& url,
                  Clock::duration timeout = std::chrono::seconds(20)) const {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    // Set for plain URLs as well, so one helper serves both bases.
    if (caPem_) request.tls.extraRootsPem = {*caPem_};
    return request;
  }

  static Error failureOf(const HttpRequest& request) {
    // An unexpected success is recorded with EXPECT, since ASSERT cannot be used in a function
    // that returns a value. The caller then gets a default Error to compare, and error() is not
    // called on a good response.
    Result<HttpResponse> response = httpRequest(request).response;
    EXPECT_FALSE(response.ok()) << request.url;
    return response.ok() ? Error{} : response.error();
  }

  std::string http_;
  std::optional<std::string> https_, caPem_;
};

TEST_F(HttpPeer, ServerReceivesExactlyWhatTheCallerGave) {
  for (const std::string& base : bases()) {
    HttpRequest request = get(base + "/echo?unit=1");
    request.method = "POST";
    request.headers = {{"STW-Application", "TORVAK"},
                       {"STW-Authorization", "Basic QDpA"},
                       {"Content-Type", "text/xml"}};
    // The four escaped bytes are not valid UTF-8, so they show that the body travels as raw bytes.
    // Its length is 45 for the declaration, 2 for the line break and 11 for the element: the 58
    // expected in Content-Length below.
    request.body = "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\r\n<a>\x9e\xe1\xe8\x8a</a>";
    Result<HttpResponse> response = httpRequest(request).response;
    ASSERT_TRUE(response.ok()) << base << ": " << response.error().text;
    EXPECT_EQ(response.value().status, 200);
    EXPECT_EQ(*response.value().header("content-type"), "application/octet-stream");
    // Leaves host and port, as the Host header carries them. This relies on a base that has no
    // path or trailing slash.
    std::string host = base.substr(base.find("://") + 3);
    // /echo answers with the request as it arrived, so one comparison covers the request line, the
    // header order, the headers the client adds and the body.
    EXPECT_EQ(response.value().body,
              "POST /echo?unit=1 HTTP/1.1\r\nHost: " + host +
                  "\r\nSTW-Application: TORVAK\r\nSTW-Authorization: Basic QDpA\r\nContent-Type: "
                  "text/xml\r\n"
                  "User-Agent: TORVAK-Agent\r\nContent-Length: 58\r\nConnection: close\r\n\r\n" +
                  request.body);
  }
}

TEST_F(HttpPeer, ReadsEveryKindOfAnswer) {
  // The same body comes framed by length, in chunks and by the end of the connection, each also
  // empty. X-Trailer shows that fields sent after a chunked body are found through header() too.
  // The 302 is expected back as it is, so a redirect must not be followed.
  struct Case {
    std::string target;
    int status;
    std::string body, header, headerValue;
  } cases[] = {
      {"/length?n=300000", 200, pattern(300000), "X-Framing", "length"},
      {"/length?n=0", 200, "", "Content-Length", "0"},
      {"/chunked?n=300000", 200, pattern(300000), "X-Trailer", "done"},
      {"/chunked?n=0", 200, "", "X-Trailer", "done"},
      {"/close?n=300000", 200, pattern(300000), "X-Framing", "close"},
      {"/close?n=0", 200, "", "X-Framing", "close"},
      {"/continue", 200, "after interim answers", "Content-Length", "21"},
      {"/nocontent", 204, "", "X-Empty", "yes"},
      {"/redirect", 302, "moved", "Location", "/echo"},
      {"/nowhere", 404, "no such path", "Content-Length", "12"},
  };
  for (const std::string& base : bases()) {
    for (const Case& c : cases) {
      Result<HttpResponse> response = httpRequest(get(base + c.target)).response;
      ASSERT_TRUE(response.ok()) << base << c.target << ": " << response.error().text;
      EXPECT_EQ(response.value().status, c.status) << base << c.target;
      // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing up to
      // 300000 bytes.
      EXPECT_TRUE(response.value().body == c.body)
          << base << c.target << ": body of " << response.value().body.size() << " bytes differs";
      const std::string* value = response.value().header(c.header);
      ASSERT_NE(value, nullptr) << base << c.target << ": no " << c.header;
      EXPECT_EQ(*value, c.headerValue) << base << c.target;
    }
  }
}

TEST_F(HttpPeer, ASlowAnswerWithinTheDeadlineArrives) {
  Result<HttpResponse> response =
      httpRequest(get(http_ + "/slow?ms=300", std::chrono::seconds(5))).response;
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response.value().body, "slow");
}

TEST_F(HttpPeer, DeadlineCoversWaitingAndReadingTheWholeBody) {
  // /silent never answers; /trickle answers at once but its body never ends.
  for (const std::string& base : bases()) {
    // /trickle is the harder case: bytes keep coming, so a limit that started afresh with each
    // read would never run out. Only one deadline for the whole exchange ends it.
    for (std::string target : {"/silent", "/trickle"}) {
      TimePoint start = Clock::now();
      Error error = failureOf(get(base + target, std::chrono::milliseconds(300)));
      auto took = Clock::now() - start;
      EXPECT_EQ(error.kind, ErrorKind::Timeout) << base << target << ": " << error.text;
      EXPECT_NE(error.text.find("timeout"), std::string::npos) << error.text;
      // Position 0 means the text starts with the request's name, where the method GET is written
      // "Get".
      EXPECT_EQ(error.text.find("Get \"" + base + target + "\": "), 0u) << error.text;
      // The lower bound sits 50 ms under the 300 ms timeout to allow for timer slack. The upper
      // one is loose for slow machines, yet far below the 20 s default of get().
      EXPECT_GE(took, std::chrono::milliseconds(250)) << base << target;
      EXPECT_LT(took, std::chrono::seconds(5)) << base << target;
    }
  }
}

TEST_F(HttpPeer, GoesStraightToTheServerWhateverTheProxySettings) {
  // Owned by the vector so that the settings last through the requests below, not just one turn of
  // the loop.
  std::vector<std::unique_ptr<testing::ScopedEnv>> proxies;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // A client that obeyed one of these variables would go to port 1 on loopback and miss the
    // peer's body.
    proxies.push_back(std::make_unique<testing::ScopedEnv>(name, "http://127.0.0.1:1"));
  }
  for (const std::string& base : bases()) {
    Result<HttpResponse> response = httpRequest(get(base + "/length?n=10")).response;
    ASSERT_TRUE(response.ok()) << base << ": " << response.error().text;
    EXPECT_EQ(response.value().body, pattern(10));
  }
}

TEST_F(HttpPeer, AMalformedAnswerIsAProtocolError) {
  Error error = failureOf(get(http_ + "/malformed"));
  EXPECT_EQ(error.kind, ErrorKind::Protocol);
  // The error quotes the offending line, whose status is words instead of digits.
  EXPECT_NE(error.text.find("malformed HTTP status line \"HTTP/1.1 two hundred OK\""),
            std::string::npos)
      << error.text;
}

TEST_F(HttpPeer, ARefusedConnectionSaysSo) {
  std::optional<std::string> refusing = getEnvironmentVariable("TORVAK_PEER_TCP_REFUSED");
  if (!refusing) GTEST_SKIP() << "no refusing port";
  HttpRequest request = get("http://" + *refusing + "/xml");
  request.method = "POST";
  Error error = failureOf(request);
  EXPECT_EQ(error.kind, ErrorKind::Refused) << error.text;
  // The prefix is checked apart from the cause because the text between them is left open here.
  EXPECT_EQ(error.text.find("Post \"http://" + *refusing + "/xml\": "), 0u) << error.text;
  EXPECT_NE(error.text.find("connection refused"), std::string::npos) << error.text;
}

TEST_F(HttpPeer, HttpsRefusesAServerItCannotTrust) {
  // Only the address is needed, not the CA as in bases(), because this test must fail
  // verification.
  if (!https_) GTEST_SKIP() << "no HTTPS peer";
  HttpRequest request = get(*https_ + "/echo");
  // get() may have added the test CA. Without it the peer's certificate has no known issuer, and
  // the handshake must fail.
  request.tls.extraRootsPem.clear();
  Error error = failureOf(request);
  EXPECT_EQ(error.kind, ErrorKind::Tls) << error.text;
}

}  // namespace
}  // namespace torvak
