#include "bridge/codepage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "bridge/cp1250_table.h"
#include "common/base64.h"

namespace torvak {

namespace {

// Every character of the upper half lies below U+2200 (the highest is U+2122 TRADE MARK SIGN).
constexpr char32_t kReverseLimit = 0x2200;

// Character -> byte for the upper half; 0 where the code page has no byte.
constexpr std::array<uint8_t, kReverseLimit> makeReverseTable() {
  std::array<uint8_t, kReverseLimit> table{};
  for (std::size_t i = 0; i < kCp1250UpperHalf.size(); ++i) {
    char16_t c = kCp1250UpperHalf[i];
    if (c != 0xFFFD) table[c] = static_cast<uint8_t>(0x80 + i);
  }
  return table;
}

constexpr std::array<uint8_t, kReverseLimit> kReverse = makeReverseTable();

// Byte -> its character in UTF-8 (one to three bytes).
struct Utf8Form {
  std::array<char, 3> bytes;
  uint8_t length;
};

constexpr Utf8Form utf8Form(char32_t c) {
  if (c < 0x80) return {{static_cast<char>(c), 0, 0}, 1};
  if (c < 0x800) {
    return {{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0}, 2};
  }
  return {{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
           static_cast<char>(0x80 | (c & 0x3F))},
          3};
}

constexpr std::array<Utf8Form, 256> makeUtf8Forms() {
  std::array<Utf8Form, 256> forms{};
  for (std::size_t byte = 0; byte < 0x80; ++byte) {
    forms[byte] = utf8Form(static_cast<char32_t>(byte));
  }
  for (std::size_t i = 0; i < kCp1250UpperHalf.size(); ++i) {
    forms[0x80 + i] = utf8Form(kCp1250UpperHalf[i]);
  }
  return forms;
}

constexpr std::array<Utf8Form, 256> kUtf8Forms = makeUtf8Forms();

constexpr uint64_t kHighBits = 0x8080808080808080ull;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kWin1250Name = "Windows-1250";
constexpr std::string_view kWin1250Declaration =
    "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>";
constexpr std::string_view kWin1250EncodingDecl = " encoding=\"Windows-1250\"";

// Bytes [from, to) of the document are replaced by `insert`.
struct Edit {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string_view insert;
};

bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

class DeclarationCursor {
 public:
  DeclarationCursor(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  std::size_t pos() const { return pos_; }

  std::size_t skipSpace() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && isXmlSpace(text_[pos_])) ++pos_;
    return pos_ - start;
  }

  bool literal(std::string_view expected) {
    if (!text_.substr(pos_).starts_with(expected)) return false;
    pos_ += expected.size();
    return true;
  }

  // S name Eq ('"' value '"' | "'" value "'"), where Eq is S? '=' S?. The cursor passes it only
  // when it is there; the result is the value's range, inside its quotes.
  std::optional<std::pair<std::size_t, std::size_t>> pseudoAttribute(std::string_view name) {
    DeclarationCursor at = *this;
    if (at.skipSpace() == 0 || !at.literal(name)) return std::nullopt;
    at.skipSpace();
    if (!at.literal("=")) return std::nullopt;
    at.skipSpace();
    if (at.pos_ >= text_.size() || (text_[at.pos_] != '"' && text_[at.pos_] != '\'')) {
      return std::nullopt;
    }
    std::size_t close = text_.find(text_[at.pos_], at.pos_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    pos_ = close + 1;
    return std::pair(at.pos_ + 1, close);
  }

 private:
  std::string_view text_;
  std::size_t pos_;
};

// The XML declaration is the only place a document names its encoding (XML 1.0 §2.8, §4.3.3):
// '<?xml' VersionInfo EncodingDecl? SDDecl? S? '?>' at its very start. Without one, a parser
// takes the document for UTF-8, so one is added. A declaration XML would not read is left as it
// is: the mServer refuses such a document whatever it says.
Edit declarationEdit(std::string_view text) {
  bool declared =
      text.starts_with("<?xml") && text.size() > 5 && (isXmlSpace(text[5]) || text[5] == '?');
  if (!declared) return {0, 0, kWin1250Declaration};
  DeclarationCursor cursor(text, 5);
  if (!cursor.pseudoAttribute("version")) return {};
  std::size_t afterVersion = cursor.pos();
  auto encoding = cursor.pseudoAttribute("encoding");
  cursor.pseudoAttribute("standalone");
  cursor.skipSpace();
  if (!cursor.literal("?>")) return {};
  if (encoding) return {encoding->first, encoding->second, kWin1250Name};
  return {afterVersion, afterVersion, kWin1250EncodingDecl};
}

// How many bytes of a word come before its first one with the high bit set (`high` is the word's
// high bits, not 0), in the order they lie in memory.
unsigned asciiBytesBefore(uint64_t high) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(high)) / 8;
  } else {
    return static_cast<unsigned>(std::countl_zero(high)) / 8;
  }
}

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The byte of the character whose UTF-8 form starts at `p` (not ASCII), and its length; byte 0
// when the code page lacks it or the bytes are not valid UTF-8. Every character of the code page
// takes two or three bytes, so longer forms need no decoding to be refused.
struct Encoded {
  uint8_t byte;
  uint8_t length;
};

Encoded encodeCharacter(const unsigned char* p, const unsigned char* end) {
  unsigned char lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (end - p < 2 || !isContinuation(p[1])) return {0, 1};
    return {kReverse[static_cast<char32_t>((lead & 0x1F) << 6 | (p[1] & 0x3F))], 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (end - p < 3 || !isContinuation(p[1]) || !isContinuation(p[2])) return {0, 1};
    auto c = static_cast<char32_t>((lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    // Below U+0800 the form is over-long; surrogates and the rest lie beyond the table.
    if (c < 0x800 || c >= kReverseLimit) return {0, 1};
    return {kReverse[c], 3};
  }
  return {0, 1};
}

// Copies text from `p` to `out` until `end`, ASCII as it is and every other character through
// `other`, which writes what the character becomes from `out` and returns the input bytes it
// took, or 0 to stop the copy. `out` has room for as many bytes as the text has, and for as
// many more as `other` writes beyond one byte per input byte. Texts on both sides are mostly
// ASCII markup: pairs of words of it are copied as they are, and a word that holds more is
// stored all the same, its bytes from the first non-ASCII one on written over by what follows.
// The end of what was written, or null when `other` stopped the copy.
template <typename Other>
char* copyAsciiThrough(const unsigned char* p, const unsigned char* end, char* out, Other other) {
  while (p < end) {
    for (uint64_t first = 0, second = 0; end - p >= 16; p += 16, out += 16) {
      std::memcpy(&first, p, 8);
      std::memcpy(&second, p + 8, 8);
      if (((first | second) & kHighBits) != 0) break;
      std::memcpy(out, &first, 8);
      std::memcpy(out + 8, &second, 8);
    }
    if (p == end) break;
    if (end - p >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, p, 8);
      std::memcpy(out, &word, 8);
      uint64_t high = word & kHighBits;
      if (high == 0) {
        p += 8;
        out += 8;
        continue;
      }
      unsigned ascii = asciiBytesBefore(high);
      p += ascii;
      out += ascii;
    } else if (*p < 0x80) {
      *out++ = static_cast<char>(*p++);
      continue;
    }
    std::size_t taken = other(p, end, out);  // moves `out` on
    if (taken == 0) return nullptr;
    p += taken;
  }
  return out;
}

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Writes the text one byte per character from `out`, which has room for as many bytes as the
// text has. The end of what was written; null at the first character the code page lacks or
// the first byte that is not valid UTF-8.
char* encodeWin1250(std::string_view utf8, char* out) {
  return copyAsciiThrough(bytesOf(utf8), bytesOf(utf8) + utf8.size(), out,
                          [](const unsigned char* p, const unsigned char* end, char*& next) {
                            Encoded encoded = encodeCharacter(p, end);
                            if (encoded.byte == 0) return std::size_t{0};
                            *next++ = static_cast<char>(encoded.byte);
                            return std::size_t{encoded.length};
                          });
}

// What the bytes take in UTF-8: one byte each, and what the characters beyond ASCII add.
std::size_t utf8Length(std::string_view bytes) {
  std::size_t size = bytes.size();
  const unsigned char* p = bytesOf(bytes);
  const unsigned char* end = p + bytes.size();
  for (uint64_t word = 0; end - p >= 8; p += 8) {
    std::memcpy(&word, p, 8);
    if ((word & kHighBits) == 0) continue;
    for (int i = 0; i < 8; ++i) size += kUtf8Forms[p[i]].length - 1u;
  }
  for (; p < end; ++p) size += kUtf8Forms[*p].length - 1u;
  return size;
}

}  // namespace

Result<std::string> convertToWin1250(std::string_view utf8) {
  // Windows-1250 has no byte order mark; left in, it would reach the mServer as "ď»ż".
  std::string_view text = utf8;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (text.empty()) return std::string();
  Edit edit = declarationEdit(text);
  // No character takes more bytes in the code page than in UTF-8: sized once for the longest
  // outcome, the text is written in place and cut to what it took.
  std::string out(text.size() - (edit.to - edit.from) + edit.insert.size(), '\0');
  char* next = encodeWin1250(text.substr(0, edit.from), out.data());
  if (next != nullptr) {
    next = std::copy(edit.insert.begin(), edit.insert.end(), next);
    next = encodeWin1250(text.substr(edit.to), next);
  }
  if (next == nullptr) return Error{ErrorKind::Parse, std::string(kUnsupportedRuneText)};
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

// An answer of tens of MB is decoded into a string of exactly its decoded size, counted first:
// growing the string as it fills would hold up to three times the answer at once.
std::string convertFromWin1250(std::string_view bytes) {
  std::size_t size = utf8Length(bytes);
  std::string out(size + 2, '\0');  // room to write each character as three bytes
  copyAsciiThrough(bytesOf(bytes), bytesOf(bytes) + bytes.size(), out.data(),
                   [](const unsigned char* p, const unsigned char*, char*& next) {
                     const Utf8Form& form = kUtf8Forms[*p];
                     std::memcpy(next, form.bytes.data(), form.bytes.size());
                     next += form.length;
                     return std::size_t{1};
                   });
  out.resize(size);
  return out;
}

std::string mServerAuthorization(std::string_view username, std::string_view password) {
  std::string credentials(username);
  credentials.push_back(':');
  credentials.append(password);
  return "Basic " + base64Encode(credentials);
}

}  // namespace torvak
