#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/pipelines/pipelines.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class CancelledSubtaskTest : public testing::StoreTest {};

TEST_F(CancelledSubtaskTest, OnlyACancelledRowListingTheTaskCounts) {
  for (const char* id : {"live", "gone", "other"}) ASSERT_TRUE(StartPipeline(*store_, ctx_, id, "solo").has_value());
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "live", {"s1", "both"}).has_value());
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "gone", {"s2", "both"}).has_value());
  ASSERT_TRUE(SetPipelineStatus(*store_, ctx_, "gone", "cancelled").has_value());
  ASSERT_TRUE(SetPipelineStatus(*store_, ctx_, "other", "cancelled").has_value());
  // clang-format off
  const std::pair<const char*, bool> cases[] = {
      {"s1", false},    // listed by a live row only
      {"s2", true},
      {"both", true},   // the live row was started first; the cancelled one still counts
      {"s", false},     // a prefix of a listed id is not listed
      {"other", false}, // a cancelled parent is not its own subtask
  };
  // clang-format on
  for (const auto& [id, want] : cases) {
    auto got = SubtaskOfCancelledPipeline(*store_, ctx_, id);
    ASSERT_TRUE(got.has_value()) << id << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << id;
  }
}

TEST_F(CancelledSubtaskTest, StartsFromTheSubtaskNotFromTheCancelledRows) {
  for (int i = 0; i < 50; ++i) {
    std::string parent = "c" + std::to_string(i);
    ASSERT_TRUE(StartPipeline(*store_, ctx_, parent, "solo").has_value());
    ASSERT_TRUE(SetPipelineStatus(*store_, ctx_, parent, "cancelled").has_value());
  }
  Exec("ANALYZE");
  auto rows = db().Query("EXPLAIN QUERY PLAN " + kCancelledPipelineBySubtaskQuery, {"s"});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_THAT((*rows)[0].Text(3), StartsWith("SEARCH m USING PRIMARY KEY (subtask=?)"));
  EXPECT_THAT((*rows)[1].Text(3), HasSubstr("sqlite_autoindex_pipelines_1 (parent_task=?)"));
  for (const auto& r : *rows) EXPECT_THAT(r.Text(3), Not(StartsWith("SCAN"))) << r.Text(3);
}

}  // namespace
}  // namespace zk::store
