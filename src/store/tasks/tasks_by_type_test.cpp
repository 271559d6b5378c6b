/*
 * Checks that ContextRefsOfType returns the refs of the named type's tasks whatever their status,
 * and that a single row with undecodable refs fails the whole call with that row's id in the
 * message.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, ContextRefsOfOneTypeOnly) {
  Exec(
      "INSERT INTO tasks (id, type, status, context_refs) VALUES "
      "('l1', 'land', 'done', '[\"land-parent=p1\"]'), ('l2', 'land', 'queued', '[\"land-parent=p2\",\"x\"]'), "
      "('l3', 'land', 'failed', NULL), ('e1', 'execute', 'queued', '[\"land-parent=p3\"]')");
  auto got = ContextRefsOfType(*store_, ctx_, "land");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<wire::StrList> want = {{"land-parent=p1"}, {"land-parent=p2", "x"}, {}};
  // The query has no ORDER BY, so both sides are sorted before they are compared; the NULL refs of
  // l3 arrive as an empty list.
  std::sort(got->begin(), got->end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*got, want);

  Exec("INSERT INTO tasks (id, type, context_refs) VALUES ('bad', 'land', 'not json')");
  auto bad = ContextRefsOfType(*store_, ctx_, "land");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("context refs of task \"bad\""), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace zk::store
