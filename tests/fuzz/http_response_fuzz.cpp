// Fuzz target of the HTTP/1.1 answer parser. The first byte says whether the answer is to a
// HEAD request, the next two pick a place to cut the stream; the rest is what a server sent,
// after which the stream ends. Nothing may crash; the outcome (the failure, or the answer with
// its status, headers and body) must be the same whether the bytes come whole, cut in two or
// one by one; and an answer must keep the rules of its framing.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_response_parser.h"

namespace {

using namespace torvak;

constexpr std::size_t kByteByByteLimit = 4096;

struct Outcome {
  bool failed = false;
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  bool done = false;
  std::optional<int> headStatus;
  HttpResponse response;

  bool operator==(const Outcome& other) const {
    const HttpResponse &a = response, &b = other.response;
    return failed == other.failed && kind == other.kind && text == other.text &&
           done == other.done && headStatus == other.headStatus && a.status == b.status &&
           a.reason == b.reason && a.headers == b.headers && a.body == b.body;
  }
};

[[noreturn]] void fail(const char* what, std::string_view stream) {
  std::fprintf(stderr, "http_response_fuzz: %s\nstream (%zu bytes): %.*s\n", what, stream.size(),
               static_cast<int>(stream.size()), stream.data());
  std::abort();
}

Outcome failedWith(const Error& error, const HttpResponseParser& parser) {
  return {true, error.kind, error.text, false, parser.headStatus(), {}};
}

// The pieces between `cuts` in turn, then the end of the stream, as the client reads.
Outcome parseInPieces(std::string_view stream, const std::vector<std::size_t>& cuts, bool head) {
  HttpResponseParser parser(head);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && !parser.done(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::optional<int> before = parser.headStatus();
    if (Status fed = parser.feed(stream.substr(from, to - from)); !fed) {
      return failedWith(fed.error(), parser);
    }
    if (before && parser.headStatus() != before) fail("the final status changed", stream);
    from = to;
  }
  if (!parser.done()) {
    if (Status finished = parser.finish(); !finished) return failedWith(finished.error(), parser);
    if (!parser.done()) fail("finished without an answer or a failure", stream);
  }
  return {false, ErrorKind::Other, {}, true, parser.headStatus(), parser.take()};
}

std::optional<uint64_t> contentLength(const HttpResponse& response) {
  const std::string* value = response.header("Content-Length");
  uint64_t length = 0;
  if (value == nullptr) return std::nullopt;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

void checkAnswer(const Outcome& outcome, bool head, std::string_view stream) {
  if (outcome.failed) {
    if (outcome.kind != ErrorKind::Protocol && outcome.kind != ErrorKind::Closed) {
      fail("a failure of a kind a parser does not have", stream);
    }
    if (outcome.kind == ErrorKind::Closed && !stream.empty())
      fail("Closed after some bytes", stream);
    return;
  }
  const HttpResponse& response = outcome.response;
  if (outcome.headStatus != response.status) fail("the head's status is not the answer's", stream);
  if (response.status < 100 || response.status > 599) fail("a status out of range", stream);
  if (response.status < 200 && response.status != 101)
    fail("an interim answer as the answer", stream);
  bool bodiless = head || response.status < 200 || response.status == 204 || response.status == 304;
  if (bodiless && !response.body.empty()) fail("a body where none may be", stream);
  if (response.body.size() > kMaxHttpBodySize) fail("a body over the limit", stream);
  if (!bodiless && !response.header("Transfer-Encoding")) {
    std::optional<uint64_t> length = contentLength(response);
    if (length && *length != response.body.size()) fail("a body that is not its length", stream);
  }
  for (const HttpHeader& header : response.headers) {
    if (!isHttpToken(header.name)) fail("a header name that is not a token", stream);
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      fail("CR, LF or NUL in a header value", stream);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  bool head = data[0] & 1;
  std::size_t cutAt = static_cast<std::size_t>(data[1]) << 8 | data[2];
  std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  Outcome whole = parseInPieces(stream, {}, head);
  checkAnswer(whole, head, stream);
  if (parseInPieces(stream, {cutAt % (stream.size() + 1)}, head) != whole) {
    fail("differs when cut in two", stream);
  }
  if (stream.size() <= kByteByByteLimit) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    if (parseInPieces(stream, cuts, head) != whole) fail("differs byte by byte", stream);
  }
  return 0;
}
