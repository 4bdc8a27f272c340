#include "bridge/codepage.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/utf.h"
#include "test_support.h"

namespace torvak {
namespace {

// Python's cp1250 codec: every encodable character above ASCII and its byte.
std::map<char32_t, unsigned char> referenceTable() {
  std::map<char32_t, unsigned char> table;
  std::optional<std::string> path = testing::peerFilePath("TORVAK_PEER_CP1250_REFERENCE");
  if (!path) return table;
  std::istringstream lines(testing::readFile(*path).value_or(""));
  unsigned codePoint = 0, byte = 0;
  while (lines >> std::hex >> codePoint >> byte) table[codePoint] = static_cast<unsigned char>(byte);
  return table;
}

std::string utf8(char32_t c) {
  std::string out;
  appendUtf8(out, c);
  return out;
}

TEST(Codepage, MatchesThePublishedTableInBothDirections) {
  std::map<char32_t, unsigned char> reference = referenceTable();
  if (reference.empty()) GTEST_SKIP() << "no reference table (run beside the peers)";
  ASSERT_EQ(reference.size(), 123u) << "251 assigned bytes, 128 of them ASCII";
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    Result<std::string> encoded = convertToWin1250(utf8(c));
    auto expected = reference.find(c);
    if (expected == reference.end()) {
      ASSERT_FALSE(encoded.ok()) << "U+" << std::hex << unsigned(c) << " has no byte";
      continue;
    }
    ASSERT_TRUE(encoded.ok()) << "U+" << std::hex << unsigned(c);
    ASSERT_EQ(encoded.value(), std::string(1, static_cast<char>(expected->second)));
    EXPECT_EQ(convertFromWin1250(encoded.value()), utf8(c));
  }
  for (unsigned byte : {0x81u, 0x83u, 0x88u, 0x90u, 0x98u}) {
    EXPECT_EQ(convertFromWin1250(std::string(1, static_cast<char>(byte))), "\uFFFD");
  }
}

TEST(Codepage, ConvertsADocumentAndRewritesItsFirstDeclaration) {
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>č € – ř encoding=\"UTF-8\"</a>";
  Result<std::string> encoded = convertToWin1250(document);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded.value(),
            "<?xml version=\"1.0\" encoding=\"Windows-1250\"?><a>\xE8 \x80 \x96 \xF8 "
            "encoding=\"UTF-8\"</a>");

  Result<std::string> lower = convertToWin1250("<?xml encoding=\"utf-8\"?>ě");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower.value(), "<?xml encoding=\"utf-8\"?>\xEC") << "other spellings stay";

  Result<std::string> empty = convertToWin1250("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
}

TEST(Codepage, RefusesTheWholeDocumentAtTheFirstUnsupportedCharacter) {
  for (std::string_view text : {"ø", "a\U0001F600", "\uFFFD", "\u0081", "č\xC4", "\xFF",
                                "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80"}) {
    Result<std::string> encoded = convertToWin1250(text);
    ASSERT_FALSE(encoded.ok()) << text;
    EXPECT_EQ(encoded.error().text, "encoding: rune not supported by encoding.");
  }
}

TEST(Codepage, DecodesEveryByte) {
  EXPECT_EQ(convertFromWin1250("\x81" "A"), "\uFFFD" "A");
  EXPECT_EQ(convertFromWin1250("\xE8"), "č");
  EXPECT_EQ(convertFromWin1250(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Codepage, CredentialIsBase64OfTheUtf8UserAndPassword) {
  EXPECT_EQ(mServerAuthorization("Admin", "heslo"), "Basic QWRtaW46aGVzbG8=");
  EXPECT_EQ(mServerAuthorization("", ""), "Basic Og==");
  EXPECT_EQ(mServerAuthorization("a:b", "č"), "Basic YTpiOsSN") << "č as its two UTF-8 bytes";
}

}  // namespace
}  // namespace torvak
