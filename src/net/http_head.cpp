#include "net/http_head.h"

#include <algorithm>
#include <cstdio>

namespace torvak {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// RFC 9110 §5.5: CR, LF and NUL never belong to a field value; other controls are tolerated
// there as obs-text is, but not in a status line.
bool isControl(char c) {
  return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

Error malformedStatusLine(std::string_view line) {
  return Error{ErrorKind::Protocol, "malformed HTTP status line " + quoteForError(line)};
}

Error malformedHeaderLine(std::string_view line) {
  return Error{ErrorKind::Protocol, "malformed HTTP header line " + quoteForError(line)};
}

// status-line = HTTP-version SP status-code SP [ reason-phrase ]; a missing last SP is
// tolerated, as some servers leave it out with an empty reason.
Status parseStatusLine(std::string_view line, HttpHead& head) {
  constexpr std::string_view kVersion = "HTTP/1.";
  if (line.size() < 12 || !line.starts_with(kVersion) || !isDigit(line[7]) || line[8] != ' ' ||
      !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) {
    return malformedStatusLine(line);
  }
  head.minorVersion = line[7] - '0';
  head.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  std::string_view rest = line.substr(12);
  if (head.status < 100 || head.status > 599 || (!rest.empty() && rest.front() != ' ') ||
      std::any_of(rest.begin(), rest.end(), isControl)) {
    return malformedStatusLine(line);
  }
  head.reason = std::string(rest.empty() ? rest : rest.substr(1));
  return {};
}

// One line of the head, without its line end; `next` moves past it.
std::string_view takeLine(std::string_view head, std::size_t& next) {
  std::size_t end = head.find('\n', next);
  if (end == std::string_view::npos) end = head.size();
  std::string_view line = head.substr(next, end - next);
  next = end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::size_t findHttpHeadEnd(std::string_view bytes, std::size_t from) {
  // The empty line is "\n\r\n" or "\n\n"; step back so that one split across calls is found.
  std::size_t pos = from < 2 ? 0 : from - 2;
  while ((pos = bytes.find('\n', pos)) != std::string_view::npos) {
    if (pos + 1 < bytes.size() && bytes[pos + 1] == '\n') return pos + 2;
    if (pos + 2 < bytes.size() && bytes[pos + 1] == '\r' && bytes[pos + 2] == '\n') return pos + 3;
    ++pos;
  }
  return std::string_view::npos;
}

Status appendHeaderLine(std::string_view line, std::vector<HttpHeader>& headers) {
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
    return malformedHeaderLine(line);
  }
  // RFC 9112 §5.2: an obsolete line folding continues the previous field's value.
  if (!line.empty() && isBlank(line.front())) {
    if (headers.empty()) return malformedHeaderLine(line);
    std::string& value = headers.back().value;
    std::string_view more = trimBlanks(line);
    if (!value.empty() && !more.empty()) value += ' ';
    value += more;
    return {};
  }
  std::size_t colon = line.find(':');
  // RFC 9112 §5.1: no white space between the name and the colon.
  if (colon == std::string_view::npos || !isHttpToken(line.substr(0, colon))) {
    return malformedHeaderLine(line);
  }
  headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                               std::string(trimBlanks(line.substr(colon + 1)))});
  return {};
}

Result<HttpHead> parseHttpHead(std::string_view head) {
  HttpHead parsed;
  std::size_t next = 0;
  if (Status status = parseStatusLine(takeLine(head, next), parsed); !status) return status.error();
  while (next < head.size()) {
    std::string_view line = takeLine(head, next);
    if (line.empty()) break;
    if (Status status = appendHeaderLine(line, parsed.headers); !status) return status.error();
  }
  return parsed;
}

std::string quoteForError(std::string_view bytes) {
  constexpr std::size_t kLongest = 60;
  std::string out = "\"";
  for (char c : bytes.substr(0, kLongest)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  if (bytes.size() > kLongest) out += "...";
  return out + "\"";
}

}  // namespace torvak
