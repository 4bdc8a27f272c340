#include "link/finished_ids.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace torvak {
namespace {

FinishedId record(int n) {
  return FinishedId{.outcome = static_cast<Outcome>(n % 3),
                    .finishedAt = 1'800'000'000'000 + n * 1000LL,
                    .documentNumber = "FV2026" + std::to_string(n)};
}

// A full store, filled two and a half times over: the oldest ids went, every newer one is
// found with its record (the table's deletions must keep every probe chain whole), and each id
// costs at most 64 bytes of memory, the table included.
TEST(FinishedIds, KeepsTheNewestHundredThousandInAtMost64BytesEach) {
  constexpr int kLimit = 100000;
  constexpr int kAdded = 250000;
  FinishedIds ids(kLimit);
  for (int n = 0; n < kAdded; ++n) ids.add(hashId("id-" + std::to_string(n)), record(n));
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kLimit));
  for (int n = 0; n < kAdded - kLimit; n += 7) {
    EXPECT_FALSE(ids.find(hashId("id-" + std::to_string(n)))) << n;
  }
  for (int n = kAdded - kLimit; n < kAdded; ++n) {
    std::optional<FinishedId> found = ids.find(hashId("id-" + std::to_string(n)));
    ASSERT_TRUE(found) << n;
    ASSERT_EQ(found->outcome, record(n).outcome) << n;
    ASSERT_EQ(found->finishedAt, record(n).finishedAt) << n;
    ASSERT_EQ(found->documentNumber, record(n).documentNumber) << n;
  }
  double perId = static_cast<double>(ids.memoryBytes()) / kLimit;
  std::printf("finished ids: %zu bytes for %d ids, %.1f bytes each\n", ids.memoryBytes(), kLimit,
              perId);
  EXPECT_LE(perId, 64.0);
}

TEST(FinishedIds, AKnownIdKeepsItsRecordAndALongNumberIsLeftOut) {
  FinishedIds ids(10);
  IdHash hash = hashId("r");
  ids.add(hash, FinishedId{.outcome = Outcome::Success, .finishedAt = 5000, .documentNumber = "1"});
  ids.add(hash, FinishedId{.outcome = Outcome::Failure, .finishedAt = 9000});
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.find(hash)->outcome, Outcome::Success);

  std::string longNumber(FinishedIds::kMaxDocumentNumber + 1, '9');
  ids.add(hashId("q"), FinishedId{.outcome = Outcome::Success, .documentNumber = longNumber});
  EXPECT_EQ(ids.find(hashId("q"))->documentNumber, "");
  EXPECT_EQ(hashFromText(hashText(hash)), hash);
  EXPECT_EQ(hashFromText("not a hash"), std::nullopt);
}

}  // namespace
}  // namespace torvak
