/*
 * Turns the bytes of a stream into one answer in two phases, told apart by whether response_ is
 * set. At first bytes gather in buffer_, where feedHead looks for complete heads. The final head
 * goes to startBody, which picks a decoder through framingOf, and from then on feed passes bytes
 * straight to body_. The end of the stream is judged by the phase it falls in.
 */
#include "net/http_response_parser.h"

#include <algorithm>
#include <charconv>

#include "common/json_text.h"

namespace torvak {

namespace {

Error protocolError(std::string text) {
  return Error{ErrorKind::Protocol, std::move(text)};
}

// Every element of every field named `name`, split at commas, trimmed (RFC 9110 §5.6.1).
std::vector<std::string_view> listValues(const std::vector<HttpHeader>& headers,
                                         std::string_view name) {
  // The views point into the header values, so they must not outlive `headers`. Empty elements are
  // dropped: "a, ,b" gives "a" and "b".
  std::vector<std::string_view> values;
  for (const HttpHeader& header : headers) {
    if (!equalFoldAscii(header.name, name)) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // Without the npos case, comma + 1 would wrap to 0 and the last item would be read forever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) values.push_back(item);
    }
  }
  return values;
}

// Content-Length: repeated values are allowed only when they agree (RFC 9112 §6.3, item 5).
Result<std::optional<std::uint64_t>> contentLength(const std::vector<HttpHeader>& headers) {
  std::optional<std::uint64_t> length;
  for (std::string_view item : listValues(headers, "Content-Length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    // The whole item must be a number that fits 64 bits: "12x" stops early and fails, "5, 5" gives
    // 5, "5, 6" fails.
    if (ec != std::errc() || end != item.data() + item.size() || (length && *length != value)) {
      return protocolError("invalid Content-Length " + quoteForError(item));
    }
    length = value;
  }
  // A field holding only blanks or commas yields no item; taking it as absent would read the body
  // until close instead.
  if (!findHeader(headers, "Content-Length") || length) return length;
  return protocolError("invalid Content-Length \"\"");
}

// RFC 9112 §6.3: which framing the body of a final answer has.
Result<HttpBodyDecoder> framingOf(const HttpHead& head, bool headRequest) {
  if (headRequest || head.status < 200 || head.status == 204 || head.status == 304) {
    return HttpBodyDecoder::none();
  }
  std::vector<std::string_view> codings = listValues(head.headers, "Transfer-Encoding");
  if (!codings.empty()) {
    // We ask for no compression, so chunked is the one coding we accept; it also overrides
    // any Content-Length (item 3).
    if (codings.size() == 1 && equalFoldAscii(codings.front(), "chunked"))
      return HttpBodyDecoder::chunked();
    // A coding was found, so the field exists and the pointer is not null.
    return protocolError("unsupported transfer coding " +
                         quoteForError(*findHeader(head.headers, "Transfer-Encoding")));
  }
  Result<std::optional<std::uint64_t>> length = contentLength(head.headers);
  if (!length) return length.error();
  if (!length.value()) return HttpBodyDecoder::untilClose();
  if (*length.value() > kMaxHttpBodySize) {
    return protocolError("response body larger than " + std::to_string(kMaxHttpBodySize) +
                         " bytes");
  }
  return HttpBodyDecoder::length(*length.value());
}

}  // namespace

Status HttpResponseParser::feed(std::string_view bytes) {
  // Kept apart from buffer_, which is empty again after an interim answer.
  anyByte_ = anyByte_ || !bytes.empty();
  if (response_) {
    Result<std::size_t> taken = body_.feed(bytes, response_->body, trailers_);
    return taken ? Status() : Status(taken.error());
  }
  buffer_ += bytes;
  return feedHead();
}

// Parses every complete head in buffer_: interim 1xx answers are dropped, and the final one
// starts the body with the bytes that follow it.
Status HttpResponseParser::feedHead() {
  while (!response_) {
    std::size_t end = findHttpHeadEnd(buffer_, searched_);
    // While the head is incomplete, end is npos and the minimum is the bytes gathered so far;
    // afterwards it is the head's own size, so body bytes that arrived with it do not count.
    if (std::min(end, buffer_.size()) > kMaxHttpHeadSize) {
      return protocolError("HTTP head larger than " + std::to_string(kMaxHttpHeadSize) + " bytes");
    }
    if (end == std::string::npos) {
      searched_ = buffer_.size();
      return {};
    }
    Result<HttpHead> head = parseHttpHead(std::string_view(buffer_).substr(0, end));
    if (!head) return head.error();
    std::string rest = buffer_.substr(end);
    buffer_.clear();
    // The offset belonged to the old bytes; kept, it could skip the end of the next head.
    searched_ = 0;
    // 101 is final: it switches protocols, and what follows is no longer HTTP.
    if (head.value().status >= 200 || head.value().status == 101) {
      if (Status started = startBody(std::move(head.value())); !started) return started;
      // response_ is set now, so this call goes to the body decoder and not back here.
      return feed(rest);
    }
    buffer_ = std::move(rest);
  }
  return {};
}

Status HttpResponseParser::startBody(HttpHead head) {
  Result<HttpBodyDecoder> framing = framingOf(head, headRequest_);
  if (!framing) return framing.error();
  body_ = framing.value();
  // Set only once the framing is accepted, so a refused head leaves done() false and headStatus()
  // empty.
  response_ = HttpResponse{head.status, std::move(head.reason), std::move(head.headers), {}};
  return {};
}

Status HttpResponseParser::finish() {
  if (response_) return body_.finish();
  if (!anyByte_) return Error{ErrorKind::Closed, "server closed the connection without answering"};
  return protocolError("unexpected EOF in the HTTP head");
}

HttpResponse HttpResponseParser::take() {
  // Needs response_ to be set; the reset below means a second call has nothing to take.
  HttpResponse response = std::move(*response_);
  response.headers.insert(response.headers.end(), trailers_.begin(), trailers_.end());
  response_.reset();
  trailers_.clear();
  return response;
}

}  // namespace torvak
