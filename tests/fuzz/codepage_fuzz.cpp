// Fuzz target of the code page conversions. glibc's iconv is the reference in both directions:
// it holds the same Windows-1250 table and refuses the same malformed UTF-8 (over-long forms,
// surrogates, values past U+10FFFF, cut-off sequences). What convertToWin1250 must encode is the
// input with its declaration made to name Windows-1250, found here by a POSIX regular expression
// of XML's grammar for it (expectedDocument); the output must also decode back to that text, and
// any bytes must decode to text that encodes back to them, unless they hold one of the five
// unassigned bytes (whose U+FFFD has no byte). One difference is known: glibc drops the Unicode
// tag characters (U+E0000-U+E007F) without a word, where the code page has no byte for them, so
// a text holding one must be refused and is not compared.
#include <iconv.h>
#include <regex.h>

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

// XML 1.0 §2.8: '<?xml' VersionInfo EncodingDecl? SDDecl? S? '?>', each pseudo-attribute
// S name S? '=' S? and a value in either quotes. Group 1 ends after VersionInfo; group 4 is the
// encoding's value with its quotes.
class DeclarationPattern {
 public:
  DeclarationPattern() {
    const std::string space = "[ \t\r\n]";
    auto attribute = [&](const char* name) {
      return "(" + space + "+" + name + space + "*=" + space + "*(\"[^\"]*\"|'[^']*'))";
    };
    std::string pattern = "^<\\?xml" + attribute("version") + attribute("encoding") + "?" +
                          attribute("standalone") + "?" + space + "*\\?>";
    if (regcomp(&regex_, pattern.c_str(), REG_EXTENDED) != 0) fail("regcomp", pattern);
  }
  DeclarationPattern(const DeclarationPattern&) = delete;
  DeclarationPattern& operator=(const DeclarationPattern&) = delete;
  ~DeclarationPattern() { regfree(&regex_); }

  // The groups of a match at the start of `text`, or nothing. REG_STARTEND lets the text hold
  // NUL bytes; the copy ends in one all the same, as AddressSanitizer reads up to it.
  std::optional<std::array<regmatch_t, 7>> match(std::string_view text) const {
    std::string terminated(text);
    std::array<regmatch_t, 7> groups{};
    groups[0].rm_so = 0;
    groups[0].rm_eo = static_cast<regoff_t>(text.size());
    if (regexec(&regex_, terminated.c_str(), groups.size(), groups.data(), REG_STARTEND) != 0) {
      return std::nullopt;
    }
    return groups;
  }

 private:
  regex_t regex_;
};

// The text convertToWin1250 must encode: no byte order mark; the declaration's encoding named
// Windows-1250, added to a declaration without one, or a declaration added in front; a
// declaration that does not match the grammar left alone.
std::string expectedDocument(std::string_view text) {
  static const DeclarationPattern declaration;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.empty()) return {};
  std::string out(text);
  if (auto groups = declaration.match(text)) {
    const regmatch_t& value = (*groups)[4];
    if (value.rm_so >= 0) {
      auto begin = static_cast<std::size_t>(value.rm_so + 1);
      auto end = static_cast<std::size_t>(value.rm_eo - 1);
      return out.replace(begin, end - begin, "Windows-1250");
    }
    return out.insert(static_cast<std::size_t>((*groups)[1].rm_eo), " encoding=\"Windows-1250\"");
  }
  bool declared = text.starts_with("<?xml") && text.size() > 5 &&
                  std::string_view(" \t\r\n?").find(text[5]) != std::string_view::npos;
  if (declared) return out;
  return "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>" + out;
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

void checkEncoding(std::string_view input) {
  static Iconv toWin1250("CP1250", "UTF-8");
  std::string rewritten = expectedDocument(input);
  Result<std::string> encoded = convertToWin1250(input);
  if (hasTagCharacter(rewritten)) {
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

  // The decoded text holds U+FFFD only for unassigned bytes, unless the declaration took it.
  std::string rewritten = expectedDocument(decoded);
  Result<std::string> again = convertToWin1250(decoded);
  if (rewritten.find("\xEF\xBF\xBD") != std::string::npos) {
    if (again.ok()) fail("U+FFFD of an unassigned byte encoded", input);
    return;
  }
  if (!again.ok()) fail("decoded text does not encode", input);
  if (convertFromWin1250(again.value()) != rewritten) fail("decoding does not encode back", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkEncoding(bytes);  // the bytes as a UTF-8 document
  checkDecoding(bytes);  // the same bytes as an mServer answer
  return 0;
}
