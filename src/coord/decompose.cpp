// Passes 3 and 4: a finished plan becomes its subtasks, and a parent whose
// subtasks are child pipelines ends when they have all landed or one failed.
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/passes_internal.h"
#include "store/pipelines/decompose.h"
#include "store/tasks/tasks.h"

namespace zk::coord {

using base::Errorf;
using base::Logf;
using base::Sprintf;

namespace {

// Searched for anywhere in the lower-cased text, so a new phrase must be written in lower case.
// The same goes for kBareSteps.
constexpr std::string_view kTemporaryEdits[] = {"temporarily ", "temporary change", "revert the mutation",
                                                "undo the change"};
// These count only at the start of a subtask or straight after "only ", because real work may well
// end with such a step.
constexpr std::string_view kBareSteps[] = {"stage and commit",       "commit all changes", "commit the changes",
                                           "run the test suite",     "run go test",        "execute go build",
                                           "run the full test suite"};

}  // namespace

// Returns the reason for dropping the subtask, or an empty string to keep it. "Add the flag, then
// run the test suite" is kept, while "Then only run the test suite" is dropped. The text must be
// trimmed first, or a leading blank hides a phrase at the start.
std::string notASubtask(std::string_view subtask) {
  const std::string text = base::ToLower(subtask);
  for (std::string_view phrase : kTemporaryEdits) {
    if (text.find(phrase) != std::string::npos) return "temporary edit with no owning revert";
  }
  for (std::string_view phrase : kBareSteps) {
    if (text.starts_with(phrase) || text.find("only " + std::string(phrase)) != std::string::npos) {
      return "bare verification or commit step";
    }
  }
  return "";
}

std::vector<std::string> parseSubtasks(std::string_view plan_result) {
  // Planners wrap the array in prose however often they are told not to.
  const size_t open = plan_result.find('[');
  if (open == std::string_view::npos) return {};
  // The span runs from the first opening to the last closing bracket. Prose around one array is
  // harmless, but a second bracket pair after it makes the span invalid JSON and the result empty.
  const size_t close = plan_result.rfind(']');
  if (close == std::string_view::npos || close < open) return {};
  std::vector<std::string> items;
  if (!base::json::Unmarshal(plan_result.substr(open, close - open + 1), items)) return {};
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string text = base::TrimSpace(item);
    if (text.empty()) continue;
    if (std::string reason = notASubtask(text); !reason.empty()) {
      Logf("planner: dropping subtask (%s): %.80q", reason, text);
      continue;
    }
    out.push_back(std::move(text));
    // Counts kept subtasks, not items read, so dropped ones use up no place. Items after the limit
    // are neither examined nor logged.
    if (out.size() == static_cast<size_t>(kPlanSubtaskLimit)) break;
  }
  return out;
}

// The set removes duplicates and sorts, so the result does not depend on the order of either list.
std::vector<std::string> sharedChainCaps(const Reactor& r, const std::vector<std::string>& parent_caps) {
  std::set<std::string> caps(ReactorAccess::executeCaps(r).begin(), ReactorAccess::executeCaps(r).end());
  caps.insert(parent_caps.begin(), parent_caps.end());
  return {caps.begin(), caps.end()};
}

// Does nothing until the plan task is done. A plan without usable subtasks fails the parent;
// otherwise the subtasks are created as child pipelines or as a chain of execute tasks. A plan
// that cannot be read is only logged, while a failed read of the parent is returned as an error.
base::Result<> planPass(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                        const wire::Pipeline& p) {
  store::Store& st = ReactorAccess::st(r);
  auto plan = store::GetTaskSummary(st, ctx, p.DraftTask, store::TaskTexts{.ResultRef = true});
  if (!plan) {
    Logf("get plan %q: %v", p.DraftTask, plan.error());
    return {};
  }
  if (plan->Status != "done") return {};
  auto parent = store::GetTask(st, ctx, p.ParentTask);
  if (!parent) return base::Fail(Errorf("get parent %q: %w", p.ParentTask, parent.error()));
  const std::vector<std::string> subtasks = parseSubtasks(plan->ResultRef);
  if (subtasks.empty()) {
    return failPipeline(r, ctx, p.ParentTask, "decomposition: planner produced no usable subtasks");
  }

  const bool per_part = shape.isPerPart();
  std::vector<std::string> refs;
  for (const std::string& ref : parent->ContextRefs) {
    // A rejected review concerns the parent's own earlier attempt, so it is not passed on. The
    // other references go to every child.
    if (!ref.starts_with(kRefRejectedReview)) refs.push_back(ref);
  }
  const std::vector<std::string> caps =
      per_part ? std::vector<std::string>{} : sharedChainCaps(r, parent->RequiredCaps);
  std::vector<wire::Task> tasks;
  for (const std::string& text : subtasks) {
    wire::Task t;
    t.Brief = text;
    t.Priority = parent->Priority;
    t.Complexity = parent->Complexity;
    t.ContextRefs = refs;
    t.Project = parent->Project;
    t.SpawnedFrom = p.ParentTask;
    if (per_part) {
      t.Type = "pipeline";
      t.Pipeline = shape.firstStage()->FanOut->ChildTemplate;
    } else {
      // Workers claim the parts directly; each later one waits until the
      // shared pass readies it on the branch of the one before.
      t.Type = "execute";
      t.RequiredCaps = caps;
      // The list is still empty only for the first subtask, so that one starts queued and the
      // later ones blocked.
      t.Status = tasks.empty() ? "queued" : "blocked";
    }
    tasks.push_back(std::move(t));
  }
  // One transaction: a failure part-way leaves no children and no list, so
  // the next tick decomposes the plan afresh rather than twice.
  auto ids = store::CreateSubtasks(st, ctx, p.ParentTask, tasks, per_part);
  if (!ids) {
    // When spawnGuard accepts the error, for instance because the parent has ended meanwhile, the
    // pass ends without one. Any other error goes back to the caller.
    if (spawnGuard(r, ctx, tick, ids.error(), p.ParentTask, "decompose")) return {};
    return base::Fail(
        Errorf(per_part ? "create subtask for %q: %w" : "create shared subtask for %q: %w", p.ParentTask, ids.error()));
  }
  Logf("decomposed pipeline %s (%s) into %d subtasks: %v", p.ParentTask, p.Template, ids->size(), *ids);
  return {};
}

// One failed child fails the parent at once, even while others are unfinished. An empty list would
// leave all_done true and complete the parent, so the children must be recorded before this runs.
base::Result<> perPartPass(Reactor& r, const base::Context& ctx, const wire::Pipeline& p) {
  bool failed = false, all_done = true;
  for (const std::string& id : p.Subtasks) {
    auto t = store::GetTaskSummary(ReactorAccess::st(r), ctx, id);
    // An unreadable child leaves the parent as it is, since neither outcome can be decided without
    // its status.
    if (!t) return base::Fail(Errorf("get subtask %q: %w", id, t.error()));
    if (t->Status == "failed") failed = true;
    if (t->Status != "done") all_done = false;
  }
  if (failed) return failPipeline(r, ctx, p.ParentTask, "decomposition: a subtask failed");
  if (!all_done) return {};
  const size_t n = p.Subtasks.size();
  if (auto res = completePipeline(r, ctx, p.ParentTask, Sprintf("decomposed into %d subtasks, all landed", n)); !res)
    return res;
  Logf("decomposition %s complete: all %d subtasks done", p.ParentTask, n);
  return {};
}

}  // namespace zk::coord
