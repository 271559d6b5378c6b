/*
 * Runs table rows through the endpoint rate checks and the model-name tier lookup. Each rate row
 * sets both optional rates on a fresh endpoint, then compares the two predicates and the
 * validation result, so a row can show rates that count as priced and are still refused. Each tier
 * row maps one model name to its number.
 */
#include "wire/fleet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"

namespace zk::wire {
namespace {

TEST(RatesTest, PricedFreeAndValidation) {
  using O = std::optional<double>;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    O in, out;
    bool priced, free;
    std::string err;  // "" when valid
    // clang-format off
  } cases[] = {
      {{}, {}, false, false, ""},
      {0.0, 0.0, true, true, ""},
      {0.0, {}, false, false, ""},
      {0.5, 0.0, true, false, ""},
      {0.0, 2.5, true, false, ""},
      {-1.0, {}, false, false, "costInPerMtok = -1"},
      {0.0, inf, true, false, "costOutPerMtok = +Inf"},
      {std::nan(""), -0.5, true, false, "costInPerMtok = NaN"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Endpoint e;
    e.CostInPerMtok = c.in;
    e.CostOutPerMtok = c.out;
    EXPECT_EQ(e.Priced(), c.priced);
    EXPECT_EQ(e.RecordedFree(), c.free);
    auto r = ValidateRates(e);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRate()));
    // The row holds only the part that varies. With input NaN and output -0.5 both rates are bad,
    // yet the text names costInPerMtok: input is checked first.
    EXPECT_EQ(r.error().Message(), "endpoint rate is negative or not a finite number: " + c.err +
                                       " (omit it for an unpriced endpoint, 0 for a free one)");
  }
}

// Letter case does not matter, and a size too large for int64_t, the twenty digits of the last
// row, gives 0.
TEST(EndpointsTest, TierForModel) {
  struct Case {
    const char* model;
    int64_t tier;
    // clang-format off
  } cases[] = {
      {"claude-opus-4", 90},   {"GPT-4o-mini", 90},       {"gemini-2.5-pro", 90}, {"llama3.1:8b", 20},
      {"mixtral-8x22b", 45},   {"deepseek-r1:1.5b", 20},  {"qwen3:235b-a22b", 70}, {"qwen2.5-coder:32b", 45},
      {"llama3.3:70b", 60},    {"phi3", 0},               {"", 0},                {"   ", 0},
      {"Llama-3-70B", 60},     {"model-99999999999999999999b", 0},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(TierForModel(c.model), c.tier) << c.model;
}

}  // namespace
}  // namespace zk::wire
