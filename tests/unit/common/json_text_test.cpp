#include "common/json_text.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

std::string encoded(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonText, EscapesAsTheAgentWritesTexts) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x08\x0c\x1f", 4), R"("\u0000\u0008\u000c\u001f")"},
      {"A<B & C>", R"("A\u003cB \u0026 C\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\x7f/Příliš žluťoučký €", "\"\x7f/Příliš žluťoučký €\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"a\xff\xfe"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // a truncated sequence: one escape per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.input), c.expected) << c.input;
}

// The request journal's form, byte for byte as its lines have always been written.
TEST(JsonText, PlainFormEscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a> & \x7f \u2028\u2029 Příliš \U0001F600",
       "\"<a> & \x7f \u2028\u2029 Příliš \U0001F600\""},
      // U+FFFD for each lone byte, and one for a sequence cut short where the next byte could
      // not go on with it.
      {"a\xff\xfe"
       "b",
       "\"a\uFFFD\uFFFDb\""},
      {"\xe2\x82X", "\"\uFFFDX\""},
      {"\xe2\x82", "\"\uFFFD\""},
      {"\xf0\x9f\x98", "\"\uFFFD\""},
      {"\xed\xa0\x80Y", "\"\uFFFD\uFFFD\uFFFDY\""},  // an encoded surrogate
      {"\xc0\x80Z", "\"\uFFFD\uFFFDZ\""},            // an overlong form
      {"\xe0\x80\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // beyond U+10FFFF
      {"\xe2\x82\xac\xe2", "\"€\uFFFD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    appendPlainJsonString(out, c.input);
    EXPECT_EQ(out, c.expected) << c.input;
  }
}

TEST(JsonText, EqualFoldAsciiIgnoresOnlyLetterCase) {
  EXPECT_TRUE(equalFoldAscii("serverUrl", "SERVERURL"));
  EXPECT_TRUE(equalFoldAscii("apiKey", "ApiKEY"));
  EXPECT_FALSE(equalFoldAscii("apiKey", "api_key"));
  EXPECT_FALSE(equalFoldAscii("apiKey", "apiKeys"));
  EXPECT_FALSE(
      equalFoldAscii("a[", "A{"));  // '[' and '{' differ by the case bit, yet are not letters
}

}  // namespace
}  // namespace torvak
