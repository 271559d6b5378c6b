/*
 * Pins how the store decodes list and map columns, which keys a check report is made of, and how a
 * value is read from a prefixed ref. The column tests hand Values of different storage types to
 * the scan functions and compare either the decoded content or the error text. Errors that come
 * from parsing are matched by prefix only, while errors about the storage type are matched in
 * full. The remaining tests look at the key tree of a report and at refValue, and no test needs a
 * database.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "store/codecs_internal.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"
#include "store/vocab_internal.h"

namespace zk::store {
namespace {

// SQL null, empty text, an empty array and a JSON null all decode to the empty list, and a blob is
// parsed like text. Comma-separated text and a JSON object are refused, so a plain string is never
// split into entries.
TEST(CodecTest, StrListColumns) {
  struct Case {
    Value column;
    bool ok;
    wire::StrList want;
    // clang-format off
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
  // clang-format on
  for (const auto& c : cases) {
    auto got = scanStrList(c.column);
    // A failed ASSERT leaves the test at once, so *got below is reached only when there is a
    // value.
    ASSERT_EQ(got.has_value(), c.ok) << c.column.Text();
    if (c.ok)
      EXPECT_EQ(*got, c.want);
    else
      EXPECT_EQ(got.error().Message().rfind("unmarshal StrList: ", 0), 0u) << got.error().Message();
  }
  // An integer is refused for its storage type, so the message names int64 and lacks the
  // "unmarshal" prefix of a parse failure.
  auto num = scanStrList(Value(int64_t{5}));
  ASSERT_FALSE(num.has_value());
  EXPECT_EQ(num.error().Message(), "store: cannot scan int64 into StrList");
}

TEST(CodecTest, JSONMapColumns) {
  EXPECT_TRUE(scanJSONMap(Value())->empty());
  EXPECT_TRUE(scanJSONMap(Value(""))->empty());
  // Valid JSON, yet refused, because the value under "a" is a number and not a string.
  auto bad = scanJSONMap(Value("{\"a\":1}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("unmarshal JSONMap: ", 0), 0u);
  auto real = scanJSONMap(Value(1.5));
  ASSERT_FALSE(real.has_value());
  EXPECT_EQ(real.error().Message(), "store: cannot scan float64 into JSONMap");
}

// The key tree describes nested objects through children and the entries of an array through elem.
// "overall" must stay out of the top-level keys, although check_reports has a column of that name.
TEST(RecordJSONTest, CheckReportKeys) {
  const keyShape& tree = checkReportKeyTree();
  EXPECT_EQ(tree.keys.size(), 18u);
  EXPECT_TRUE(tree.keys.count("report_version"));
  EXPECT_FALSE(tree.keys.count("overall"));
  EXPECT_EQ(tree.children.at("worker").keys, (std::set<std::string>{"id", "name", "build"}));
  // Stops the test before the null elem would be dereferenced below.
  ASSERT_NE(tree.children.at("checks").elem, nullptr);
  EXPECT_EQ(tree.children.at("checks").elem->keys.size(), 18u);
  EXPECT_TRUE(tree.children.at("checks").elem->keys.count("exit_code"));
}

// "x=1" has another prefix and is passed over, "check-draft=  d1 " matches and is trimmed to "d1",
// and the later "d2" is ignored. A prefix that no ref carries gives an empty string.
TEST(RefValueTest, FirstMatchingRefTrimmed) {
  wire::StrList refs = {"x=1", "check-draft=  d1 ", "check-draft=d2"};
  EXPECT_EQ(refValue(refs, "check-draft="), "d1");
  EXPECT_EQ(refValue(refs, "check-head="), "");
}

}  // namespace
}  // namespace zk::store
