/*
 * Tests the review pass at two levels. ReviewSim runs whole ticks: submit and tick give a parent
 * its draft, reviewed finishes the draft and opens its review, and verdict finishes the review and
 * ticks again, so these calls must come in that order. ReviewPassTest instead writes task and
 * pipeline rows by hand and calls reviewPass, emitLandTask or landTaskRefs directly. Outcomes are
 * mostly read back from the store and the captured log.
 */
#include <algorithm>
#include <map>

#include "config/composition.h"
#include "coord/fixture_test.h"
#include "coord/passes_internal.h"
#include "coord/sim_test.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines.h"
#include "store/settings.h"

namespace zk::coord::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The default result of a draft. It comes back unchanged as the first context ref of the review
// and, for a template that does not land, as the parent's result.
const std::string kFinished = "committed=true passed=true branch=feat/flag";
// Written out again because the constant in review_pass.cpp is private to that file; a change of
// wording there has to be made here too.
const std::string kFixFooter = "\n\nFix what is described above. The rest of this brief still applies.\n";
const std::string kAsksHead =
    "\n\n--- WHAT THE PREVIOUS ROUND WAS ASKED TO FIX (a FRESH redraft: the writer was NOT given this) ---\n";

// solo with its work ladder replaced (none: no failure policy at all).
config::Definition soloWith(std::string name, std::optional<std::vector<config::Rung>> ladder) {
  config::Definition d = *config::ForTemplate("solo");
  d.Name = std::move(name);
  // Cleared before the early return, so that nullopt yields a definition without a policy and not
  // with solo's own.
  d.OnFailure.reset();
  if (!ladder) return d;
  // A rebrief needs a brief stage to brief again.
  if (std::any_of(ladder->begin(), ladder->end(), [](const config::Rung& r) { return r.Action == "rebrief"; })) {
    d.Stages.insert(d.Stages.begin(), config::StageDef{.Name = "brief"});
  }
  d.OnFailure = config::FailurePolicy{std::move(*ladder), std::nullopt};
  return d;
}

// Stored definitions, as an operator stores them, read through the store
// the way the coordinator reads them.
class ReviewSim : public Sim {
 protected:
  void SetUp() override {
    Sim::SetUp();
    reactor_->SetPipelineSource(std::make_shared<StorePipelineSource>(*st_));
  }
  // A reactor with its own review chain over the same store.
  void chain(const std::vector<std::vector<std::string>>& review_chain) {
    // The fixture's reactor is replaced, so the pipeline source set in SetUp goes with it and has
    // to be set again below.
    reactor_ = NewReactor(*st_, {.LocalCaps = {"can-execute"},
                                 .ExecuteCaps = {"can-execute"},
                                 .ReviewChain = review_chain,
                                 .MaxAttempts = 2,
                                 .MaxContinuations = 2,
                                 .DecomposeOnFail = true});
    reactor_->SetPipelineSource(std::make_shared<StorePipelineSource>(*st_));
  }
  void define(const config::Definition& d) {
    // OR IGNORE lets a test define several pipelines without a clash over the one staff row.
    SQL("INSERT OR IGNORE INTO workers (id, name, capabilities, status, max_tier) VALUES "
        "('staff', 'staff', '[\"can-execute\",\"can-review\",\"can-land\"]', 'idle', 90)");
    const config::Defaults defaults{.ExecuteCaps = {"can-execute"}, .ReviewChain = {{"can-review"}}};
    auto stored = store::SetPipelineDefinition(*st_, ctx_, d, defaults);
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  }
  // The current draft finishes with ref; the next tick opens its review.
  wire::Task reviewed(const std::string& parent, const std::string& ref = kFinished) {
    // Completes whichever draft the pipeline names now, so after a redraft it finishes the new
    // one.
    complete(draftOf(parent), ref);
    tick();
    const std::string review = reviewOf(parent);
    EXPECT_FALSE(review.empty()) << parent << " has no review open";
    // A function that returns a value cannot use ASSERT, so a missing review gives an empty task
    // and the test goes on.
    return review.empty() ? wire::Task{} : Get(review);
  }
  // The reviewer's verdict on the open review, then a tick.
  void verdict(const std::string& parent, const std::string& text) {
    // Needs an open review, so reviewed, or a tick that opened a later review, has to come first.
    complete(reviewOf(parent), text);
    tick();
  }
  // Filters by parent because several cases of one test share the store and its land tasks.
  std::vector<std::string> landTasksOf(const std::string& parent) {
    std::vector<std::string> out;
    for (const std::string& id : tasksOfType("land")) {
      if (Get(id).SpawnedFrom == parent) out.push_back(id);
    }
    return out;
  }
};

// Approval and continuation are checked on the same texts but are independent of each other. A
// tab, a newline and both ends of the text bound a token; a comma or a further letter does not.
TEST(ReviewVerdicts, ApprovalAndTokens) {
  struct Case {
    std::string text;
    bool approval, continues;
    // clang-format off
  } cases[] = {
      {"approve", true, false},
      {"approve: once CI is green", true, false},
      {"approved", false, false},
      {"Approve", false, false},
      {" approve", false, false},
      {"reject: keep going redraft=continue", false, true},
      {"redraft=continue\nreject: more", false, true},
      {"reject:\tredraft=continue ", false, true},
      {"reject: redraft=continued", false, false},
      {"reject: xredraft=continue", false, false},
      {"reject: redraft=continue,", false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(isApproval(c.text), c.approval) << c.text;
    EXPECT_EQ(hasToken(c.text, "redraft=continue"), c.continues) << c.text;
  }
}

// With a land capability configured, the last approval leaves the pipeline
// approved with one land task, and later ticks add none.
TEST_F(ReviewSim, ApprovalQueuesOneLandTask) {
  // Without this setting the approval would still go through, but no land task would be created.
  ASSERT_TRUE(store::SetLandTaskCapability(*st_, ctx_, "can-land").has_value());
  for (const std::string tmpl : {"solo", "execute-review"}) {
    const std::string p = submit("P-" + tmpl, tmpl, "add a flag");
    tick();
    wire::Task review = reviewed(p);
    EXPECT_EQ(review.RequiredCaps, std::vector<std::string>{"can-review"}) << tmpl;
    EXPECT_EQ(review.ContextRefs, (std::vector<std::string>{kFinished, "subject=" + p})) << tmpl;
    // Drops what was logged so far, so the check below sees the verdict's tick alone.
    TakeLog();
    verdict(p, "approve");
    EXPECT_EQ(pipeline(p).Status, "approved") << tmpl;
    EXPECT_EQ(Get(p).Status, "blocked") << tmpl << ": the parent waits for its land";
    const std::vector<std::string> lands = landTasksOf(p);
    ASSERT_EQ(lands.size(), 1u) << tmpl;
    const wire::Task land = Get(lands[0]);
    EXPECT_EQ(land.Status, "queued");
    EXPECT_EQ(land.Brief, "Land the approved change for task " + p);
    EXPECT_EQ(land.RequiredCaps, std::vector<std::string>{"can-land"});
    EXPECT_EQ(land.ContextRefs, std::vector<std::string>{"land-parent=" + p});
    EXPECT_EQ(land.Priority, 2);
    EXPECT_EQ(land.Project, "default");
    EXPECT_TRUE(land.Pipeline.empty());
    EXPECT_THAT(TakeLog(), HasSubstr("pipeline " + p + " approved: queued land task " + lands[0] + " (caps=can-land)"));
    // Three more ticks with time moved on give the reactor a chance to emit again; the count must
    // stay at one.
    for (int i = 0; i < 3; ++i) {
      advance(30);
      tick();
    }
    EXPECT_EQ(landTasksOf(p).size(), 1u) << tmpl;
  }
}

// A two-entry chain reviews twice, the second time with the second entry's
// capabilities; then a landing pipeline waits (no land capability is set)
// and any other completes with the draft's result.
TEST_F(ReviewSim, TwoEntryChain) {
  // The capability names differ per entry, so each review shows which entry opened it.
  chain({{"can-review"}, {"frontier"}});
  struct Case {
    std::string tmpl, pipeline_status, parent_status, parent_result;
    // clang-format off
  } cases[] = {
      {"execute-review", "approved", "blocked", ""},
      {"draft-review", "done", "done", kFinished},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string p = submit("P-" + c.tmpl, c.tmpl);
    tick();
    const std::string first = reviewed(p).ID;
    // This approval is not the last of the chain, so it must neither land nor complete the
    // pipeline.
    verdict(p, "approve");
    EXPECT_EQ(pipeline(p).ReviewStage, 1) << c.tmpl;
    EXPECT_EQ(pipeline(p).Status, "active") << c.tmpl;
    tick();
    const std::string second = reviewOf(p);
    ASSERT_FALSE(second.empty()) << c.tmpl;
    EXPECT_NE(second, first);
    EXPECT_EQ(Get(second).RequiredCaps, std::vector<std::string>{"frontier"}) << c.tmpl;
    TakeLog();
    verdict(p, "approve: after the changelog line");
    EXPECT_EQ(pipeline(p).Status, c.pipeline_status) << c.tmpl;
    EXPECT_EQ(Get(p).Status, c.parent_status) << c.tmpl;
    // The landing parent stays blocked with an empty result, while the other takes over the
    // draft's result at once.
    EXPECT_EQ(Get(p).ResultRef, c.parent_result) << c.tmpl;
    EXPECT_TRUE(tasksOfType("land").empty()) << c.tmpl;
    EXPECT_THAT(TakeLog(), Not(HasSubstr("land task"))) << c.tmpl;
  }
  // A rejection at the second entry starts the chain again from the first.
  const std::string p = submit("R", "solo");
  tick();
  reviewed(p);
  verdict(p, "approve");
  tick();
  verdict(p, "reject: no");
  // Both the stage and the next review's capabilities show the restart: stage 0 and can-review,
  // not frontier.
  EXPECT_EQ(pipeline(p).ReviewStage, 0);
  EXPECT_EQ(reviewed(p).RequiredCaps, std::vector<std::string>{"can-review"});
}

// Both budgets allow one redraft, which carries the asks; the second
// rejection fails the parent.
TEST_F(ReviewSim, RejectedTwiceFails) {
  // solo runs with its shipped definition and nopolicy has no failure policy, yet both must allow
  // the same single redraft.
  define(soloWith("nopolicy", std::nullopt));
  for (const std::string tmpl : {"solo", "nopolicy"}) {
    const std::string p = submit("P-" + tmpl, tmpl, "add a flag");
    tick();
    const std::string first_draft = draftOf(p);
    reviewed(p);
    verdict(p, "reject: the flag needs a test");
    // Read after the verdict: the attempt is counted, and no review is open since the new draft is
    // not finished.
    wire::Pipeline row = pipeline(p);
    EXPECT_EQ(row.Attempts, 1) << tmpl;
    EXPECT_TRUE(row.ReviewTask.empty()) << tmpl;
    ASSERT_NE(row.DraftTask, first_draft) << tmpl;
    const wire::Task redraft = Get(row.DraftTask);
    // The reject: prefix is gone from the asks, which stand between the marker and the footer
    // after the original brief.
    EXPECT_EQ(redraft.Brief, "add a flag" + std::string(kRejectionMarker) + "the flag needs a test" + kFixFooter);
    EXPECT_EQ(redraft.Type, "execute");
    EXPECT_EQ(redraft.SpawnedFrom, p);
    // Nothing asked for a continuation or an escalation, so the redraft gets no refs, not even one
    // naming the rejected review.
    EXPECT_TRUE(redraft.ContextRefs.empty()) << tmpl;

    reviewed(p);
    verdict(p, "reject: still untested");
    EXPECT_EQ(Get(p).Status, "failed") << tmpl;
    EXPECT_EQ(Get(p).ResultRef, "review rejected after max attempts") << tmpl;
    EXPECT_EQ(pipeline(p).Status, "failed") << tmpl;
  }
}

// retry, rebrief fresh, fail: the fresh redraft gets the parent's brief
// alone, so its review quotes what the rejected review asked.
TEST_F(ReviewSim, RetryThenFreshThenFail) {
  // A rung lists its action, its brief setting and its recipient. Attempts 0, 1 and 2 pick the
  // three rungs in order.
  define(soloWith("l3", std::vector<config::Rung>{{"retry", "", ""}, {"rebrief", "fresh", ""}, {"fail", "", ""}}));
  const std::string p = submit("P", "l3", "add a flag");
  tick();
  reviewed(p);
  verdict(p, "reject: add a test");
  EXPECT_THAT(Get(draftOf(p)).Brief, HasSubstr("add a test"));

  // Kept because the ref on the parent must name this second review, whose rejection leads to the
  // fresh redraft, and not the first.
  const std::string rejected = reviewed(p).ID;
  verdict(p, "reject: rename the flag");
  EXPECT_EQ(pipeline(p).Attempts, 2);
  // An exact match: neither round's asks may show in a fresh brief.
  EXPECT_EQ(Get(draftOf(p)).Brief, "add a flag");
  EXPECT_EQ(Get(p).ContextRefs, std::vector<std::string>{"rejected-review=" + rejected});
  // The rejected review is recorded on the parent and not on the redraft, in line with the heading
  // that says the writer was not given the asks.
  EXPECT_TRUE(Get(draftOf(p)).ContextRefs.empty());

  const wire::Task review = reviewed(p);
  // The asks of the second rejection alone follow the heading, without their reject: prefix.
  EXPECT_THAT(review.Brief, EndsWith(kAsksHead + "rename the flag"));
  TakeLog();
  verdict(p, "reject: still wrong");
  // Rungs are numbered from 0, so the third rejection, made at Attempts 2, reports rung 2.
  EXPECT_EQ(Get(p).ResultRef, "pipeline failed by on_failure rung 2 (fail)");
  EXPECT_EQ(pipeline(p).Status, "failed");
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline P: pipeline failed by on_failure rung 2 (fail) (review rejected)"));
}

// The asks a fresh redraft's review quotes are carried up to 8192 bytes.
TEST_F(ReviewSim, QuotedAsksWithinBudget) {
  // With fresh as the first rung, a single rejection is enough to reach a review that quotes the
  // asks.
  define(soloWith("fresh", std::vector<config::Rung>{{"rebrief", "fresh", ""}, {"fail", "", ""}}));
  const std::string k8192(8192, 'k');
  struct Case {
    size_t size;
    std::string tail;
    // clang-format off
  } cases[] = {
      {8192, kAsksHead + k8192},
      {8193, kAsksHead + k8192 + "\n\u2026 [asks truncated at 8192 bytes]"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string p = submit("P" + std::to_string(c.size), "fresh");
    tick();
    reviewed(p);
    // The budget applies to the asks without the reject: prefix: 8192 letters are quoted whole,
    // and 8193 are cut to 8192 with the notice added on top.
    verdict(p, "reject: " + std::string(c.size, 'k'));
    EXPECT_THAT(reviewed(p).Brief, EndsWith(c.tail)) << c.size;
  }
}

// Asked for by the reviewer or by the rung, escalation marks the parent once
// and redrafts tier-strict at complexity 60 or more, leading the asks in; a
// parent escalated before keeps every later redraft strict.
TEST_F(ReviewSim, EscalatedRedraft) {
  // The second rung keeps the budget open for the second rejection of the rung parent at the end.
  define(soloWith("esc", std::vector<config::Rung>{{"escalate", "", ""}, {"escalate", "", ""}}));
  const std::string lead_in =
      "The previous attempt was ESCALATED to a higher-capability worker: the reviewer judged the failure to be a tier "
      "ceiling, not carelessness.\n\n";
  // Each case has one source of escalation: the reviewer's text, the rung, or a mark set
  // beforehand. In the last nobody escalates in this round, so the lead-in must be missing.
  struct Case {
    std::string parent, tmpl, refs, verdict;
    bool lead_in;
    // clang-format off
  } cases[] = {
      {"asked", "solo", "[]", "reject: escalate: think about the race", true},
      {"rung", "esc", "[]", "reject: think about the race", true},
      {"before", "solo", "[\"escalated=true\"]", "reject: think about the race", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string p = submit(c.parent, c.tmpl, "add a flag");
    // Complexity 40 lies below the floor, so the 60 expected below proves the raise, and has-gpu
    // in the redraft proves that the parent's capabilities were taken.
    SQL("UPDATE tasks SET complexity = 40, required_caps = '[\"has-gpu\"]', context_refs = '" + c.refs +
        "' WHERE id = '" + p + "'");
    tick();
    reviewed(p);
    verdict(p, c.verdict);
    EXPECT_EQ(Get(p).ContextRefs, std::vector<std::string>{"escalated=true"}) << p;
    const wire::Task redraft = Get(draftOf(p));
    EXPECT_TRUE(redraft.TierStrict) << p;
    EXPECT_EQ(redraft.Complexity, 60) << p;
    EXPECT_EQ(redraft.RequiredCaps, std::vector<std::string>{"has-gpu"}) << p;
    EXPECT_EQ(redraft.ContextRefs, std::vector<std::string>{"escalated=true"}) << p;
    EXPECT_EQ(redraft.Brief, "add a flag" + std::string(kRejectionMarker) + (c.lead_in ? lead_in : "") +
                                 "think about the race" + kFixFooter)
        << p;
  }
  // A second escalation adds no second mark.
  reviewed("rung");
  // Attempts is 1 here, so this rejection takes the second escalate rung while the parent is
  // already marked.
  verdict("rung", "reject: and the other race");
  EXPECT_EQ(Get("rung").ContextRefs, std::vector<std::string>{"escalated=true"});
}

// "redraft=continue" keeps the redraft on the draft's branch, unless git
// would refuse the branch's name.
TEST_F(ReviewSim, RedraftContinues) {
  // Its one rung is fresh, and a fresh redraft drops the continuation even when the verdict asks
  // for it.
  define(soloWith("fresh", std::vector<config::Rung>{{"rebrief", "fresh", ""}}));
  struct Case {
    std::string tmpl, branch, verdict;
    std::vector<std::string> refs;
    std::string log;
    // clang-format off
  } cases[] = {
      {"solo", "feat/x", "reject: almost there redraft=continue", {"continue=feat/x"}, ""},
      {"solo", "feat/x", "reject: redraft=continued", {}, ""},
      {"solo", "a..b", "reject: redraft=continue", {}, "redraft starts without continue=: branch \"a..b\""},
      {"fresh", "feat/x", "reject: redraft=continue", {}, ""},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    const std::string p = submit("P" + std::to_string(n++), c.tmpl);
    tick();
    reviewed(p, "committed=true passed=true branch=" + c.branch);
    TakeLog();
    verdict(p, c.verdict);
    // An empty list is expected where the token is not exact, where the branch name is refused,
    // and where the redraft is fresh.
    EXPECT_EQ(Get(draftOf(p)).ContextRefs, c.refs) << c.verdict << " on " << c.branch;
    if (!c.log.empty()) {
      EXPECT_THAT(TakeLog(), HasSubstr("pipeline " + p + ": " + c.log));
    }
  }
}

// A handoff rung fails the parent and tells the recipient; a recipient
// nobody holds is named in the log instead.
TEST_F(ReviewSim, HandoffRung) {
  define(soloWith("ho", std::vector<config::Rung>{{"handoff", "", "lead"}}));
  // No worker named lead is registered yet, so this pipeline has to run before the registration
  // below.
  const std::string undelivered = submit("P", "ho");
  tick();
  reviewed(undelivered);
  TakeLog();
  verdict(undelivered, "reject: out of my depth");
  EXPECT_EQ(Get(undelivered).ResultRef, "pipeline handed off to lead by on_failure rung 0");
  EXPECT_EQ(pipeline(undelivered).Status, "failed");
  EXPECT_THAT(TakeLog(), HasSubstr("HANDOFF NOT DELIVERED: pipeline P was handed off to \"lead\" by rung 0"));

  ASSERT_TRUE(store::RegisterWorker(*st_, ctx_, "lead", {"can-review"}).has_value());
  const std::string delivered = submit("Q", "ho");
  tick();
  reviewed(delivered);
  TakeLog();
  verdict(delivered, "reject: out of my depth");
  EXPECT_EQ(Get(delivered).Status, "failed");
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline Q: pipeline handed off to lead by on_failure rung 0 (message "));
  // The message quotes the verdict in full, with its reject: prefix, unlike the asks in a
  // redraft's brief.
  EXPECT_THAT(Scalar("SELECT body FROM messages WHERE sender = 'pipeline-handoff'"),
              HasSubstr("Last failure's recorded result: reject: out of my depth"));
}

// An operator ends the parent while its review is out: the verdict's stage
// is refused, the pipeline cancelled and the step named.
TEST_F(ReviewSim, ParentEndedUnderTheVerdict) {
  // The approve case needs this: without a land capability no land task is attempted, and nothing
  // would be refused.
  ASSERT_TRUE(store::SetLandTaskCapability(*st_, ctx_, "can-land").has_value());
  struct Case {
    std::string verdict, step;
  } cases[] = {{"approve", "land"}, {"reject: again", "redraft"}};
  for (const Case& c : cases) {
    const std::string p = submit("P-" + c.step, "solo");
    tick();
    reviewed(p);
    // Ends the parent itself while its review is still open; the verdict's tick then tries to add
    // a stage to a finished task.
    complete(p, "closed by hand");
    TakeLog();
    verdict(p, c.verdict);
    EXPECT_EQ(pipeline(p).Status, "cancelled") << c.step;
    // The step is the name that approved and redraft hand to spawnGuard, which absorbs the refusal
    // so that the tick goes on.
    EXPECT_THAT(TakeLog(), HasSubstr(c.step + ": " + p +
                                     " went terminal outside its pipeline; no stage created, "
                                     "pipeline cancelled"));
  }
  EXPECT_TRUE(tasksOfType("land").empty());
}

// Calls the pass and the land functions on rows written by hand, so one call can be checked
// without a tick around it.
class ReviewPassTest : public ReactorTest {
 protected:
  // A blocked parent whose pipeline has a finished draft and a review in
  // review_status with result.
  wire::Pipeline Reviewing(const std::string& parent, const std::string& tmpl, const std::string& review_status,
                           const std::string& result, const std::string& subtasks = "[]") {
    Row(parent, "blocked", tmpl);
    // The last two arguments are raw SQL, further columns and their values, so they must match in
    // number and order.
    Row(parent + "-d", "done", "", ", spawned_from, result_ref", ", '" + parent + "', '" + kFinished + "'");
    Row(parent + "-r", review_status, "", ", spawned_from, result_ref", ", '" + parent + "', '" + result + "'");
    SQL("UPDATE tasks SET type = 'review' WHERE id = '" + parent + "-r'");
    Pipe(parent, tmpl, parent + "-d", parent + "-r", subtasks);
    // Read back so that the pass gets the row as stored, with the columns this helper did not set.
    auto p = store::PipelineFor(*st_, ctx_, parent);
    EXPECT_TRUE(p.has_value());
    return p ? *p : wire::Pipeline{};
  }
  // Built in memory and not stored: the land functions are tested with the parent and template
  // alone.
  static wire::Pipeline Named(const std::string& parent, const std::string& tmpl) {
    wire::Pipeline p;
    p.ParentTask = parent;
    p.Template = tmpl;
    return p;
  }
  base::Result<> Pass(const wire::Pipeline& p) {
    resolvedShape s = shapeFor(*reactor_, ctx_, p.Template);
    return reviewPass(*reactor_, ctx_, tick_, s.shape, p);
  }
  tickState tick_;
};

// Reviews that are not done, or cannot be read, leave the pipeline as it is.
TEST_F(ReviewPassTest, UnfinishedOrUnreadableReviews) {
  // The rejection text is already in the row, but it must not count before the status is done: no
  // attempt, no new draft.
  for (const char* status : {"failed", "claimed", "queued"}) {
    wire::Pipeline p = Reviewing(std::string("P-") + status, "solo", status, "reject: x");
    ASSERT_TRUE(Pass(p)) << status;
    auto after = store::PipelineFor(*st_, ctx_, p.ParentTask);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Status, "active") << status;
    EXPECT_EQ(after->ReviewTask, p.ReviewTask) << status;
    EXPECT_EQ(after->DraftTask, p.DraftTask) << status;
    EXPECT_EQ(after->Attempts, 0) << status;
  }
  wire::Pipeline ghost = Reviewing("G", "solo", "done", "approve");
  // Changes the copy passed in, not the stored row, so the lookup finds no such task. That is no
  // storage failure, so it is logged and the pass succeeds.
  ghost.ReviewTask = "gone";
  TakeLog();
  ASSERT_TRUE(Pass(ghost));
  EXPECT_THAT(TakeLog(), HasSubstr("get review \"gone\": "));
  EXPECT_EQ(PipelineStatus("G"), "active");
}

TEST_F(ReviewPassTest, RejectedSharedReviewFailsTheChain) {
  wire::Pipeline p = Reviewing("S", "plan-execute-shared", "done", "reject: x", "[\"S-a\",\"S-b\"]");
  // One rejection is enough here: the shared chain fails before any ladder is consulted, with a
  // result that differs from the one for a spent budget.
  ASSERT_TRUE(Pass(p));
  EXPECT_EQ(Get("S").ResultRef, "decomposition(shared): review rejected");
  EXPECT_EQ(PipelineStatus("S"), "failed");
}

TEST_F(ReviewPassTest, LandTaskRefsByAutoLandGates) {
  auto source = std::make_shared<MapSource>();
  reactor_->SetPipelineSource(source);
  // Each inner list is one land stage and its gate kinds; an empty one gives a stage without
  // gates.
  auto landing = [&](const std::string& name, std::vector<std::vector<std::string>> stages) {
    config::Definition d = *config::ForTemplate("solo");
    d.Name = name;
    d.Stages.pop_back();  // the shipped human-land stage
    for (const auto& kinds : stages) {
      config::StageDef land{.Name = "land"};
      for (const std::string& k : kinds) land.Gates.push_back(config::GateDef{.Kind = k});
      d.Stages.push_back(land);
    }
    // The reactor shares this source, so definitions added after SetPipelineSource are found.
    source->defs[name] = d;
  };
  // The auto ref takes exactly one auto-land gate over all stages, spelled in lower case. A
  // human-land gate beside it does not matter; two in one stage, or one in each of two stages,
  // leave the ref out.
  landing("none", {{}});
  landing("one", {{"human-land", "auto-land"}});
  landing("two", {{"auto-land", "auto-land"}});
  landing("split", {{"auto-land"}, {"auto-land"}});
  landing("spelled", {{"Auto-land"}});
  struct Case {
    std::string tmpl;
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      {"none", {"land-parent=P"}},
      {"one", {"land-parent=P", "land-mode=auto"}},
      {"two", {"land-parent=P"}},
      {"split", {"land-parent=P"}},
      {"spelled", {"land-parent=P"}},
      {"solo", {"land-parent=P"}},
      {"deleted", {"land-parent=P"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(landTaskRefs(*reactor_, ctx_, Named("P", c.tmpl)), c.want) << c.tmpl;
  }
}

// Only a land task whose refs hold exactly the parent's key counts as
// already emitted, whatever its status.
TEST_F(ReviewPassTest, LandTaskEmittedOnce) {
  struct Case {
    std::string name, type, status, ref;
    int created;
    // clang-format off
  } cases[] = {
      {"queued land task", "land", "queued", "land-parent=%", 0},
      {"failed land task", "land", "failed", "land-parent=%", 0},
      {"done land task", "land", "done", "land-parent=%", 0},
      {"another type", "execute", "queued", "land-parent=%", 1},
      {"other letter case", "land", "queued", "LAND-PARENT=%", 1},
      {"other parent", "land", "queued", "land-parent=%x", 1},
      {"longer ref", "land", "queued", "land-parent=% ", 1},
  };
  // clang-format on
  TakeLog();
  Row("N", "blocked", "solo");
  // Without a land capability the emission succeeds, creates nothing and logs nothing.
  ASSERT_TRUE(emitLandTask(*reactor_, ctx_, Named("N", "solo")));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks WHERE type = 'land'"), "0") << "no capability configured";
  EXPECT_EQ(TakeLog(), "");

  ASSERT_TRUE(store::SetLandTaskCapability(*st_, ctx_, "can-land").has_value());
  int n = 0;
  for (const Case& c : cases) {
    const std::string parent = "P" + std::to_string(n++);
    // The percent sign stands for the parent's id: %x becomes P5x for parent P5, which names
    // another parent.
    std::string ref = c.ref;
    ref.replace(ref.find('%'), 1, parent);
    Row(parent, "blocked", "solo");
    // The old task is not recorded as spawned from the parent, so the count below sees newly
    // emitted ones alone.
    Row(parent + "-old", c.status);
    SQL("UPDATE tasks SET type = '" + c.type + "', context_refs = '[\"" + ref + "\"]' WHERE id = '" + parent + "-old'");
    const wire::Pipeline p = Named(parent, "solo");
    // The second call must find the task the first one made, so a count of 1 also proves that
    // nothing is emitted twice.
    ASSERT_TRUE(emitLandTask(*reactor_, ctx_, p)) << c.name;
    ASSERT_TRUE(emitLandTask(*reactor_, ctx_, p)) << c.name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks WHERE type = 'land' AND spawned_from = '" + parent + "'"),
              std::to_string(c.created))
        << c.name;
  }
}

}  // namespace
}  // namespace zk::coord::testing
