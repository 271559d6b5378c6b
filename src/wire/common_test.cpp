/*
 * Pins the exact text of the column encoders, the matching rules of the two comparison helpers,
 * and which record fields are left out of the JSON.
 */
#include "wire/common.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "wire/audit.h"
#include "wire/spend.h"

namespace zk::wire {
namespace {

TEST(CodecTest, EncodeAndContains) {
  EXPECT_EQ(*EncodeStrList({}), "[]");
  EXPECT_EQ(*EncodeStrList({"a", "b\"c"}), "[\"a\",\"b\\\"c\"]");
  EXPECT_TRUE(Contains(StrList{"a", "B"}, "B"));
  EXPECT_FALSE(Contains(StrList{"a", "B"}, "b"));
  // Given as b then a, written as a then b: std::map keeps its keys sorted, so the text does not
  // depend on insertion order.
  EXPECT_EQ(*EncodeJSONMap({{"b", "1"}, {"a", "2"}}), "{\"a\":\"2\",\"b\":\"1\"}");
  EXPECT_EQ(*EncodeJSONMap({}), "{}");
}

TEST(CodecTest, SameModelIgnoresCaseAndSurroundingBlanks) {
  EXPECT_TRUE(SameModel(" Model-A ", "model-a"));
  EXPECT_TRUE(SameModel("QWEN:7B\t", "qwen:7b"));
  EXPECT_FALSE(SameModel("model-a", "model-a2"));
  EXPECT_FALSE(SameModel("model a", "modela"));
}

// An unset Local is left out while an explicit false is written, so a reader can tell the two
// apart.
TEST(RecordJSONTest, OptionalFields) {
  LedgerEntry e;
  EXPECT_EQ(base::json::Marshal(e)->find("\"local\""), std::string::npos);
  e.Local = false;
  EXPECT_NE(base::json::Marshal(e)->find("\"local\":false"), std::string::npos);
  AuditVerification v{.OK = true};
  EXPECT_EQ(*base::json::Marshal(v), "{\"ok\":true,\"entries\":0}");
}

}  // namespace
}  // namespace zk::wire
