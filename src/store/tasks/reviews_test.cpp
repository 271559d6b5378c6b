/*
 * Runs review verdicts, commit recording, the cutover setting and completion times against a store
 * whose clock the tests set by hand. The fixture inserts one claimed review tied to a parent task
 * through a pipeline row. The tests then call the public functions and read the effects back from
 * the task record, the approval table and the event log. Refusals are matched by sentinel or by
 * message, and the tests of refused verdicts also check that the task kept its earlier state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/error.h"
#include "store/events.h"
#include "store/tasks/reviews.h"
#include "store/tasks/tasks.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using ::testing::HasSubstr;
using wire::ReviewedSHA;
using wire::Task;

constexpr const char* kSHA1 = "1111111111111111111111111111111111111111";
constexpr const char* kSHA2 = "2222222222222222222222222222222222222222";

class ReviewsTest : public testing::ClockedStoreTest {
 protected:
  // The clock starts at 5000 while Review inserts rows with created and updated set to 1, so a row
  // that was written to can be told from an untouched one.
  ReviewsTest() : ClockedStoreTest(5000) {}
  void SetUp() override {
    ClockedStoreTest::SetUp();
    // This row links the review to its parent: the approval written for "rev" is expected to carry
    // 'parent' as its parent_task.
    Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task) VALUES ('parent', 'code', 'd', 'rev')");
    Review("rev");
  }
  // Inserts straight into the table, past the checks of CreateTask, so a test can start from a
  // status such as "done" that no completion produced.
  void Review(const std::string& id, const std::string& status = "claimed") {
    Exec("INSERT INTO tasks (id, type, status, result_ref, created, updated) VALUES (?, 'review', ?, '', 1, 1)",
         {id, status});
  }
  size_t Approvals() { return db().Query("SELECT 1 FROM approval")->size(); }
  size_t Completions() {
    size_t n = 0;
    auto events = EventsSince(*store_, ctx_, 0);
    for (const wire::Event& e : *events) n += e.Kind == "task.completed";
    return n;
  }
};

TEST_F(ReviewsTest, VerdictWithCommitIsRecordedOnce) {
  ASSERT_TRUE(CompleteReviewWithSHA(*store_, ctx_, "rev", "approve", ReviewedSHA{kSHA1}, "alice").has_value());
  Task t = Get("rev");
  EXPECT_EQ(t.Status, "done");
  EXPECT_EQ(t.ReviewedSHA, kSHA1);
  EXPECT_EQ(t.ResultRef, "approve");
  auto row = db().QueryRow("SELECT parent_task, approver, sha FROM approval");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Text(0), "parent");
  EXPECT_EQ(row->Text(1), "alice");
  // The reviewed commit lands on the task's own record; the approval row is expected to leave its
  // sha column empty.
  EXPECT_EQ(row->Text(2), "");
  EXPECT_EQ(Completions(), 1u);

  // A second verdict, a re-point and a verdict on a done task all roll back
  // and leave the first verdict as it was.
  Review("done-no-sha", "done");
  // "rev" is both done and bound to a commit, and the write-once error is the one reported, so the
  // commit step comes before the verdict step. "done-no-sha" has no commit yet, passes that step
  // and is refused by the verdict.
  struct Case {
    std::string id;
    std::string sha;
    std::string message;
    const Error* sentinel;
  };
  // clang-format off
  const Case cases[] = {
      {"rev", kSHA1,
       std::string("set reviewed_sha \"rev\" (already ") + kSHA1 +
           "): reviewed_sha is write-once and is already set for this review",
       &ErrReviewedSHAWriteOnce()},
      {"rev", kSHA2,
       std::string("set reviewed_sha \"rev\": verdict is about ") + kSHA1 + ", refusing to re-point it at " + kSHA2 +
           ": reviewed_sha is write-once and is already set for this review",
       &ErrReviewedSHAWriteOnce()},
      {"done-no-sha", kSHA2, "complete review verdict \"done-no-sha\": task already completed",
       &ErrTaskAlreadyCompleted()},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto r = CompleteReviewWithSHA(*store_, ctx_, c.id, "reject", ReviewedSHA{c.sha}, "bob");
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
  }
  EXPECT_EQ(Get("rev").ReviewedSHA, kSHA1);
  EXPECT_EQ(Get("rev").ResultRef, "approve");
  EXPECT_EQ(Get("done-no-sha").ReviewedSHA, "") << "the commit rolled back with the verdict";
  EXPECT_EQ(Approvals(), 1u);
  EXPECT_EQ(Completions(), 1u);
}

TEST_F(ReviewsTest, VerdictWithLessonsAndNoCommit) {
  ASSERT_TRUE(CompleteReviewWithLessons(*store_, ctx_, "rev", "reject: tests missing", ReviewedSHA{}, "", "write tests")
                  .has_value());
  Task t = Get("rev");
  EXPECT_EQ(t.Status, "done");
  EXPECT_EQ(t.Lessons, "write tests");
  EXPECT_EQ(t.ReviewedSHA, "");
  EXPECT_EQ(t.ResultRef, "reject: tests missing");
  // A reject given with an empty approver leaves no approval row.
  EXPECT_EQ(Approvals(), 0u);

  // Without a commit and without lessons it is the plain verdict.
  Review("rev2");
  ASSERT_TRUE(CompleteReviewWithSHA(*store_, ctx_, "rev2", "approve", ReviewedSHA{}, "").has_value());
  EXPECT_EQ(Get("rev2").Status, "done");
}

TEST_F(ReviewsTest, CommitShapedApproverIsRefusedBeforeAnyWrite) {
  // The approver here is 40 hex digits, the shape checkApproverNotSHA refuses.
  auto r = CompleteReviewWithSHA(*store_, ctx_, "rev", "approve", ReviewedSHA{kSHA1}, kSHA2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrApproverLooksLikeSHA()));
  EXPECT_THAT(r.error().Message(), HasSubstr("(len 40)"));
  Task t = Get("rev");
  EXPECT_EQ(t.Status, "claimed");
  EXPECT_EQ(t.ReviewedSHA, "");
}

TEST_F(ReviewsTest, SetReviewedSHA) {
  auto empty = SetReviewedSHA(*store_, ctx_, "rev", ReviewedSHA{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "set reviewed_sha \"rev\": refusing to record an empty commit id");
  // Still the inserted 1 and not the clock's 5000, so the refused call did not touch the row.
  EXPECT_EQ(Get("rev").Updated, 1);

  auto missing = SetReviewedSHA(*store_, ctx_, "nope", ReviewedSHA{kSHA1});
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));

  ASSERT_TRUE(SetReviewedSHA(*store_, ctx_, "rev", ReviewedSHA{kSHA1}).has_value());
  EXPECT_EQ(Get("rev").ReviewedSHA, kSHA1);
  EXPECT_EQ(Get("rev").Updated, 5000);
  EXPECT_EQ(Get("rev").Status, "claimed") << "the commit alone changes no status";
  // Repeating the same commit is refused too, not treated as a harmless repeat.
  EXPECT_TRUE(base::Is(SetReviewedSHA(*store_, ctx_, "rev", ReviewedSHA{kSHA1}).error(), ErrReviewedSHAWriteOnce()));
}

TEST_F(ReviewsTest, Cutover) {
  auto none = ReviewedSHACutover(*store_, ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto first = MarkReviewedSHACutover(*store_, ctx_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 5000);
  // Moving the clock makes the next check meaningful: a second call that recorded anew would
  // return 5001.
  clock_.SetUnix(5001);
  auto second = MarkReviewedSHACutover(*store_, ctx_);
  EXPECT_EQ(*second, 5000);

  struct Case {
    std::string stored;
    std::optional<int64_t> instant;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {" 1234 \n", 1234, ""},
      {"-7", -7, ""},
      {"soon", std::nullopt, "reviewed_sha cutover \"soon\" is not a unix instant: "},
  };
  // clang-format on
  for (const Case& c : cases) {
    // An UPDATE changes nothing without a row, so these cases rely on the cutover having been
    // armed above.
    Exec("UPDATE settings SET value = ? WHERE key = 'reviewed_sha_cutover'", {c.stored});
    auto got = ReviewedSHACutover(*store_, ctx_);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.stored;
      EXPECT_EQ(*got, c.instant);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST_F(ReviewsTest, CompletedAtIsTheFirstCompletion) {
  auto never = ReviewCompletedAt(*store_, ctx_, "rev");
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->has_value());

  ASSERT_TRUE(CompleteTask(*store_, ctx_, "rev", "approve").has_value());
  clock_.SetUnix(6000);
  // CompleteTask accepts a task that is already done and appends a second event, here at 6000, so
  // the answer must come from the earliest one.
  ASSERT_TRUE(CompleteTask(*store_, ctx_, "rev", "reject").has_value());
  auto at = ReviewCompletedAt(*store_, ctx_, "rev");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, std::optional<int64_t>(5000));
}

}  // namespace
}  // namespace zk::store
