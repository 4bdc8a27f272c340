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
      {"a\xff\xfe" "b", R"("a\ufffd\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // a truncated sequence: one escape per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.input), c.expected) << c.input;
}

TEST(JsonText, SanitizeReplacesWhatStrictParsersRefuse) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"a":"\ud800"})", R"({"a":"\ufffd"})"},
      {R"({"a":"\udc00x"})", R"({"a":"\ufffdx"})"},
      {R"({"a":"\ud800\u0041"})", R"({"a":"\ufffd\u0041"})"},
      {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},  // a valid pair stays
      {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"},            // an escaped backslash
      {R"({"a":"\"\uD800"})", R"({"a":"\"\ufffd"})"},
      {"{\"a\":\"x\xff\"}", "{\"a\":\"x\xef\xbf\xbd\"}"},
      {"{\"\xc3\":1}", "{\"\xef\xbf\xbd\":1}"},   // member names too
      {"{\"a\":1}\xff", "{\"a\":1}\xff"},           // outside strings: left for the parser
      {R"({"a":"\u12"})", R"({"a":"\u12"})"},       // malformed: left for the parser
      {"\"\\", "\"\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeJsonInput(c.input), c.expected) << c.input;
}

TEST(JsonText, EqualFoldAsciiIgnoresOnlyLetterCase) {
  EXPECT_TRUE(equalFoldAscii("serverUrl", "SERVERURL"));
  EXPECT_TRUE(equalFoldAscii("apiKey", "ApiKEY"));
  EXPECT_FALSE(equalFoldAscii("apiKey", "api_key"));
  EXPECT_FALSE(equalFoldAscii("apiKey", "apiKeys"));
  EXPECT_FALSE(equalFoldAscii("a[", "A{"));  // '[' and '{' differ by the case bit, yet are not letters
}

}  // namespace
}  // namespace torvak
