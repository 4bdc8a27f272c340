/*
 * Takes API keys through protectAPIKey and back through unprotectAPIKey. A stored string without
 * the marker comes back as it is, while one that carries the marker must either be undone or fail.
 */
#include "settings/key_protection.h"

#include <gtest/gtest.h>

#include "common/base64.h"

namespace torvak {
namespace {

TEST(KeyProtection, RoundTripsAKey) {
  const std::string key = "tv_1234567890abcdef";
  Result<std::string> stored = protectAPIKey(key);
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  if (keyProtectionAvailable()) {
    EXPECT_TRUE(stored.value().starts_with(kProtectedKeyMarker));
    EXPECT_EQ(stored.value().find(key), std::string::npos);
    // The digits are searched for alone, so a stored form that dropped only the tv_ prefix would
    // fail too.
    EXPECT_EQ(stored.value().find("1234567890"), std::string::npos);
  } else {
    EXPECT_EQ(stored.value(), key);
  }
  Result<std::string> plain = unprotectAPIKey(stored.value());
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  EXPECT_EQ(plain.value(), key);
}

TEST(KeyProtection, PlainStoredKeyComesBackUnchanged) {
  // Neither the empty key nor the spaces around a key may be refused or trimmed.
  for (std::string_view key : {"tv_1234567890", "", "dpapi", " tv_x "}) {
    Result<std::string> plain = unprotectAPIKey(key);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value(), key);
  }
}

TEST(KeyProtection, DamagedOrForeignProtectedKeyFails) {
  std::string marker(kProtectedKeyMarker);
  for (const std::string& stored :
       {marker + "not base64!", marker + base64Encode("random bytes, not a blob"), marker}) {
    EXPECT_FALSE(unprotectAPIKey(stored).ok()) << stored;
  }
}

}  // namespace
}  // namespace torvak
