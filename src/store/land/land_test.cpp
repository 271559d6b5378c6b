/*
 * Checks the land rules first as plain functions and then through a store with a clock the tests
 * set. The fixture seeds one approved pipeline whose review carries a condition, and the tests
 * change those rows with SQL before calling the store. Refusals are compared by their whole
 * message, and then the tables are counted to show that nothing was written. Tables of cases seed
 * the rows again between cases, so a new case must change just what it names. A derived fixture
 * adds stored pipeline definitions for the policy checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "store/audit/audit.h"
#include "store/land/land_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::ConditionHead;
using wire::LandPolicy;
using wire::ReviewedSHA;

// Covers both ways to have no condition: a prefix that does not match exactly, and a prefix
// followed by nothing but white space.
TEST(ConditionOfTest, OnlyALowerCaseApproveWithACondition) {
  struct Case {
    const char* verdict;
    std::optional<std::string> want;
    // clang-format off
  } cases[] = {
      {"approve: tests pass", "tests pass"},
      {"approve:x\nand the docs  ", "x\nand the docs"},
      {"approve:", std::nullopt},
      {"approve:  \t\n ", std::nullopt},
      {"Approve: tests pass", std::nullopt},
      {"approve : tests pass", std::nullopt},
      {" approve: tests pass", std::nullopt},
      {"approve", std::nullopt},
      {"reject: tests fail", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(conditionOf(c.verdict), c.want) << c.verdict;
}

// Commas without content give no entries, so a stored empty list reads back as empty and not as
// one blank lander.
TEST(SplitCSVTest, TrimmedNonEmptyEntries) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {",, ,", {}},
      {"admin", {"admin"}},
      {" alice , ,bob,, admin ", {"alice", "bob", "admin"}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(splitCSV(c.text), c.want) << c.text;
}

// The second listed address is deliberately not normalised, to show that the list's side is
// normalised at the match as well. The near misses add or remove characters at the ends, which a
// substring match would let through.
TEST(DenyListMatchTest, ExactAfterNormalising) {
  EXPECT_EQ(NormalizeDenyEmail("  Bot@Example.COM\t"), "bot@example.com");
  std::vector<std::string> denied = {"bot@example.com", " Root@Host "};
  struct Case {
    const char* email;
    bool want;
    // clang-format off
  } cases[] = {
      {"bot@example.com", true},
      {" BOT@example.Com ", true},
      {"root@host", true},
      {"bot@example.com.evil", false},
      {"ot@example.com", false},
      {"example.com", false},
      {"", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(IdentityIsDenied(denied, c.email), c.want) << c.email;
  EXPECT_FALSE(IdentityIsDenied({}, "bot@example.com"));
}

// The time at which the fixture's clock starts. Tests move the clock by small offsets to tell rows
// apart by their time.
constexpr int64_t kLandNow = 1746100800;
// Three different ids of 40 hex digits, as the recorders demand. The two heads consist of letters,
// so Upper gives them another spelling of the same commit.
const std::string kReviewed = "1111111111111111111111111111111111111111";
const std::string kHead1 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kHead2 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A policy as its JSON, to compare whole records.
std::string policyText(const LandPolicy& p) { return *base::json::Marshal(p); }

// Review R of pipeline P approved on a condition by seat "reviewer-1"
// (worker w-rev), about commit kReviewed.
class LandEvidenceTest : public testing::ClockedStoreTest {
 protected:
  LandEvidenceTest() : ClockedStoreTest(kLandNow) {}
  // The base class sets up first, since Seed runs its SQL against the store.
  void SetUp() override {
    ClockedStoreTest::SetUp();
    Seed();
  }
  // The fixture's rows, afresh.
  void Seed() {
    // Just these tables are emptied. Rows in land_policy, landed_shas, identity_denylist and
    // pipeline_config outlive a second Seed within a test, so cases that write there must not
    // count on a fresh table.
    for (const char* table : {"workers", "tasks", "pipelines", "review_condition_heads", "approval", "audit_log"})
      Exec(std::string("DELETE FROM ") + table);
    // The id and the name differ on purpose: callers are checked by the name, while the recorded
    // head carries the id.
    Exec("INSERT INTO workers (id, name) VALUES ('w-rev', 'reviewer-1')");
    // The parent's project is what ApproveForLand copies into its audit row.
    Exec("INSERT INTO tasks (id, type, status, project) VALUES ('P', 'execute', 'blocked', 'proj')");
    // The verdict has a second line so that the refusal messages can show that just its first line
    // is quoted.
    Exec(
        "INSERT INTO tasks (id, type, status, assigned_worker, result_ref, reviewed_sha) "
        "VALUES ('R', 'review', 'done', 'w-rev', 'approve: once the docs build\nsecond line', ?)",
        {kReviewed});
    Exec("INSERT INTO pipelines (parent_task, template, review_task, status) VALUES ('P', 'solo', 'R', 'approved')");
  }
  // The default diffstat is 15 bytes long, a number one of the expected messages contains. Seq,
  // reviewer and time hold values that RecordConditionHead must replace.
  static ConditionHead Head(const std::string& from, const std::string& head, int64_t commits = 1,
                            std::string diffstat = " 1 file changed") {
    return ConditionHead{"R", 0, from, head, commits, std::move(diffstat), "ignored", 0};
  }
  Result<ConditionHead> Record(const ConditionHead& h, const std::string& caller = "reviewer-1") {
    return RecordConditionHead(*store_, ctx_, h, caller);
  }
  std::vector<ConditionHead> Heads(const std::string& review = "R") {
    auto h = ConditionHeads(*store_, ctx_, review);
    // The streamed message is evaluated just when the check fails, so error() is not called on a
    // good result. The other checks in this file rely on the same.
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    return h ? *h : std::vector<ConditionHead>{};
  }
};

// Follows the chain over two heads: each must start at the one before, and the landing commit
// moves along with it.
TEST_F(LandEvidenceTest, HeadsChainFromTheReviewedCommitInLowerCase) {
  // Moved off the start time, so the stored TS proves that it was read from the clock when the
  // head was recorded.
  clock_.SetUnix(kLandNow + 5);
  auto first = Record(Head(Upper(kReviewed), Upper(kHead1), 3));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Seq, 1);
  EXPECT_EQ(first->From, kReviewed);
  EXPECT_EQ(first->Head, kHead1) << "stored in lower case";
  EXPECT_EQ(first->Commits, 3);
  EXPECT_EQ(first->Reviewer, "w-rev");
  EXPECT_EQ(first->TS, kLandNow + 5);

  // The reviewed commit was the right start for the first head but is stale now that kHead1 has
  // been recorded.
  auto from_reviewed = Record(Head(kReviewed, kHead2));
  ASSERT_FALSE(from_reviewed.has_value());
  EXPECT_TRUE(base::Is(from_reviewed.error(), ErrNotFromLatestHead()));
  EXPECT_EQ(from_reviewed.error().Message(),
            "record condition head on \"R\": recorded from " + kReviewed + ", latest is " + kHead1 +
                ": a head that meets the condition must be recorded from the latest recorded head");

  // Starting from the upper case spelling is accepted, and From comes back in lower case because
  // it is taken from the stored head.
  auto second = Record(Head(Upper(kHead1), kHead2));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Seq, 2);
  EXPECT_EQ(second->From, kHead1);

  auto heads = Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].Head, kHead1);
  EXPECT_EQ(heads[1].From, kHead1);
  EXPECT_EQ(heads[1].Head, kHead2);
  // The three results show the order of the rules: the latest head wins, an empty reviewed commit
  // gives nothing even though heads exist, and a review without heads falls back to the commit
  // passed in.
  EXPECT_EQ(*LandingSHA(*store_, ctx_, "R", kReviewed), kHead2);
  EXPECT_EQ(*LandingSHA(*store_, ctx_, "R", ""), "") << "no reviewed commit, no landing commit";
  EXPECT_EQ(*LandingSHA(*store_, ctx_, "other", kReviewed), kReviewed);
  EXPECT_TRUE(Heads("P").empty());
}

// Rows that do not come from RecordConditionHead can hold upper case. They must be returned
// unchanged and still accept a next head named in lower case.
TEST_F(LandEvidenceTest, AnOlderUpperCaseHeadIsReadAndChainedAsStored) {
  // Inserted by SQL, because the recorder would lower the head. The values follow the table's
  // column order.
  Exec("INSERT INTO review_condition_heads VALUES ('R', 1, ?, ?, 1, 'x', 'w-rev', 1)", {kReviewed, Upper(kHead1)});
  EXPECT_EQ(Heads()[0].Head, Upper(kHead1));
  auto next = Record(Head(kHead1, kHead2));
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(next->From, Upper(kHead1)) << "from is the latest head as stored";
  EXPECT_EQ(next->Seq, 2);
}

// Each case breaks one condition and leaves the others valid, so the message shows which check
// answered. The count afterwards shows that no head was stored.
TEST_F(LandEvidenceTest, HeadRefusalsChangeNothing) {
  const std::string on = "record condition head on \"R\"";
  const std::string delta = "the delta to a head that meets the condition must be at least one commit with a diffstat";
  const std::string not_conditional =
      "only a review whose verdict is an approve on condition can record a head that meets the condition";
  struct Case {
    std::string name;
    std::string setup;
    ConditionHead head;
    std::string caller;
    std::string want;
    // clang-format off
  } cases[] = {
      {"short from", "", Head(kReviewed.substr(1), kHead1), "reviewer-1",
       on + ": from \"" + kReviewed.substr(1) + "\" and head \"" + kHead1 + "\" must be full 40-hex commit ids"},
      {"non-hex head", "", Head(kReviewed, std::string(40, 'g')), "reviewer-1",
       on + ": from \"" + kReviewed + "\" and head \"" + std::string(40, 'g') + "\" must be full 40-hex commit ids"},
      {"head is from", "", Head(kReviewed, kReviewed), "reviewer-1",
       on + ": head " + kReviewed + " is the commit it is recorded from: " + delta},
      {"no commits", "", Head(kReviewed, kHead1, 0), "reviewer-1",
       on + ": 0 commit(s), diffstat of 15 bytes (cap 65536): " + delta},
      {"blank diffstat", "", Head(kReviewed, kHead1, 1, " \n"), "reviewer-1",
       on + ": 1 commit(s), diffstat of 2 bytes (cap 65536): " + delta},
      {"diffstat over the cap", "", Head(kReviewed, kHead1, 1, std::string(65537, 'd')), "reviewer-1",
       on + ": 1 commit(s), diffstat of 65537 bytes (cap 65536): " + delta},
      {"no such review", "DELETE FROM tasks WHERE id = 'R'", Head(kReviewed, kHead1), "reviewer-1",
       on + ": sql: no rows in result set"},
      {"not a review", "UPDATE tasks SET type = 'execute' WHERE id = 'R'", Head(kReviewed, kHead1), "reviewer-1",
       on + R"( (type "execute", status "done", verdict "approve: once the docs build"): )" + not_conditional},
      {"not done", "UPDATE tasks SET status = 'claimed' WHERE id = 'R'", Head(kReviewed, kHead1), "reviewer-1",
       on + R"( (type "review", status "claimed", verdict "approve: once the docs build"): )" + not_conditional},
      {"plain approve", "UPDATE tasks SET result_ref = 'approve' WHERE id = 'R'", Head(kReviewed, kHead1),
       "reviewer-1", on + R"( (type "review", status "done", verdict "approve"): )" + not_conditional},
      {"blank condition", "UPDATE tasks SET result_ref = 'approve:   ' WHERE id = 'R'", Head(kReviewed, kHead1),
       "reviewer-1", on + R"( (type "review", status "done", verdict "approve:   "): )" + not_conditional},
      {"capital Approve", "UPDATE tasks SET result_ref = 'Approve: x' WHERE id = 'R'", Head(kReviewed, kHead1),
       "reviewer-1", on + R"( (type "review", status "done", verdict "Approve: x"): )" + not_conditional},
      {"no reviewed commit", "UPDATE tasks SET reviewed_sha = '' WHERE id = 'R'", Head(kReviewed, kHead1),
       "reviewer-1",
       on + ": the review recorded no reviewed commit, so there is nothing for a head to descend from"},
      {"seat differs in case", "", Head(kReviewed, kHead1), "Reviewer-1",
       on + R"(: caller "Reviewer-1", reviewing seat "reviewer-1" (worker w-rev): only the seat that recorded the )"
            "review's verdict can record a head that meets its condition"},
      {"seat removed", "DELETE FROM workers", Head(kReviewed, kHead1), "reviewer-1",
       on + R"(: caller "reviewer-1", reviewing seat "" (worker w-rev): only the seat that recorded the )"
            "review's verdict can record a head that meets its condition"},
      {"no assigned worker", "UPDATE tasks SET assigned_worker = NULL WHERE id = 'R'", Head(kReviewed, kHead1),
       "reviewer-1",
       on + R"(: caller "reviewer-1", reviewing seat "" (worker ): only the seat that recorded the )"
            "review's verdict can record a head that meets its condition"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Seeding again undoes the previous case's setup, such as a deleted review or worker.
    Seed();
    if (!c.setup.empty()) Exec(c.setup);
    auto got = Record(c.head, c.caller);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // Checked after every case, since a refusal may also come after the transaction has begun.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM review_condition_heads"), 0) << c.name;
  }
  Seed();
  // The accepting side of the limit, one byte less than the refused case in the table.
  auto at_cap = Record(Head(kReviewed, kHead1, 1, std::string(65536, 'd')));
  EXPECT_TRUE(at_cap.has_value()) << "65,536 bytes are accepted: " << at_cap.error().Message();
}

// Both threads start from the reviewed commit, so whichever is second must find the chain already
// extended.
TEST_F(LandEvidenceTest, TwoRecordersRacingForOneSeqLeaveOneRow) {
  Result<ConditionHead> results[2];
  std::thread a([&] { results[0] = Record(Head(kReviewed, kHead1)); });
  std::thread b([&] { results[1] = Record(Head(kReviewed, kHead2)); });
  a.join();
  b.join();
  // The two booleans add up to the number of successes, which must be one whichever thread wins.
  EXPECT_EQ(results[0].has_value() + results[1].has_value(), 1);
  for (const auto& r : results) {
    if (!r) {
      // The loser must get the same refusal as any stale caller, not a database error about a lock
      // or a duplicate key.
      EXPECT_TRUE(base::Is(r.error(), ErrNotFromLatestHead())) << r.error().Message();
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM review_condition_heads WHERE review_task = 'R'"), 1);
}

TEST_F(LandEvidenceTest, ApprovalsCountForTheLandingCommit) {
  EXPECT_EQ(*LandingSHAForParent(*store_, ctx_, "P"), kReviewed);
  // The second call meets the row of the first under (P, anon), so the count below stays at 1. The
  // row's empty sha shows that a plain approval names no commit.
  ASSERT_TRUE(RecordApproval(*store_, ctx_, "P", "").has_value());
  ASSERT_TRUE(RecordApproval(*store_, ctx_, "P", "").has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM approval WHERE parent_task = 'P' AND approver = 'anon' AND sha = ''"), 1);
  // NULL stands beside the empty string to show that both count as unbound. The row for Q must not
  // appear in any of P's counts.
  Exec(
      "INSERT INTO approval (parent_task, approver, ts, sha) VALUES "
      "('P', 'legacy', 1, NULL), ('P', 'upper', 1, ?), ('P', 'old', 1, ?), ('Q', 'other-parent', 1, '')",
      {Upper(kReviewed), kHead1});
  // anon and legacy count in every case, which gives the 2. For kReviewed the row upper joins them
  // and old is the other; for kHead1 the two swap places. The empty commit and kHead2 match no
  // bound row, which leaves 2 and 2.
  struct Case {
    std::string commit;
    int64_t counting, other;
    // clang-format off
  } cases[] = {
      {kReviewed, 3, 1},  // anon and legacy without a commit, upper for it in another case
      {kHead1, 3, 1},
      {"", 2, 2},
      {kHead2, 2, 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = ApprovalsAt(*store_, ctx_, "P", c.commit);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Counting, c.counting) << c.commit;
    EXPECT_EQ(got->Other, c.other) << c.commit;
  }
  EXPECT_EQ(*CountApproversAt(*store_, ctx_, "P", kHead1), 3);
  // CountApprovers finds the commit itself: P lands kReviewed, so anon, legacy and upper count.
  // The parent "none" has neither a pipeline nor approvals.
  EXPECT_EQ(*CountApprovers(*store_, ctx_, "P"), 3);
  EXPECT_EQ(*CountApprovers(*store_, ctx_, "none"), 0);
}

// Breaks the path from parent to commit at one link after another. Each break must give success
// with an empty string, as ApproveForLand and CountApprovers build on that.
TEST_F(LandEvidenceTest, LandingCommitOfAParent) {
  struct Case {
    std::string name;
    std::string setup;
    std::string want;
    // clang-format off
  } cases[] = {
      {"reviewed commit", "", kReviewed},
      {"latest head", "INSERT INTO review_condition_heads VALUES ('R', 1, '" + kReviewed + "', '" + kHead1 +
                          "', 1, 'x', 'w-rev', 1)",
       kHead1},
      {"no pipeline", "DELETE FROM pipelines", ""},
      {"no review task", "UPDATE pipelines SET review_task = ''", ""},
      {"review task gone", "DELETE FROM tasks WHERE id = 'R'", ""},
      {"review without a commit", "UPDATE tasks SET reviewed_sha = '' WHERE id = 'R'", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Needed between cases, because later ones delete the pipeline or the review.
    Seed();
    if (!c.setup.empty()) Exec(c.setup);
    auto got = LandingSHAForParent(*store_, ctx_, "P");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Follows one approver across a change of the landing commit: bound to the first, refused for it
// once a head has followed, then bound to the new one.
TEST_F(LandEvidenceTest, ApproveForLandBindsTheApprovalWithAnAuditRow) {
  clock_.SetUnix(kLandNow + 10);
  ASSERT_TRUE(ApproveForLand(*store_, ctx_, "P", "alice", ReviewedSHA{Upper(kReviewed)}).has_value());
  ASSERT_TRUE(ApproveForLand(*store_, ctx_, "P", "", ReviewedSHA{kReviewed}).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM approval WHERE parent_task = 'P' AND approver = 'alice' AND sha = ? AND "
                  "ts = ?",
                  {kReviewed, kLandNow + 10}),
            1);
  // The empty approver is stored under a name, so nameless approvals also have a row and an audit
  // actor.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM approval WHERE approver = 'anon'"), 1);

  // The branch moves on: a re-approval moves alice's one row to the new head.
  ASSERT_TRUE(Record(Head(kReviewed, kHead1)).has_value());
  // A later time tells the re-approval's row and audit entry from the first ones.
  clock_.SetUnix(kLandNow + 20);
  // alice names the commit she approved before. It no longer lands, so the call is refused and her
  // existing row stays as it was.
  auto stale = ApproveForLand(*store_, ctx_, "P", "alice", ReviewedSHA{kReviewed});
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), ErrNamedCommitNotLanding()));
  EXPECT_EQ(stale.error().Message(),
            "approve \"P\": the named commit is not the commit this land will merge: "
            "approval is for " +
                kHead1 + ", you named " + kReviewed);
  ASSERT_TRUE(ApproveForLand(*store_, ctx_, "P", "alice", ReviewedSHA{kHead1}).has_value());
  // Looks for the new commit and the new time together, since the update must move both.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM approval WHERE parent_task = 'P' AND approver = 'alice' AND sha = ? AND "
                  "ts = ?",
                  {kHead1, kLandNow + 20}),
            1);
  EXPECT_EQ(*CountApprovers(*store_, ctx_, "P"), 1) << "anon's approval is for the older commit";

  wire::AuditFilter approvals;
  approvals.Action = "land.approve";
  auto audit = QueryAudit(*store_, ctx_, approvals);
  ASSERT_TRUE(audit.has_value()) << audit.error().Message();
  // Three entries for the three accepted approvals. The refused one left none, and the re-approval
  // added its own even though it reused the approval row.
  ASSERT_EQ(audit->size(), 3u);
  // The newest entry comes first: index 0 is alice's re-approval at +20, index 1 is anon's
  // approval.
  EXPECT_EQ((*audit)[0].Actor, "alice");
  EXPECT_EQ((*audit)[0].Target, "P");
  EXPECT_EQ((*audit)[0].Project, "proj");
  EXPECT_EQ((*audit)[0].TS, kLandNow + 20);
  EXPECT_EQ((*audit)[1].Actor, "anon");
  // Checks the whole audit chain, not just the filtered entries, and so proves that the approvals
  // appended to it correctly.
  auto [verdict, err] = VerifyAudit(*store_, ctx_);
  ASSERT_TRUE(err.IsNil()) << err.Message();
  EXPECT_TRUE(verdict.OK);
  EXPECT_EQ(verdict.Entries, 3);
}

// The request's own row joins the approval's transaction: refused, it
// takes the approval and its land.approve row with it.
TEST_F(LandEvidenceTest, ApproveForLandWritesTheRequestsRowInItsTransaction) {
  store_->SetSecretKey(std::string(32, 'k'));
  wire::AuditEntry row;
  row.Actor = "alice";
  row.Action = "POST";
  row.Target = "/tasks/P/approve";
  row.Status = 200;
  // The trigger refuses just the request's row. The approval and its land.approve row have been
  // written by then, so finding neither afterwards shows that the transaction took them back.
  Exec(
      "CREATE TRIGGER refuse_request_rows BEFORE INSERT ON audit_log WHEN NEW.action = 'POST' "
      "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  auto refused = ApproveForLand(*store_, ctx_, "P", "alice", ReviewedSHA{kReviewed}, &row);
  ASSERT_FALSE(refused.has_value());
  // The caller's entry gets its id after the commit, so a refusal leaves it at 0.
  EXPECT_EQ(row.ID, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM approval WHERE parent_task = 'P'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 0);
  Exec("DROP TRIGGER refuse_request_rows");

  // The same entry is used again, which works because the refused attempt left it unchanged.
  ASSERT_TRUE(ApproveForLand(*store_, ctx_, "P", "alice", ReviewedSHA{kReviewed}, &row).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM approval WHERE parent_task = 'P'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action IN ('land.approve', 'POST')"), 2);
  // After the commit the caller's entry carries the id of the stored POST row, not that of the
  // land.approve row before it.
  EXPECT_EQ(row.ID, Count("SELECT id FROM audit_log WHERE action = 'POST'"));
  auto [verdict, err] = VerifyAudit(*store_, ctx_);
  ASSERT_TRUE(err.IsNil()) << err.Message();
  EXPECT_TRUE(verdict.OK);
}

// The cases follow the order of the checks in ApproveForLand, from the approver's shape to a
// failure inside the transaction.
TEST_F(LandEvidenceTest, ApproveForLandRefusals) {
  // Upper case on purpose: the shape check must recognise a commit id in either case. Its case
  // also deletes the pipeline, which shows that this check answers first.
  const std::string sha40 = Upper(kHead2);
  struct Case {
    std::string name;
    std::string setup;
    std::string approver;
    std::string commit;
    std::string want;
    // clang-format off
  } cases[] = {
      {"approver shaped like a commit", "DELETE FROM pipelines", sha40, kReviewed,
       "approve \"P\": the approver field received a value shaped like a git commit id (len 40)"},
      {"no pipeline", "DELETE FROM pipelines", "alice", kReviewed,
       "approve: pipeline for \"P\": sql: no rows in result set"},
      {"not approved", "UPDATE pipelines SET status = 'active'", "alice", kReviewed,
       "approve \"P\": the pipeline is not approved (status \"active\")"},
      {"no commit to bind", "UPDATE tasks SET reviewed_sha = '' WHERE id = 'R'", "alice", kReviewed,
       "approve \"P\": this pipeline's review recorded no commit, so an approval has nothing to bind to"},
      {"another commit", "", "alice", kHead2,
       "approve \"P\": the named commit is not the commit this land will merge: approval is for " + kReviewed +
           ", you named " + kHead2},
      {"audit tip unreadable", "DROP TABLE audit_log", "alice", kReviewed,
       "approve \"P\": read audit tip: no such table: audit_log"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The case that drops audit_log must stay last, because Seed empties that table and does not
    // create it.
    Seed();
    if (!c.setup.empty()) Exec(c.setup);
    auto got = ApproveForLand(*store_, ctx_, "P", c.approver, ReviewedSHA{c.commit});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // In the last case the approval has been inserted before the audit tip is read, so a count of
    // 0 there shows the rollback.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM approval"), 0) << c.name;
  }
  // Still works without the audit table, since the approver's shape is refused before the store is
  // used.
  auto got = ApproveForLand(*store_, ctx_, "P", std::string(40, 'a'), ReviewedSHA{kReviewed});
  EXPECT_TRUE(base::Is(got.error(), ErrApproverLooksLikeSHA()));
}

// Two threads append to one audit chain, one through AppendAudit and one through ApproveForLand.
// If the tip were read outside the shared lock, two entries could follow the same one and the
// chain would break.
TEST_F(LandEvidenceTest, ApprovalsInterleavedWithAuditAppendsKeepTheChain) {
  wire::AuditEntry other;
  other.Actor = "admin";
  other.Action = "token.create";
  std::thread appender([&] {
    for (int i = 0; i < 50; ++i) {
      auto r = AppendAudit(*store_, ctx_, other);
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    }
  });
  for (int i = 0; i < 50; ++i) {
    // Five names over 50 rounds, so each approver approves ten times and most rounds update a row
    // instead of adding one.
    auto r = ApproveForLand(*store_, ctx_, "P", "approver-" + std::to_string(i % 5), ReviewedSHA{kReviewed});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
  appender.join();
  auto [verdict, err] = VerifyAudit(*store_, ctx_);
  ASSERT_TRUE(err.IsNil()) << err.Message();
  EXPECT_TRUE(verdict.OK) << "broken at " << verdict.BrokenAt;
  // 50 entries from each side. A re-approval adds an audit entry but no approval row, hence 100
  // here and 5 below.
  EXPECT_EQ(verdict.Entries, 100);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM approval WHERE parent_task = 'P'"), 5);
}

// Covers the order of landed commits, their spelling, and the rule that the first record of a
// commit stays.
TEST_F(LandEvidenceTest, LandedCommitsAreFrozenInLowerCase) {
  clock_.SetUnix(200);
  ASSERT_TRUE(RecordLandedSHA(*store_, ctx_, "org/repo", "zk/b", Upper(kHead2), "P").has_value());
  // The clock goes back, so a commit inserted later has an earlier time. This tells sorting by
  // landed from sorting by insertion.
  clock_.SetUnix(100);
  ASSERT_TRUE(RecordLandedSHA(*store_, ctx_, "org/repo", "zk/b", kHead1, "P").has_value());
  ASSERT_TRUE(RecordLandedSHA(*store_, ctx_, "org/repo", "zk/b", kReviewed, "P2").has_value());
  ASSERT_TRUE(RecordLandedSHA(*store_, ctx_, "org/repo", "zk/other", kReviewed, "P3").has_value());
  clock_.SetUnix(300);
  // The same commit in lower case, for another task and a later time. It must meet the row that
  // was recorded from the upper case spelling.
  ASSERT_TRUE(RecordLandedSHA(*store_, ctx_, "org/repo", "zk/b", kHead2, "P9").has_value()) << "a repeat is no error";
  auto shas = LandedSHAs(*store_, ctx_, "org/repo", "zk/b");
  ASSERT_TRUE(shas.has_value()) << shas.error().Message();
  // kHead1 and kReviewed share the time 100 and keep their order of insertion. kHead2 has 200 and
  // comes last although it was recorded first. The commit of zk/other stays out.
  EXPECT_EQ(*shas, (std::vector<std::string>{kHead1, kReviewed, kHead2}));
  EXPECT_EQ(Count("SELECT landed FROM landed_shas WHERE sha = ? AND task_id = 'P'", {kHead2}), 200)
      << "the first row's task and time stay";
  EXPECT_TRUE(LandedSHAs(*store_, ctx_, "org/repo", "zk/none")->empty());

  // The table itself refuses updates, so RecordLandedSHA could not overwrite a row on conflict
  // even if its statement tried.
  auto update = db().Exec("UPDATE landed_shas SET task_id = 'X'");
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().Message(), "landed_shas is insert-only");

  struct Case {
    std::string repo, branch, sha, want;
    // clang-format off
  } cases[] = {
      {"", "zk/b", kHead1, R"(record landed sha: repo "" and branch "zk/b" must both be set)"},
      {"org/repo", "", kHead1, R"(record landed sha: repo "org/repo" and branch "" must both be set)"},
      {"org/repo", "zk/b", kHead1.substr(1),
       "record landed sha \"" + kHead1.substr(1) + "\" for org/repo zk/b: a landed sha must be a full 40-hex commit id"},
      {"org/repo", "zk/b", std::string(40, 'z'),
       "record landed sha \"" + std::string(40, 'z') +
           "\" for org/repo zk/b: a landed sha must be a full 40-hex commit id"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // These messages quote the input as given. The last two cases show the two ways to fail the id
    // check: one digit too few, and 40 characters that are not hex.
    auto got = RecordLandedSHA(*store_, ctx_, c.repo, c.branch, c.sha, "P");
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_TRUE(base::Is(RecordLandedSHA(*store_, ctx_, "r", "b", "abc", "P").error(), ErrLandedSHANotFull()));
}

// Reads and writes the list with stray blanks and capitals on both values, since each of the three
// functions has to normalise them alike.
TEST_F(LandEvidenceTest, DenyListHoldsExactNormalisedAddresses) {
  EXPECT_TRUE(DeniedIdentities(*store_, ctx_, "proj")->empty());
  clock_.SetUnix(50);
  ASSERT_TRUE(AddDeniedIdentity(*store_, ctx_, " proj ", "  Bot@Example.COM ").has_value());
  // The clock moves on so that the repeat below would show if it replaced the time of the first
  // add.
  clock_.SetUnix(60);
  ASSERT_TRUE(AddDeniedIdentity(*store_, ctx_, "proj", "bot@example.com").has_value());
  ASSERT_TRUE(AddDeniedIdentity(*store_, ctx_, "proj", "alpha@example.com").has_value());
  // The same list under another project must not show up in proj's.
  ASSERT_TRUE(AddDeniedIdentity(*store_, ctx_, "other", "zed@example.com").has_value());
  EXPECT_EQ(*DeniedIdentities(*store_, ctx_, "proj"),
            (std::vector<std::string>{"alpha@example.com", "bot@example.com"}));
  EXPECT_EQ(Count("SELECT added FROM identity_denylist WHERE email = 'bot@example.com'"), 50) << "first added stays";

  ASSERT_TRUE(RemoveDeniedIdentity(*store_, ctx_, "proj ", " ALPHA@example.com").has_value());
  // Nothing is deleted here, and that is still a success.
  ASSERT_TRUE(RemoveDeniedIdentity(*store_, ctx_, "proj", "never@listed").has_value());
  EXPECT_EQ(*DeniedIdentities(*store_, ctx_, " proj"), (std::vector<std::string>{"bot@example.com"}));

  // The third address keeps its blanks and capitals in the message, because the error quotes the
  // input and not the normalised form.
  struct Case {
    std::string project, email, want;
    // clang-format off
  } cases[] = {
      {" ", "a@b", "deny-list: a project is required"},
      {"proj", "  ", "deny-list: an email is required"},
      {"proj", " Not An Address ", R"(deny-list: " Not An Address " is not an email address)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = AddDeniedIdentity(*store_, ctx_, c.project, c.email);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The count and landers on one side and the effect on the other have different writers but share
// one row. Each writer must leave the other's columns alone.
TEST_F(LandEvidenceTest, LandPolicyRowsKeepWhatTheOtherWriterSet) {
  // The call succeeds and the optional inside is empty, which is how a project without a policy
  // reads.
  EXPECT_FALSE(GetLandPolicy(*store_, ctx_, "proj")->has_value());
  auto capital = SetLandEffect(*store_, ctx_, "proj", "Manual");
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().Message(), R"(unknown land effect "Manual" (want "" or "manual"))");
  EXPECT_EQ(SetLandEffect(*store_, ctx_, "", "manual").error().Message(), "project is required");

  ASSERT_TRUE(SetLandEffect(*store_, ctx_, "proj", "manual").has_value());
  auto policy = GetLandPolicy(*store_, ctx_, "proj");
  ASSERT_TRUE(policy.has_value() && policy->has_value());
  // The effect alone created this row, so the count is 0 and the list of landers is empty.
  EXPECT_EQ(policyText(**policy), policyText(LandPolicy{"proj", 0, {}, "manual"}));

  // Set by SQL to put blanks and empty entries into the list, which the reader has to clean up.
  Exec("UPDATE land_policy SET min_approvers = 2, allowed_landers = ' alice, ,admin,, ' WHERE project = 'proj'");
  // An empty effect is a valid value and clears "manual", while the count of 2 and the landers
  // stay.
  ASSERT_TRUE(SetLandEffect(*store_, ctx_, "proj", "").has_value());
  EXPECT_EQ(policyText(**GetLandPolicy(*store_, ctx_, "proj")),
            policyText(LandPolicy{"proj", 2, {"alice", "admin"}, ""}));

  ASSERT_TRUE(DeleteLandPolicy(*store_, ctx_, "proj").has_value());
  ASSERT_TRUE(DeleteLandPolicy(*store_, ctx_, "proj").has_value()) << "a missing row is no error";
  EXPECT_FALSE(GetLandPolicy(*store_, ctx_, "proj")->has_value());
}

// Names come from two places, the project's pipelines and its tasks. The rows below include what
// must be left out of each.
TEST_F(LandEvidenceTest, ProjectTemplatesFromPipelinesAndTasks) {
  // Of these tasks t1 and t4 add a name each. t2 holds an inline template with a colon, t3 is
  // empty, t5 belongs to another project, and t6 repeats t4.
  Exec(
      "INSERT INTO tasks (id, project, pipeline) VALUES ('t1', 'proj', 'execute-review'), "
      "('t2', 'proj', 'inline:{\"stages\":[]}'), ('t3', 'proj', ''), ('t4', 'proj', 'bench'), "
      "('t5', 'elsewhere', 'draft-review'), ('t6', 'proj', 'bench')");
  // t3 shows that a pipeline's template counts when its task names none. The row of t1 has an
  // empty template and t5 is in another project, so neither adds a name.
  Exec(
      "INSERT INTO pipelines (parent_task, template) VALUES ('t3', 'plan-execute'), ('t5', 'solo-human'), "
      "('t1', '')");
  auto names = projectTemplates(*store_, ctx_, "proj");
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  // P's pipeline row names solo; tasks name execute-review and bench.
  EXPECT_EQ(*names, (std::vector<std::string>{"bench", "execute-review", "plan-execute", "solo"}));
  EXPECT_TRUE(projectTemplates(*store_, ctx_, "empty")->empty());
}

// Definitions the project's pipelines run, stored beside the shipped ones.
class LandConfigTest : public LandEvidenceTest {
 protected:
  void SetUp() override {
    // The rows are seeded first. Seed does not empty pipeline_config, so the definitions added
    // here also survive when a test seeds again.
    LandEvidenceTest::SetUp();
    // Two definitions share the minimum 3 so that a tie can be tested. The others give a lower
    // minimum and a land stage without a config.
    StoreDefinition("strict-land", R"({"min_approvers":3,"allowed_landers":["carol"]})");
    StoreDefinition("also-three", R"({"min_approvers":3})");
    StoreDefinition("two-land", R"({"min_approvers":2})");
    StoreDefinition("open-land", "");
  }
  // A definition of execute, review and land; land_config as given ("" for none).
  void StoreDefinition(const std::string& name, const std::string& land_config) {
    // With no config the stage leaves the key out altogether, so that definition has a land stage
    // but no land_config.
    std::string land =
        land_config.empty() ? R"({"name":"land"})" : R"({"name":"land","land_config":)" + land_config + "}";
    // The name is put into the JSON unescaped, so it must hold no quotes or backslashes. It stands
    // both in the row and in the definition, and must be the same in both.
    Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES (?, ?, 1)",
         {name, R"({"name":")" + name + R"(","stages":[{"name":"execute"},{"name":"review"},)" + land + "]}"});
  }
};

// No case is an error. Those without a config still report the template's name, except where the
// pipeline or its template is missing.
TEST_F(LandConfigTest, LandConfigOfTheParentsDefinition) {
  struct Case {
    std::string name;
    std::string setup;
    std::optional<int64_t> min;
    std::string template_name;
    // clang-format off
  } cases[] = {
      {"land config", "UPDATE pipelines SET template = 'strict-land'", 3, "strict-land"},
      {"land stage without config", "UPDATE pipelines SET template = 'open-land'", std::nullopt, "open-land"},
      {"shipped definition", "UPDATE pipelines SET template = 'execute-review'", std::nullopt, "execute-review"},
      {"unknown template", "UPDATE pipelines SET template = 'gone'", std::nullopt, "gone"},
      {"no template", "UPDATE pipelines SET template = ''", std::nullopt, ""},
      {"no pipeline", "DELETE FROM pipelines", std::nullopt, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    Exec(c.setup);
    auto got = LandConfigForParent(*store_, ctx_, "P");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Template, c.template_name) << c.name;
    // Turns a missing config into an empty optional, which keeps it apart from a config whose
    // minimum is 0.
    EXPECT_EQ(got->Config ? std::optional(got->Config->MinApprovers) : std::nullopt, c.min) << c.name;
    // Seeds after each case instead of before, as SetUp has already seeded for the first. Without
    // it the update in a case would find the previous template, or no pipeline at all.
    Seed();
  }
}

// Checks the floor from both sides, then that a policy write and an effect write leave each
// other's columns alone.
TEST_F(LandConfigTest, SetLandPolicyMayOnlyTighten) {
  // proj now runs two-land through P and, by the tasks below, strict-land and also-three. The
  // floor is 3, and also-three is the name given because it comes first. open-land belongs to the
  // other project.
  Exec("UPDATE pipelines SET template = 'two-land'");
  Exec(
      "INSERT INTO tasks (id, project, pipeline) VALUES ('t1', 'proj', 'strict-land'), ('t2', 'proj', 'also-three'),"
      " ('t3', 'elsewhere', 'open-land')");
  // 0 leaves the count unset, 3 meets the floor and 4 exceeds it. The refusals for the negative
  // count, the effect and the comma come from checks that run before the floor is read.
  struct Case {
    int64_t min;
    wire::StrList landers;
    std::string effect;
    std::string want;  // "" when accepted
    // clang-format off
  } cases[] = {
      {0, {}, "", ""},
      {3, {"carol"}, "", ""},
      {4, {}, "", ""},
      {2, {}, "",
       "min_approvers 2 would RELAX pipeline definition \"also-three\", whose land stage requires 3 and which project "
       "\"proj\" runs: a project policy may only tighten a definition that applies to it, never relax it. Set 3 or "
       "more, or lower that definition's land_config.min_approvers"},
      {-1, {}, "",
       "min_approvers -1 is negative: use 0 to leave the count UNSET (the pipeline definition's value then applies), "
       "or a positive number to require that many approvals"},
      {1, {}, "manual",
       "SetLandPolicy does not change the land effect (got \"manual\"): use SetLandEffect, which preserves "
       "min_approvers and allowed_landers"},
      {0, {"alice", "x,admin"}, "",
       "allowed_landers entry \"x,admin\" contains a comma, which the stored list cannot hold"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The cases share one policy row, so each accepted one overwrites the one before.
    auto got = SetLandPolicy(*store_, ctx_, "proj", c.min, c.landers, c.effect);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.min << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  EXPECT_EQ(SetLandPolicy(*store_, ctx_, "", 1, {}, "").error().Message(), "project is required");
  // 1 is accepted here although proj would refuse it, since the floor is worked out from the
  // project's own definitions.
  EXPECT_TRUE(SetLandPolicy(*store_, ctx_, "elsewhere", 1, {}, "").has_value()) << "open-land sets no floor";

  // The policy row keeps its effect through a policy write.
  ASSERT_TRUE(SetLandEffect(*store_, ctx_, "proj", "manual").has_value());
  // Written after the effect, so "manual" in the record below shows that the update left that
  // column alone.
  ASSERT_TRUE(SetLandPolicy(*store_, ctx_, "proj", 5, {"carol", "admin"}, "").has_value());
  EXPECT_EQ(policyText(**GetLandPolicy(*store_, ctx_, "proj")),
            policyText(LandPolicy{"proj", 5, {"carol", "admin"}, "manual"}));
  // The stored form: joined by a bare comma, in the order given.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM land_policy WHERE allowed_landers = 'carol,admin'"), 1);
}

// proj does not use the broken definition. The policy is refused all the same, because the
// definitions are loaded as one set and a floor cannot be worked out without it.
TEST_F(LandConfigTest, AnUnreadableDefinitionStopsThePolicyWrite) {
  Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES ('broken', '{', 1)");
  auto got = SetLandPolicy(*store_, ctx_, "proj", 1, {}, "");
  ASSERT_FALSE(got.has_value());
  // Only the start is compared, as the rest is the parser's own text.
  EXPECT_TRUE(
      got.error().Message().starts_with("set land policy: cannot read project \"proj\"'s pipeline definitions "
                                        "to check that 1 approver(s) does not relax one: "))
      << got.error().Message();
  // The floor is read before the write, so the refusal leaves no policy row behind.
  EXPECT_FALSE(GetLandPolicy(*store_, ctx_, "proj")->has_value());
}

// The reads a request or a reactor tick makes go through an index, never a
// scan of a table that grows with work.
TEST_F(LandEvidenceTest, PerRequestReadsAreIndexServed) {
  // clang-format off
  const char* statements[] = {
      "SELECT parent_task, COALESCE(draft_task, ''), COALESCE(attempts, 0) FROM pipelines WHERE check_task = ?",
      "SELECT report_id FROM check_reports WHERE check_task = ?",
      "SELECT report_id FROM check_reports WHERE parent_task = ?",
      "SELECT body FROM check_reports WHERE report_id = ?",
      "SELECT bytes FROM check_logs WHERE log_ref = ?",
      "SELECT head_sha, seq FROM review_condition_heads WHERE review_task = ? ORDER BY seq DESC LIMIT 1",
      "SELECT seq FROM review_condition_heads WHERE review_task = ? ORDER BY seq",
      "SELECT COALESCE(SUM(counts), 0), COALESCE(SUM(1 - counts), 0) FROM (SELECT (sha IS NULL OR sha = '' OR "
      "lower(sha) = lower(?)) AS counts FROM approval WHERE parent_task = ?)",
      "SELECT sha FROM landed_shas WHERE repo = ? AND branch = ? ORDER BY landed, rowid",
      "SELECT email FROM identity_denylist WHERE project = ? ORDER BY email",
      "SELECT effect FROM land_policy WHERE project = ?",
      "SELECT p.template FROM tasks t JOIN pipelines p ON p.parent_task = t.id WHERE t.project = ? AND "
      "p.template <> '' UNION SELECT t.pipeline FROM tasks t WHERE t.project = ? AND t.pipeline <> '' AND "
      "instr(t.pipeline, ':') = 0 ORDER BY 1",
  };
  // clang-format on
  for (const char* sql : statements) {
    // One value for each question mark. What it is does not matter, as the statement is planned
    // and not run. The statements are copies, so a change to a query in the store must be repeated
    // in the list above.
    Params params(std::count(sql, sql + std::strlen(sql), '?'), Value("x"));
    auto plan = db().Query(std::string("EXPLAIN QUERY PLAN ") + sql, params);
    ASSERT_TRUE(plan.has_value()) << sql << ": " << plan.error().Message();
    // Every table is searched by a key; only a subquery's own rows may be
    // scanned.
    for (const Row& step : *plan) {
      // Column 3 of SQLite's EXPLAIN QUERY PLAN output holds the text of the step, such as a
      // SEARCH or SCAN and the table it works on.
      std::string detail = step.Text(3);
      EXPECT_FALSE(detail.starts_with("SCAN ") && !detail.starts_with("SCAN (")) << sql << "\n  " << detail;
    }
  }
}

}  // namespace
}  // namespace zk::store
