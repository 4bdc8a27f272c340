#include "bridge/codepage.h"

#include <array>
#include <cstdint>

#include "bridge/cp1250_table.h"
#include "common/base64.h"
#include "common/utf.h"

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

constexpr std::string_view kUtf8Declaration = "encoding=\"UTF-8\"";
constexpr std::string_view kWin1250Declaration = "encoding=\"Windows-1250\"";

}  // namespace

Result<std::string> convertToWin1250(std::string_view utf8) {
  std::string text(utf8);
  if (std::size_t at = text.find(kUtf8Declaration); at != std::string::npos) {
    text.replace(at, kUtf8Declaration.size(), kWin1250Declaration);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    Utf8Step step = decodeUtf8(text, pos);
    uint8_t encoded = step.valid && step.codePoint < kReverseLimit ? kReverse[step.codePoint] : 0;
    if (encoded == 0) return Error{ErrorKind::Parse, std::string(kUnsupportedRuneText)};
    out.push_back(static_cast<char>(encoded));
    pos += step.length;
  }
  return out;
}

std::string convertFromWin1250(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      appendUtf8(out, kCp1250UpperHalf[byte - 0x80]);
    }
  }
  return out;
}

std::string mServerAuthorization(std::string_view username, std::string_view password) {
  std::string credentials(username);
  credentials.push_back(':');
  credentials.append(password);
  return "Basic " + base64Encode(credentials);
}

}  // namespace torvak
