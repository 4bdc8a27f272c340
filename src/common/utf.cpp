/*
 * Converts between UTF-8 and UTF-16, and trims and cuts text by whole characters. decodeUtf8 alone
 * decides what is valid: the validity check, utf8ToUtf16, trimSpace and cutCharacters step through
 * the text by the length it returns, which is at least 1, so their loops always advance. In the
 * other direction utf16ToUtf8 joins surrogate pairs and writes each character through appendUtf8
 * and putUtf8.
 */
#include "common/utf.h"

#include <algorithm>

namespace torvak {

namespace {

constexpr Utf8Step kInvalidByte{kReplacementChar, 1, false};

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

Utf8Step decodeUtf8(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size() - pos;
  // `pos` must be below text.size(): this byte is read before any length check.
  unsigned char lead = bytes[pos];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t minimum;
  char32_t codePoint;
  // C0 and C1 could start only overlong forms and F5 upwards only values above U+10FFFF, so they
  // end in the last branch, as does a continuation byte without a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return kInvalidByte;
  }
  if (left < length) return kInvalidByte;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(bytes[pos + i])) return kInvalidByte;
    codePoint = (codePoint << 6) | (bytes[pos + i] & 0x3F);
  }
  bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // The lead ranges still let some bad forms through: E0 80 80 gives 0, below the minimum 0x800,
  // ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
  if (codePoint < minimum || surrogate || codePoint > 0x10FFFF) return kInvalidByte;
  return {codePoint, length, true};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = decodeUtf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

char* putUtf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, putUtf8(bytes, c));
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // No sequence gives more UTF-16 units than it has bytes, so the string never has to grow.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = decodeUtf8(text, pos);
    pos += step.length;
    char32_t c = step.codePoint;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
      // DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // ++i consumes the low half as well: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (high || low) {
      c = kReplacementChar;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::unique_ptr<char16_t[]> utf16PtrFromString(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  std::u16string utf16 = utf8ToUtf16(text);
  auto buffer = std::make_unique<char16_t[]>(utf16.size() + 1);
  std::copy(utf16.begin(), utf16.end(), buffer.get());
  buffer[utf16.size()] = 0;
  return buffer;
}

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Step step = decodeUtf8(text, begin);
    if (!step.valid || !isUnicodeSpace(step.codePoint)) break;
    begin += step.length;
  }
  // Scan forward remembering where the last non-space character ends, so that the end is found
  // with the same decoding as the start.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    Utf8Step step = decodeUtf8(text, pos);
    pos += step.length;
    // Space inside the text is kept because a later character moves `end` past it. An invalid byte
    // counts as text, so it is never trimmed.
    if (!step.valid || !isUnicodeSpace(step.codePoint)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string cutCharacters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t characters = 0; at < text.size(); ++characters) {
    // Reached only while text remains, so a text of exactly `limit` characters gets no ellipsis:
    // "abc" stays whole at 3 and becomes "ab…" at 2.
    if (characters == limit) return std::string(text.substr(0, at)) + "…";
    at += decodeUtf8(text, at).length;
  }
  return std::string(text);
}

}  // namespace torvak
