/*
 * Two writers turn text that may hold broken UTF-8 into a quoted JSON string, and a separate
 * comparison ignores ASCII case. Both writers go through the input once and append to the caller's
 * string, keeping what it already holds. They differ in which characters they escape and how they
 * write a replacement, so the same text can give different bytes.
 */
#include "common/json_text.h"

#include <cstdint>

#include "common/utf.h"

namespace torvak {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  // Four digits, highest first: 0x1F gives 001f. Bits above the low 16 would be lost, so callers
  // pass nothing beyond U+2029.
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(c >> shift) & 0xF]);
}

// How far the bytes at `at` go as a UTF-8 character: its length when whole and valid (then
// `whole`), else how many of them could have begun one (at least 1). The second byte's range
// depends on the first, which keeps out overlong forms, surrogates and code points beyond
// U+10FFFF.
std::size_t utf8Piece(std::string_view text, std::size_t at, bool& whole) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  whole = false;
  if (length == 0) return 1;
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  std::size_t taken = 1;
  for (; taken < length && at + taken < text.size(); ++taken) {
    unsigned char next = byte(taken);
    // The byte that does not fit is left out of the count, so the caller examines it afresh: in E2
    // 82 22 the piece is 2 bytes and the quote still gets its escape.
    if (next < low || next > high) return taken;
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    low = 0x80;
    high = 0xBF;
  }
  whole = taken == length;
  return taken;
}

}  // namespace

void appendPlainJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the test below.
    auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      bool whole = false;
      std::size_t length = utf8Piece(text, pos, whole);
      if (whole) {
        out.append(text.substr(pos, length));
      } else {
        appendUtf8(out, kReplacementChar);
      }
      pos += length;
      continue;
    }
    ++pos;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          appendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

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
      // pos has already moved past the character, hence the step back.
      out.append(text.substr(pos - step.length, step.length));
    }
  }
  out.push_back('"');
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Bytes outside A-Z must match exactly, so "Č" and "č" differ.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace torvak
