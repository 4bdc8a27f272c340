// Decodes the body of an HTTP/1.1 answer from its framing (RFC 9112 §6.3, §7.1): a known
// length, the chunked transfer coding, or everything up to the end of the stream. Free of I/O:
// bytes go in as they arrive, in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http_message.h"

namespace torvak {

// Readers refuse a larger body: the agent's answers are XML documents of a few megabytes.
inline constexpr std::uint64_t kMaxHttpBodySize = 256ull * 1024 * 1024;

class HttpBodyDecoder {
 public:
  static HttpBodyDecoder none();  // a status or request that has no body
  static HttpBodyDecoder length(std::uint64_t size);
  static HttpBodyDecoder chunked();
  static HttpBodyDecoder untilClose();

  // Takes bytes from the front of `input`, appending the content to `body` and any trailer
  // fields to `trailers`, and returns how many it took: fewer than given only once the body is
  // complete. Malformed chunked framing fails with ErrorKind::Protocol.
  Result<std::size_t> feed(std::string_view input, std::string& body,
                           std::vector<HttpHeader>& trailers);

  // The stream ended: this completes a body read to the end of the stream and fails with
  // ErrorKind::Protocol ("unexpected EOF ...") when any other body is incomplete.
  Status finish();

  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };
  explicit HttpBodyDecoder(State state, std::uint64_t remaining = 0)
      : state_(state), remaining_(remaining) {}

  std::size_t takeContent(std::string_view input, std::string& body);
  Result<std::size_t> takeLine(std::string_view input, std::size_t longest);
  Status endLine(std::vector<HttpHeader>& trailers);
  Status startChunk(std::string_view line);
  Status checkSize(std::uint64_t more) const;

  State state_;
  std::uint64_t remaining_;  // bytes left of the body (Length) or of the chunk (ChunkData)
  std::uint64_t received_ = 0;
  std::size_t trailerBytes_ = 0;
  std::string line_;  // the line being gathered: a chunk size, a chunk's CRLF, a trailer
};

}  // namespace torvak
