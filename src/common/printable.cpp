#include "common/printable.h"

#include <algorithm>

#include "common/utf.h"

namespace torvak {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, std::string_view prefix, unsigned value, int digits) {
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// Characters that show nothing themselves but rearrange or break what a terminal, an editor or a
// menu shows around them: the bidirectional embeddings, overrides and isolates (a name with
// U+202E shows the rest of the line backwards) and the line and paragraph separators (a new
// line in many viewers, though no line end to a program reading the file).
bool reordersOrBreaksLines(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// Appends the character (or invalid byte) at `pos`, escaped when it is one; returns its length.
std::size_t appendPrintable(std::string& out, std::string_view text, std::size_t pos) {
  Utf8Step step = decodeUtf8(text, pos);
  char32_t c = step.codePoint;
  if (!step.valid) {
    appendHexEscape(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
  } else if (c == '\n') {
    out.append("\\n");
  } else if (c == '\r') {
    out.append("\\r");
  } else if (c == '\t') {
    out.append("\\t");
  } else if (c < 0x20 || c == 0x7F) {
    appendHexEscape(out, "\\x", static_cast<unsigned>(c), 2);
  } else if ((c >= 0x80 && c <= 0x9F) || reordersOrBreaksLines(c)) {
    appendHexEscape(out, "\\u", static_cast<unsigned>(c), 4);
  } else {
    out.append(text.substr(pos, step.length));
  }
  return step.length;
}

}  // namespace

std::string printableLine(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kPrintableLineLimit));
  std::size_t cut = 0;  // the longest whole prefix that leaves room for the ellipsis
  for (std::size_t pos = 0; pos < text.size();) {
    pos += appendPrintable(out, text, pos);
    if (out.size() <= kPrintableLineLimit - kEllipsis.size()) cut = out.size();
    if (out.size() > kPrintableLineLimit) {
      out.resize(cut);
      out.append(kEllipsis);
      break;
    }
  }
  return out;
}

}  // namespace torvak
