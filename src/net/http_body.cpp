/*
 * Strips the framing from an HTTP response body that arrives in pieces of any size, cut at any
 * point. feed loops on state_: content goes straight to the caller's body, while the lines of the
 * chunked form gather in line_, across calls if need be, until their LF. A chunk passes through
 * ChunkSize, ChunkData and ChunkEnd and back to ChunkSize; a size of zero leads to Trailers, whose
 * empty line leads to Done. When the input ends, finish tells a complete body from one cut short.
 */
#include "net/http_body.h"

#include <algorithm>
#include <limits>

#include "net/http_head.h"

namespace torvak {

namespace {

constexpr std::size_t kLongestChunkLine = 4096;

Error protocolError(std::string text) {
  return Error{ErrorKind::Protocol, std::move(text)};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// chunk-size [ chunk-ext ], where chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS value ] ).
// Extensions carry nothing we use, so only their start is checked.
bool parseChunkSize(std::string_view line, std::uint64_t& size) {
  std::size_t digits = 0;
  size = 0;
  for (; digits < line.size() && hexValue(line[digits]) >= 0; ++digits) {
    // Refuses a shift that would push out set bits: sixteen F digits still fit, a seventeenth does
    // not, while leading zeros cost nothing.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return false;
    size = (size << 4) | static_cast<std::uint64_t>(hexValue(line[digits]));
  }
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // "1a;x=1" gives 26, and blanks after the digits pass, but "1a x" and an empty line are refused.
  return digits > 0 && (rest.empty() || rest.front() == ';');
}

}  // namespace

HttpBodyDecoder HttpBodyDecoder::none() {
  return HttpBodyDecoder(State::Done);
}
HttpBodyDecoder HttpBodyDecoder::length(std::uint64_t size) {
  // An empty body has to start as Done: without content to take, nothing would move it on from
  // Length and finish would report an error.
  return HttpBodyDecoder(size == 0 ? State::Done : State::Length, size);
}
HttpBodyDecoder HttpBodyDecoder::chunked() {
  return HttpBodyDecoder(State::ChunkSize);
}
HttpBodyDecoder HttpBodyDecoder::untilClose() {
  return HttpBodyDecoder(State::UntilClose);
}

// Returns the bytes used, which are fewer than given when the body ends inside `input`; the rest
// is left to the caller.
Result<std::size_t> HttpBodyDecoder::feed(std::string_view input, std::string& body,
                                          std::vector<HttpHeader>& trailers) {
  std::size_t taken = 0;
  while (taken < input.size() && state_ != State::Done) {
    std::string_view rest = input.substr(taken);
    if (state_ == State::Length || state_ == State::UntilClose || state_ == State::ChunkData) {
      std::size_t count =
          state_ == State::UntilClose
              ? rest.size()
              : static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
      // Checked before the append, so content over the limit is not stored.
      if (Status fits = checkSize(count); !fits) return fits.error();
      taken += takeContent(rest.substr(0, count), body);
      continue;
    }
    std::size_t longest = state_ == State::ChunkEnd ? 2 : kLongestChunkLine;
    Result<std::size_t> lineBytes = takeLine(rest, longest);
    if (!lineBytes) return lineBytes.error();
    taken += lineBytes.value();
    // Without an LF the input is used up, and line_ waits for the next call.
    if (line_.ends_with('\n')) {
      if (Status status = endLine(trailers); !status) return status.error();
    }
  }
  return taken;
}

Status HttpBodyDecoder::finish() {
  switch (state_) {
    case State::Done:
      return {};
    case State::UntilClose:
      state_ = State::Done;
      return {};
    case State::Length:
      return protocolError("unexpected EOF: response body ended after " +
                           std::to_string(received_) + " of " +
                           std::to_string(received_ + remaining_) + " bytes");
    default:
      return protocolError("unexpected EOF in chunked response body");
  }
}

std::size_t HttpBodyDecoder::takeContent(std::string_view content, std::string& body) {
  body += content;
  received_ += content.size();
  if (state_ == State::UntilClose) return content.size();
  // feed caps the content at remaining_, so this cannot wrap.
  remaining_ -= content.size();
  if (remaining_ == 0) state_ = state_ == State::Length ? State::Done : State::ChunkEnd;
  return content.size();
}

// Gathers bytes of the current line up to and including its LF.
Result<std::size_t> HttpBodyDecoder::takeLine(std::string_view input, std::size_t longest) {
  std::size_t end = input.find('\n');
  std::size_t count = end == std::string_view::npos ? input.size() : end + 1;
  line_.append(input.substr(0, count));
  bool tooLong = line_.size() > longest;
  // Judged on each piece rather than at the LF, so a wrong byte fails at once. A lone CR is let
  // through, as its LF may come in the next piece.
  if (state_ == State::ChunkEnd &&
      (tooLong || (line_ != "\r" && line_ != "\n" && line_ != "\r\n"))) {
    return protocolError("malformed chunked encoding: no line end after the chunk data");
  }
  if (tooLong) return protocolError("malformed chunked encoding: line too long");
  // The sum grows here, inside the condition, over all trailer lines together.
  if (state_ == State::Trailers && (trailerBytes_ += count) > kMaxHttpHeadSize) {
    return protocolError("chunked trailers larger than " + std::to_string(kMaxHttpHeadSize) +
                         " bytes");
  }
  return count;
}

// A whole line is in line_: a chunk size, the line end after a chunk's data, or a trailer.
Status HttpBodyDecoder::endLine(std::vector<HttpHeader>& trailers) {
  std::string line = std::move(line_);
  // A moved-from string has no specified content, and the next line must start empty.
  line_.clear();
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  switch (state_) {
    case State::ChunkSize:
      return startChunk(line);
    case State::ChunkEnd:
      state_ = State::ChunkSize;
      return {};
    default:  // Trailers
      if (line.empty()) {
        state_ = State::Done;
        return {};
      }
      return appendHeaderLine(line, trailers);
  }
}

Status HttpBodyDecoder::startChunk(std::string_view line) {
  std::uint64_t size = 0;
  if (!parseChunkSize(line, size)) {
    return protocolError("malformed chunked encoding: bad chunk size line " + quoteForError(line));
  }
  if (Status fits = checkSize(size); !fits) return fits;
  remaining_ = size;
  state_ = size == 0 ? State::Trailers : State::ChunkData;
  return {};
}

Status HttpBodyDecoder::checkSize(std::uint64_t more) const {
  // Subtracts instead of adding, since received_ + `more` could wrap for a huge chunk size.
  // received_ stays within the limit because content passes this check before it is counted.
  if (more > kMaxHttpBodySize - received_) {
    return protocolError("response body larger than " + std::to_string(kMaxHttpBodySize) +
                         " bytes");
  }
  return {};
}

}  // namespace torvak
