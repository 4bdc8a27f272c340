// The head of an HTTP/1.1 answer (RFC 9112 §4, §5): the status line and the header fields up
// to the empty line. Free of I/O, so the client and the WebSocket handshake share it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http_message.h"

namespace torvak {

struct HttpHead {
  int minorVersion = 1;  // HTTP/1.x
  int status = 0;        // 100-599
  std::string reason;
  std::vector<HttpHeader> headers;  // in the order received
};

// Readers refuse a longer head, so a peer that never ends its header block cannot fill memory.
inline constexpr std::size_t kMaxHttpHeadSize = 64 * 1024;

// Where the head at the start of `bytes` ends: the offset just past its empty line, or npos
// while it is incomplete. A caller that appends bytes may pass the size it searched before as
// `from`, so that no byte is searched twice.
std::size_t findHttpHeadEnd(std::string_view bytes, std::size_t from = 0);

// Parses a whole head, as findHttpHeadEnd delimits it. Lines end with CRLF or a bare LF; an
// obsolete folded line is joined to its field with one space. Fails with ErrorKind::Protocol:
// "malformed HTTP status line \"...\"" or "malformed HTTP header line \"...\"".
Result<HttpHead> parseHttpHead(std::string_view head);

// Parses one header line (without its line end) onto `headers`; used for chunked trailers too.
Status appendHeaderLine(std::string_view line, std::vector<HttpHeader>& headers);

// A piece of the peer's bytes for an error text: printable ASCII as it is, other bytes as
// \xNN, at most 60 characters, in double quotes.
std::string quoteForError(std::string_view bytes);

}  // namespace torvak
