// The key as the self-test shows it; the rest of --diagnose is proven through the real
// programs (tests/e2e/test_diagnose.py).
#include "app/diagnose.h"

#include <gtest/gtest.h>

#include <string>

namespace torvak {
namespace {

TEST(MaskedKey, ShowsTheLastFourCharactersOfAKeyLongEnoughToHideTheRest) {
  struct Case {
    std::string key;
    std::string shown;
  } cases[] = {
      {"tv_abcdef1234", "tv_…1234"},
      {"tv_abc1234", "tv_…1234"},  // the shortest key accepted
      {"tv_ab1234", "tv_…"},       // shorter: four would be most of it
      {"", "tv_…"},
      {"tv_abcdefžluť", "tv_…žluť"},  // whole characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(maskedKey(c.key), c.shown) << c.key;
}

}  // namespace
}  // namespace torvak
