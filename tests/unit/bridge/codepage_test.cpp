/*
 * Checks the conversion between UTF-8 and Windows-1250 in both directions, and the login header
 * for the mServer. Encoding works on a whole XML document: it also makes the declaration name the
 * new encoding, and it refuses the document if one character has no byte. Decoding takes bare
 * bytes and does not fail, giving U+FFFD for an unassigned one. The tests go from a full reference
 * table, through declarations and refusals, to the positions at which the fast path for ASCII
 * could slip.
 */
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
  // Without a reference file, or with one that cannot be read, the table stays empty and the test
  // using it is skipped.
  if (!path) return table;
  std::istringstream lines(testing::readFile(*path).value_or(""));
  unsigned codePoint = 0, byte = 0;
  // Each line holds two hexadecimal numbers. The byte is read as an unsigned number first, since
  // reading into an unsigned char would take a single character.
  while (lines >> std::hex >> codePoint >> byte)
    table[codePoint] = static_cast<unsigned char>(byte);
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
  // Five of the 256 bytes are unassigned, the ones tried at the end of this test: 256 - 5 - 128 =
  // 123. A table cut short would otherwise weaken the loop unnoticed.
  ASSERT_EQ(reference.size(), 123u) << "251 assigned bytes, 128 of them ASCII";
  const std::string declared = "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>";
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // The text starts with a declaration that already names Windows-1250, so it comes through
    // unchanged and only the character after it differs.
    Result<std::string> encoded = convertToWin1250(declared + utf8(c));
    auto expected = reference.find(c);
    if (expected == reference.end()) {
      ASSERT_FALSE(encoded.ok()) << "U+" << std::hex << unsigned(c) << " has no byte";
      continue;
    }
    ASSERT_TRUE(encoded.ok()) << "U+" << std::hex << unsigned(c);
    ASSERT_EQ(encoded.value(), declared + static_cast<char>(expected->second));
    // Decoding does not look at declarations, so the prefix is cut off and the single byte is left
    // to be turned back.
    encoded.value().erase(0, declared.size());
    EXPECT_EQ(convertFromWin1250(encoded.value()), utf8(c));
  }
  // This direction only: the bytes decode to U+FFFD, but U+FFFD has no byte to go back to.
  for (unsigned byte : {0x81u, 0x83u, 0x88u, 0x90u, 0x98u}) {
    EXPECT_EQ(convertFromWin1250(std::string(1, static_cast<char>(byte))), "\uFFFD");
  }
}

TEST(Codepage, ConvertsADocumentAndDeclaresItsNewEncoding) {
  // The declaration put in front of a document that has none. Where one exists, its quotes and
  // spacing are kept and only the encoding's name is replaced or added.
  constexpr std::string_view kAdded = "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>";
  struct Case {
    const char* what;
    std::string document, expected;
  } cases[] = {
      {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>č € – ř</a>",
       "<?xml version=\"1.0\" encoding=\"Windows-1250\"?><a>\xE8 \x80 \x96 \xF8</a>"},
      {"lower case, single quotes", "<?xml version='1.0' encoding='utf-8'?><a>ě</a>",
       "<?xml version='1.0' encoding='Windows-1250'?><a>\xEC</a>"},
      {"blanks around the equals sign, standalone",
       "<?xml version = \"1.0\"\r\n\tencoding =\n'UTF-8' standalone=\"yes\" ?><a/>",
       "<?xml version = \"1.0\"\r\n\tencoding =\n'Windows-1250' standalone=\"yes\" ?><a/>"},
      {"another encoding named", "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><a/>",
       "<?xml version=\"1.0\" encoding=\"Windows-1250\"?><a/>"},
      {"declaration without encoding", "<?xml version=\"1.0\"?><a>š</a>",
       "<?xml version=\"1.0\" encoding=\"Windows-1250\"?><a>\x9A</a>"},
      {"declaration without encoding, standalone", "<?xml version='1.0' standalone='no' ?><a/>",
       "<?xml version='1.0' encoding=\"Windows-1250\" standalone='no' ?><a/>"},
      {"no declaration", "<a>Žluťoučký</a>", std::string(kAdded) + "<a>\x8Elu\x9Dou\xE8k\xFD</a>"},
      {"a processing instruction is no declaration", "<?xml-stylesheet href=\"a.xsl\"?><a/>",
       std::string(kAdded) + "<?xml-stylesheet href=\"a.xsl\"?><a/>"},
      {"only the declaration is rewritten",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- encoding=\"UTF-8\" -->"
       "<a b='encoding=\"UTF-8\"'><![CDATA[encoding=\"UTF-8\"]]></a>",
       "<?xml version=\"1.0\" encoding=\"Windows-1250\"?><!-- encoding=\"UTF-8\" -->"
       "<a b='encoding=\"UTF-8\"'><![CDATA[encoding=\"UTF-8\"]]></a>"},
      {"without a declaration the body is not searched", "<a>encoding=\"UTF-8\"</a>",
       std::string(kAdded) + "<a>encoding=\"UTF-8\"</a>"},
      {"byte order mark dropped", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>č</a>",
       "<?xml version=\"1.0\" encoding=\"Windows-1250\"?><a>\xE8</a>"},
      {"byte order mark, no declaration", "\xEF\xBB\xBF<a/>", std::string(kAdded) + "<a/>"},
      // XML reads neither, and the mServer refuses them whatever we write.
      {"declaration without version", "<?xml encoding=\"UTF-8\"?><a/>",
       "<?xml encoding=\"UTF-8\"?><a/>"},
      {"unquoted encoding", "<?xml version=\"1.0\" encoding=UTF-8?><a/>",
       "<?xml version=\"1.0\" encoding=UTF-8?><a/>"},
      {"empty", "", ""},
      {"only a byte order mark", "\xEF\xBB\xBF", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> encoded = convertToWin1250(c.document);
    ASSERT_TRUE(encoded.ok()) << c.what;
    EXPECT_EQ(encoded.value(), c.expected) << c.what;
  }
}

TEST(Codepage, RefusesTheWholeDocumentAtTheFirstUnsupportedCharacter) {
  // The texts fail for different reasons: valid characters with no byte (ø, U+1F600), a sequence
  // cut short, a stray byte, an overlong form, an encoded surrogate and a value above U+10FFFF. In
  // the last one only the first byte order mark is dropped; the second counts as a character and
  // has no byte. All give the same error.
  for (std::string_view text :
       {"ø", "a\U0001F600", "\uFFFD", "\u0081", "č\xC4", "\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80",
        "\xF5\x80\x80\x80", "<?xml version=\"1.0\"?>ø", "\xEF\xBB\xBF\xEF\xBB\xBF<a/>"}) {
    Result<std::string> encoded = convertToWin1250(text);
    ASSERT_FALSE(encoded.ok()) << text;
    EXPECT_EQ(encoded.error().text, "encoding: rune not supported by encoding.");
  }
}

// ASCII is read sixteen and eight bytes at a time, both ways: every character, and every way a
// text can go wrong, is tried at each offset within those words, alone at the very end, and in
// texts whose length is no multiple of a word.
TEST(Codepage, ConvertsEachCharacterWhereverItFallsAmongTheWords) {
  const std::string declared = "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>";
  struct Character {
    std::string utf8, byte;
  } characters[] = {{"č", "\xE8"}, {"€", "\x80"}, {"\u00A0", "\xA0"}, {"˙", "\xFF"}};
  // Offsets 0 to 39 pass over two full sixteen-byte words and an eight-byte one, so the character
  // also lands on and across their borders.
  for (std::size_t offset = 0; offset < 40; ++offset) {
    // The filler changes with the offset, 17 giving seventeen times R, and differs from the z
    // after the character, so a shifted or repeated word would show.
    std::string before(offset, static_cast<char>('A' + offset % 26));
    std::string after(40 - offset, 'z');
    for (const Character& c : characters) {
      struct Case {
        std::string body, expected;
      } cases[] = {
          {before + c.utf8 + after, before + c.byte + after},
          {before + c.utf8, before + c.byte},
          {before + c.utf8 + c.utf8 + "!", before + c.byte + c.byte + "!"},
      };
      for (const Case& each : cases) {
        Result<std::string> encoded = convertToWin1250(declared + each.body);
        ASSERT_TRUE(encoded.ok()) << offset << " " << c.utf8;
        ASSERT_EQ(encoded.value(), declared + each.expected) << offset << " " << c.utf8;
        ASSERT_EQ(convertFromWin1250(each.expected), each.body) << offset << " " << c.utf8;
      }
      // The character without its last byte: č leaves C4 alone, € leaves E2 82. It is tried at the
      // very end, where reading on would leave the text, and before a z, which cannot continue it.
      std::string cutShort = c.utf8.substr(0, c.utf8.size() - 1);
      for (const std::string& body : {before + cutShort, before + cutShort + after,
                                      before + c.utf8 + "ø" + after, before + c.utf8 + "ø"}) {
        ASSERT_FALSE(convertToWin1250(declared + body).ok()) << offset << " " << c.utf8;
      }
    }
  }
}

TEST(Codepage, DecodesEveryByte) {
  // The literal is split because a hexadecimal escape takes every hex digit that follows: "\x81A"
  // would be read as one number.
  EXPECT_EQ(convertFromWin1250("\x81"
                               "A"),
            "\uFFFD"
            "A");
  EXPECT_EQ(convertFromWin1250("\xE8"), "č");
  // The length is given because a plain literal would end at the zero byte, which has to pass
  // through like any other character.
  EXPECT_EQ(convertFromWin1250(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Codepage, CredentialIsBase64OfTheUtf8UserAndPassword) {
  EXPECT_EQ(mServerAuthorization("Admin", "heslo"), "Basic QWRtaW46aGVzbG8=");
  // With both parts empty the colon between them remains, and "Og==" is that one character.
  EXPECT_EQ(mServerAuthorization("", ""), "Basic Og==");
  // A colon in the user name is not escaped: the bytes encoded are those of "a:b:č".
  EXPECT_EQ(mServerAuthorization("a:b", "č"), "Basic YTpiOsSN") << "č as its two UTF-8 bytes";
}

}  // namespace
}  // namespace torvak
