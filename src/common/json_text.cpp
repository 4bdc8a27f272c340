#include "common/json_text.h"

#include <cstdint>

#include "common/utf.h"

namespace torvak {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(c >> shift) & 0xF]);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a \uXXXX escape starting at `pos` (at the backslash), or -1.
int32_t escapedUnit(std::string_view json, std::size_t pos) {
  if (pos + 6 > json.size() || json[pos] != '\\' || json[pos + 1] != 'u') return -1;
  int32_t unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    if (!isHex(json[i])) return -1;
    char c = json[i];
    int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies the escape at `pos` (a backslash inside a string) and returns the position after it.
std::size_t copyEscape(std::string_view json, std::size_t pos, std::string& out) {
  int32_t unit = escapedUnit(json, pos);
  if (unit < 0) {  // a short escape, or a malformed one the parser will refuse
    std::size_t length = pos + 1 < json.size() ? 2 : 1;
    out.append(json.substr(pos, length));
    return pos + length;
  }
  if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(json, pos + 6))) {
    out.append(json.substr(pos, 12));
    return pos + 12;
  }
  if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
    out += "\\ufffd";
  } else {
    out.append(json.substr(pos, 6));
  }
  return pos + 6;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = decodeUtf8(text, pos);
    pos += step.length;
    char32_t c = step.codePoint;
    if (!step.valid) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      appendUnicodeEscape(out, c);
    } else {
      out.append(text.substr(pos - step.length, step.length));
    }
  }
  out.push_back('"');
}

std::string sanitizeJsonInput(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t pos = 0; pos < json.size();) {
    char c = json[pos];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      ++pos;
    } else if (c == '"') {
      inString = false;
      out.push_back(c);
      ++pos;
    } else if (c == '\\') {
      pos = copyEscape(json, pos, out);
    } else {
      Utf8Step step = decodeUtf8(json, pos);
      if (step.valid) {
        out.append(json.substr(pos, step.length));
      } else {
        appendUtf8(out, kReplacementChar);
      }
      pos += step.length;
    }
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace torvak
