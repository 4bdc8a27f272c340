/*
 * Pins the conversions between UTF-8 and UTF-16 and the trimming of white space. Converting
 * malformed text puts U+FFFD where it is broken and goes on, whereas utf16PtrFromString gives null
 * for text with a NUL inside.
 */
#include "common/utf.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

TEST(Utf, Utf8ToUtf16ReplacesEachInvalidByte) {
  EXPECT_EQ(utf8ToUtf16("Příliš"), u"Příliš");
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(utf8ToUtf16("a\xFF"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("\xC3"), u"\uFFFD");                      // truncated
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
}

TEST(Utf, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  EXPECT_EQ(utf16ToUtf8(u"Žluťoučký"), "Žluťoučký");
  EXPECT_EQ(utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // 0xD800 needs a low surrogate after it but meets 'b', and 0xDC00 has no high one before it, so
  // each becomes its own U+FFFD. The closing 0 ends the text.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(utf16ToUtf8(lone),
            "a\uFFFD"
            "b\uFFFD");
}

TEST(Utf, Utf16PtrFromStringIsTerminatedAndRefusesNul) {
  auto text = utf16PtrFromString("klíč");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text.get()), u"klíč");
  EXPECT_NE(utf16PtrFromString(""), nullptr);
  // The explicit length keeps the NUL inside the view; without it the view would end after "a".
  EXPECT_EQ(utf16PtrFromString(std::string_view("a\0b", 3)), nullptr);
}

TEST(Utf, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"  tv_1234567  ", "tv_1234567"},
      {"\t\r\n\v\ftv_x\n", "tv_x"},
      {"\u00A0tv_x\u3000", "tv_x"},        // no-break and ideographic spaces
      {"\u2003tv_x\u2028\u0085", "tv_x"},  // em space, line separator, next line
      {"tv_ a b ", "tv_ a b"},             // inner space stays
      {"   ", ""},
      {"\xFF tv_x \xFF", "\xFF tv_x \xFF"},  // invalid bytes are not space
      {"\u200Btv_x", "\u200Btv_x"},          // zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace torvak
