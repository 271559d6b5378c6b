/*
 * Checks both halves of the composition code: which stage lists are accepted, and which stages a
 * given group of workers cannot staff. The larger tests are tables whose cases hold an input and
 * the full expected text, so a change of wording, order or count in the messages fails them. The
 * staffing tests use FakeRegistry, an in-memory list of workers, in place of a real fleet. The
 * built-in definitions serve as input too, so adding or altering one can change the expected
 * results here.
 */
#include "config/composition.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zk::config {
namespace {

// A second copy of the text in composition.cpp, where it is local to that file. Change both
// together, or the cases that quote the shapes fail.
const std::string kShapes =
    "A [brief? execute review land?] · A' [brief? execute]: no review, a person reviews and merges · "
    "B [scope(fan_out child_template=<an A-shape>)] · C [scope(fan_out shared_branch) execute review land?]";
const std::string kBad = "this stage composition is not one v1's reactor can run";

// Sets nothing but the name. An execute stage made this way has neither runs_on_execute_host nor
// from_parent_type, which is the case the seat check refuses.
StageDef st(std::string name) { return StageDef{.Name = std::move(name)}; }
StageDef hostExec() { return StageDef{.Name = "execute", .RunsOnExecuteHost = true}; }
// Always sets FanOut, even when the child is empty. A scope without any fan-out is written
// st("scope"), and as a lone stage the two reach different errors.
StageDef scope(std::string child, bool shared) {
  return StageDef{.Name = "scope", .FanOut = FanOutDef{.ChildTemplate = std::move(child), .SharedBranch = shared}};
}

TEST(CompositionTest, BuiltinsPass) {
  for (const auto& d : DefaultDefinitions()) {
    // A set error converts to true, so EXPECT_FALSE means accepted. The second call runs only on
    // failure, to print the reason.
    EXPECT_FALSE(SupportedCompositionWith(d, ForTemplate)) << SupportedCompositionWith(d, ForTemplate).Message();
  }
}

TEST(CompositionTest, Shapes) {
  struct Case {
    // The name is part of the input: solo-human is accepted with a lone execute stage, my-solo
    // with the same stage is not.
    std::string name;
    std::vector<StageDef> stages;
    // Decides the outcome only for solo-human, where true rules out the form without review. The x
    // cases that set it still pass.
    bool parentLands;
    std::string want;  // "" when the composition runs
  };
  // clang-format off
  const Case cases[] = {
      {"my-solo", {hostExec()}, false,
       "pipeline \"my-solo\": " + kBad + " — shape A needs \"execute\" then \"review\" (land optional); shapes: " +
           kShapes},
      {"solo-human", {hostExec()}, false, ""},
      {"solo-human", {st("brief"), hostExec()}, false, ""},
      {"solo-human", {hostExec()}, true,
       "pipeline \"solo-human\": " + kBad + " — shape A needs \"execute\" then \"review\" (land optional); shapes: " +
           kShapes},
      {"solo-human", {StageDef{.Name = "execute", .FromParentType = true}}, false,
       "pipeline \"solo-human\": " + kBad + " — shape A needs \"execute\" then \"review\" (land optional); shapes: " +
           kShapes},
      {"x", {st("execute"), st("review")}, false,
       "pipeline \"x\": " + kBad +
           " — the \"execute\" stage sets neither runs_on_execute_host nor from_parent_type, so nothing decides which "
           "seats may claim it; shapes: " +
           kShapes},
      {"x", {st("brief"), hostExec(), st("review"), st("land")}, true, ""},
      {"x", {hostExec(), st("land")}, false,
       "pipeline \"x\": " + kBad +
           " — \"review\" follows \"execute\" in shape A, not \"land\"; v1 cannot add a second reviewer, as a stage "
           "or otherwise: every review stage runs ONE reviewer (can-review), and no flag or setting adds another; "
           "shapes: " +
           kShapes},
      {"x", {st("review"), st("land")}, false,
       "pipeline \"x\": " + kBad + " — the first work stage is \"review\"; shape A runs \"execute\" first; shapes: " +
           kShapes},
      {"x", {hostExec(), st("review"), st("review"), st("land")}, false,
       "pipeline \"x\": " + kBad +
           " — v1 cannot run a SECOND review stage, and has no other way to add a reviewer: every review stage runs "
           "ONE reviewer (can-review), and no flag or setting adds another, so `execute -> review -> security-review "
           "-> land` is not expressible. This definition has [review land] after \"review\"; shapes: " +
           kShapes},
      {"x", {hostExec(), st("review"), st("land"), st("land")}, false,
       "pipeline \"x\": " + kBad +
           " — nothing may follow \"review\" except an optional \"land\", and this definition has [land land]; "
           "shapes: " +
           kShapes},
      {"x", {st("scope")}, false,
       "pipeline \"x\": " + kBad +
           " — a lone \"scope\" stage must fan out, or nothing ever opens a stage that does work; shapes: " + kShapes},
      {"x", {scope("", true)}, false,
       "pipeline \"x\": " + kBad +
           " — a lone \"scope\" stage must name fan_out.child_template (shared_branch alone needs the "
           "\"execute\"/\"review\" stages in THIS definition, shape C); shapes: " +
           kShapes},
      {"x", {scope("nope", false)}, false,
       "pipeline \"x\": " + kBad +
           " — fan_out.child_template \"nope\" is not a definition this coordinator knows, so the parts it would "
           "create could never be dispatched"},
      {"x", {scope("plan-execute", false)}, false,
       "pipeline \"plan-execute\" (fan_out.child_template of x): " + kBad +
           " — shape A needs \"execute\" then \"review\" (land optional); shapes: " + kShapes},
      {"x", {scope("draft-review", false)}, false, ""},
      {"x", {scope("solo", true), hostExec(), st("review")}, false,
       "pipeline \"x\": " + kBad +
           " — shape C fans out onto a SHARED BRANCH and runs the work here, so it must not also name a "
           "child_template (\"solo\"); shapes: " +
           kShapes},
      {"x", {scope("solo", false), hostExec(), st("review")}, false,
       "pipeline \"x\": " + kBad +
           " — a \"scope\" stage followed by work stages is shape C and its fan_out must set shared_branch; shapes: " +
           kShapes},
      {"x", {st("scope"), hostExec(), st("review")}, false,
       "pipeline \"x\": " + kBad +
           " — a \"scope\" stage followed by work stages is shape C and its fan_out must set shared_branch; shapes: " +
           kShapes},
      {"x", {scope("", true), st("brief"), hostExec(), st("review"), st("land")}, true, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Built directly, without Validate. That is what lets the table hold two review or two land
    // stages, or land without review, which Validate would refuse before the shape is looked at.
    Definition d{.Name = c.name, .Stages = c.stages, .ParentLands = c.parentLands};
    // ForTemplate resolves draft-review and plan-execute but not nope, which is how the shape B
    // cases reach their three outcomes.
    base::Error e = SupportedCompositionWith(d, ForTemplate);
    // A nil error has an empty message, so this one comparison covers accepted and refused cases.
    EXPECT_EQ(e.Message(), c.want);
    // The text could match without the sentinel being wrapped, so its identity is tested as well.
    if (e) {
      EXPECT_TRUE(base::Is(e, ErrUnsupportedComposition()));
    }
  }
}

// The result depends on the lookup as well as on the definition: the same parent passes when the
// set supplies its child and fails when the lookup does not know that name.
TEST(CompositionTest, SetLookupResolvesCustomChildren) {
  Definition child{.Name = "child", .Stages = {hostExec(), StageDef{.Name = "review", .MinimumComplexity = 60}}};
  Definition parent{.Name = "parent", .Stages = {scope("child", false)}};
  auto set = NewSet({child, parent});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  auto lookup = [&](std::string_view n) { return set->Lookup(n); };
  EXPECT_FALSE(SupportedCompositionWith(parent, lookup));
  EXPECT_TRUE(SupportedCompositionWith(parent, ForTemplate));
}

// Workers as (tier, capabilities).
class FakeRegistry : public CountingRegistry {
 public:
  explicit FakeRegistry(std::vector<std::pair<int64_t, std::vector<std::string>>> workers)
      : workers_(std::move(workers)) {}
  // One worker has to meet the tier and hold every capability; two workers are not combined. An
  // empty caps list is met by any worker of sufficient tier, since all_of over nothing is true,
  // and an empty fleet meets nothing.
  bool Satisfiable(const std::vector<std::string>& caps, int64_t tier) const override {
    for (const auto& [t, held] : workers_) {
      if (t < tier) continue;
      bool all = std::all_of(caps.begin(), caps.end(), [&](const std::string& c) {
        return std::find(held.begin(), held.end(), c) != held.end();
      });
      if (all) return true;
    }
    return false;
  }
  int64_t Workers() const override { return static_cast<int64_t>(workers_.size()); }

 private:
  std::vector<std::pair<int64_t, std::vector<std::string>>> workers_;
};

// Turns errors into text so that one comparison covers their number, order and wording.
std::vector<std::string> messages(const std::vector<base::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

TEST(SatisfiableTest, Problems) {
  const Defaults defaults{.ExecuteCaps = {"can-execute"}, .ReviewChain = {{"can-review"}}};
  struct Case {
    Definition def;
    // In the first case tier 50 meets the review's own floor of 0 but not 60, which gives one
    // problem. In the second, 65 meets 60 but not the stage's 70.
    std::vector<std::pair<int64_t, std::vector<std::string>>> workers;
    Defaults defaults;
    // Listed by stage, then capability list, then floor. In the chain case the review asks four
    // questions, two lists at 0 and 60; the worker holds only can-review, so the senior list fails
    // at both floors.
    std::vector<std::string> want;
  };
  // clang-format off
  const Case cases[] = {
      {Definition{.Name = "x", .Stages = {hostExec(), st("review")}},
       {{50, {"can-review", "can-execute"}}},
       defaults,
       {"pipeline \"x\": stage 1 (review) requires [can-review]@60; no registered worker satisfies it"}},
      {Definition{.Name = "x", .Stages = {hostExec(), StageDef{.Name = "review", .MinimumComplexity = 70}}},
       {{65, {"can-review", "can-execute"}}},
       defaults,
       {"pipeline \"x\": stage 1 (review) requires [can-review]@70; no registered worker satisfies it"}},
      // An escalate rung checks every stage at 60 as well.
      {Definition{.Name = "e",
                  .Stages = {st("brief"), hostExec()},
                  .OnFailure = FailurePolicy{.WorkLadder = std::vector<Rung>{{.Action = "escalate"}}}},
       {{10, {"can-execute"}}},
       defaults,
       {"pipeline \"e\": stage 0 (brief) requires []@60; no registered worker satisfies it",
        "pipeline \"e\": stage 1 (execute) requires [can-execute]@60; no registered worker satisfies it"}},
      // required_caps replaces the defaults; land and brief with no caps need only the tier.
      {Definition{.Name = "r",
                  .Stages = {StageDef{.Name = "execute", .RequiredCaps = std::vector<std::string>{"gpu"}}, st("land")}},
       {{0, {"can-execute"}}},
       defaults,
       {"pipeline \"r\": stage 0 (execute) requires [gpu]@0; no registered worker satisfies it"}},
      // Every list of the review chain is checked; a scope falls back to the execute caps.
      {Definition{.Name = "c", .Stages = {scope("", true), hostExec(), st("review")}},
       {{90, {"can-review"}}},
       Defaults{.ExecuteCaps = {"can-execute"}, .ReviewChain = {{"can-review"}, {"can-review", "senior"}}},
       {"pipeline \"c\": stage 0 (scope) requires [can-execute]@0; no registered worker satisfies it",
        "pipeline \"c\": stage 1 (execute) requires [can-execute]@0; no registered worker satisfies it",
        "pipeline \"c\": stage 2 (review) requires [can-review senior]@0; no registered worker satisfies it",
        "pipeline \"c\": stage 2 (review) requires [can-review senior]@60; no registered worker satisfies it"}},
      {Definition{.Name = "s", .Stages = {scope("", true)}},
       {{90, {"can-plan"}}},
       Defaults{.ExecuteCaps = {"can-execute"}, .ScopeCaps = {"can-plan"}},
       {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakeRegistry reg(c.workers);
    EXPECT_EQ(messages(CheckDefinitionSatisfiable(c.def, reg, c.defaults)), c.want) << c.def.Name;
  }
}

TEST(SatisfiableTest, StartupLines) {
  auto set = NewSet(DefaultDefinitions());
  ASSERT_TRUE(set.has_value());
  // LandCaps is filled here, so a land stage needs more than a tier and the last part of the test
  // has something to miss.
  const Defaults defaults{.ExecuteCaps = {"can-execute"}, .ReviewChain = {{"can-review"}}, .LandCaps = {"can-land"}};

  std::ostringstream none;
  // Returns 0 because the check is skipped, and the text says so; the 7 is the number of built-in
  // definitions.
  EXPECT_EQ(WarnUnsatisfiable(none, *set, FakeRegistry({}), defaults), 0);
  EXPECT_EQ(none.str(),
            "pipeline config: 7 pipeline(s) loaded; no workers registered yet, so stage satisfiability was not "
            "checked\n");

  std::ostringstream staffed;
  FakeRegistry all({{100, {"can-execute", "can-review", "can-land"}}});
  EXPECT_EQ(WarnUnsatisfiable(staffed, *set, all, defaults), 0);
  EXPECT_EQ(staffed.str(), "");

  // Only the land capability is missing: one problem per landing definition.
  std::ostringstream short_;
  // The second worker holds nothing and changes no result, but it is counted: the summary reports
  // two workers registered.
  FakeRegistry noLand({{100, {"can-execute", "can-review"}}, {10, {}}});
  auto problems = CheckSatisfiable(*set, noLand, defaults);
  EXPECT_EQ(WarnUnsatisfiable(short_, *set, noLand, defaults), 4);
  // The number in each warning counts stages from 0, so land is 3 only where three stages come
  // before it.
  EXPECT_EQ(short_.str(),
            "pipeline config: WARNING: pipeline \"execute-review\": stage 2 (land) requires [can-land]@0; no "
            "registered worker satisfies it\n"
            "pipeline config: WARNING: pipeline \"plan-execute-shared\": stage 3 (land) requires [can-land]@0; no "
            "registered worker satisfies it\n"
            "pipeline config: WARNING: pipeline \"solo\": stage 2 (land) requires [can-land]@0; no registered worker "
            "satisfies it\n"
            "pipeline config: WARNING: pipeline \"bench\": stage 2 (land) requires [can-land]@0; no registered worker "
            "satisfies it\n"
            "pipeline config: 4 stage(s) no registered worker can staff; 2 worker(s) registered. Pipelines will park "
            "at those stages until a capable worker registers.\n");
  EXPECT_EQ(problems.size(), 4u);
}

}  // namespace
}  // namespace zk::config
