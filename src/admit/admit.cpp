/*
 * Decides whether a new task may enter the store and whether a named worker may take an existing
 * one. Each entry point applies its rules one after another, returns at the first refusal and
 * leaves the write to the end, so a refused request changes nothing. Creation asks IsExecutorTask
 * only on a shared host. The claim and its dry run share the worker lookup and the mapping of task
 * errors, which keeps their answers alike. Nothing is kept here between calls: the state is in the
 * store that the caller passes in.
 */
#include "admit/admit.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/definition.h"
#include "config/tags.h"
#include "store/access/capabilities.h"
#include "store/claim/claim.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines.h"
#include "store/projects/projects.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

namespace zk::admit {

namespace {

using zk::wire::Task;

Answer refusal(int status, std::string text) { return {status, std::move(text)}; }
// The claim's refusals answer as a JSON object.
Answer claimRefusal(std::string text) { return {409, std::move(text), true}; }

// Fields whose values only the coordinator writes.
std::string coordinatorOwnedField(const Task& t) {
  // The first field found is the one reported: with both a result reference and the status
  // "claimed" set, the answer is resultRef. An empty string means the caller set none of them.
  if (!t.AssignedWorker.empty()) return "assignedWorker";
  if (!t.ResultRef.empty()) return "resultRef";
  // A caller may spell out "queued", since that is no more than a new task's own state.
  if (!t.Status.empty() && t.Status != "queued") return "status";
  return "";
}

// Only the first stage counts, and it needs both the name and the execute host. A name that is no
// shipped template gives false.
bool shippedTemplateIsExecuteShaped(std::string_view name) {
  auto d = config::ForTemplate(name);
  return d && !d->Stages.empty() && d->Stages.front().Name == "execute" && d->Stages.front().RunsOnExecuteHost;
}

bool isShippedTemplate(std::string_view name) { return config::ForTemplate(name).has_value(); }

// Why a new task may not join the named project; Status 200 when it may.
Answer projectRefusal(zk::store::Store& st, const base::Context& ctx, const std::string& name) {
  // Two layers: an empty result is a failed read, and a result holding nothing is a project that
  // isn't there.
  auto project = zk::store::GetProject(st, ctx, name);
  if (!project) return refusal(500, project.error().Message());
  if (!*project) {
    // The list only improves the message. If it can't be read or is empty, the caller still gets
    // the 400 for the unknown project.
    auto all = zk::store::ListProjects(st, ctx);
    if (!all || all->empty()) return refusal(400, base::Sprintf("project %q does not exist", name));
    std::vector<std::string> names;
    for (const auto& p : *all) names.push_back(p.Name);
    std::sort(names.begin(), names.end());
    return refusal(
        400, base::Sprintf("project %q does not exist -- known projects: %s", name, base::JoinStrings(names, ", ")));
  }
  if ((*project)->Status == "retired") {
    return refusal(409, base::Sprintf("project %q is retired \u2014 reactivate it before adding work", name));
  }
  return {};
}

// The registered worker of that name, or the refusal of a claim for it.
std::variant<zk::wire::Worker, Answer> claimant(zk::store::Store& st, const base::Context& ctx,
                                                const std::string& name) {
  // Both claim functions come through here, so an unknown worker gets the same text from the claim
  // and from the dry run.
  auto worker = zk::store::GetWorkerByName(st, ctx, name);
  if (!worker) return refusal(500, "registry lookup failed");
  if (!*worker) return refusal(404, "worker " + name + " is not registered");
  return std::move(**worker);
}

// A read or claim of the named task that failed: a missing row answers as
// an unknown route does.
Answer taskFailure(const base::Error& err) {
  if (base::Is(err, base::ErrNoRows())) return refusal(404, "404 page not found");
  return refusal(500, err.Message());
}

}  // namespace

// Settles what it can from the task's type and the shipped templates before it reads the store. A
// read that fails counts as yes, which CreateTask turns into a refusal.
bool IsExecutorTask(zk::store::Store& st, const base::Context& ctx, const Task& t) {
  if (t.Type == "execute" || t.Type == "review") return true;
  if (shippedTemplateIsExecuteShaped(t.Pipeline)) return true;
  if (t.Pipeline.empty()) return false;
  // A stored definition may replace a shipped template of the same name, so a shipped template
  // that looked harmless above is final only when no stored row carries its name.
  if (isShippedTemplate(t.Pipeline)) {
    auto stored = zk::store::StoredPipelineDefinitions(st, ctx);
    if (!stored) {
      base::Logf(
          "create task: pipeline %q: stored definitions could not be read (%v); refusing it on the shared "
          "host",
          t.Pipeline, stored.error());
      return true;
    }
    bool overridden =
        std::any_of(stored->begin(), stored->end(), [&](const auto& row) { return row.Name == t.Pipeline; });
    if (!overridden) return false;
  }
  auto set = zk::store::PipelineSet(st, ctx);
  if (!set) {
    base::Logf("create task: pipeline %q: the definition set could not be read (%v); refusing it on the shared host",
               t.Pipeline, set.error());
    return true;
  }
  auto d = set->Lookup(t.Pipeline);
  if (!d) return false;
  // Wider than the test for shipped templates: a stage named execute counts in any position and on
  // any host. Stages plan then execute give true here, though the shipped test would say false.
  return std::any_of(d->Stages.begin(), d->Stages.end(), [](const auto& stage) { return stage.Name == "execute"; });
}

// The request is taken by value, so the tags and the parent link can be rewritten in place without
// touching the caller's task. The audit entry is a pointer and stays the caller's.
Answer CreateTask(zk::store::Store& st, const base::Context& ctx, TaskRequest req) {
  Task& t = req.Task;
  if (!req.CallerIsAdmin) {
    if (std::string field = coordinatorOwnedField(t); !field.empty()) {
      return refusal(400, base::Sprintf("%s is set by the coordinator, not by whoever creates a task", field));
    }
  }
  if (!t.Pipeline.empty() && !zk::store::IsDispatchableTemplate(st, ctx, t.Pipeline)) {
    return refusal(400, base::Sprintf("pipeline %q is not a template this coordinator can dispatch -- known "
                                      "templates: %s (or empty for a plain task)",
                                      t.Pipeline, base::JoinStrings(zk::store::DispatchableTemplates(st, ctx), ", ")));
  }
  if (!t.Tags.empty()) {
    auto tags = config::ValidateTags(t.Tags);
    if (!tags) return refusal(400, tags.error().Message());
    // From here on the task carries the list the validation returned, not the one the caller sent.
    t.Tags = std::move(*tags);
  }
  if (!t.Project.empty()) {
    if (Answer refused = projectRefusal(st, ctx, t.Project); refused.Status != 200) return refused;
  }
  // The flag is tested first, so a host that isn't shared never reads the pipeline definitions for
  // this rule.
  if (req.SharedHost && IsExecutorTask(st, ctx, t)) {
    return refusal(403, "the agentic executor is not available on the shared host \u2014 self-host to run code");
  }
  // Work nobody could do, or that could never start, is refused while the
  // caller can still say what was meant.
  if (base::TrimSpace(t.Brief).empty()) {
    return refusal(400, "brief is empty: a task is run from its brief, so say what it should do");
  }
  if (!t.Deps.empty()) {
    auto missing = zk::store::MissingTasks(st, ctx, t.Deps);
    if (!missing) return refusal(500, missing.error().Message());
    if (!missing->empty()) {
      return refusal(400, base::Sprintf("deps name no task: %s. A task waits until every dependency is done, so it "
                                        "would never run; `zelto board --all` lists the task ids",
                                        base::JoinStrings(*missing, ", ")));
    }
  }
  // Dropped without a refusal, and for an admin too: a parent link in the request never reaches
  // the store.
  t.SpawnedFrom.clear();
  auto id = zk::store::CreateTask(st, ctx, t, req.Audit);
  if (!id) {
    // A capability nobody can hold is the caller's mistake, not the store's.
    return refusal(base::Is(id.error(), zk::store::ErrUnknownCapability()) ? 400 : 500, id.error().Message());
  }
  Answer done;
  done.ID = std::move(*id);
  return done;
}

Answer ClaimTask(zk::store::Store& st, const base::Context& ctx, const ClaimRequest& req) {
  if (base::TrimSpace(req.Worker).empty()) return refusal(400, "worker is required");
  auto found = claimant(st, ctx, req.Worker);
  // The variant holds either the worker or a finished refusal; get_if gives null for the worker.
  // The reference taken next points into found, which must outlive it.
  if (auto* refused = std::get_if<Answer>(&found)) return std::move(*refused);
  const zk::wire::Worker& worker = std::get<zk::wire::Worker>(found);
  // Asked before the task is read, so a caller who may not claim for this worker gets no answer
  // about the task. Status 0 tells the HTTP layer that the reply is already written.
  if (req.MayClaimFor && !req.MayClaimFor(worker)) return refusal(0, "");
  int64_t tier = worker.MaxTier;
  std::string label = "worker " + req.Worker;
  // A model of blanks alone leaves the worker's own tier in force. The tier is looked up by the
  // trimmed name, while the label repeats the model as it was sent.
  if (std::string model = base::TrimSpace(req.Model); !model.empty()) {
    tier = zk::wire::TierForModel(model);
    label = "model " + req.Model;
  }
  auto task = zk::store::GetTask(st, ctx, req.TaskID);
  if (!task) return taskFailure(task.error());
  // A complexity of 0 asks for no tier. With complexity 3, a worker of tier 2 is refused with
  // "worker w1 (tier 2) cannot claim a task requiring tier 3".
  if (task->Complexity > 0 && tier < task->Complexity) {
    return claimRefusal(
        base::Sprintf("%s (tier %d) cannot claim a task requiring tier %d", label, tier, task->Complexity));
  }
  // Asked before the claim because the verdict carries a reason to show. A good verdict does not
  // settle it: the claim below can still fail, and its error is mapped separately.
  auto verdict = zk::store::WouldClaim(st, ctx, worker.ID, req.TaskID);
  if (!verdict) return refusal(500, verdict.error().Message());
  if (!verdict->Eligible) return claimRefusal(verdict->Refusal);
  auto claimed = zk::store::ClaimTaskAsWithTier(st, ctx, req.TaskID, worker.ID, tier, req.Audit);
  if (!claimed) {
    // Must come before taskFailure, which singles out only a missing row and would answer a worker
    // at its cap as a server error.
    if (base::Is(claimed.error(), zk::store::ErrHeldClaimCap())) return claimRefusal(claimed.error().Message());
    return taskFailure(claimed.error());
  }
  return {204};
}

ClaimVerdict WouldClaimTask(zk::store::Store& st, const base::Context& ctx, const std::string& worker,
                            const std::string& task_id) {
  // The trimmed name is used for the lookup as well as for the blank check, so " w1 " finds w1.
  const std::string name = base::TrimSpace(worker);
  if (name.empty()) return {refusal(400, "worker is required")};
  auto found = claimant(st, ctx, name);
  if (auto* refused = std::get_if<Answer>(&found)) return {std::move(*refused)};
  // Read only to learn that the task exists, which gives a missing one the same 404 as in the
  // claim; its contents are not used.
  if (auto task = zk::store::GetTask(st, ctx, task_id); !task) return {taskFailure(task.error())};
  auto verdict = zk::store::WouldClaim(st, ctx, std::get<zk::wire::Worker>(found).ID, task_id);
  if (!verdict) return {refusal(500, verdict.error().Message())};
  // Makes sure that a 200 saying "not eligible" comes with a reason the caller can show.
  if (!verdict->Eligible && base::TrimSpace(verdict->Refusal).empty()) {
    return {refusal(500, "the decision refused the claim without naming a reason")};
  }
  return {Answer{}, verdict->Eligible, verdict->Refusal};
}

}  // namespace zk::admit
