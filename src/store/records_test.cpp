#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/json.h"
#include "store/pipelines_internal.h"
#include "store/store_internal.h"

namespace zk::store {
namespace {

TEST(CodecTest, StrListColumns) {
  struct Case {
    Value column;
    bool ok;
    StrList want;
  } cases[] = {
      {Value(), true, {}},
      {Value(""), true, {}},
      {Value("[]"), true, {}},
      {Value("null"), true, {}},
      {Value("[\"a\",\"b\"]"), true, {"a", "b"}},
      {Value(Blob{"[\"x\"]"}), true, {"x"}},
      {Value("a,b"), false, {}},
      {Value("{\"a\":\"b\"}"), false, {}},
  };
  for (const auto& c : cases) {
    auto got = scanStrList(c.column);
    ASSERT_EQ(got.has_value(), c.ok) << c.column.Text();
    if (c.ok) EXPECT_EQ(*got, c.want);
    else EXPECT_EQ(got.error().Message().rfind("unmarshal StrList: ", 0), 0u) << got.error().Message();
  }
  auto num = scanStrList(Value(int64_t{5}));
  ASSERT_FALSE(num.has_value());
  EXPECT_EQ(num.error().Message(), "store: cannot scan int64 into StrList");
  EXPECT_EQ(*EncodeStrList({}), "[]");
  EXPECT_EQ(*EncodeStrList({"a", "b\"c"}), "[\"a\",\"b\\\"c\"]");
  EXPECT_TRUE(Contains(StrList{"a", "B"}, "B"));
  EXPECT_FALSE(Contains(StrList{"a", "B"}, "b"));
}

TEST(CodecTest, JSONMapColumns) {
  EXPECT_EQ(*EncodeJSONMap({{"b", "1"}, {"a", "2"}}), "{\"a\":\"2\",\"b\":\"1\"}");
  EXPECT_EQ(*EncodeJSONMap({}), "{}");
  EXPECT_TRUE(scanJSONMap(Value())->empty());
  EXPECT_TRUE(scanJSONMap(Value(""))->empty());
  auto bad = scanJSONMap(Value("{\"a\":1}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("unmarshal JSONMap: ", 0), 0u);
  auto real = scanJSONMap(Value(1.5));
  ASSERT_FALSE(real.has_value());
  EXPECT_EQ(real.error().Message(), "store: cannot scan float64 into JSONMap");
}

TEST(RatesTest, PricedFreeAndValidation) {
  using O = std::optional<double>;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    O in, out;
    bool priced, free;
    std::string err;  // "" when valid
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
  for (const auto& c : cases) {
    Endpoint e;
    e.CostInPerMtok = c.in;
    e.CostOutPerMtok = c.out;
    EXPECT_EQ(e.Priced(), c.priced);
    EXPECT_EQ(e.RecordedFree(), c.free);
    auto r = validateRates(e);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRate()));
    EXPECT_EQ(r.error().Message(), "endpoint rate is negative or not a finite number: " + c.err +
                                       " (omit it for an unpriced endpoint, 0 for a free one)");
  }
}

TEST(TaskTest, IsExecuteRow) {
  Task t;
  t.Type = "review";
  t.RequiredCaps = {"can-execute"};
  EXPECT_TRUE(t.IsExecuteRow());
  t.Type = "Execute";
  t.RequiredCaps = {};
  EXPECT_FALSE(t.IsExecuteRow());
  t.Type = "execute";
  EXPECT_TRUE(t.IsExecuteRow());
}

TEST(RecordJSONTest, OptionalFieldsAndCheckReportKeys) {
  LedgerEntry e;
  EXPECT_EQ(base::json::Marshal(e)->find("\"local\""), std::string::npos);
  e.Local = false;
  EXPECT_NE(base::json::Marshal(e)->find("\"local\":false"), std::string::npos);
  AuditVerification v{.OK = true};
  EXPECT_EQ(*base::json::Marshal(v), "{\"ok\":true,\"entries\":0}");

  const keyShape& tree = checkReportKeyTree();
  EXPECT_EQ(tree.keys.size(), 18u);
  EXPECT_TRUE(tree.keys.count("report_version"));
  EXPECT_FALSE(tree.keys.count("overall"));
  EXPECT_EQ(tree.children.at("worker").keys, (std::set<std::string>{"id", "name", "build"}));
  ASSERT_NE(tree.children.at("checks").elem, nullptr);
  EXPECT_EQ(tree.children.at("checks").elem->keys.size(), 18u);
  EXPECT_TRUE(tree.children.at("checks").elem->keys.count("exit_code"));
}

TEST(RefValueTest, FirstMatchingRefTrimmed) {
  StrList refs = {"x=1", "check-draft=  d1 ", "check-draft=d2"};
  EXPECT_EQ(refValue(refs, "check-draft="), "d1");
  EXPECT_EQ(refValue(refs, "check-head="), "");
}

}  // namespace
}  // namespace zk::store
