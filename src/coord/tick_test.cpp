/*
 * Runs the reactor's tick against a prepared store and checks its steps: releasing the claims of
 * silent workers, starting queued tasks, walking the active pipelines in numbered passes, and the
 * closing sweep. Tests write rows, often in plain SQL to get states the store's own operations
 * would not produce, then tick and read back tasks, pipelines and the log. Two hooks reach inside
 * a tick: one runs after the queued tasks are listed, the other sees which pipeline a pass visits.
 * Some helpers, such as firstStageSpec and shapeFor, are also called directly. Taking the log
 * empties it, so a test that compares it exactly first discards what came before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "coord/fixture_test.h"
#include "store/pipelines/pipelines.h"

namespace zk::coord {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TickTest : public testing::ReactorTest {
 protected:
  // A claimed task whose worker last beat `silent` seconds ago.
  void Claimed(const std::string& id, int64_t silent) {
    // The heartbeat is set back from the fixture's fixed kNow, so a silence of 301 means exactly
    // 301 seconds whatever the real time is.
    SQL("INSERT INTO workers (id, name, capabilities, status, last_heartbeat) VALUES ('w-" + id + "', 'w-" + id +
        "', '[]', 'working', " + std::to_string(kNow - silent) + ")");
    // The last two arguments extend the column and value lists of the insert, which is why both
    // begin with a comma.
    Row(id, "claimed", "", ", assigned_worker", ", 'w-" + id + "'");
  }
  // The store picks the draft's id when the stage is created, so a test can learn it only from the
  // pipeline row.
  std::string DraftOf(const std::string& parent) {
    return Scalar("SELECT draft_task FROM pipelines WHERE parent_task = '" + parent + "'");
  }
};

// Covers the corrections made to the options at construction: a review stage without capabilities
// gets can-review, a chain without stages gets one such stage, and a negative continuation limit
// becomes 0.
TEST_F(TickTest, NewReactorFillsEmptyReviewStages) {
  // Drops what the set-up logged, as the log is compared as a whole below.
  TakeLog();
  auto r = NewReactor(*st_, {.LocalCaps = {},
                             .ExecuteCaps = {},
                             .ReviewChain = {{}, {"gpu"}},
                             .MaxAttempts = 2,
                             .MaxContinuations = -1,
                             .DecomposeOnFail = false});
  // The gpu stage is kept as given; just the empty one before it was filled.
  EXPECT_EQ(ReactorAccess::reviewChain(*r), (std::vector<std::vector<std::string>>{{"can-review"}, {"gpu"}}));
  EXPECT_EQ(ReactorAccess::maxContinuations(*r), 0);
  EXPECT_EQ(TakeLog(),
            "reactor: review stage 0 had no required capabilities; using [can-review] — an empty stage is satisfied "
            "by ANY worker, which is never what a caller means\n");
  // An empty chain, unlike an empty stage inside a chain, is an ordinary way to ask for the
  // default, so no warning is expected.
  auto empty = NewReactor(*st_, {.LocalCaps = {},
                                 .ExecuteCaps = {},
                                 .ReviewChain = {},
                                 .MaxAttempts = 2,
                                 .MaxContinuations = 2,
                                 .DecomposeOnFail = false});
  EXPECT_EQ(ReactorAccess::reviewChain(*empty), (std::vector<std::vector<std::string>>{{"can-review"}}));
  EXPECT_EQ(TakeLog(), "");
}

// A missing row, a missing key, zero and a negative number all give the default of 300 seconds.
// Text that doesn't parse gives 0 instead, which turns reaping off: with the operator's value
// unknown, claims are left alone.
TEST_F(TickTest, StaleClaimTTL) {
  struct Case {
    const char* profile;  // nullptr: no row
    int64_t want;
    // clang-format off
  } cases[] = {
      {nullptr, 300},
      {R"({"workerStaleTtlSec":0})", 300},
      {R"({"workerStaleTtlSec":-5})", 300},
      {R"({})", 300},
      {R"({"workerStaleTtlSec":45})", 45},
      {"{not json", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Removes the row of the case before, which also makes the nullptr case run with no row at
    // all.
    SQL("DELETE FROM settings WHERE key = 'enroll_profile'");
    if (c.profile) SQL(std::string("INSERT INTO settings (key, value) VALUES ('enroll_profile', '") + c.profile + "')");
    TakeLog();
    EXPECT_EQ(staleClaimTTL(*reactor_, ctx_), c.want) << (c.profile ? c.profile : "none");
    // The warning is looked for only in the case that switches reaping off.
    if (c.want == 0) {
      EXPECT_THAT(TakeLog(), HasSubstr("reaping is OFF this tick"));
    }
  }
}

// 301 and 299 seconds lie on either side of the default limit of 300, so the test catches a
// shifted comparison in either direction.
TEST_F(TickTest, SilentWorkersLoseTheirClaims) {
  Claimed("silent", 301);
  Claimed("alive", 299);
  ASSERT_TRUE(Tick().has_value());
  // The tasks name no template, so step A does not pick up the released one and it can be seen
  // queued.
  EXPECT_EQ(Get("silent").Status, "queued");
  EXPECT_EQ(Get("alive").Status, "claimed");
  EXPECT_THAT(TakeLog(), HasSubstr("released task silent: claiming worker stopped heartbeating (>300s)\n"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM events WHERE kind = 'task.released' AND task_id = 'silent'"), "1");

  // An unreadable profile switches reaping off, every tick, until fixed.
  Claimed("later", 1000);
  SQL("INSERT INTO settings (key, value) VALUES ('enroll_profile', '{bad')");
  ASSERT_TRUE(Tick().has_value());
  // 1000 seconds is far past the default limit, so the claim survives only because the limit could
  // not be read.
  EXPECT_EQ(Get("later").Status, "claimed");
}

// Four queued tasks go through one tick: two with shipped templates start, while an empty name and
// an unknown one are left as they were, with no error and no pipeline row.
TEST_F(TickTest, StepAStartsDispatchableTemplatesOnly) {
  Row("solo1", "queued", "solo");
  Row("plan1", "queued", "plan-execute");
  Row("none", "queued", "");
  Row("unknown", "queued", "no-such-template");
  ASSERT_TRUE(Tick().has_value()) << TakeLog();
  for (const char* id : {"none", "unknown"}) {
    EXPECT_EQ(Get(id).Status, "queued") << id;
    EXPECT_EQ(PipelineStatus(id), "<none>") << id;
  }
  wire::Task solo = Get("solo1");
  // Starting the pipeline moves the parent from queued to blocked, so later ticks don't list it as
  // queued again.
  EXPECT_EQ(solo.Status, "blocked");
  EXPECT_EQ(PipelineStatus("solo1"), "active");
  wire::Task draft = Get(DraftOf("solo1"));
  EXPECT_EQ(draft.Type, "execute");
  // A template that does not fan out passes the parent's brief on unchanged.
  EXPECT_EQ(draft.Brief, "brief of solo1");
  EXPECT_EQ(draft.RequiredCaps, (wire::StrList{"can-execute"}));
  EXPECT_EQ(draft.SpawnedFrom, "solo1");
  EXPECT_EQ(draft.Project, "default");
  // The stage is created without a template, so it waits for a worker and does not start a
  // pipeline of its own.
  EXPECT_EQ(draft.Status, "queued");

  wire::Task plan = Get(DraftOf("plan1"));
  EXPECT_EQ(plan.Type, "plan");
  // A template that fans out wraps the brief in the planner prompt, because its first stage has to
  // return a list of subtasks.
  EXPECT_EQ(plan.Brief, plannerPrompt("brief of plan1"));
  EXPECT_TRUE(plan.Brief.ends_with("\n\nTASK: brief of plan1"));
  // The live drafts keep both pipelines out of the sweep's reach.
  EXPECT_EQ(PipelineStatus("plan1"), "active");
}

TEST_F(TickTest, PlannerPromptIsExact) {
  EXPECT_EQ(plannerPrompt("X"),
            "You are a senior engineer planning a large task for a team of coding agents. Break the TASK below into "
            "an ordered list of small, self-contained subtasks, each of which one agent can implement and TEST in a "
            "single focused change (one file or one function where possible). Each later subtask may assume all "
            "earlier ones are already landed. Use the fewest subtasks that fully cover the work (at most 20). A "
            "subtask is a CHANGE TO THE CODE. Verification is part of the subtask that makes the change, never a "
            "subtask of its own: do NOT emit subtasks that only build, only run tests, only stage or commit, or that "
            "temporarily modify code and rely on something else to undo it. If the TASK describes a mutation-testing "
            "or verification protocol, that protocol belongs INSIDE the subtask it verifies \xe2\x80\x94 an agent that "
            "applies a temporary change must be the same agent that reverts it, in the same run.\nBefore emitting "
            "each subtask, check it against these: it changes code; it can be built and tested on its own; and it "
            "leaves the tree in a state a reviewer could land. Drop any subtask that fails one of those.\nOutput "
            "ONLY a JSON array of strings \xe2\x80\x94 each string a complete, standalone subtask instruction with "
            "enough context to act on by itself. No prose, no numbering, no keys.\n\nTASK: X");
}

TEST_F(TickTest, StepACapabilitiesAndRefs) {
  // draft-review's first stage runs locally: the parent's own caps only
  // when it was escalated; solo's runs on the execute host: always them.
  // Refs keep their order without the rejected review.
  Row("esc", "queued", "draft-review");
  // Sets both the capabilities and the escalation mark, since createFirstStage needs the two
  // together to replace the local ones. The rejected review comes first in the list to show that
  // dropping it leaves the order of the rest.
  SQL("UPDATE tasks SET required_caps = '[\"has-gpu\"]', "
      "context_refs = '[\"rejected-review=r1\",\"continue=feat-x\",\"escalated=true\"]' WHERE id = 'esc'");
  Row("escnocaps", "queued", "draft-review");
  // Escalated but without capabilities: the local ones must stay, as copying an empty list would
  // let any worker take the stage.
  SQL("UPDATE tasks SET context_refs = '[\"escalated=true\"]' WHERE id = 'escnocaps'");
  Row("local", "queued", "draft-review");
  // Has capabilities but no escalation, so they are expected to be ignored.
  SQL("UPDATE tasks SET required_caps = '[\"has-gpu\"]', type = 'render' WHERE id = 'local'");
  Row("host", "queued", "solo");
  // No mark is needed here; running on the execute host is enough for the parent's capabilities to
  // be used.
  SQL("UPDATE tasks SET required_caps = '[\"has-gpu\"]' WHERE id = 'host'");
  ASSERT_TRUE(Tick().has_value()) << TakeLog();
  wire::Task esc = Get(DraftOf("esc"));
  EXPECT_EQ(esc.RequiredCaps, (wire::StrList{"has-gpu"}));
  EXPECT_EQ(esc.ContextRefs, (wire::StrList{"continue=feat-x", "escalated=true"}));
  EXPECT_EQ(Get(DraftOf("escnocaps")).RequiredCaps, (wire::StrList{"can-execute"}));
  wire::Task local = Get(DraftOf("local"));
  EXPECT_EQ(local.RequiredCaps, (wire::StrList{"can-execute"}));
  EXPECT_EQ(local.Type, "render");  // from the parent's type
  EXPECT_EQ(Get(DraftOf("host")).RequiredCaps, (wire::StrList{"has-gpu"}));
}

// Calls firstStageSpec without a store task, so the choice of type, capabilities and host is
// tested apart from the overrides createFirstStage adds later.
TEST_F(TickTest, FirstStageSpec) {
  config::Definition d;
  // The leading "brief" stage must not become the first task: the expected type is the parent's,
  // which only the second stage asks for.
  d.Stages = {config::StageDef{.Name = "brief"}, config::StageDef{.Name = "execute", .FromParentType = true}};
  // The two capability lists have different words, so a result taken from the wrong one shows up.
  auto r = NewReactor(*st_, {.LocalCaps = {"local"},
                             .ExecuteCaps = {"exec"},
                             .ReviewChain = {},
                             .MaxAttempts = 2,
                             .MaxContinuations = 2,
                             .DecomposeOnFail = true});
  struct Case {
    const char* what;
    pipelineShape shape;
    std::string type;
    wire::StrList caps;
    bool on_host;
    // clang-format off
  } cases[] = {
      {"no definition", pipelineShape{}, "parent-type", {"local"}, false},
      {"from parent type", pipelineShape{d, true}, "parent-type", {"local"}, false},
      {"execute host", pipelineShape{*config::ForTemplate("solo"), true}, "", {}, false},
      {"scope", pipelineShape{*config::ForTemplate("plan-execute"), true}, "plan", {"local"}, false},
  };
  // clang-format on
  cases[2].shape.Definition.Stages[0].RunsOnExecuteHost = true;
  // The expected type is read from the definition itself, which is possible only once the table
  // exists; the blanks in the third row are placeholders.
  cases[2].type = cases[2].shape.Definition.Stages[0].Name;
  cases[2].caps = {"exec"};
  cases[2].on_host = true;
  for (const auto& c : cases) {
    firstStageChoice got = firstStageSpec(*r, c.shape, "parent-type");
    EXPECT_EQ(got.Type, c.type) << c.what;
    EXPECT_EQ(got.Caps, c.caps) << c.what;
    EXPECT_EQ(got.OnExecuteHost, c.on_host) << c.what;
  }
}

// Two reasons for a queued task to wait: a dependency that is not done, which passes, and a
// spawner whose pipeline was cancelled, which doesn't.
TEST_F(TickTest, StepAWaitsForDepsAndNeverStartsUnderACancelledSpawner) {
  Row("dep", "claimed");
  Row("waits", "queued", "solo");
  SQL("UPDATE tasks SET deps = '[\"dep\"]' WHERE id = 'waits'");
  Row("gone", "blocked", "solo");
  Pipe("gone", "solo", "");
  // The pipeline's status is what startOne looks at; the spawner's own task stays blocked.
  SQL("UPDATE pipelines SET status = 'cancelled' WHERE parent_task = 'gone'");
  // Links the task to the cancelled pipeline through spawned_from, the field startOne follows to
  // find the spawner.
  Row("orphan", "queued", "solo", ", spawned_from", ", 'gone'");
  ASSERT_TRUE(Tick().has_value()) << TakeLog();
  EXPECT_EQ(Get("waits").Status, "queued");
  EXPECT_EQ(Get("orphan").Status, "queued");
  // Finishing the dependency directly in the table is enough, as step A checks it afresh on each
  // tick.
  SQL("UPDATE tasks SET status = 'done' WHERE id = 'dep'");
  ASSERT_TRUE(Tick().has_value()) << TakeLog();
  EXPECT_EQ(Get("waits").Status, "blocked");
  // Its dependencies were never the obstacle, so the second tick changes nothing for it.
  EXPECT_EQ(Get("orphan").Status, "queued");
}

// The store failing ends the tick before any pass or the sweep.
TEST_F(TickTest, AListingFailureEndsTheTick) {
  Row("p", "blocked", "solo");
  Pipe("p", "solo", "");  // would be failed by the sweep
  // With the table gone the query itself fails, which is a fault of the store and not of one row,
  // so nothing can be passed over.
  SQL("ALTER TABLE tasks RENAME TO tasks_away");
  int visits = 0;
  // Counts visits to show that no pass ran; returning an empty error would have let the pass go on
  // as usual.
  ReactorAccess::setPassObserver(*reactor_, [&](const base::Context&, int, const wire::Pipeline&) {
    ++visits;
    return Error();
  });
  auto err = Tick();
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().Message(), HasSubstr("list queued tasks: "));
  EXPECT_THAT(TakeLog(), Not(HasSubstr("sweep ")));
  EXPECT_EQ(visits, 0);
  SQL("ALTER TABLE tasks_away RENAME TO tasks");
  // With the table back the next tick works normally and fails p, which proves that p was there to
  // be swept all along.
  EXPECT_TRUE(Tick().has_value());
  EXPECT_EQ(PipelineStatus("p"), "failed");
}

// One task's bad data holds up nothing else: an undecodable row is passed
// over, a refused stage skips its own pipeline, the rest advance.
TEST_F(TickTest, OneBadRowNeverStallsTheOthers) {
  Row("malformed", "queued", "solo");
  // Dependencies are part of the summary that lists the queue, so this row already drops out at
  // the listing.
  SQL("UPDATE tasks SET deps = '[oops' WHERE id = 'malformed'");
  // A long text is decoded only when its task starts, and is passed over
  // the same way.
  Row("badrefs", "queued", "solo");
  SQL("UPDATE tasks SET context_refs = '[oops' WHERE id = 'badrefs'");
  Row("refused", "queued", "solo");
  // The text decodes, so the task starts; creating its stage is what fails, after the pipeline row
  // has been written.
  SQL("UPDATE tasks SET context_refs = '[\"continue=bad..branch\"]' WHERE id = 'refused'");
  Row("fine", "queued", "solo");
  Row("badpipe", "blocked", "solo");
  Pipe("badpipe", "solo", "");
  // Damages the pipeline row and not the task, so it is the listing of pipelines that has to pass
  // over it.
  SQL("UPDATE pipelines SET subtasks = '{' WHERE parent_task = 'badpipe'");
  ASSERT_TRUE(Tick().has_value());
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("list queued tasks: passing over malformed: "));
  EXPECT_THAT(log, HasSubstr("list queued tasks: passing over badrefs: "));
  // The whole task is read before the pipeline is started, so a row that fails to decode leaves no
  // half-started pipeline.
  EXPECT_EQ(PipelineStatus("badrefs"), "<none>");
  // Reads the one column by SQL, which doesn't depend on the broken refs being decoded.
  EXPECT_EQ(Scalar("SELECT status FROM tasks WHERE id = 'badrefs'"), "queued");
  EXPECT_THAT(log, HasSubstr("pipeline refused: skipped this tick: create first stage for \"refused\": "));
  EXPECT_THAT(log, HasSubstr("pipeline badpipe: skipped this tick: "));
  EXPECT_EQ(Get("fine").Status, "blocked");
  // The good task has its draft although the bad ones were queued before it.
  EXPECT_NE(DraftOf("fine"), "");
  // The refused one started its row but has no draft; the sweep is kept off
  // it this tick and fails it on the next.
  EXPECT_EQ(PipelineStatus("refused"), "active");
  // It has no stages either; without the skip it would risk being judged on a row that could not
  // be read.
  EXPECT_EQ(PipelineStatus("badpipe"), "active");
  // Marks of skipped pipelines last for one tick, so this time the sweep sees a pipeline without a
  // draft and fails it.
  ASSERT_TRUE(Tick().has_value());
  EXPECT_EQ(PipelineStatus("refused"), "failed");
}

// A parent completed after the queued snapshot was read: its stage cannot
// be created, so the pipeline is cancelled and nothing later touches it.
TEST_F(TickTest, SpawnGuardCancelsAPipelineWhoseParentWentTerminal) {
  Row("p", "queued", "solo");
  // The trigger is installed after the queue was listed, so p is still taken for queued, and it
  // fires when the pipeline row is inserted, before the stage is created.
  reactor_->SetAfterQueuedSnapshot([&](const base::Context&) {
    // The operator's completion lands between the pipeline start and the
    // stage creation: only the row's status changes, as a race would.
    SQL("CREATE TRIGGER finish_p AFTER INSERT ON pipelines BEGIN UPDATE tasks SET status = 'done' WHERE id = 'p'; END");
  });
  int visits = 0;
  ReactorAccess::setPassObserver(*reactor_, [&](const base::Context&, int, const wire::Pipeline&) {
    ++visits;
    return Error();
  });
  // The guard handles the refusal itself, so the tick goes on and ends without an error.
  ASSERT_TRUE(Tick().has_value());
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("step A: p went terminal outside its pipeline; no stage created, pipeline cancelled\n"));
  // A cancelled pipeline is no longer active, so the sweep doesn't list it.
  EXPECT_THAT(log, Not(HasSubstr("sweep p:")));
  EXPECT_EQ(PipelineStatus("p"), "cancelled");
  // The completion stands; the guard touches the pipeline and not the parent's outcome.
  EXPECT_EQ(Get("p").Status, "done");
  EXPECT_EQ(visits, 0);
}

// Every pass walks the snapshot read before the passes: what pass 1 writes
// is seen from the next tick on.
TEST_F(TickTest, PassesWalkOneSnapshot) {
  Row("p", "blocked", "solo");
  Row("d", "claimed");  // pass 1's own rules leave a running draft alone
  Pipe("p", "solo", "d");
  // Queued without a template, so step A leaves it alone; it exists just to serve as the review
  // task.
  Row("r", "queued");
  std::vector<std::pair<int, std::string>> visits;
  ReactorAccess::setPassObserver(*reactor_, [&](const base::Context& ctx, int pass, const wire::Pipeline& p) {
    visits.emplace_back(pass, p.ParentTask);
    // Writes the review id in the middle of the tick. A pass 2 that read the store again would now
    // visit p in this same tick.
    if (pass == 1) {
      auto set = store::SetReviewTask(*st_, ctx, p.ParentTask, "r");
      EXPECT_TRUE(set.has_value());
    }
    return Error();
  });
  ASSERT_TRUE(Tick().has_value());
  // The single visit shows that pass 2 still worked from the pipeline as it was without a review.
  EXPECT_EQ(visits, (std::vector<std::pair<int, std::string>>{{1, "p"}}));
  visits.clear();
  ASSERT_TRUE(Tick().has_value());
  // The new snapshot has the review, so p moves to pass 2 and pass 1 no longer takes it.
  EXPECT_EQ(visits, (std::vector<std::pair<int, std::string>>{{2, "p"}}));
}

// Maps pipeline states to passes. A lone draft goes to pass 1, an existing review to pass 2 even
// with shared subtasks, a plan without subtasks to pass 3, plain subtasks to pass 4 and shared
// subtasks without a review to pass 5.
TEST_F(TickTest, PassEntryConditions) {
  Pipe("s1", "solo", "d");
  Pipe("s2", "solo", "d", "r");
  Pipe("pe1", "plan-execute", "plan");
  Pipe("pe2", "plan-execute", "plan", "", R"(["a"])");
  Pipe("sh1", "plan-execute-shared", "plan", "", R"(["a"])");
  Pipe("sh2", "plan-execute-shared", "plan", "r", R"(["a"])");
  // No template and no draft: no pass is expected to visit it.
  Pipe("none", "", "");
  // Claimed stages are still running, so the passes have no outcome to act on.
  for (const char* id : {"d", "r", "plan", "a"}) Row(id, "claimed");
  std::vector<std::pair<int, std::string>> visits;
  ReactorAccess::setPassObserver(*reactor_, [&](const base::Context&, int pass, const wire::Pipeline& p) {
    visits.emplace_back(pass, p.ParentTask);
    return Error();
  });
  ASSERT_TRUE(Tick().has_value());
  // Passes run one after another over the whole list, so visits are grouped by pass and, inside a
  // pass, follow the order of insertion.
  EXPECT_EQ(visits, (std::vector<std::pair<int, std::string>>{
                        {1, "s1"}, {2, "s2"}, {2, "sh2"}, {3, "pe1"}, {4, "pe2"}, {5, "sh1"}}));
}

TEST_F(TickTest, ADeletedCustomTemplateIsSkippedAndLeftActive) {
  // The store's own source is needed here, as it can tell that a name is absent from the
  // definitions it holds.
  reactor_->SetPipelineSource(std::make_shared<StorePipelineSource>(*st_));
  Pipe("p", "custom-gone", "");
  ASSERT_TRUE(Tick().has_value());
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("pipeline template \"custom-gone\" is not in the definition set (deleted?); skipping this "
                             "pipeline this tick"));
  EXPECT_THAT(log, HasSubstr("sweep p: shape unresolved for template \"custom-gone\"; leaving the pipeline active\n"));
  // It has no stage and would count as stalled under a known template. Without a shape that can't
  // be decided, so the parent is not failed.
  EXPECT_EQ(PipelineStatus("p"), "active");
}

// Separates two results of shapeFor: ok says whether the template could be settled, found whether
// a definition came with it.
TEST_F(TickTest, AnUnreadableDefinitionSetFallsBackForShippedNamesOnly) {
  reactor_->SetPipelineSource(std::make_shared<StorePipelineSource>(*st_));
  // One row with cut-off JSON is enough to make the whole set unreadable, also for names it
  // doesn't mention.
  SQL("INSERT INTO pipeline_config (name, definition, updated) VALUES ('broken', '{\"name\":', 1)");
  resolvedShape solo = shapeFor(*reactor_, ctx_, "solo");
  // Shipped templates have a built-in definition to fall back on, so the failure is logged and the
  // shape is still usable.
  EXPECT_TRUE(solo.ok);
  EXPECT_TRUE(solo.shape.found);
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline source failed for shipped template \"solo\" ("));
  resolvedShape custom = shapeFor(*reactor_, ctx_, "mine");
  // A custom name has no built-in definition, and guessing a shape could run the wrong stages.
  EXPECT_FALSE(custom.ok);
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline source failed for \"mine\" ("));
  resolvedShape empty = shapeFor(*reactor_, ctx_, "");
  EXPECT_FALSE(empty.ok);  // the source failed: nothing to fall back on
  SQL("DELETE FROM pipeline_config");
  resolvedShape none = shapeFor(*reactor_, ctx_, "");
  // With a readable set the empty name is settled: it has no definition, and that is a valid
  // answer.
  EXPECT_TRUE(none.ok);
  EXPECT_FALSE(none.shape.found);
}

// The cached set is rebuilt as soon as a definition changes: at once for
// the coordinator's own writes, from the handle's next statement on for a
// commit of another connection.
TEST_F(TickTest, StoreSourceSeesEveryDefinitionChange) {
  SQL("INSERT INTO workers (id, name, capabilities, status, max_tier) VALUES "
      "('w', 'w', '[\"can-execute\",\"can-review\",\"can-land\"]', 'idle', 90)");
  StorePipelineSource source(*st_);
  auto failWhen = [&](const char* name) {
    auto d = source.Definition(ctx_, name);
    EXPECT_TRUE(d.has_value() && d->has_value()) << name;
    return d && *d ? (*d)->FailWhen : std::vector<std::string>{"<none>"};
  };
  // The first read fills the cache, so the reads below can show that it is renewed.
  EXPECT_EQ(failWhen("solo"), (std::vector<std::string>{"committed=false"}));

  config::Definition solo = *config::ForTemplate("solo");
  solo.FailWhen = {"passed=false"};
  const config::Defaults defaults{.ExecuteCaps = {"can-execute"}, .ReviewChain = {{"can-review"}}};
  // Goes through the store's own operation, so the change must be visible with no statement in
  // between.
  auto stored = store::SetPipelineDefinition(*st_, ctx_, solo, defaults);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(failWhen("solo"), (std::vector<std::string>{"passed=false"}));

  config::Definition bench = *config::ForTemplate("bench");
  bench.FailWhen = {"passed=false"};
  auto text = base::json::Marshal(bench);
  ASSERT_TRUE(text.has_value());
  // Written by plain SQL, past the store's operation, to stand for a commit made on another
  // connection.
  SQL("INSERT INTO pipeline_config (name, definition, updated) VALUES ('bench', '" + *text + "', 2)");
  (void)store::GetTask(*st_, ctx_, "any");  // the handle's next statement
  EXPECT_EQ(failWhen("bench"), (std::vector<std::string>{"passed=false"}));

  // An unknown name is a success with no definition, not an error; shapeFor relies on this to tell
  // a deleted template from a failing source.
  auto missing = source.Definition(ctx_, "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// Runs failPipeline and completePipeline on a live parent, an ended one and a missing one, as the
// three must end differently.
TEST_F(TickTest, SharedFailAndCompleteProcedures) {
  Row("live", "blocked", "solo");
  Pipe("live", "solo", "");
  ASSERT_TRUE(failPipeline(*reactor_, ctx_, "live", "a subtask failed").has_value());
  EXPECT_EQ(Get("live").ResultRef, "a subtask failed");
  EXPECT_EQ(PipelineStatus("live"), "failed");

  Row("ended", "done", "solo");
  Pipe("ended", "solo", "");
  TakeLog();
  // An ended parent is no error here: the call succeeds, logs the fact and still closes the
  // pipeline, so it doesn't stay active.
  ASSERT_TRUE(failPipeline(*reactor_, ctx_, "ended", "late").has_value());
  EXPECT_EQ(TakeLog(), "parent \"ended\" already terminal; marking pipeline failed\n");
  EXPECT_EQ(Get("ended").Status, "done");
  EXPECT_EQ(PipelineStatus("ended"), "failed");

  // A parent without a row is different from an ended one and is reported, with each layer adding
  // its own prefix to the message.
  auto no_row = failPipeline(*reactor_, ctx_, "ghost", "x");
  ASSERT_FALSE(no_row.has_value());
  EXPECT_EQ(no_row.error().Message(), "fail parent \"ghost\": fail task \"ghost\": sql: no rows in result set");

  Row("good", "blocked", "solo");
  Pipe("good", "solo", "");
  // On success the parent and its pipeline both end as done.
  ASSERT_TRUE(completePipeline(*reactor_, ctx_, "good", "branch=b committed=true passed=true").has_value());
  EXPECT_EQ(Get("good").Status, "done");
  EXPECT_EQ(PipelineStatus("good"), "done");
  auto ghost = completePipeline(*reactor_, ctx_, "ghost", "x");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_THAT(ghost.error().Message(), HasSubstr("complete parent \"ghost\": "));
}

// A stop ends the tick at its next step, without a line per pipeline.
TEST_F(TickTest, ACancelledContextEndsTheTickQuietly) {
  // Three pipelines, so that a line logged for each one would show up in the log.
  for (const char* id : {"a", "b", "c"}) Pipe(id, "solo", "");
  // This source reads the store under the tick's context, so a lookup made after the stop would
  // fail and might be logged.
  reactor_->SetPipelineSource(std::make_shared<StorePipelineSource>(*st_));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The hook runs after the queue was listed, so the stop lands inside the tick and not before it.
  // It holds cancel by reference, which is fine because the call ends before the test's variables
  // do.
  reactor_->SetAfterQueuedSnapshot([&cancel = cancel](const base::Context&) { cancel(); });
  // Calls the reactor directly, as the fixture's own Tick takes no context.
  auto err = reactor_->Tick(ctx);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::Is(err.error(), base::ErrCanceled())) << err.error().Message();
  EXPECT_EQ(TakeLog(), "");
  // The pipeline has no stage; still being active shows that the sweep did not get to it.
  EXPECT_EQ(PipelineStatus("a"), "active");
}

// The same stop under the loop: the process is stopping, and the tick it cut
// short is no failure to report.
TEST_F(TickTest, AStopInsideATickOfTheLoopLogsNothing) {
  Pipe("a", "solo", "");
  reactor_->SetPipelineSource(std::make_shared<StorePipelineSource>(*st_));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels from inside a tick the loop itself started; this is also what makes the call below
  // return.
  reactor_->SetAfterQueuedSnapshot([&cancel = cancel](const base::Context&) { cancel(); });
  auto err = reactor_->Run(ctx, std::chrono::milliseconds(10));
  ASSERT_FALSE(err.has_value());
  // The loop hands the cancellation to its caller, who can tell a stop from a fault by the error
  // alone.
  EXPECT_TRUE(base::Is(err.error(), base::ErrCanceled())) << err.error().Message();
  EXPECT_EQ(TakeLog(), "");
}

}  // namespace
}  // namespace zk::coord
