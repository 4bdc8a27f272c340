// Fuzz target of the code page conversions. glibc's iconv is the reference in both directions:
// it holds the same Windows-1250 table and refuses the same malformed UTF-8 (over-long forms,
// surrogates, values past U+10FFFF, cut-off sequences). Beyond agreeing with it, what
// convertToWin1250 produces must decode back to the input with only its first declaration
// rewritten, and any bytes must decode to text that encodes back to them, unless they hold one
// of the five unassigned bytes (whose U+FFFD has no byte). One difference is known: glibc
// drops the Unicode tag characters (U+E0000-U+E007F) without a word, where the code page has no
// byte for them, so a text holding one must be refused and is not compared.
#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/codepage.h"

namespace {

using namespace torvak;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "codepage_fuzz: %s\ninput (%zu bytes):", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// One conversion by iconv, or nothing when iconv refuses the input.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) fail("iconv_open", from);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  ~Iconv() { iconv_close(cd_); }

  std::optional<std::string> operator()(std::string_view in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::string out(in.size() * 4 + 16, '\0');       // UTF-8 takes at most 3 bytes per byte
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
      return std::nullopt;
    }
    out.resize(out.size() - outLeft);
    return out;
  }

 private:
  iconv_t cd_;
};

constexpr std::string_view kUtf8Declaration = "encoding=\"UTF-8\"";

std::string withFirstDeclarationRewritten(std::string_view text) {
  std::string out(text);
  if (std::size_t at = out.find(kUtf8Declaration); at != std::string::npos) {
    out.replace(at, kUtf8Declaration.size(), "encoding=\"Windows-1250\"");
  }
  return out;
}

// Each byte decoded by iconv on its own; U+FFFD where iconv has no character for it.
const std::array<std::string, 256>& referenceDecoding() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> decoded;
    Iconv fromWin1250("UTF-8", "CP1250");
    for (int byte = 0; byte < 256; ++byte) {
      std::string in(1, static_cast<char>(byte));
      decoded[byte] = fromWin1250(in).value_or("\xEF\xBF\xBD");
    }
    return decoded;
  }();
  return table;
}

// F3 A0 80..81 xx: a lead byte cannot be part of another sequence, so wherever these four stand
// they are one tag character.
bool hasTagCharacter(std::string_view utf8) {
  for (std::size_t at = utf8.find("\xF3\xA0"); at != std::string_view::npos;
       at = utf8.find("\xF3\xA0", at + 1)) {
    if (at + 3 < utf8.size() && (utf8[at + 2] == '\x80' || utf8[at + 2] == '\x81') &&
        (static_cast<unsigned char>(utf8[at + 3]) & 0xC0) == 0x80) {
      return true;
    }
  }
  return false;
}

bool hasUnassignedByte(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c == 0x81 || c == 0x83 || c == 0x88 || c == 0x90 || c == 0x98) return true;
  }
  return false;
}

void checkEncoding(std::string_view input) {
  static Iconv toWin1250("CP1250", "UTF-8");
  std::string rewritten = withFirstDeclarationRewritten(input);
  Result<std::string> encoded = convertToWin1250(input);
  if (hasTagCharacter(input)) {
    if (encoded.ok()) fail("encoded a tag character", input);
    return;
  }
  std::optional<std::string> expected = toWin1250(rewritten);
  if (encoded.ok() != expected.has_value()) {
    fail(encoded.ok() ? "encoded what iconv refuses" : "refused what iconv encodes", input);
  }
  if (!encoded.ok()) {
    if (encoded.error().text != kUnsupportedRuneText) fail("another failure text", input);
    return;
  }
  if (encoded.value() != *expected) fail("encoded other bytes than iconv", input);
  if (convertFromWin1250(encoded.value()) != rewritten)
    fail("encoding does not decode back", input);
}

void checkDecoding(std::string_view input) {
  std::string decoded = convertFromWin1250(input);
  std::string expected;
  for (unsigned char c : input) expected += referenceDecoding()[c];
  if (decoded != expected) fail("decoded other text than iconv", input);

  Result<std::string> again = convertToWin1250(decoded);
  if (hasUnassignedByte(input)) {
    if (again.ok()) fail("U+FFFD of an unassigned byte encoded", input);
    return;
  }
  if (!again.ok()) fail("decoded text does not encode", input);
  if (again.value() != withFirstDeclarationRewritten(input))
    fail("decoding does not encode back", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkEncoding(bytes);  // the bytes as a UTF-8 document
  checkDecoding(bytes);  // the same bytes as an mServer answer
  return 0;
}
