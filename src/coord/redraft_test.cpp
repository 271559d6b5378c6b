/*
 * Tests how a failed draft is run again, from the pure text builders up to whole walks through a
 * failure ladder against a store. The fixture keeps pipeline definitions in a map that each test
 * fills. A typical test seeds a parent, a failed draft and their pipeline, calls Ladder, and then
 * reads the new draft through the pipeline's DraftTask. To go a rung further it fails that draft
 * with FailCurrent and calls Ladder again. Log text is checked where the outcome shows nowhere
 * else.
 */
#include <map>

#include "coord/fixture_test.h"
#include "coord/passes_internal.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines.h"
#include "wire/failure.h"

namespace zk::coord::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts from the built-in execute-review template and swaps in the given rungs. DecomposeOnFail
// is cleared so that a draft that produced nothing walks these rungs instead of switching
// template.
config::Definition withLadder(std::string name, std::vector<config::Rung> rungs) {
  config::Definition d = *config::ForTemplate("execute-review");
  d.Name = std::move(name);
  d.OnFailure = config::FailurePolicy{std::move(rungs), std::nullopt};
  d.DecomposeOnFail.clear();
  return d;
}

// Adds a replaceable pipeline source to the reactor fixture, with helpers that seed a failed
// draft, run the ladder and fail the next draft.
class RedraftTest : public ReactorTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because reactor_ is used right after it.
    ReactorTest::SetUp();
    source_ = std::make_shared<MapSource>();
    // The source is shared with the reactor, so definitions a test adds to source_->defs later are
    // found by name when a shape is looked up.
    reactor_->SetPipelineSource(source_);
  }
  // A blocked parent with an active pipeline whose draft failed with ref.
  void FailedDraft(const std::string& parent, const std::string& tmpl, const std::string& draft, const std::string& ref,
                   int attempts = 0) {
    // The ids and ref are pasted between single quotes in SQL, so they must contain none
    // themselves.
    Row(parent, "blocked", tmpl);
    Row(draft, "failed", "", ", spawned_from, result_ref", ", '" + parent + "', '" + ref + "'");
    Pipe(parent, tmpl, draft, "", "[]", attempts);
  }
  wire::Pipeline Pipeline(const std::string& parent) {
    auto p = store::PipelineFor(*st_, ctx_, parent);
    EXPECT_TRUE(p.has_value());
    // A missing pipeline is reported but gives an empty one, so the test can run on without
    // reading an absent value.
    return p ? *p : wire::Pipeline{};
  }
  // Runs the ladder on the pipeline's current draft.
  base::Result<> Ladder(const std::string& parent, const std::string& extra = "", bool unclassified = false) {
    // Read anew on each call, so the ladder sees the draft and the attempt count left by the
    // previous round.
    wire::Pipeline p = Pipeline(parent);
    resolvedShape s = shapeFor(*reactor_, ctx_, p.Template);
    return failedDraftLadder(*reactor_, ctx_, s.shape, ladderRequest{p, Get(p.DraftTask), &tick_, extra, unclassified});
  }
  // Fails the pipeline's current draft with ref.
  void FailCurrent(const std::string& parent, const std::string& ref) {
    // Goes through the pipeline's current draft, so after a Ladder call it fails the new draft and
    // not the one seeded first.
    SQL("UPDATE tasks SET status = 'failed', result_ref = '" + ref + "' WHERE id = '" + Pipeline(parent).DraftTask +
        "'");
  }

  std::shared_ptr<MapSource> source_;
  // One tick state serves every Ladder call of a test.
  tickState tick_;
};

// The limit bounds the head with its note, not the last rejection: in the final row 16 head bytes
// and the 44-byte note fill the limit of 60, and the marker and 80 tail bytes come on top.
TEST(CapBrief, Table) {
  const std::string m(kRejectionMarker);
  const std::string note(kBriefCapNote);
  // The numbers in the table rest on these two sizes: 65536 - 44 leaves 65492 bytes and 60 - 44
  // leaves 16. If either text changes, this fails first and points to the cause.
  ASSERT_EQ(m.size(), 42u);
  ASSERT_EQ(note.size(), 44u);
  // With a limit of 46 two bytes remain for text: the x and half of the first two-byte character.
  // The cut steps back to the boundary, so only the x is kept.
  const std::string e = "\u00e9";  // two bytes
  struct Case {
    std::string name, brief;
    size_t limit;
    std::string want;
    // clang-format off
  } cases[] = {
      {"short", "brief", 100, "brief"},
      {"exactly the limit", std::string(100, 'a'), 100, std::string(100, 'a')},
      {"70000 bytes", std::string(70000, 'a'), 65536, std::string(65492, 'a') + note},
      {"limit at the note", std::string(100, 'a'), 44, note},
      {"cut inside a character", "x" + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e + e, 46, "x" + note},
      {"three rejections", "HEAD" + m + "one" + m + "two" + m + "three", 65536, "HEAD" + m + "three"},
      {"long head, tail kept whole", std::string(100, 'h') + m + std::string(80, 't'), 60,
       std::string(16, 'h') + note + m + std::string(80, 't')},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(capBrief(c.brief, c.limit), c.want) << c.name;
}

TEST(PostMortem, EmptyAndCapped) {
  wire::Task t;
  // Blanks and a line feed count as no result.
  t.ResultRef = "  \n";
  EXPECT_EQ(executeFailurePostMortem(t),
            "The previous attempt FAILED at the execute stage and recorded NO result, so nothing is known about why "
            "beyond the fact of the failure.");
  // Only the quoted result is cut, to 2048 bytes; the sentence before it is extra.
  t.ResultRef = std::string(5000, 'r');
  EXPECT_EQ(executeFailurePostMortem(t),
            "The previous attempt FAILED at the execute stage; it was never reviewed. Its recorded result, "
            "verbatim:\n\n" +
                std::string(2048, 'r'));
}

TEST(OperationalLedger, Lines) {
  EXPECT_EQ(operationalLedgerLines({}, 2),
            "Recorded faults: NONE \u2014 2 retries were spent and the ledger holds no entry for any of them, so the "
            "classes and seats are not recoverable from here. Look at the failed drafts' fail_class column.");
  // The second entry's worker is a single blank, which must print as "(none recorded)".
  std::vector<wire::OperationalFailure> two = {{"push", "w1", 1}, {"claim", " ", 2}};
  EXPECT_EQ(operationalLedgerLines(two, 2),
            "Recorded faults (2 entry/entries for 2 retries spent):\n  1. fail_class=push on worker w1\n  2. "
            "fail_class=claim on worker (none recorded)");
  // Two entries against three retries spent add the warning on a line of its own after the faults.
  EXPECT_THAT(operationalLedgerLines(two, 3),
              HasSubstr("\n\u26a0 THE LEDGER AND THE COUNTER DISAGREE (2 recorded, 3 spent). The counter is"));
}

TEST(HandoffResult, NoneAndCap) {
  EXPECT_EQ(handoffResultOrNone(" \n"), "(none recorded)");
  EXPECT_EQ(handoffResultOrNone(" x "), "x");
  // Cut to 2048 bytes with no note added, unlike a capped brief.
  EXPECT_EQ(handoffResultOrNone(std::string(3000, 'y')), std::string(2048, 'y'));
}

// Walks one pipeline down three different rungs. Each round fails the draft made by the round
// before, and the attempt count picks the next rung.
TEST_F(RedraftTest, RetryRebriefFail) {
  source_->defs["l3"] = withLadder("l3", {{"retry", "", ""}, {"rebrief", "", ""}, {"fail", "", ""}});
  FailedDraft("P", "l3", "D1", "boom");
  ASSERT_TRUE(Ladder("P"));
  wire::Pipeline p = Pipeline("P");
  EXPECT_EQ(p.Attempts, 1);
  wire::Task d2 = Get(p.DraftTask);
  // A plain retry hands over the parent's brief unchanged, with no post-mortem.
  EXPECT_EQ(d2.Brief, "brief of P");
  EXPECT_EQ(d2.SpawnedFrom, "P");
  EXPECT_THAT(TakeLog(), HasSubstr("execute retry 1/3 for pipeline P (rung action \"retry\", brief \"\"): draft D1 "
                                   "failed -> new draft " +
                                   d2.ID));

  // This ref parses as an outcome and names a branch, so the next draft gets both the quoted
  // result and a continue= ref.
  FailCurrent("P", "committed=true passed=false branch=feat/x");
  ASSERT_TRUE(Ladder("P"));
  p = Pipeline("P");
  EXPECT_EQ(p.Attempts, 2);
  wire::Task d3 = Get(p.DraftTask);
  EXPECT_EQ(d3.Brief, "brief of P" + std::string(kRejectionMarker) +
                          "The previous attempt FAILED at the execute stage; it was never reviewed. Its recorded "
                          "result, verbatim:\n\ncommitted=true passed=false branch=feat/x\n\nFix what is described "
                          "above. The rest of this brief still applies.\n");
  ASSERT_FALSE(d3.ContextRefs.empty());
  // The branch to continue is put ahead of the refs taken from the parent.
  EXPECT_EQ(d3.ContextRefs[0], "continue=feat/x");

  FailCurrent("P", "boom again");
  ASSERT_TRUE(Ladder("P"));
  EXPECT_EQ(Get("P").Status, "failed");
  // Rungs are numbered from 0 in this text, so the third one is rung 2.
  EXPECT_EQ(Get("P").ResultRef, "pipeline failed by on_failure rung 2 (fail)");
  EXPECT_EQ(PipelineStatus("P"), "failed");
}

// Runs a pipeline until its retries are used up, once with a ladder and once with on_failure
// absent, where the reactor's own maximum applies.
TEST_F(RedraftTest, BudgetRunsOut) {
  struct Case {
    std::string name;
    std::optional<std::vector<config::Rung>> ladder;  // none: no on_failure at all
    std::string first_log;
    // clang-format off
  } cases[] = {
      {"two retries", std::vector<config::Rung>{{"retry", "", ""}, {"retry", "", ""}}, "execute retry 1/2"},
      {"no ladder, max 2", std::nullopt, "(rung action \"legacy\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    config::Definition d = withLadder(c.name, {});
    if (c.ladder) {
      d.OnFailure->WorkLadder = c.ladder;
    } else {
      // Removes the whole policy, which is a different case from a policy with an empty ladder.
      d.OnFailure.reset();
    }
    source_->defs[c.name] = d;
    // The id is built from the name's length, 11 and 16 here, so a new case needs a name of
    // another length to avoid a clash.
    const std::string parent = "P-" + std::to_string(c.name.size());
    FailedDraft(parent, c.name, parent + "-d", "boom");
    // Two rungs give two retries and fail on the third call. Without a ladder, a maximum of 2
    // allows one retry and fails on the second.
    int rounds = c.ladder ? 3 : 2;
    for (int i = 0; i < rounds; ++i) {
      ASSERT_TRUE(Ladder(parent)) << c.name;
      if (i == 0) {
        EXPECT_THAT(TakeLog(), HasSubstr(c.first_log)) << c.name;
      }
      if (i + 1 < rounds) {
        EXPECT_EQ(PipelineStatus(parent), "active") << c.name;
        // Round i leaves attempt i + 2 running, so the last text written names attempt number
        // rounds. The second line must not show up in the final reason.
        FailCurrent(parent, "the checkout changed while attempt " + std::to_string(i + 2) + " ran\nand more");
      }
    }
    // The last attempt's first line names why; the failure causes still
    // read the whole as the execute stage's exhaustion, and as the work's.
    const std::string reason = Get(parent).ResultRef;
    EXPECT_EQ(reason, "draft failed: the checkout changed while attempt " + std::to_string(rounds) +
                          " ran; execute stage failed after max attempts")
        << c.name;
    // The reason is fed back to the classifiers because the added first line must not change how
    // they read it.
    EXPECT_EQ(wire::ExhaustionStage(reason), "execute") << c.name;
    EXPECT_EQ(wire::Classify(reason).Kind, wire::FailureKind::Work) << c.name;
    EXPECT_EQ(PipelineStatus(parent), "failed") << c.name;
  }
}

TEST_F(RedraftTest, EscalationTierAndCaps) {
  // Two escalate rungs, so that the second Ladder call also finds a rung to take.
  source_->defs["esc"] = withLadder("esc", {{"escalate", "", ""}, {"escalate", "", ""}});
  struct Case {
    std::string name, failure;
    int64_t complexity;
    bool escalates;
    int64_t want_complexity;
    // clang-format off
  } cases[] = {
      {"work fault, 40", "no change produced", 40, true, 60},
      {"work fault, 75", "no change produced", 75, true, 75},
      {"unclassified", "something odd", 40, false, 40},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    const std::string parent = "E" + std::to_string(n++);
    FailedDraft(parent, "esc", parent + "-d", c.failure);
    // The parent's capability is set to one of its own, so the check below shows that the draft
    // took it from the parent.
    SQL("UPDATE tasks SET complexity = " + std::to_string(c.complexity) +
        ", required_caps = '[\"can-test\"]' WHERE id = '" + parent + "'");
    auto laddered = Ladder(parent);
    ASSERT_TRUE(laddered) << c.name << ": " << laddered.error().Message();
    wire::Task draft = Get(Pipeline(parent).DraftTask);
    // An unclassified failure still gets a new draft, but with the parent's tier and complexity. A
    // work fault sets the strict tier and raises 40 to the floor of 60, while 75 stays.
    EXPECT_EQ(draft.TierStrict, c.escalates) << c.name;
    EXPECT_EQ(draft.Complexity, c.want_complexity) << c.name;
    EXPECT_EQ(draft.RequiredCaps, std::vector<std::string>{"can-test"}) << c.name;  // the execute host's stage
    const auto refs = Get(parent).ContextRefs;
    EXPECT_EQ(std::count(refs.begin(), refs.end(), "escalated=true"), c.escalates ? 1 : 0) << c.name;
    // The case that did not escalate has no mark that a second round could double.
    if (!c.escalates) continue;
    // A second escalation leaves one mark.
    FailCurrent(parent, c.failure);
    ASSERT_TRUE(Ladder(parent)) << c.name;
    const auto again = Get(parent).ContextRefs;
    EXPECT_EQ(std::count(again.begin(), again.end(), "escalated=true"), 1) << c.name;
  }
  // The check stage's send-back escalates an unclassified failure.
  FailedDraft("EU", "esc", "EU-d", "something odd");
  // The same failure text as the third case escalates here only because the unclassified flag is
  // passed.
  ASSERT_TRUE(Ladder("EU", "", true));
  EXPECT_TRUE(Get(Pipeline("EU").DraftTask).TierStrict);
}

// A draft that produced nothing moves the pipeline to the planning template when decomposition is
// on, and is redrafted under the same template when it is off.
TEST_F(RedraftTest, DecomposeOnFailSwitchesTemplate) {
  FailedDraft("P", "execute-review", "D1", "committed=false no-branch");
  ASSERT_TRUE(Ladder("P"));
  wire::Pipeline p = Pipeline("P");
  EXPECT_EQ(p.Template, "plan-execute");
  // Switching template still uses up an attempt.
  EXPECT_EQ(p.Attempts, 1);
  wire::Task plan = Get(p.DraftTask);
  EXPECT_EQ(plan.Type, "plan");
  // The planner gets the parent's brief wrapped in its prompt, not the bare text.
  EXPECT_EQ(plan.Brief, plannerPrompt("brief of P"));
  EXPECT_THAT(TakeLog(), HasSubstr("decompose-on-fail: pipeline P produced nothing, escalating execute-review -> "
                                   "plan-execute"));

  // Off: an ordinary redraft.
  reactor_ = NewReactor(*st_, {.LocalCaps = {"can-execute"},
                               .ExecuteCaps = {"can-execute"},
                               .ReviewChain = {{"can-review"}},
                               .MaxAttempts = 2,
                               .MaxContinuations = 2,
                               .DecomposeOnFail = false});
  FailedDraft("Q", "execute-review", "Q1", "committed=false no-branch");
  ASSERT_TRUE(Ladder("Q"));
  EXPECT_EQ(Pipeline("Q").Template, "execute-review");
  EXPECT_EQ(Get(Pipeline("Q").DraftTask).Type, "execute");
}

TEST_F(RedraftTest, AnUnusableBranchIsNotContinued) {
  source_->defs["r"] = withLadder("r", {{"retry", "", ""}});
  // The branch contains "..", which git does not allow in a ref name, while the rest of the ref is
  // a valid outcome.
  FailedDraft("P", "r", "D1", "committed=true passed=false branch=a..b");
  ASSERT_TRUE(Ladder("P"));
  wire::Task d2 = Get(Pipeline("P").DraftTask);
  // Checks every ref, so a continue= further down the list would be caught too. The draft itself
  // must still be created.
  for (const std::string& ref : d2.ContextRefs) EXPECT_THAT(ref, ::testing::Not(StartsWith("continue=")));
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline P: re-run starts without continue=: branch \"a..b\""));
}

// A handoff that cannot be delivered must still end the pipeline; the log is where the missed
// delivery shows.
TEST_F(RedraftTest, HandoffUndeliveredStillFails) {
  source_->defs["h"] = withLadder("h", {{"handoff", "", "nobody-holds-this"}});
  FailedDraft("P", "h", "D1", "boom");
  ASSERT_TRUE(Ladder("P"));
  EXPECT_EQ(Get("P").ResultRef, "pipeline handed off to nobody-holds-this by on_failure rung 0");
  EXPECT_EQ(PipelineStatus("P"), "failed");
  EXPECT_THAT(TakeLog(), HasSubstr("HANDOFF NOT DELIVERED: pipeline P was handed off to \"nobody-holds-this\" by "
                                   "rung 0"));
}

// Runs the same retry twice, first with the failed worker alone and then with a second one
// registered, to show when the exclusion is lifted and when it stays.
TEST_F(RedraftTest, RoutingAwayFromTheFailedWorker) {
  auto w1 = store::RegisterWorker(*st_, ctx_, "w1", {"can-execute"});
  ASSERT_TRUE(w1.has_value());
  ASSERT_TRUE(store::Heartbeat(*st_, ctx_, w1->ID, "idle", std::nullopt, "").has_value());
  FailedDraft("P", "execute-review", "D1", "boom");
  // Calls rerunFailedDraft directly, with neither counting nor escalation and w1 as the worker to
  // avoid. Each call moves the pipeline to the new draft, so the next call starts from that one.
  auto rerun = [&] {
    wire::Pipeline p = Pipeline("P");
    auto id = rerunFailedDraft(*reactor_, ctx_, shapeFor(*reactor_, ctx_, p.Template).shape,
                               redraftRequest{p, Get(p.DraftTask), false, false, "", w1->ID, ""});
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  };
  std::string alone = rerun();
  EXPECT_EQ(Get(alone).AvoidWorker, w1->ID);
  EXPECT_EQ(routeInfraRetryAway(*reactor_, ctx_, alone, w1->ID),
            "no other eligible worker, so the retry stays available to worker " + w1->ID);
  // The draft was created with w1 excluded, and routing cleared it in the store because nobody
  // else could take the task.
  EXPECT_EQ(Get(alone).AvoidWorker, "");
  // An infrastructure retry must not use up one of the work attempts.
  EXPECT_EQ(Pipeline("P").Attempts, 0);

  auto w2 = store::RegisterWorker(*st_, ctx_, "w2", {"can-execute"});
  ASSERT_TRUE(w2.has_value());
  ASSERT_TRUE(store::Heartbeat(*st_, ctx_, w2->ID, "idle", std::nullopt, "").has_value());
  std::string routed = rerun();
  EXPECT_EQ(routeInfraRetryAway(*reactor_, ctx_, routed, w1->ID),
            "routed away from worker " + w1->ID + " (worker " + w2->ID + " is eligible)");
  // Now that w2 can take it, the exclusion of w1 stays on the draft.
  EXPECT_EQ(Get(routed).AvoidWorker, w1->ID);
  // With no failed worker named the function returns before it reads the roster.
  EXPECT_EQ(routeInfraRetryAway(*reactor_, ctx_, routed, ""),
            "the failed draft recorded no worker, so the retry is not routed away from anyone");
}

TEST_F(RedraftTest, OperationalNoticeUndeliveredIsLogged) {
  FailedDraft("P", "execute-review", "D1", "boom");
  // The function returns nothing, so the log is the only place where a failed send can be seen.
  notifyOperationalCapReached(*reactor_, ctx_, 2, 2, Pipeline("P"));
  EXPECT_THAT(TakeLog(), HasSubstr("INFRA BUDGET NOTICE NOT DELIVERED: pipeline P spent 2 of 2 infra retries and the "
                                   "message to \"manager\" could not be sent"));
}

TEST_F(RedraftTest, RejectedReviewRefWritesOnlyChanges) {
  Row("P", "blocked");
  // The same local copy goes through all the calls. It stays in step with the row because each
  // successful write updates it.
  wire::Task p = Get("P");
  ASSERT_TRUE(setRejectedReviewRef(*reactor_, ctx_, p, true, "R1"));
  EXPECT_EQ(Get("P").ContextRefs, std::vector<std::string>{"rejected-review=R1"});
  // The new id replaces R1 instead of joining it.
  ASSERT_TRUE(setRejectedReviewRef(*reactor_, ctx_, p, true, "R2"));
  EXPECT_EQ(Get("P").ContextRefs, std::vector<std::string>{"rejected-review=R2"});
  // Without fresh the given id is ignored and the old ref is simply removed.
  ASSERT_TRUE(setRejectedReviewRef(*reactor_, ctx_, p, false, "R3"));
  EXPECT_TRUE(Get("P").ContextRefs.empty());
  // Unchanged: no write, so even a vanished row is no error.
  SQL("DELETE FROM tasks WHERE id = 'P'");
  EXPECT_TRUE(setRejectedReviewRef(*reactor_, ctx_, p, false, "R4"));
}

}  // namespace
}  // namespace zk::coord::testing
