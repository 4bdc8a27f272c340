// The parts of an HTTP/1.1 message that the client and the WebSocket handshake share.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvak {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// The value of the first header named `name` (ASCII case ignored), or null.
const std::string* findHeader(std::span<const HttpHeader> headers, std::string_view name);

// A final answer, its body already decoded from its transfer framing (chunked or not).
struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;  // in the order received, trailers of a chunked body last
  std::string body;

  const std::string* header(std::string_view name) const { return findHeader(headers, name); }
};

// RFC 9110 §5.6.2: the characters of a token (a method, a header name).
bool isHttpToken(std::string_view text);

}  // namespace torvak
