#include <gtest/gtest.h>

#include "base/json.h"
#include "wire/spend.h"

namespace zk::wire {
namespace {

TEST(PoolAttributionReport, ReadsWhatItWrites) {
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
  EXPECT_EQ(back.From, r.From);
  EXPECT_EQ(back.To, r.To);
  EXPECT_EQ(back.ByPool, r.ByPool);
  EXPECT_EQ(back.RowsByPool, r.RowsByPool);
  EXPECT_EQ(back.UnattributedRows, 1);
  EXPECT_EQ(back.NullPoolEndpoints, r.NullPoolEndpoints);

  PoolAttributionReport bad;
  EXPECT_FALSE(json::Unmarshal(R"({"from":"yesterday"})", bad).has_value());
  EXPECT_FALSE(json::Unmarshal(R"({"from":1700000000})", bad).has_value());
}

}  // namespace
}  // namespace zk::wire
