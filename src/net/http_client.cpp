#include "net/http_client.h"

#include <array>

#include "common/json_text.h"
#include "net/http_response_parser.h"
#include "net/tcp.h"

namespace torvak {

namespace {

// Go's style of naming the operation in an error: "Post", "Get".
std::string operationName(std::string_view method) {
  std::string name(method);
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  }
  return name;
}

// Every failure names the request, and a deadline's text always says "timeout", as users
// read it.
Error requestError(const HttpRequest& request, Error cause) {
  if (cause.kind == ErrorKind::Timeout && cause.text.find("timeout") == std::string::npos) {
    cause.text += cause.text.empty() ? "i/o timeout" : ": i/o timeout";
  }
  cause.text = operationName(request.method) + " \"" + request.url + "\": " + cause.text;
  return cause;
}

Error cancelled() {
  return Error{ErrorKind::Closed, "request cancelled"};
}
Error timedOut() {
  return Error{ErrorKind::Timeout, "i/o timeout"};
}

bool isReservedHeader(std::string_view name) {
  for (std::string_view reserved : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (equalFoldAscii(name, reserved)) return true;
  }
  return false;
}

Status checkRequest(const HttpRequest& request) {
  if (!isHttpToken(request.method)) {
    return Error{ErrorKind::Parse, "invalid method " + quoteForError(request.method)};
  }
  for (const HttpHeader& header : request.headers) {
    if (!isHttpToken(header.name) || isReservedHeader(header.name)) {
      return Error{ErrorKind::Parse, "invalid header name " + quoteForError(header.name)};
    }
    // A line end in a value would start a header of its own (RFC 9110 §5.5).
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error{ErrorKind::Parse, "invalid header value for " + quoteForError(header.name)};
    }
  }
  return {};
}

bool sendsContentLength(const HttpRequest& request) {
  // RFC 9110 §8.6: a method that defines content says its length even when it is empty.
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

// The request head and body as one write, so that Nagle's algorithm cannot hold the body back.
std::string formatRequest(const HttpRequest& request, const Url& url) {
  std::string wire =
      request.method + " " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader() + "\r\n";
  for (const HttpHeader& header : request.headers)
    wire += header.name + ": " + header.value + "\r\n";
  if (!findHeader(request.headers, "User-Agent"))
    wire += "User-Agent: " + std::string(kHttpUserAgent) + "\r\n";
  if (sendsContentLength(request))
    wire += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  wire += "Connection: close\r\n\r\n";
  return wire + request.body;
}

// A failure after the answer's head keeps its status.
HttpOutcome failedAfterHead(Error error, const HttpResponseParser& parser) {
  return {std::move(error), parser.headStatus().value_or(0)};
}

HttpOutcome readResponse(Stream& stream, bool headRequest, TimePoint deadline) {
  HttpResponseParser parser(headRequest);
  std::array<char, 16 * 1024> buffer;
  while (!parser.done()) {
    // A peer that keeps sending must not outlast the deadline either.
    if (Clock::now() >= deadline) return failedAfterHead(timedOut(), parser);
    Result<std::size_t> count = stream.read(buffer, deadline);
    Status fed = !count               ? Status(count.error())
                 : count.value() == 0 ? parser.finish()
                                      : parser.feed({buffer.data(), count.value()});
    if (!fed) return failedAfterHead(fed.error(), parser);
  }
  return {parser.take()};
}

HttpOutcome exchange(const HttpRequest& request, const Url& url, Stream& stream,
                     TimePoint deadline) {
  bool headRequest = request.method == "HEAD";
  Status written = stream.write(formatRequest(request, url), deadline);
  if (!written) {
    // A server may answer and close before it has read the whole body (e.g. 413); its answer
    // says more than our failed write.
    if (written.error().kind == ErrorKind::Timeout || request.stop.stop_requested()) {
      return {written.error()};
    }
    HttpOutcome early = readResponse(stream, headRequest, deadline);
    return early.response ? std::move(early) : HttpOutcome{written.error()};
  }
  return readResponse(stream, headRequest, deadline);
}

HttpOutcome perform(const HttpRequest& request, const HttpConnector& connect) {
  if (Status valid = checkRequest(request); !valid) return {valid.error()};
  Result<Url> url = parseUrl(request.url);
  if (!url) return {url.error()};
  if (url.value().scheme != "http" && url.value().scheme != "https") {
    return {Error{ErrorKind::Parse, "unsupported protocol scheme \"" + url.value().scheme + "\""}};
  }
  TimePoint deadline = deadlineAfter(request.timeout);
  if (request.stop.stop_requested()) return {cancelled()};
  Result<std::unique_ptr<Stream>> stream = connect(url.value(), request.tls, deadline);
  if (!stream) return {stream.error()};
  Stream& connection = *stream.value();
  // Declared after the stream, so it is gone before the stream is destroyed.
  std::stop_callback closeOnStop(request.stop, [&connection] { connection.close(); });
  HttpOutcome outcome = exchange(request, url.value(), connection, deadline);
  outcome.sent = true;  // from the first write on, part of it may have reached the server
  if (!outcome.response && request.stop.stop_requested()) {
    return {cancelled(), 0, outcome.sent};
  }
  connection.close();
  return outcome;
}

}  // namespace

HttpOutcome httpRequest(const HttpRequest& request, const HttpConnector& connect) {
  HttpOutcome outcome = perform(request, connect);
  if (!outcome.response) {
    outcome.response = requestError(request, outcome.response.error());
  }
  return outcome;
}

// The transport of the agent's HTTP requests, apart from the protocol code so that tests can
// run the client over streams of their own.
Result<std::unique_ptr<Stream>> connectHttp(const Url& url, const TlsSettings& tls,
                                            TimePoint deadline) {
  Result<std::unique_ptr<Stream>> tcp = connectTcp(url.host, url.port, deadline);
  if (!tcp || !url.secure()) return tcp;
  return startTls(std::move(tcp.value()), url.host, tls, deadline);
}

HttpOutcome httpRequest(const HttpRequest& request) {
  return httpRequest(request, connectHttp);
}

}  // namespace torvak
