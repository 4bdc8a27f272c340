// The HTTP/1.1 client: one request per connection, over TCP or TLS, within one overall
// deadline. It never uses a proxy, follows no redirect (a 3xx is the answer), keeps no
// cookies and asks for no compression.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/deadline.h"
#include "common/result.h"
#include "net/http_message.h"
#include "net/stream.h"
#include "net/tls.h"
#include "net/url.h"

namespace torvak {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  // Sent as given, in this order. The client adds Host, Content-Length (when there is a body,
  // or the method is POST, PUT or PATCH), "Connection: close", and a User-Agent when none is
  // given; Host, Content-Length, Transfer-Encoding and Connection must not be given.
  std::vector<HttpHeader> headers;
  std::string body;
  // The limit for everything: name resolution, connect, TLS, sending, waiting and reading the
  // whole body.
  Clock::duration timeout = std::chrono::seconds(60);
  TlsSettings tls;  // for https
  // Stopping closes the connection, and the request fails with ErrorKind::Closed. It takes
  // effect once connected; connecting itself ends at the deadline.
  std::stop_token stop;
};

inline constexpr std::string_view kHttpUserAgent = "TORVAK-Agent";

// Opens the byte stream a request goes over.
using HttpConnector = std::function<Result<std::unique_ptr<Stream>>(
    const Url& url, const TlsSettings& tls, TimePoint deadline)>;

// The agent's connector: connectTcp, then startTls for https.
Result<std::unique_ptr<Stream>> connectHttp(const Url& url, const TlsSettings& tls,
                                            TimePoint deadline);

// What a request got: the whole answer, or the failure that ended it.
struct HttpOutcome {
  Result<HttpResponse> response;
  // The status of an answer whose head came before the failure (its body broke off), so that
  // callers can tell it from no answer at all; 0 when no head came, and after a whole answer.
  int headStatus = 0;
  // Whether any of the request may have reached the server: true once it was connected and
  // writing began, also when the write then failed. A failure with false left the server
  // untouched (a bad URL, name lookup, connect, TLS).
  bool sent = false;
};

// Sends the request and reads the whole answer, whatever its status. Every failure's text
// begins with the method and URL, as in `Post "http://host:1/xml": ` followed by the cause:
// the connector's own text (e.g. "... connection refused", ErrorKind::Refused), "... i/o
// timeout" for the deadline (ErrorKind::Timeout), or why the answer is malformed
// (ErrorKind::Protocol). A bad URL or header fails with ErrorKind::Parse and sends nothing.
HttpOutcome httpRequest(const HttpRequest& request);
HttpOutcome httpRequest(const HttpRequest& request, const HttpConnector& connect);

}  // namespace torvak
