/*
 * Runs resultRefForOn on an execute task and a review with stored results, a task whose result is
 * NULL and an id with no row, to show what is merged and what is refused.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "store/store_internal.h"
#include "store/tasks/tasks_internal.h"
#include "store/testutil_test.h"
#include "wire/resultref.h"

namespace zk::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, StoredResultMergesThenValidatesExceptForReviews) {
  const std::string structured = "branch=a committed=true passed=true\n\nfirst";
  Exec(
      "INSERT INTO tasks (id, type, result_ref) VALUES ('d', 'execute', ?), ('r', 'review', ?), ('n', 'execute', NULL)",
      {structured, structured});
  // The first case trims the newline and appends the note to the stored text. A structured
  // incoming replaces that text instead, which d then refuses for its two passed tokens and r
  // keeps. want is read only when ok is true.
  struct Case {
    std::string task, incoming;
    bool ok;
    std::string want;
    // clang-format off
  } cases[] = {
      {"d", "looked again\n", true, structured + " | note: looked again"},
      {"d", "branch=b passed=true passed=false", false, ""},
      {"r", "passed=true passed=false", true, "passed=true passed=false"},
      {"n", "plain", true, "plain"},
      {"missing", "branch=c", true, "branch=c"},
      {"missing", "passed=true passed=true", false, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task + " <- " + c.incoming);
    auto got = resultRefForOn(db(), c.task, c.incoming);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*got, c.want);
    else
      EXPECT_TRUE(base::Is(got.error(), wire::ErrMultiplePassed()));
  }
}

}  // namespace
}  // namespace zk::store
