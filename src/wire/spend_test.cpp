/*
 * Pins the spend figures and the report's JSON form. The cost test demands exact doubles, the
 * report tests look at the written text and then at a round trip, and the ledger tests push the
 * same rows through both ValidateLedgerSpend and ClampLedgerSpend so that the two cannot drift
 * apart. Each test builds its own values, so none depends on another having run.
 */
#include "wire/spend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace zk::wire {
namespace {

// The figures already booked were computed with the double 1 - 0.9, so the
// same tokens must give the same cost to the last bit.
TEST(FrontierEquivCostTest, ReferenceFigures) {
  struct {
    int64_t in, out;
    double in_rate, out_rate, want;
  } cases[] = {
      {1000000, 500000, 3, 15, 8.07},
      {0, 0, 3, 15, 0},
      {7, 0, 3, 15, 3.989999999999999e-06},
      {123, 456, 3, 15, 0.0069101100000000006},
      {1000000, 0, 1, 0, (1 - 0.9) * 1 + 0.1 * (0.9 * 1)},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ is deliberate: EXPECT_DOUBLE_EQ tolerates a few units in the last place and would
    // miss a change in the order of the arithmetic.
    EXPECT_EQ(FrontierEquivCost(c.in, c.out, c.in_rate, c.out_rate), c.want) << c.in << " " << c.out;
  }
  // With 0.1 as the uncached share the seven tokens would cost a bit more.
  EXPECT_NE(FrontierEquivCost(7, 0, 3, 15), 0.1 * 7 / 1e6 * 3 + 0.1 * (0.9 * 7 / 1e6 * 3));
}

TEST(PoolAttributionReportTest, BoundsKeepTheirOffsets) {
  PoolAttributionReport r;
  r.From = 1746100800;
  r.To = 1746187200;
  auto utc = base::json::Marshal(r);
  ASSERT_TRUE(utc.has_value());
  // The search text holds both bounds side by side, so it also fixes that "from" is written
  // directly before "to".
  EXPECT_NE(utc->find(R"("from":"2025-05-01T12:00:00Z","to":"2025-05-02T12:00:00Z")"), std::string::npos) << *utc;
  // The instants stay the same and only their rendering moves: 9000 seconds is +02:30, turning
  // 12:00 into 14:30, and -18000 is -05:00, turning 12:00 into 07:00. The 500000000 nanoseconds
  // appear as .5, while the untouched FromNanos of 0 writes no fraction.
  r.FromOffset = 9000;
  r.ToOffset = -18000;
  r.ToNanos = 500000000;
  auto zoned = base::json::Marshal(r);
  ASSERT_TRUE(zoned.has_value());
  EXPECT_NE(zoned->find(R"("from":"2025-05-01T14:30:00+02:30","to":"2025-05-02T07:00:00.5-05:00")"), std::string::npos)
      << *zoned;
}

TEST(PoolAttributionReportTest, ReadsWhatItWrites) {
  PoolAttributionReport r;
  r.From = 1700000000;
  r.To = 1700604800;
  r.ByPool = {{"subscription", 1.5}};
  r.RowsByPool = {{"subscription", 3}};
  r.UnattributedUSD = 0.25;
  r.UnattributedRows = 1;
  r.NullPoolEndpoints = StrList{"e1"};
  auto text = json::Marshal(r);
  ASSERT_TRUE(text.has_value());
  PoolAttributionReport back;
  ASSERT_TRUE(json::Unmarshal(*text, back).has_value()) << *text;
  // The offsets and fractions are left at 0 in this test, so the seconds are all there is to
  // compare for the bounds.
  EXPECT_EQ(back.From, r.From);
  EXPECT_EQ(back.To, r.To);
  EXPECT_EQ(back.ByPool, r.ByPool);
  EXPECT_EQ(back.RowsByPool, r.RowsByPool);
  EXPECT_EQ(back.UnattributedRows, 1);
  EXPECT_EQ(back.NullPoolEndpoints, r.NullPoolEndpoints);

  PoolAttributionReport bad;
  // The two refusals come from different places: "yesterday" is a string that fails to parse as a
  // time, while the number is turned away for its JSON kind, even though it would be a plausible
  // count of Unix seconds.
  EXPECT_FALSE(json::Unmarshal(R"({"from":"yesterday"})", bad).has_value());
  EXPECT_FALSE(json::Unmarshal(R"({"from":1700000000})", bad).has_value());
}

}  // namespace
}  // namespace zk::wire

namespace zk::wire {
namespace {

// A posted row is refused past its bounds; a reported one is brought within
// them, and says so.
TEST(LedgerBounds, PostedRowsAreRefusedAndReportedOnesClamped) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::function<void(LedgerEntry&)> set;
    std::string refusal;  // "" when the row passes
    std::string clamped;  // tokens in, out, cache read, cache write, cost, frontier cost after the clamp
  };
  // Each row starts from a default entry and sets only the fields under test, so the other numbers
  // in the clamped text are 0. With every count too large, the refusal names tokensIn because it
  // is checked first.
  const std::vector<Case> cases = {
      {"at the bounds",
       [](LedgerEntry& e) {
         e.TokensIn = kMaxLedgerTokens;
         e.Cost = kMaxLedgerCost;
       },
       "", "1000000000 0 0 0 1e+06 0"},
      {"every count past its bound",
       [&](LedgerEntry& e) { e.TokensIn = e.TokensOut = e.CacheReadTokens = e.CacheWriteTokens = kMost; },
       "tokensIn 9223372036854775807 is more than one ledger row may book (1000000000)",
       "1000000000 1000000000 1000000000 1000000000 0 0"},
      {"cache writes one past", [](LedgerEntry& e) { e.CacheWriteTokens = kMaxLedgerTokens + 1; },
       "cacheWriteTokens 1000000001 is more than one ledger row may book (1000000000)", "0 0 0 1000000000 0 0"},
      {"a cost of 1e308", [](LedgerEntry& e) { e.Cost = 1e308; },
       "cost 1e+308 is more than one ledger row may book (1e+06 USD)", "0 0 0 0 1e+06 0"},
      {"an infinite frontier cost", [](LedgerEntry& e) { e.FrontierEquivCost = INFINITY; },
       "frontierEquivCost +Inf is more than one ledger row may book (1e+06 USD)", "0 0 0 0 0 1e+06"},
      {"a cost that is not a number", [](LedgerEntry& e) { e.Cost = NAN; }, "negative cost: NaN", "0 0 0 0 0 0"},
      {"negative counts", [](LedgerEntry& e) { e.TokensOut = -1; }, "negative tokensOut: -1", "0 0 0 0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerEntry e;
    c.set(e);
    // Validation has to come before the clamp, which overwrites the values that the refusal
    // message quotes.
    auto valid = ValidateLedgerSpend(e);
    EXPECT_EQ(valid ? "" : valid.error().Message(), c.refusal);
    // Clamping must report a change exactly for the rows that validation refuses; a row sitting on
    // its bounds passes and is left as it was.
    EXPECT_EQ(ClampLedgerSpend(e), !c.refusal.empty());
    EXPECT_EQ(base::Sprintf("%d %d %d %d %v %v", e.TokensIn, e.TokensOut, e.CacheReadTokens, e.CacheWriteTokens, e.Cost,
                            e.FrontierEquivCost),
              c.clamped);
    // Whatever the row held before, NaN and infinity included, the clamped one must be acceptable.
    EXPECT_TRUE(ValidateLedgerSpend(e).has_value());
  }
}

TEST(LedgerBounds, TokenCountsAddWithoutWrapping) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(AddTokenCounts(2, 3), 5);
  // One past the largest count stays at the largest, where plain signed addition would be
  // undefined behaviour; the last case checks the same at the lower end, with a negative b.
  EXPECT_EQ(AddTokenCounts(kMost, 1), kMost);
  EXPECT_EQ(AddTokenCounts(kMost, kMost), kMost);
  EXPECT_EQ(AddTokenCounts(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace zk::wire
