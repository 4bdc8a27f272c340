// Reads one HTTP/1.1 answer from bytes as they arrive, free of I/O: interim 1xx answers are
// skipped, the head is parsed, and the body is decoded from its framing (RFC 9112 §6.3).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http_body.h"
#include "net/http_head.h"
#include "net/http_message.h"

namespace torvak {

class HttpResponseParser {
 public:
  // `headRequest`: the answer is to a HEAD request, so it has no body whatever it says.
  explicit HttpResponseParser(bool headRequest = false) : headRequest_(headRequest) {}

  // Takes the next bytes of the stream. Bytes after a complete answer are ignored. A malformed
  // answer fails with ErrorKind::Protocol; the parser is of no further use then.
  Status feed(std::string_view bytes);

  // The stream ended. Completes an answer whose body runs to the end of the stream; fails with
  // ErrorKind::Closed when no byte came at all, ErrorKind::Protocol when the answer is cut short.
  Status finish();

  bool done() const { return response_ && body_.done(); }

  // The final answer's status once its head is parsed, even if its body never completes.
  std::optional<int> headStatus() const {
    return response_ ? std::optional<int>(response_->status) : std::nullopt;
  }

  // The answer, once done(); chunked trailers follow its headers.
  HttpResponse take();

 private:
  Status feedHead();
  Status startBody(HttpHead head);

  bool headRequest_;
  bool anyByte_ = false;
  std::string buffer_;                    // bytes of the head not parsed yet
  std::size_t searched_ = 0;              // of buffer_, searched for the end of the head
  std::optional<HttpResponse> response_;  // set once the final head is parsed
  HttpBodyDecoder body_ = HttpBodyDecoder::none();
  std::vector<HttpHeader> trailers_;
};

}  // namespace torvak
