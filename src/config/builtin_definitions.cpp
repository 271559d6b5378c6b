// The pipeline definitions every coordinator ships.
#include "config/definition.h"

namespace zk::config {

namespace {

// Work failures get a single retry rung, operational ones retry with Max 3 and no backoff. Each
// call builds a fresh policy, so no two definitions share one.
FailurePolicy retryLadder() {
  FailurePolicy p;
  p.WorkLadder = std::vector<Rung>{Rung{.Action = "retry"}};
  p.Operational = OperationalPolicy{.Action = "retry", .Max = 3, .Backoff = "none"};
  return p;
}

StageDef hostExecute() { return StageDef{.Name = "execute", .RunsOnExecuteHost = true}; }

StageDef review() { return StageDef{.Name = "review", .MinimumComplexity = MinReviewFloor}; }

StageDef humanLand() { return StageDef{.Name = "land", .Gates = {GateDef{.Kind = "human-land"}}}; }

}  // namespace

std::vector<Definition> DefaultDefinitions() {
  std::vector<Definition> out;
  // Names tie the entries together: DecomposeOnFail points at plan-execute, whose scope stage fans
  // out into execute-review children. Renaming either means changing the other entry too.
  out.push_back(Definition{.Name = "execute-review",
                           .Stages = {hostExecute(), review(), humanLand()},
                           .ParentLands = true,
                           .OnFailure = retryLadder(),
                           .FailWhen = {"committed=false"},
                           .DecomposeOnFail = "plan-execute"});
  out.push_back(Definition{.Name = "draft-review",
                           .Stages = {StageDef{.Name = "execute", .FromParentType = true}, review()},
                           .OnFailure = retryLadder()});
  out.push_back(Definition{
      .Name = "plan-execute",
      .Stages = {StageDef{.Name = "scope", .FanOut = FanOutDef{.ChildTemplate = "execute-review"}}},
  });
  // Unlike plan-execute, this one fans out on a shared branch and then has its own execute, review
  // and land stages. Its work ladder is set but empty, so it holds no retry rung.
  out.push_back(Definition{
      .Name = "plan-execute-shared",
      .Stages = {StageDef{.Name = "scope", .FanOut = FanOutDef{.SharedBranch = true}}, hostExecute(), review(),
                 humanLand()},
      .ParentLands = true,
      .OnFailure = FailurePolicy{.WorkLadder = std::vector<Rung>{}},
  });
  out.push_back(Definition{.Name = "solo",
                           .Stages = {hostExecute(), review(), humanLand()},
                           .ParentLands = true,
                           .OnFailure = retryLadder(),
                           .FailWhen = {"committed=false"}});
  out.push_back(Definition{
      .Name = "solo-human", .Stages = {hostExecute()}, .OnFailure = retryLadder(), .FailWhen = {"committed=false"}});
  // Changing a copy keeps the base ref to bench alone; the other entries get fresh stages from
  // hostExecute().
  StageDef benchExecute = hostExecute();
  benchExecute.ExecuteConfig = ExecuteConfig{.BaseRef = "bench/main"};
  out.push_back(Definition{.Name = "bench",
                           .Stages = {benchExecute, review(), humanLand()},
                           .ParentLands = true,
                           .OnFailure = retryLadder(),
                           .FailWhen = {"committed=false"}});
  return out;
}

// The match is exact, and an unknown name gives nullopt. Moving out of the list is fine because
// each call builds its own, which the range-for keeps alive until the loop ends.
std::optional<Definition> ForTemplate(std::string_view name) {
  for (auto& d : DefaultDefinitions()) {
    if (d.Name == name) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace zk::config
