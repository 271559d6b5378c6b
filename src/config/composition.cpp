/*
 * Decides whether a pipeline definition's stages form a sequence that can be run, and whether
 * registered workers could take them. The composition check looks at a leading scope stage, if
 * there is one, and brings what remains to a single shape A test: the child's stages for shape B,
 * the stages after scope for shape C. The staffing check is separate: it turns a stage into
 * capability lists and tier floors and puts every pairing to the registry. Neither half calls the
 * other, so a definition can pass one and fail the other.
 */
#include "config/composition.h"

#include <algorithm>

#include "base/format.h"

namespace zk::config {

using base::Error;
using base::Errorf;

ZK_FIXED_ERROR(ErrUnsupportedComposition, "this stage composition is not one v1's reactor can run")

namespace {

constexpr std::string_view kShapes =
    "A [brief? execute review land?] · A' [brief? execute]: no review, a person reviews and merges · "
    "B [scope(fan_out child_template=<an A-shape>)] · C [scope(fan_out shared_branch) execute review land?]";

using StageSpan = std::vector<StageDef>;

StageSpan dropLeadingBrief(StageSpan stages) {
  if (!stages.empty() && stages.front().Name == "brief") stages.erase(stages.begin());
  return stages;
}

// The shape-A check of a stage list under a name and an optional context.
Error supportedSequence(const StageSpan& all, std::string_view name, std::string_view context) {
  std::string ctx = context.empty() ? std::string() : " (" + std::string(context) + ")";
  const Error& bad = ErrUnsupportedComposition();
  StageSpan stages = dropLeadingBrief(all);
  // Guards the reads of stages[0] and stages[1] below. The brief is already gone, so [brief
  // execute] counts as one stage and is refused here.
  if (stages.size() < 2) {
    return Errorf("pipeline %q%s: %w — shape A needs %q then %q (land optional); shapes: %s", name, ctx, bad, "execute",
                  "review", kShapes);
  }
  const StageDef& first = stages[0];
  if (first.Name != "execute") {
    return Errorf("pipeline %q%s: %w — the first work stage is %q; shape A runs %q first; shapes: %s", name, ctx, bad,
                  first.Name, "execute", kShapes);
  }
  if (!first.RunsOnExecuteHost && !first.FromParentType) {
    return Errorf(
        "pipeline %q%s: %w — the %q stage sets neither runs_on_execute_host nor from_parent_type, so nothing "
        "decides which seats may claim it; shapes: %s",
        name, ctx, bad, "execute", kShapes);
  }
  if (stages[1].Name != "review") {
    return Errorf(
        "pipeline %q%s: %w — %q follows %q in shape A, not %q; v1 cannot add a second reviewer, as a stage or "
        "otherwise: every review stage runs ONE reviewer (can-review), and no flag or setting adds another; "
        "shapes: %s",
        name, ctx, bad, "review", "execute", stages[1].Name, kShapes);
  }
  if (stages.size() == 2 || (stages.size() == 3 && stages[2].Name == "land")) return Error();
  // Starts after review, so a review found in this list is a second one: [execute review review
  // land] leaves [review land], while [execute review land land] leaves [land land] and gets the
  // last message.
  std::vector<std::string> rest;
  for (size_t i = 2; i < stages.size(); ++i) rest.push_back(stages[i].Name);
  if (std::find(rest.begin(), rest.end(), "review") != rest.end()) {
    return Errorf(
        "pipeline %q%s: %w — v1 cannot run a SECOND review stage, and has no other way to add a reviewer: every "
        "review stage runs ONE reviewer (can-review), and no flag or setting adds another, so `execute -> review -> "
        "security-review -> land` is not expressible. This definition has %v after %q; shapes: %s",
        name, ctx, bad, rest, "review", kShapes);
  }
  return Errorf(
      "pipeline %q%s: %w — nothing may follow %q except an optional %q, and this definition has %v; "
      "shapes: %s",
      name, ctx, bad, "review", "land", rest, kShapes);
}

}  // namespace

Error SupportedCompositionWith(const Definition& d, const DefinitionLookup& lookup) {
  const Error& bad = ErrUnsupportedComposition();
  if (d.Stages.size() == 1 && d.Stages[0].Name == "scope") {
    const auto& fan = d.Stages[0].FanOut;
    if (!fan) {
      return Errorf(
          "pipeline %q: %w — a lone %q stage must fan out, or nothing ever opens a stage that does work; shapes: %s",
          d.Name, bad, "scope", kShapes);
    }
    if (fan->ChildTemplate.empty()) {
      return Errorf(
          "pipeline %q: %w — a lone %q stage must name fan_out.child_template (shared_branch alone needs the %q/%q "
          "stages in THIS definition, shape C); shapes: %s",
          d.Name, bad, "scope", "execute", "review", kShapes);
    }
    // An empty std::function would throw if called, so a missing lookup is treated like an unknown
    // template.
    std::optional<Definition> child = lookup ? lookup(fan->ChildTemplate) : std::nullopt;
    if (!child) {
      return Errorf(
          "pipeline %q: %w — fan_out.child_template %q is not a definition this coordinator knows, so the parts it "
          "would create could never be dispatched",
          d.Name, bad, fan->ChildTemplate);
    }
    // The child goes straight to the shape A test, not back through this function. A child that
    // starts with scope is therefore refused, and so is an execute-only one, even if it is named
    // solo-human.
    return supportedSequence(child->Stages, child->Name, "fan_out.child_template of " + d.Name);
  }
  if (d.Stages.size() > 1 && d.Stages[0].Name == "scope") {
    const auto& fan = d.Stages[0].FanOut;
    if (fan && fan->SharedBranch && !fan->ChildTemplate.empty()) {
      return Errorf(
          "pipeline %q: %w — shape C fans out onto a SHARED BRANCH and runs the work here, so it must not also name "
          "a child_template (%q); shapes: %s",
          d.Name, bad, fan->ChildTemplate, kShapes);
    }
    // Cuts off only the scope. A brief may still follow it, since the sequence check drops that
    // one: [scope brief execute review land] is judged as [execute review land].
    if (fan && fan->SharedBranch) {
      return supportedSequence(StageSpan(d.Stages.begin() + 1, d.Stages.end()), d.Name, "");
    }
    return Errorf(
        "pipeline %q: %w — a %q stage followed by work stages is shape C and its fan_out must set "
        "shared_branch; shapes: %s",
        d.Name, bad, "scope", kShapes);
  }
  // Shape A' is tied to this one name. The same lone execute stage under another name, with
  // parent_lands set, or with only from_parent_type falls through to shape A and is refused for
  // having no review.
  if (d.Name == "solo-human" && !d.ParentLands) {
    StageSpan rest = dropLeadingBrief(d.Stages);
    if (rest.size() == 1 && rest[0].Name == "execute" && rest[0].RunsOnExecuteHost) return Error();
  }
  return supportedSequence(d.Stages, d.Name, "");
}

namespace {

// The tiers a stage has to be staffed at: its own minimum, plus MinReviewFloor where it applies. A
// review with minimum 0 gives {0, 60}, one with 70 gives {70, 60}, and one with 60 stays at {60}
// because the lambda skips a value already present.
std::vector<int64_t> stageFloors(const Definition& d, const StageDef& s) {
  std::vector<int64_t> floors{s.MinimumComplexity};
  auto add60 = [&] {
    if (std::find(floors.begin(), floors.end(), MinReviewFloor) == floors.end()) floors.push_back(MinReviewFloor);
  };
  if (s.Name == "review") add60();
  // The ladder belongs to the definition, so one escalate rung adds the floor to every stage in
  // it, brief and land included.
  if (d.OnFailure && d.OnFailure->WorkLadder) {
    const auto& ladder = *d.OnFailure->WorkLadder;
    if (std::any_of(ladder.begin(), ladder.end(), [](const Rung& r) { return r.Action == "escalate"; })) add60();
  }
  return floors;
}

// Each inner list is a separate requirement. A stage that needs no capability yields one empty
// list, not an empty result: the caller loops over these lists, so without one the tier would go
// unchecked too.
std::vector<std::vector<std::string>> stageCapLists(const StageDef& s, const Defaults& defaults) {
  if (s.RequiredCaps && !s.RequiredCaps->empty()) return {*s.RequiredCaps};
  if (s.Name == "execute") return {defaults.ExecuteCaps};
  if (s.Name == "scope") return {defaults.ScopeCaps.empty() ? defaults.ExecuteCaps : defaults.ScopeCaps};
  if (s.Name == "review") {
    if (defaults.ReviewChain.empty()) return {{}};
    return defaults.ReviewChain;
  }
  if (s.Name == "land") return {defaults.LandCaps};
  return {{}};
}

}  // namespace

// Adds one problem per stage, list and floor that fails, in that nesting order, so a review with
// two chain lists and two floors can add four.
std::vector<Error> CheckDefinitionSatisfiable(const Definition& d, const Registry& registry, const Defaults& defaults) {
  std::vector<Error> problems;
  for (size_t i = 0; i < d.Stages.size(); ++i) {
    const StageDef& s = d.Stages[i];
    std::vector<int64_t> floors = stageFloors(d, s);
    for (const auto& caps : stageCapLists(s, defaults)) {
      for (int64_t floor : floors) {
        if (!registry.Satisfiable(caps, floor)) {
          problems.push_back(Errorf("pipeline %q: stage %d (%s) requires %v@%d; no registered worker satisfies it",
                                    d.Name, i, s.Name, caps, floor));
        }
      }
    }
  }
  return problems;
}

std::vector<Error> CheckSatisfiable(const Set& set, const Registry& registry, const Defaults& defaults) {
  std::vector<Error> all;
  for (const Definition& d : set.Definitions()) {
    auto problems = CheckDefinitionSatisfiable(d, registry, defaults);
    all.insert(all.end(), problems.begin(), problems.end());
  }
  return all;
}

int64_t WarnUnsatisfiable(std::ostream& out, const Set& set, const CountingRegistry& registry,
                          const Defaults& defaults) {
  // Zero here means that nothing was checked, not that every stage can be staffed.
  if (registry.Workers() == 0) {
    out << base::Sprintf(
        "pipeline config: %d pipeline(s) loaded; no workers registered yet, so stage satisfiability was not "
        "checked\n",
        set.Definitions().size());
    return 0;
  }
  auto problems = CheckSatisfiable(set, registry, defaults);
  for (const Error& p : problems) out << base::Sprintf("pipeline config: WARNING: %v\n", p);
  if (!problems.empty()) {
    out << base::Sprintf(
        "pipeline config: %d stage(s) no registered worker can staff; %d worker(s) registered. Pipelines will park "
        "at those stages until a capable worker registers.\n",
        problems.size(), registry.Workers());
  }
  return static_cast<int64_t>(problems.size());
}

}  // namespace zk::config
