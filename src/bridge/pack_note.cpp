#include "bridge/response_patterns.h"

namespace torvak {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isXmlSpace(text[pos])) ++pos;
  return pos;
}

bool endsName(char c) { return isXmlSpace(c) || c == '=' || c == '>' || c == '/'; }

// Reads the attributes of a start tag from `pos` (just after its name) and returns the value
// of "note", quoted with " or '.
std::optional<std::string_view> noteAttribute(std::string_view text, std::size_t pos) {
  for (;;) {
    pos = skipSpace(text, pos);
    if (pos >= text.size() || text[pos] == '>' || text[pos] == '/') return std::nullopt;
    std::size_t nameEnd = pos;
    while (nameEnd < text.size() && !endsName(text[nameEnd])) ++nameEnd;
    std::string_view name = text.substr(pos, nameEnd - pos);
    pos = skipSpace(text, nameEnd);
    if (pos >= text.size() || text[pos] != '=') return std::nullopt;
    pos = skipSpace(text, pos + 1);
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
    std::size_t close = text.find(text[pos], pos + 1);
    if (close == npos) return std::nullopt;
    if (name == "note") return text.substr(pos + 1, close - pos - 1);
    pos = close + 1;
  }
}

}  // namespace

std::optional<std::string_view> findPackNoteAttribute(std::string_view text) {
  constexpr std::string_view kPackTag = "<rsp:responsePack";
  for (std::size_t start = text.find(kPackTag); start != npos;
       start = text.find(kPackTag, start + 1)) {
    std::size_t afterName = start + kPackTag.size();
    if (afterName < text.size() && endsName(text[afterName]) && text[afterName] != '=') {
      return noteAttribute(text, afterName);
    }
  }
  return std::nullopt;
}

}  // namespace torvak
