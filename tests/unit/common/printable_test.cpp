/*
 * Checks how printableLine turns arbitrary bytes into one line fit for display. A table of exact
 * outputs fixes which characters become escapes, a sweep covers the 256 single bytes, and a last
 * group of inputs sits around the length limit. That group builds on the first: escapes count at
 * their printed length, and decodeUtf8 confirms that a cut leaves no broken character.
 */
#include "common/printable.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf.h"

namespace torvak {
namespace {

TEST(Printable, EscapesControlsAndInvalidBytes) {
  // A doubled backslash in these literals is one printed backslash, so byte 0x1b comes out as the
  // four characters \x1b. A backslash in the input is kept as it is, so input that already spells
  // \x1b prints the same, and the output cannot be turned back into the input.
  struct Case {
    const char* what;
    std::string text, printed;
  } cases[] = {
      {"plain", "Účetní kancelář Alfa s.r.o. – 100 €", "Účetní kancelář Alfa s.r.o. – 100 €"},
      {"empty", "", ""},
      {"terminal escapes",
       "a\x1b[2J\x1b]0;x\x07"
       "b",
       "a\\x1b[2J\\x1b]0;x\\x07b"},
      {"line ends and tabs", "forged\n[Dokument odeslán] x\r\n\tz",
       "forged\\n[Dokument odeslán] x\\r\\n\\tz"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 controls",
       "\xC2\x9B"
       "31m \xC2\x85 \xC2\x80",
       "\\u009b31m \\u0085 \\u0080"},
      {"the first character after them stays", "\xC2\xA0|\xC2\x9F", "\xC2\xA0|\\u009f"},
      {"invalid UTF-8", "\xFF \xC3 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
       "\\xff \\xc3 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
      {"cut short at the end", "č\xC4", "č\\xc4"},
      {"backslashes stay", "C:\\new\\x1b", "C:\\new\\x1b"},
      {"emoji", "\U0001F7E2 ok", "\U0001F7E2 ok"},
      // A right-to-left override shows the rest of the line backwards, an isolate hides it.
      {"bidirectional embeddings and overrides", "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef",
       "a\\u202ab\\u202bc\\u202cd\\u202de\\u202ef"},
      {"bidirectional isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"line and paragraph separators", "forged\u2028[Dokument odeslán] x\u2029y",
       "forged\\u2028[Dokument odeslán] x\\u2029y"},
      {"their neighbours stay", "\u2027 \u202F \u2065 \u206A", "\u2027 \u202F \u2065 \u206A"},
  };
  for (const Case& c : cases) EXPECT_EQ(printableLine(c.text), c.printed) << c.what;
}

TEST(Printable, EveryByteAloneIsItselfOrEscaped) {
  for (int byte = 0; byte < 256; ++byte) {
    std::string printed = printableLine(std::string(1, static_cast<char>(byte)));
    bool shown = byte >= 0x20 && byte < 0x7F;
    // Printable ASCII keeps its one byte, the named escapes such as \n take two, and the rest take
    // four, as in \x00 or \xff. Bytes from 0x80 up land there because none of them is valid UTF-8
    // alone.
    EXPECT_EQ(printed.size(), shown                                          ? 1u
                              : byte == '\n' || byte == '\r' || byte == '\t' ? 2u
                                                                             : 4u)
        << byte;
    if (shown) {
      EXPECT_EQ(printed, std::string(1, static_cast<char>(byte)));
    } else {
      EXPECT_EQ(printed.front(), '\\') << byte;
    }
  }
}

// Whether every character of `text` is valid UTF-8.
bool isValidUtf8(const std::string& text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = decodeUtf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

TEST(Printable, CutsALongLineAtAWholeCharacterOrEscape) {
  // The ellipsis takes three bytes in UTF-8, so a line that is cut keeps at most 4096 - 3 = 4093
  // bytes of text.
  const std::string a4093(4093, 'a');
  // A cut may keep less than 4093: after 4092 letters a two-byte ř would end at 4094, and after
  // 4090 a four-byte escape would too, so either is dropped whole.
  struct Case {
    const char* what;
    std::string text, printed;
  } cases[] = {
      {"exactly the limit", std::string(4096, 'a'), std::string(4096, 'a')},
      {"one byte more", std::string(4097, 'a'), a4093 + "…"},
      {"a character ends at the limit", std::string(4094, 'a') + "č", std::string(4094, 'a') + "č"},
      {"a character crosses the limit", std::string(4092, 'a') + "řřř",
       std::string(4092, 'a') + "…"},
      {"an escape crosses the ellipsis",
       std::string(4090, 'a') + "\x1b"
                                "bbb",
       std::string(4090, 'a') + "…"},
      {"escapes count as printed", std::string(1100, '\x1b'), std::string(1100, '\x1b')},
  };
  // Four bytes each: 1023 escapes fit before the ellipsis.
  std::string escapes;
  for (int i = 0; i < 1023; ++i) escapes += "\\x1b";
  // Index 5 is the "escapes count as printed" case, so it must keep that place in the table. A
  // 1024th escape would end at 4096 and leave no room for the ellipsis.
  cases[5].printed = escapes + "…";
  for (const Case& c : cases) {
    std::string printed = printableLine(c.text);
    EXPECT_EQ(printed, c.printed) << c.what;
    EXPECT_LE(printed.size(), kPrintableLineLimit) << c.what;
    EXPECT_TRUE(isValidUtf8(printed)) << c.what;
  }
  std::string huge(20u << 20, 'x');
  EXPECT_EQ(printableLine(huge), std::string(4093, 'x') + "…");
}

}  // namespace
}  // namespace torvak
