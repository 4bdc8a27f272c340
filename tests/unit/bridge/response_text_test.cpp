#include "bridge/response_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace torvak {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// What the skipping search must find: the plain search of the standard library, bounded.
std::size_t plainFindIn(std::string_view text, std::string_view literal, std::size_t begin,
                        std::size_t end) {
  if (begin > end) return npos;
  std::size_t at = text.substr(0, end).find(literal, begin);
  return at;
}

std::size_t plainFindLastIn(std::string_view text, std::string_view literal, std::size_t begin,
                            std::size_t end) {
  if (begin > end || end - begin < literal.size()) return npos;
  std::size_t at = text.substr(0, end).rfind(literal);
  return at != npos && at >= begin ? at : npos;
}

// Literals that repeat themselves or share bytes with their surroundings are where a skip table
// goes wrong; texts of few letters hold them often, at every offset and bound.
TEST(ResponseText, LiteralSearchAgreesWithAPlainSearchWithinEveryBound) {
  constexpr Literal kLiterals[] = {
      Literal("<"),    Literal("a<"),    Literal("<a<"),  Literal("aab"),
      Literal("abab"), Literal("b<aa<"), Literal("aaaa"), Literal("<rsp:responsePackItem")};
  std::mt19937 random(20240315);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (std::size_t i = random() % 40; i > 0; --i) text += "ab<"[random() % 3];
    if (round % 10 == 0) text += "<rsp:responsePackItem<rsp:responsePackIte";
    for (const Literal& literal : kLiterals) {
      for (std::size_t begin = 0; begin <= text.size(); ++begin) {
        for (std::size_t end = begin; end <= text.size(); ++end) {
          ASSERT_EQ(literal.findIn(text, begin, end), plainFindIn(text, literal.text(), begin, end))
              << literal.text() << " in " << text << " [" << begin << ", " << end << ")";
          ASSERT_EQ(literal.findLastIn(text, begin, end),
                    plainFindLastIn(text, literal.text(), begin, end))
              << literal.text() << " in " << text << " [" << begin << ", " << end << ")";
        }
      }
      ASSERT_EQ(literal.find(text, 0), text.find(literal.text()))
          << literal.text() << " in " << text;
    }
  }
}

}  // namespace
}  // namespace torvak
