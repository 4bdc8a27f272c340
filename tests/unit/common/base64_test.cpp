/*
 * Pins base64Encode and base64Decode against the same pairs in both directions, and checks that
 * malformed text gives an empty optional.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(base64Encode(plain), text);
    EXPECT_EQ(base64Decode(text), plain) << text;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  // "Zg==" decodes by itself, yet "Zg==Zg==" must fail: nothing may follow the padding.
  for (std::string_view text : {"Zg=", "Zg", "Z===", "Zm9v!", "Zm=v", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace torvak
