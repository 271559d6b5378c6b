/*
 * Checks stall recovery against a real store: what the plan reports, what the apply step writes,
 * and how refusals and read failures look to the caller. Most cases seed one parent "p" with a
 * failed pipeline and a finished draft "d1" that passes all five checks, then change a single fact
 * and run the recovery again. Rows are written and read back with plain SQL, so the results do not
 * depend on the pipeline setters. A fixed clock makes the timestamp in the recovery note
 * predictable.
 */
#include "store/pipelines/stall.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "store/events.h"
#include "store/pipelines/stall_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

// Contains the marker that evaluateStall searches for, with other text before it. It is 38 bytes
// long, which the display test below relies on.
constexpr const char* kStalled = "pipeline stalled: no stage left to run";
// States both things the draft check needs, a branch and passed=true, followed by free text that
// must not disturb the parsing.
constexpr const char* kGoodDraft = "branch=zk/d1 committed=true passed=true\n\nall green";

// The clock value 1700000000 is 2023-11-14T22:13:20Z, the time expected in the recovery note.
class StallTest : public testing::ClockedStoreTest {
 protected:
  StallTest() : ClockedStoreTest(1'700'000'000) {}

  // Inserts directly, so a test can start from whatever status and ref it needs.
  void Task(const std::string& id, const std::string& status, const std::string& ref) {
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, status, result_ref, created, updated) "
        "VALUES (?, 'b', 'execute', 2, ?, ?, 1, 1)",
        {id, status, ref});
  }
  // The recoverable case: every check passes.
  void SeedStalled(const std::string& tmpl = "execute-review") {
    Task("p", "failed", kStalled);
    Task("d1", "done", kGoodDraft);
    Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task, status, updated) "
        "VALUES ('p', ?, 'd1', '', 'failed', 1)",
        {tmpl});
  }
  // Returns the first column of the first row. A failed query is recorded as a test failure and
  // gives "", so the rest of the test still runs.
  std::string Text(const std::string& sql) {
    auto r = db().QueryRow(sql);
    EXPECT_TRUE(r.has_value()) << sql;
    return r ? r->Text(0) : "";
  }
};

TEST(TruncateRefTest, OneLineCutAtABytePosition) {
  std::string long_ref;
  // Ten pieces of 8 bytes and ten of 9 make 170 bytes. Trimming the last line break leaves 168,
  // well over the limit of 120.
  for (int i = 0; i < 20; ++i) long_ref += "line " + std::to_string(i) + "\r\n";
  std::string got = truncateRef(long_ref);
  EXPECT_EQ(got.size(), 120u);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  // Two spaces, because CR and LF are replaced one by one.
  EXPECT_EQ(got.substr(0, 14), "line 0  line 1");
  EXPECT_EQ(got.substr(117), "...");
  EXPECT_EQ(truncateRef("  \nshort\n "), "short");
  // Exactly 120 bytes is the longest text that stays uncut.
  EXPECT_EQ(truncateRef(std::string(120, 'x')), std::string(120, 'x'));
  // The cut counts bytes and may split a character.
  std::string cut = truncateRef(std::string(116, 'x') + "é" + std::string(10, 'y'));
  // The input is 128 bytes, as "é" takes two in UTF-8. The cut after byte 117 keeps 116 x and the
  // first byte of "é".
  EXPECT_EQ(cut, std::string(116, 'x') + "\xC3" + "...");
}

// Runs plan, recovery and a second recovery on the same rows, so each step also checks what the
// one before left behind.
TEST_F(StallTest, RecoverableParentIsReopenedOnce) {
  SeedStalled();
  auto [plan, plan_err] = PlanStallRecovery(*store_, ctx_, "p");
  ASSERT_FALSE(plan_err) << plan_err.Message();
  EXPECT_TRUE(plan.Recoverable);
  EXPECT_FALSE(plan.Recovered);
  EXPECT_EQ(plan.Template, "execute-review");
  EXPECT_EQ(plan.DraftTask, "d1");
  EXPECT_EQ(plan.Branch, "zk/d1");
  ASSERT_EQ(plan.Checks.size(), 5u);
  EXPECT_EQ(plan.Checks[0].Detail,
            "status \"failed\" (want failed); result ref \"pipeline stalled: no stage left to run\" CARRIES the "
            "marker \"no stage left to run\"");
  EXPECT_EQ(plan.Checks[3].Detail, "draft d1 is \"done\", passed=true (stated=true), branch=\"zk/d1\"");
  EXPECT_EQ(Text("SELECT status FROM pipelines"), "failed");  // the plan writes nothing

  auto [rep, err] = RecoverStalledPipeline(*store_, ctx_, "p");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(rep.Recovered);
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'p'"), "active");
  EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'p'"), "queued");
  const std::string note = " | recovered by `zelto task recover-stalled` at 2023-11-14T22:13:20Z";
  // The old ref stays in front, so the reason for the stall can still be read after recovery.
  EXPECT_EQ(Text("SELECT result_ref FROM tasks WHERE id = 'p'"), std::string(kStalled) + note);
  // Recovery re-opens the parent and the pipeline only; the draft row must be unchanged.
  EXPECT_EQ(Text("SELECT status || ' ' || result_ref FROM tasks WHERE id = 'd1'"), std::string("done ") + kGoodDraft);
  auto events = EventsSince(*store_, ctx_, 0);
  ASSERT_TRUE(events.has_value());
  // Reading from 0 covers the plan as well, so a single event shows that planning added none.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Kind, "pipeline.recovered");
  EXPECT_EQ((*events)[0].TaskID, "p");
  // The event carries the trimmed note, so it starts at the bar and not at the space stored in the
  // ref.
  EXPECT_EQ((*events)[0].Data, "| recovered by `zelto task recover-stalled` at 2023-11-14T22:13:20Z");

  // The parent is now queued and the pipeline active, so two checks fail, and the error names the
  // first of them.
  auto [again, again_err] = RecoverStalledPipeline(*store_, ctx_, "p");
  ASSERT_TRUE(again_err);
  EXPECT_FALSE(again.Recoverable);
  // rfind with position 0 tests only the start of the message, so the rest of the detail is left
  // open.
  EXPECT_EQ(again_err.Message().rfind("recover stalled \"p\": refused — parent failed with the pre-#1273 stall "
                                      "marker (status \"queued\"",
                                      0),
            0u)
      << again_err.Message();
  // Still one event, so the refused run wrote none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 1);
}

// Each case breaks one fact of the recoverable state, so exactly one check should fail while the
// report still lists all five.
TEST_F(StallTest, EachCheckRefusesWithTheWholeReport) {
  struct Case {
    std::string name;
    std::string setup;  // one statement that breaks the recoverable case
    size_t failed;      // index of the first failed check
    // When empty, the detail text is not compared; the name of the failed check still is.
    std::string detail;
  };
  // clang-format off
  const Case cases[] = {
      {"parent not failed", "UPDATE tasks SET status = 'blocked' WHERE id = 'p'", 0, ""},
      {"no marker", "UPDATE tasks SET result_ref = 'boom' WHERE id = 'p'", 0, ""},
      {"plan-execute", "UPDATE pipelines SET template = 'plan-execute'", 1, "template \"plan-execute\""},
      {"plan-execute-shared", "UPDATE pipelines SET template = 'plan-execute-shared'", 1,
       "template \"plan-execute-shared\""},
      {"cancelled", "UPDATE pipelines SET status = 'cancelled'", 2,
       "pipeline status \"cancelled\" (want failed; a cancelled or approved pipeline is a decision, not this "
       "defect)"},
      {"approved", "UPDATE pipelines SET status = 'approved'", 2, ""},
      {"no branch", "UPDATE tasks SET result_ref = 'committed=true passed=true' WHERE id = 'd1'", 3,
       "draft d1 is \"done\", passed=true (stated=true), branch=\"\""},
      {"passed=false first", "UPDATE tasks SET result_ref = 'branch=b passed=false passed=true' WHERE id = 'd1'", 3,
       "draft d1 is \"done\", passed=false (stated=true), branch=\"b\""},
      {"draft not done", "UPDATE tasks SET status = 'claimed' WHERE id = 'd1'", 3, ""},
      {"no draft named", "UPDATE pipelines SET draft_task = ''", 3, "the pipeline names no draft task"},
      {"dangling draft", "UPDATE pipelines SET draft_task = 'gone'", 3,
       "draft gone does not exist (a dangling pointer)"},
      {"review exists", "UPDATE pipelines SET review_task = 'r1'", 4, "review task \"r1\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the rows are cleared and seeded again for each. With a single
    // pipeline row left, the setups can update pipelines without a WHERE.
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM pipelines");
    SeedStalled();
    Exec(c.setup);
    auto [rep, err] = RecoverStalledPipeline(*store_, ctx_, "p");
    ASSERT_TRUE(err);
    ASSERT_EQ(rep.Checks.size(), 5u);
    EXPECT_FALSE(rep.Recoverable);
    EXPECT_FALSE(rep.Recovered);
    auto failed = rep.FailedCheck();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Name, rep.Checks[c.failed].Name);
    // Later checks must be evaluated and pass, which shows that the evaluation does not stop at
    // the first failure.
    for (size_t i = c.failed + 1; i < rep.Checks.size(); ++i) EXPECT_TRUE(rep.Checks[i].OK) << i;
    if (!c.detail.empty()) {
      EXPECT_EQ(failed->Detail, c.detail);
    }
    EXPECT_EQ(err.Message(), "recover stalled \"p\": refused — " + failed->Name + " (" + failed->Detail + ")");
    // Only the first case changes the parent's status in its setup; in the others it must still be
    // the seeded "failed".
    EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'p'"), c.name == "parent not failed" ? "blocked" : "failed");
    // Events are not cleared between cases, so this also covers the cases already run.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
  }
  // The branch is reported whenever the draft exists, even when check 4 fails.
  Exec("UPDATE tasks SET status = 'claimed' WHERE id = 'd1'");
  // Builds on the last case, so the draft check and the review check both fail here. The plan
  // still answers without an error.
  auto [rep, err] = PlanStallRecovery(*store_, ctx_, "p");
  ASSERT_FALSE(err);
  EXPECT_EQ(rep.Branch, "zk/d1");
}

// Covers the two reads that must find a row: first no parent task at all, then a parent without a
// pipeline row.
TEST_F(StallTest, ReadFailuresAnswerOnlyTheParent) {
  auto [none, none_err] = PlanStallRecovery(*store_, ctx_, "ghost");
  ASSERT_TRUE(none_err);
  EXPECT_TRUE(base::Is(none_err, base::ErrNoRows()));
  EXPECT_EQ(none_err.Message(), "recover stalled \"ghost\": sql: no rows in result set");
  EXPECT_EQ(none.Parent, "ghost");
  // The rows were never evaluated, so the report has no checks, unlike a refusal, which has five.
  EXPECT_TRUE(none.Checks.empty());

  // Has the right status and marker, so the missing pipeline row is the only obstacle.
  Task("plain", "failed", kStalled);
  auto [rep, err] = RecoverStalledPipeline(*store_, ctx_, "plain");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNoRows()));
  EXPECT_EQ(err.Message(), "recover stalled \"plain\": no pipeline row: sql: no rows in result set");
  EXPECT_EQ(rep.Parent, "plain");
  EXPECT_EQ(rep.Template, "");
  EXPECT_TRUE(rep.Checks.empty());
}

TEST_F(StallTest, LongParentRefIsShownOnOneLine) {
  SeedStalled();
  // 38 bytes, a line break and 170 z make 209 bytes, so the shown ref must be both flattened and
  // cut.
  std::string ref = std::string(kStalled) + "\n" + std::string(170, 'z');
  Exec("UPDATE tasks SET result_ref = ? WHERE id = 'p'", {ref});
  auto [rep, err] = PlanStallRecovery(*store_, ctx_, "p");
  ASSERT_FALSE(err);
  EXPECT_TRUE(rep.Checks[0].OK);
  // The marker text and the space that replaces the line break take 39 of the 117 kept bytes,
  // which leaves 78 z before the dots.
  std::string shown = std::string(kStalled) + " " + std::string(117 - 39, 'z') + "...";
  EXPECT_NE(rep.Checks[0].Detail.find("result ref \"" + shown + "\" CARRIES"), std::string::npos)
      << rep.Checks[0].Detail;
}

}  // namespace
}  // namespace zk::store
