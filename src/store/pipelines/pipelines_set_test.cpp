/*
 * Exercises the pipeline definition set against a test database: the shipped definitions merged
 * with the rows of pipeline_config. JSON literals are parsed into definitions, passed to the
 * checked write or its dry run, and read back singly, as rows, as the merged set, and as answers
 * about dispatch or the auto-land gate. The write checks the workers table, so a test that expects
 * a store to succeed registers workers first. Raw SQL creates states those checks would refuse,
 * and the captured log shows what readers report when they fall back. The last test watches the
 * stamp that moves when the set may have changed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "config/composition.h"
#include "config/definition.h"
#include "store/pipelines/pipelines.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using ::testing::HasSubstr;

// The order is part of the expectation: tests compare this list with EXPECT_EQ and append custom
// names after it, so a reordered shipped set fails them too.
const std::vector<std::string> kShipped = {"execute-review", "draft-review", "plan-execute", "plan-execute-shared",
                                           "solo",           "solo-human",   "bench"};

// A literal that does not load marks the test as failed but does not stop it; the caller goes on
// with an empty definition. The error is streamed only when the expectation fails, so error() is
// not called on a loaded value.
config::Definition def(std::string_view json) {
  auto d = config::Load(json);
  EXPECT_TRUE(d.has_value()) << json << ": " << d.error().Message();
  return d ? *d : config::Definition{};
}

// Definitions are compared through their marshalled JSON, which makes field order and omitted
// optional fields part of the comparison.
std::string text(const config::Definition& d) {
  auto t = base::json::Marshal(d);
  EXPECT_TRUE(t.has_value());
  return t ? *t : "";
}

// A custom A-shape with both land gates and nested `with` values.
constexpr std::string_view kGated = R"({"name":"gated","stages":[
  {"name":"execute","runs_on_execute_host":true,"execute_config":{"build_test":"make check","max_iters":12}},
  {"name":"review","minimum_complexity":70},
  {"name":"land","gates":[{"kind":"human-land"},
    {"kind":"auto-land","with":{"max_lines":200,"exclude_categories":["docs"],"extra_sensitive":{"paths":["ci/"]},"strict":true}}],
   "land_config":{"min_approvers":2,"allowed_landers":["lead","ops"]}}],
  "parent_lands":true,
  "on_failure":{"work_ladder":[{"action":"retry"},{"action":"fail"}],
                "operational":{"action":"retry","max":2,"backoff":"none"}},
  "fail_when":["committed=false"]})";
// A fan-out over it.
constexpr std::string_view kFan = R"({"name":"fan","stages":[{"name":"scope","fan_out":{"child_template":"gated"}}],
  "parent_lands":false})";
// Loads, but no reactor shape runs it.
constexpr std::string_view kOdd = R"({"name":"odd","stages":[{"name":"execute"},{"name":"review"}],
  "parent_lands":false})";

// Sends the log into a string for the length of each test, without timestamps, so that messages
// can be matched as plain text.
class PipelineSetTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base::SetLogOutput(&log_);
    base::SetLogTimestamps(false);
  }
  void TearDown() override {
    // The logger holds a pointer to log_, a member of this fixture, so it has to be detached
    // before the fixture is destroyed.
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    StoreTest::TearDown();
  }
  // The id doubles as the worker's name, and caps is the text of a JSON array, stored as given.
  void Worker(const std::string& id, const std::string& caps, int64_t tier) {
    Exec("INSERT INTO workers (id, name, capabilities, status, max_tier) VALUES (?, ?, ?, 'idle', ?)",
         {id, id, caps, tier});
  }
  // A fleet that staffs every shipped stage.
  void Fleet() { Worker("w1", R"(["can-execute","can-review","can-land"])", 90); }
  std::vector<std::string> Names() {
    // A set that cannot be read gives a failed expectation and an empty list, so the caller's
    // comparison fails as well instead of crashing.
    auto set = PipelineSet(*store_, ctx_);
    EXPECT_TRUE(set.has_value()) << set.error().Message();
    std::vector<std::string> out;
    if (set) {
      for (const auto& d : set->Definitions()) out.push_back(d.Name);
    }
    return out;
  }
  // Inside the fixture this name hides the class zk::store::Store, which is why the stamp test
  // spells that type out in full.
  Result<> Store(const config::Definition& d) { return SetPipelineDefinition(*store_, ctx_, d, defaults_); }

  // Land capabilities are left unset on purpose: a land stage then asks for no capability unless
  // the land_task_capability setting supplies one. A stage without its own list takes ExecuteCaps,
  // as the fan-out stage does in "requires [can-execute]@0".
  config::Defaults defaults_{.ExecuteCaps = {"can-execute"}, .ReviewChain = {{"can-review"}}};
  std::ostringstream log_;
};

TEST(WorkerTiersTest, Satisfiable) {
  // One worker has to meet the whole request, and the tier bound is inclusive. {can-execute} at 60
  // passes on the first worker, but at 61 it fails: the second worker reaches 90 and lacks the
  // capability.
  WorkerTiers fleet({{{"can-execute", "gpu"}, 60}, {{"can-review"}, 90}});
  struct Case {
    std::vector<std::string> caps;
    int64_t tier;
    bool want;
  };
  // clang-format off
  const Case cases[] = {
      {{}, 0, true},           {{}, 90, true},          {{}, 91, false},
      {{"can-execute"}, 60, true}, {{"can-execute", "gpu"}, 60, true}, {{"can-execute"}, 61, false},
      {{"Can-Execute"}, 0, false},  // exact case
      {{"can-execute", "can-review"}, 0, false},  // one worker must hold both
      {{"can-review"}, 90, true},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(fleet.Satisfiable(c.caps, c.tier), c.want) << c.caps.size() << "@" << c.tier;
  EXPECT_EQ(fleet.Workers(), 2);
  WorkerTiers empty;
  // With no workers even the request for nothing at tier 0 fails, while the two-worker fleet above
  // accepts it. Some worker must exist to take the stage.
  EXPECT_FALSE(empty.Satisfiable({}, 0));
  EXPECT_EQ(empty.Workers(), 0);
}

TEST_F(PipelineSetTest, ShippedSetWhenNothingIsStored) {
  EXPECT_EQ(Names(), kShipped);
  EXPECT_EQ(DispatchableTemplates(*store_, ctx_), kShipped);
  auto rows = StoredPipelineDefinitions(*store_, ctx_);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  // "solo" is in the shipped set, yet this lookup reads stored rows alone. Absence is not an
  // error: the outer result holds a value and the optional inside it is empty.
  auto none = GetPipelineDefinition(*store_, ctx_, "solo");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

TEST_F(PipelineSetTest, StoredDefinitionsReadBackEqualAndMoveTheStamp) {
  Fleet();
  std::vector<config::Definition> all = config::DefaultDefinitions();
  // "gated" must be stored before "fan", because the fan-out names it as its child template and
  // the candidate set would not load without it.
  all.push_back(def(kGated));
  all.push_back(def(kFan));
  for (const config::Definition& d : all) {
    // Read again for each definition, so every single write has to move the stamp, including one
    // that stores a shipped definition unchanged.
    uint64_t before = PipelineDefinitionStamp(*store_);
    auto r = Store(d);
    ASSERT_TRUE(r.has_value()) << d.Name << ": " << r.error().Message();
    EXPECT_GT(PipelineDefinitionStamp(*store_), before) << d.Name;
    auto row = db().QueryRow("SELECT definition FROM pipeline_config WHERE name = ?", {d.Name});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Text(0), text(d));  // declared order, empty optional fields left out
    auto back = GetPipelineDefinition(*store_, ctx_, d.Name);
    ASSERT_TRUE(back.has_value() && *back) << d.Name;
    // The first star unwraps the result and the second the optional inside it.
    EXPECT_EQ(text(**back), text(d));
  }
  // Keys under "with" come back in name order: the literal puts max_lines first, while the
  // marshalled text begins with exclude_categories.
  EXPECT_THAT(text(def(kGated)),
              HasSubstr(R"("with":{"exclude_categories":["docs"],"extra_sensitive":{"paths":["ci/"]})"));
  auto rows = StoredPipelineDefinitions(*store_, ctx_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), all.size());
  // The strict comparison checks two things, name order and no repeated name. Stored rows are
  // listed by name, unlike the merged set, which keeps the shipped order.
  for (size_t i = 1; i < rows->size(); ++i) EXPECT_LT((*rows)[i - 1].Name, (*rows)[i].Name);
  // Overrides keep their shipped places; custom names follow in name order.
  std::vector<std::string> want = kShipped;
  // "fan" was stored after "gated" but is listed before it, so custom names do not follow the
  // order of writing.
  want.push_back("fan");
  want.push_back("gated");
  EXPECT_EQ(Names(), want);
}

TEST_F(PipelineSetTest, OverrideReplacesInPlaceAndDeleteRestores) {
  Fleet();
  config::Definition solo = *config::ForTemplate("solo");
  // An empty fail_when marks the override, so the lookup below can tell the stored definition from
  // the shipped one.
  solo.FailWhen.clear();
  ASSERT_TRUE(Store(solo).has_value());
  auto set = PipelineSet(*store_, ctx_);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(Names(), kShipped);
  EXPECT_TRUE(set->Lookup("solo")->FailWhen.empty());

  uint64_t before = PipelineDefinitionStamp(*store_);
  ASSERT_TRUE(DeletePipelineDefinition(*store_, ctx_, "solo").has_value());
  EXPECT_GT(PipelineDefinitionStamp(*store_), before);
  set = PipelineSet(*store_, ctx_);
  ASSERT_TRUE(set.has_value());
  // The shipped definition was hidden by the row, not changed by it. Removing the row is enough to
  // bring it back, as the empty table below confirms.
  EXPECT_EQ(text(*set->Lookup("solo")), text(*config::ForTemplate("solo")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pipeline_config"), 0);

  // No row: success, nothing changes, the stamp stays.
  before = PipelineDefinitionStamp(*store_);
  // "bench" is shipped but has no row, and the other name is not known at all. Both deletes end
  // the same way, so a caller may repeat a delete without harm.
  for (const char* name : {"bench", "never-defined"})
    EXPECT_TRUE(DeletePipelineDefinition(*store_, ctx_, name).has_value()) << name;
  EXPECT_EQ(PipelineDefinitionStamp(*store_), before);
}

TEST_F(PipelineSetTest, DeleteRefusesWhatAnotherDefinitionNames) {
  Fleet();
  ASSERT_TRUE(Store(def(kGated)).has_value());
  ASSERT_TRUE(Store(def(kFan)).has_value());
  uint64_t before = PipelineDefinitionStamp(*store_);
  auto r = DeletePipelineDefinition(*store_, ctx_, "gated");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("refusing to delete pipeline definition \"gated\", because the set would no longer "
                                    "load and the coordinator would not boot: pipeline \"fan\" stage \"scope\""));
  // The set is checked as it would look without the row, and a refusal leaves both the row and the
  // stamp as they were.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pipeline_config WHERE name = 'gated'"), 1);
  EXPECT_EQ(PipelineDefinitionStamp(*store_), before);
}

TEST_F(PipelineSetTest, TwoAutoLandGatesAreRefusedAndTheDryRunSaysTheSame) {
  Fleet();
  config::Definition d = def(kGated);
  // Stage 2 is the land stage, which already holds one human-land and one auto-land gate. Gates
  // are counted by kind, so this addition makes the message say 2 and not 3.
  d.Stages[2].Gates.push_back(config::GateDef{.Kind = "auto-land"});
  const std::string want =
      "pipeline definition \"gated\" declares 2 \"auto-land\" gates on its land stage, and only one can be enforced, "
      "so the others' bounds (including exclude_categories and extra_sensitive) would be stored and audited but "
      "never applied; keep one gate and merge its with block: land stage declares more than one auto-land gate";
  auto r = Store(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), want);
  // The sentinel error survives the added explanation, so callers can test for it without matching
  // the text.
  EXPECT_TRUE(base::Is(r.error(), config::ErrMultipleAutoLand()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pipeline_config"), 0);
  auto dry = ValidatePipelineDefinition(*store_, ctx_, d, defaults_);
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(dry[0].Message(), want);
  EXPECT_TRUE(ValidatePipelineDefinition(*store_, ctx_, def(kGated), defaults_).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pipeline_config"), 0);  // a dry run never writes
}

TEST_F(PipelineSetTest, EveryRefusalIsCollectedOnItsOwnLine) {
  // This worker lacks can-execute, and the child template below does not exist. The two faults are
  // independent, so both checks have something to report.
  Worker("w1", R"(["can-review"])", 40);
  config::Definition d = def(kFan);
  d.Stages[0].FanOut->ChildTemplate = "missing";
  auto errs = ValidatePipelineDefinition(*store_, ctx_, d, defaults_);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_THAT(errs[0].Message(), ::testing::StartsWith("candidate pipeline set: pipeline \"fan\" stage \"scope\""));
  EXPECT_EQ(errs[1].Message(),
            "pipeline definition \"fan\" is not satisfiable by the registered fleet: pipeline \"fan\": stage 0 (scope) "
            "requires [can-execute]@0; no registered worker satisfies it");
  auto r = Store(d);
  ASSERT_FALSE(r.has_value());
  // The write returns the dry run's messages in the same order, joined by a newline, which means
  // an operator sees both faults after one attempt.
  EXPECT_EQ(r.error().Message(), errs[0].Message() + "\n" + errs[1].Message());
}

TEST_F(PipelineSetTest, UnsatisfiableAndEmptyFleets) {
  auto empty = Store(*config::ForTemplate("solo-human"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().Message(),
              ::testing::StartsWith("pipeline definition \"solo-human\" is not satisfiable by the registered fleet: "));
  // An empty fleet refuses even a stage that needs no capability.
  config::Defaults bare;
  // With bare defaults the stage's capability list prints as "[]" at tier 0, the weakest request
  // possible, and having no worker at all is still reported.
  auto none = ValidatePipelineDefinition(*store_, ctx_, *config::ForTemplate("solo-human"), bare);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_THAT(none[0].Message(), HasSubstr("requires []@0; no registered worker satisfies it"));

  Worker("w1", R"(["can-execute","can-review"])", 60);
  EXPECT_TRUE(Store(*config::ForTemplate("solo-human")).has_value());
  // Tier 70 on the review of "gated" is more than the fleet has.
  auto gated = ValidatePipelineDefinition(*store_, ctx_, def(kGated), defaults_);
  // One error and not three: the worker covers the execute stage, and the land stage asks for no
  // capability here. The review stage alone fails, since 70 is above the worker's tier of 60.
  ASSERT_EQ(gated.size(), 1u);
  EXPECT_THAT(gated[0].Message(), HasSubstr("stage 1 (review) requires [can-review]@70"));
}

TEST_F(PipelineSetTest, LandCapabilitySettingStandsInForLandDefaults) {
  Worker("w1", R"(["can-execute","can-review"])", 90);
  // No worker has can-land, but neither the defaults nor the settings table asks for it yet, so
  // the land stage is staffable.
  EXPECT_TRUE(ValidatePipelineDefinition(*store_, ctx_, def(kGated), defaults_).empty());
  Exec("INSERT INTO settings (key, value) VALUES ('land_task_capability', 'can-land')");
  auto errs = ValidatePipelineDefinition(*store_, ctx_, def(kGated), defaults_);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0].Message(), HasSubstr("stage 2 (land) requires [can-land]@0"));
  // Land defaults from the caller win over the setting.
  config::Defaults with_land = defaults_;
  // The worker does have can-execute. Passing shows that the caller's list replaces the setting;
  // if the two were joined, can-land would still be missing.
  with_land.LandCaps = {"can-execute"};
  EXPECT_TRUE(ValidatePipelineDefinition(*store_, ctx_, def(kGated), with_land).empty());

  // An unreadable setting is one more error; the other checks still run.
  Exec("ALTER TABLE settings RENAME TO settings_away");
  config::Definition d = def(kGated);
  // This plants a second fault that does not depend on the setting. A stage's own list replaces
  // the default one: the message names [gpu], without can-execute.
  d.Stages[0].RequiredCaps = std::vector<std::string>{"gpu"};
  errs = ValidatePipelineDefinition(*store_, ctx_, d, defaults_);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_THAT(errs[0].Message(),
              ::testing::StartsWith("cannot read the land task capability, so whether this definition's land stage is "
                                    "staffable is unknown: read the land task capability: "));
  EXPECT_THAT(errs[1].Message(), HasSubstr("stage 0 (execute) requires [gpu]@0"));
}

TEST_F(PipelineSetTest, EmptyNameIsRefusedBeforeTheDatabase) {
  // With the database closed, a check that read it first would return another error. Getting just
  // the name message shows that the name is tested before such a read, in the write and in the dry
  // run.
  ASSERT_TRUE(store_->Close().has_value());
  config::Definition d;
  auto r = Store(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "pipeline definition name is required");
  auto dry = ValidatePipelineDefinition(*store_, ctx_, d, defaults_);
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(dry[0].Message(), "pipeline definition name is required");
}

TEST_F(PipelineSetTest, DispatchabilityOfStoredShapes) {
  Fleet();
  // Storing and dispatching are judged apart: a definition with a shape that cannot run is still
  // accepted, and the log carries the warning.
  ASSERT_TRUE(Store(def(kOdd)).has_value());
  EXPECT_THAT(log_.str(), HasSubstr("pipeline definition \"odd\" stored but NOT DISPATCHABLE: pipeline \"odd\": "));
  ASSERT_TRUE(Store(def(kGated)).has_value());
  ASSERT_TRUE(Store(def(kFan)).has_value());
  // An override of a shipped name stays dispatchable by name, whatever its shape.
  config::Definition bench = def(kOdd);
  // The same shape as "odd" under a shipped name, so the name alone explains why the two get
  // different answers below.
  bench.Name = "bench";
  ASSERT_TRUE(Store(bench).has_value());
  // Clears the messages from the writes above, so the log checks at the end see what the dispatch
  // checks themselves wrote.
  log_.str("");

  std::vector<std::string> want = kShipped;
  want.push_back("fan");
  want.push_back("gated");
  EXPECT_EQ(DispatchableTemplates(*store_, ctx_), want);
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {{"", false},   {"solo", true}, {"bench", true}, {"gated", true},
                        {"fan", true}, {"odd", false}, {"nope", false}};
  for (const Case& c : cases) EXPECT_EQ(IsDispatchableTemplate(*store_, ctx_, c.name), c.want) << c.name;
  EXPECT_THAT(log_.str(), HasSubstr("dispatchable check for \"odd\": stored definition has a shape v1 cannot run ("));
  // An unknown name is a plain no and leaves no log line. A line is written for "odd" because a
  // definition exists and its shape is the reason for the refusal.
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("\"nope\"")));
}

TEST_F(PipelineSetTest, AnUnparsableRowStopsEveryReader) {
  Fleet();
  ASSERT_TRUE(Store(def(kGated)).has_value());
  // The write function takes a parsed definition, so JSON that is cut short can only be planted
  // with direct SQL.
  Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES ('broken', '{\"name\":', 1)");
  auto rows = StoredPipelineDefinitions(*store_, ctx_);
  ASSERT_FALSE(rows.has_value());
  EXPECT_THAT(rows.error().Message(), ::testing::StartsWith("stored pipeline definition \"broken\": "));
  auto set = PipelineSet(*store_, ctx_);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), rows.error().Message());
  auto one = GetPipelineDefinition(*store_, ctx_, "broken");
  ASSERT_FALSE(one.has_value());
  EXPECT_THAT(one.error().Message(), ::testing::StartsWith("stored pipeline definition \"broken\": "));
  // The new definition is sound, but the write has to load the other rows to check the candidate
  // set, so one broken row blocks it with the same message.
  auto write = Store(def(kFan));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().Message(), rows.error().Message());

  // The readers that answer a yes or a list fall back and say so.
  EXPECT_TRUE(IsDispatchableTemplate(*store_, ctx_, "solo"));
  // "gated" itself is stored correctly, yet it gets a no while the set cannot be read. "solo"
  // still gets a yes, because shipped names do not depend on the rows.
  EXPECT_FALSE(IsDispatchableTemplate(*store_, ctx_, "gated"));
  EXPECT_THAT(log_.str(), HasSubstr("dispatchable check for \"gated\": pipeline set unreadable (stored pipeline "
                                    "definition \"broken\": "));
  EXPECT_EQ(DispatchableTemplates(*store_, ctx_), kShipped);
  EXPECT_THAT(log_.str(), HasSubstr("dispatchable templates: pipeline set unreadable (stored pipeline definition "
                                    "\"broken\": "));
  EXPECT_THAT(log_.str(), HasSubstr("); listing the shipped names only"));
}

TEST_F(PipelineSetTest, AutoLandGateOfAParent) {
  Fleet();
  ASSERT_TRUE(Store(def(kGated)).has_value());
  Exec(
      "INSERT INTO pipelines (parent_task, template, updated) VALUES ('pg', 'gated', 1), ('ps', 'solo-human', 1), "
      "('pe', '', 1), ('pu', 'unknown', 1)");
  struct Case {
    std::string parent, tmpl;
    bool gate;
  };
  // None of these is an error. A parent without a pipeline gives an empty template, and one whose
  // template is unknown keeps that name and has no gate.
  const Case cases[] = {{"none", "", false},
                        {"pe", "", false},
                        {"pu", "unknown", false},
                        {"ps", "solo-human", false},
                        {"pg", "gated", true}};
  for (const Case& c : cases) {
    auto [got, err] = AutoLandGateFor(*store_, ctx_, c.parent);
    ASSERT_FALSE(err) << c.parent << ": " << err.Message();
    EXPECT_EQ(got.Template, c.tmpl) << c.parent;
    EXPECT_EQ(got.Gate.has_value(), c.gate) << c.parent;
  }
  auto [gated, err] = AutoLandGateFor(*store_, ctx_, "pg");
  ASSERT_TRUE(gated.Gate);
  // The human-land gate comes first in the stage, so the gate is picked by its kind and not by its
  // position.
  EXPECT_EQ(gated.Gate->Kind, "auto-land");
  // The four keys are max_lines, exclude_categories, extra_sensitive and strict.
  EXPECT_EQ(gated.Gate->With.size(), 4u);

  // Two gates stored behind the checks' back: which one was meant is unknown.
  config::Definition two = def(kGated);
  two.Stages[2].Gates.push_back(config::GateDef{.Kind = "auto-land"});
  // Store would refuse two auto-land gates, so the row is rewritten directly. The reader has to
  // detect the conflict by itself and not pick one of the gates.
  Exec("UPDATE pipeline_config SET definition = ? WHERE name = 'gated'", {text(two)});
  auto [dup, dup_err] = AutoLandGateFor(*store_, ctx_, "pg");
  ASSERT_TRUE(dup_err);
  EXPECT_TRUE(base::Is(dup_err, config::ErrMultipleAutoLand()));
  EXPECT_EQ(dup_err.Message(),
            "auto-land gate for \"pg\": pipeline \"gated\" declares 2 auto-land gates on its land stage, so which "
            "bound the operator meant cannot be determined; remove all but one: land stage declares more than one "
            "auto-land gate");
  EXPECT_EQ(dup.Template, "gated");

  Exec("UPDATE pipeline_config SET definition = 'x' WHERE name = 'gated'");
  auto [bad, bad_err] = AutoLandGateFor(*store_, ctx_, "pg");
  ASSERT_TRUE(bad_err);
  EXPECT_THAT(bad_err.Message(), ::testing::StartsWith("auto-land gate for \"pg\": pipeline set: stored pipeline "
                                                       "definition \"gated\": "));
  // The template name comes from the pipeline's own row, so it is filled in even when the
  // definitions cannot be loaded.
  EXPECT_EQ(bad.Template, "gated");
}

}  // namespace
}  // namespace zk::store

namespace zk::store {
namespace {

// The stamp moves with this handle's definition writes and with any other
// connection's commit, and stands still while nothing is written.
TEST_F(PipelineSetTest, SetStampMovesWithEveryChange) {
  // Each call reads the stamp afresh, so two calls with no write between them must compare equal.
  auto stamp = [&] {
    auto s = CurrentPipelineSetStamp(*store_, ctx_);
    EXPECT_TRUE(s.has_value());
    return s ? *s : PipelineSetStamp{};
  };
  Fleet();  // this connection's own write: not a definition
  const PipelineSetStamp first = stamp();
  EXPECT_EQ(stamp(), first);
  ASSERT_TRUE(Store(*config::ForTemplate("solo")).has_value());
  const PipelineSetStamp after_write = stamp();
  EXPECT_NE(after_write.Generation, first.Generation);
  {
    auto other = zk::store::Store::Open(DbPath());
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    // The other connection changes a worker and no definition, and DataVersion still moves. A
    // changed stamp therefore means that the set may differ, not that it does.
    ASSERT_TRUE(store::db(**other).Exec("UPDATE workers SET name = 'w2'").has_value());
  }
  // Seen from this handle's next statement on.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workers"), 1);
  const PipelineSetStamp after_other = stamp();
  EXPECT_NE(after_other.DataVersion, after_write.DataVersion);
  // Generation follows definition writes made through this handle, so a commit from elsewhere
  // leaves it alone. Both fields are needed to notice both kinds of change.
  EXPECT_EQ(after_other.Generation, after_write.Generation);
}

}  // namespace
}  // namespace zk::store
