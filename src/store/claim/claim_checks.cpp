// The dispatch rules a claim applies to one queued task, in their fixed
// order, each refusal a sentence that says why.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/claim/claim.h"
#include "store/claim/claim_internal.h"
#include "store/codecs_internal.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/policy.h"
#include "store/pipelines/pipelines.h"
#include "store/settings.h"
#include "store/spend/budgets.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"
#include "wire/schedule.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using base::Sprintf;
using wire::StrList;

// Judges whether one queued task may go to one worker, and says why not when it may not. The
// worker's row and a set of worker-wide facts are read first, candidate rows are decoded into
// claimCandidate, and candidateEligible then runs the rules in a fixed order and returns the first
// refusal, or "" when none applies. A refusal is an ordinary value; an error means the judgement
// itself could not be made. The claimFacts object passed by reference doubles as a cache that the
// rules fill as they go, so one instance must serve one worker only.
Result<claimWorker> loadClaimWorker(Store& s, std::string_view worker_id) {
  auto row = db(s).QueryRow(
      "SELECT COALESCE(name, ''), capabilities, COALESCE(max_tier, 0), pipelines, COALESCE(unavailable_until, 0) "
      "FROM workers WHERE id = ?",
      {worker_id});
  if (!row) return Fail(Errorf("load worker %q: %w", worker_id, row.error()));
  // The reads are positional and must follow the SELECT list exactly. Text and Int are not checked
  // one by one, so the Done call at the end must stay.
  RowReader c(*row);
  claimWorker w;
  w.id = std::string(worker_id);
  w.name = c.Text();
  auto caps = scanStrList(c);
  if (!caps) return Fail(Errorf("load worker %q: %w", worker_id, caps.error()));
  w.capabilities = std::move(*caps);
  w.maxTier = c.Int();
  auto scope = scanStrList(c);
  if (!scope) return Fail(Errorf("load worker %q: %w", worker_id, scope.error()));
  w.pipelines = std::move(*scope);
  w.unavailableUntil = c.Int();
  if (auto r = c.Done(); !r) return Fail(Errorf("load worker %q: %w", worker_id, r.error()));
  return w;
}

// A column added here needs its read at the same position in decodeCandidate. The three list
// columns go without COALESCE because scanStrList reads them. A NULL created becomes 0, which
// makes the task look very old, so neither the tier grace window nor the avoided-worker hold
// applies to it.
const char* const kCandidateColumns =
    "id, COALESCE(type, ''), deps, required_caps, COALESCE(project, ''), COALESCE(complexity, 0), "
    "COALESCE(tier_strict, 0), COALESCE(created, 0), COALESCE(schedule, ''), context_refs, "
    "COALESCE(avoid_worker, '')";

// Lists are decoded only here, for the candidates actually judged.
Result<claimCandidate> decodeCandidate(RowReader& r) {
  // Reads the columns in the order of kCandidateColumns and does not call Done, so a caller that
  // selected further columns can go on reading from r.
  claimCandidate c;
  c.id = r.Text();
  c.taskType = r.Text();
  auto deps = scanStrList(r);
  if (!deps) return Fail(deps.error());
  c.deps = std::move(*deps);
  auto req = scanStrList(r);
  if (!req) return Fail(req.error());
  c.required = std::move(*req);
  c.project = r.Text();
  c.complexity = r.Int();
  c.tierStrict = r.Int() != 0;
  c.created = r.Int();
  c.schedule = r.Text();
  auto refs = scanStrList(r);
  if (!refs) return Fail(refs.error());
  c.contextRefs = std::move(*refs);
  c.avoidWorker = r.Text();
  return c;
}

namespace {

// One body for both row types. Unlike the RowReader overload it finishes the row with Done, so it
// suits only queries that select the candidate columns and nothing after them.
template <class R>
Result<claimCandidate> decodeWholeCandidate(const R& row) {
  RowReader c(row);
  auto candidate = decodeCandidate(c);
  if (!candidate) return candidate;
  return c.Done(std::move(*candidate));
}

}  // namespace

Result<claimCandidate> decodeCandidate(const Row& row) { return decodeWholeCandidate(row); }
Result<claimCandidate> decodeCandidate(const Cursor& row) { return decodeWholeCandidate(row); }

// Each optional clause adds its placeholder and its parameter together, so the two stay in step.
// With max_priority 3 and project "x" the text gains "priority <= ? AND project = ?" and the
// parameters are 3, then "x". Lower numbers come first in the order, so the ceiling keeps the more
// urgent tasks.
candidateQuery queuedCandidateQuery(std::string_view project, std::optional<int64_t> max_priority) {
  candidateQuery q;
  q.sql = std::string("SELECT ") + kCandidateColumns +
          " FROM tasks WHERE status = 'queued' AND (pipeline IS NULL OR pipeline = '')";
  if (max_priority) {
    q.sql += " AND priority <= ?";
    q.params.emplace_back(*max_priority);
  }
  if (!project.empty()) {
    q.sql += " AND project = ?";
    q.params.emplace_back(project);
  }
  q.sql += " ORDER BY priority ASC, created ASC";
  return q;
}

const char* const kHeldClaimsSQL = "SELECT COUNT(*) FROM tasks WHERE status = 'claimed' AND assigned_worker = ?";

Result<int64_t> heldClaims(Store& s, std::string_view worker_id) {
  auto row = db(s).QueryRow(kHeldClaimsSQL, {worker_id});
  if (!row) return Fail(Errorf("count held claims of %q: %w", worker_id, row.error()));
  RowReader c(*row);
  return c.Done(c.Int());
}

Result<capCheck> claimCapRefusal(Store& s, const base::Context& ctx, std::string_view worker_id) {
  // A cap of 0 or less turns the rule off, and the held claims are then not even counted. With a
  // cap of 3, a worker holding 2 passes and one holding 3 is refused, since the new claim would be
  // the fourth.
  int64_t cap = MaxHeldClaims(s, ctx);
  if (cap <= 0) return capCheck{"", cap};
  auto held = heldClaims(s, worker_id);
  if (!held) return Fail(held.error());
  if (*held < cap) return capCheck{"", cap};
  return capCheck{
      Sprintf("worker already holds %d claimed row(s) and the cap is %d (%s); finish or release one before claiming "
              "another",
              *held, cap, "max_held_claims"),
      cap};
}

Result<claimFacts> computeClaimFacts(Store& s, const base::Context& ctx, const claimWorker& w,
                                     std::string frontier_mode) {
  claimFacts f;
  // The usage-limit hold, the dispatch window and the avoided-worker hold all compare against this
  // one reading, so they agree on the time across every candidate judged with these facts.
  f.now = unixNow(s);
  f.frontierMode = std::move(frontier_mode);
  auto [cost, cost_err] = DispatchCost(s, ctx, w.id);
  if (cost_err) {
    // The reset drops whatever came back beside the error. Paid is then set by hand so that an
    // unknown cost is not taken for a free one, and Reason ends up in the refusal of the frontier
    // switch.
    f.cost = {};
    f.cost.Paid = true;
    f.cost.Reason =
        Sprintf("the worker's endpoint cost could not be read, so the dispatch counts as paid (%v)", cost_err);
  } else {
    f.cost = std::move(cost);
  }
  auto [egress, egress_err] = DispatchEgress(s, ctx, w.id);
  if (egress_err) {
    f.egress = {};
    f.egress.Reason = Sprintf("the worker's locality could not be established (%v)", egress_err);
  } else {
    f.egress = std::move(egress);
  }
  auto cap = claimCapRefusal(s, ctx, w.id);
  if (!cap) return Fail(cap.error());
  f.capRefusal = std::move(cap->refusal);
  f.cap = cap->cap;
  return f;
}

// The leading number is the role: 0 parent, 1 draft, 2 review, 3 subtask. ORDER BY 1, 2 sorts by
// role before rowid, so a task that is the draft of row 9 and the review of row 4 gets row 9
// first. All four arms reuse ?1, so a single bound value serves them. candidateTemplate relies on
// both the numbers and the order.
const char* const kPipelinesOfStageSQL =
    "SELECT 0, rowid, COALESCE(template, ''), subtasks FROM pipelines WHERE parent_task = ?1 "
    "UNION ALL SELECT 1, rowid, COALESCE(template, ''), subtasks FROM pipelines WHERE draft_task = ?1 "
    "UNION ALL SELECT 2, rowid, COALESCE(template, ''), subtasks FROM pipelines WHERE review_task = ?1 "
    "UNION ALL SELECT 3, rowid, COALESCE(template, ''), subtasks FROM pipelines WHERE rowid = "
    "(SELECT MIN(p.rowid) FROM pipeline_subtasks m JOIN pipelines p ON p.parent_task = m.parent_task "
    "WHERE m.subtask = ?1) "
    "ORDER BY 1, 2";

Result<std::string> candidateTemplate(Store& s, const base::Context& ctx, const std::string& task_id) {
  auto fail = [&](const Error& cause) { return Fail(Errorf("template for task %q: %w", task_id, cause)); };
  if (Error e = ctx.Err()) return fail(Errorf("scan pipelines for subtask %q: %w", task_id, e));
  auto c = db(s).OpenCursor(kPipelinesOfStageSQL, {task_id});
  if (!c) return fail(Errorf("scan pipelines for subtask %q: %w", task_id, c.error()));
  // No role is -1, so the first row is never mistaken for a repeat.
  int64_t role = -1;
  for (;;) {
    auto more = c->Next();
    if (!more) return fail(Errorf("scan pipelines for subtask %q: %w", task_id, more.error()));
    if (!*more) return std::string();
    // Of each role only the first row counts. As parent, draft or review a
    // row whose subtask list does not read is passed over; as the first row
    // listing the task it is an error.
    RowReader r(*c);
    // For rows (0,5), (0,8), (1,3) the template of row 5 is the answer if its list reads. If it
    // does not, row 8 is skipped as a second row of role 0 and row 3 is tried next.
    const int64_t row_role = r.Int();
    if (row_role == role) continue;
    role = row_role;
    r.Skip();  // the rowid orders the rows only
    const std::string_view tmpl = r.TextView();
    auto listed = scanStrList(r);
    if (listed) {
      if (auto d = r.Done(); !d) return fail(Errorf("scan pipeline for subtask: %w", d.error()));
      // The view is copied into a string of its own here, while the cursor is still on the row it
      // was read from.
      return std::string(tmpl);
    }
    if (role == 3) return fail(Errorf("scan pipeline for subtask: %w", listed.error()));
  }
}

// A blank model is skipped because it cannot be shown to differ from the draft's. If the draft
// used model A and the worker has A at tier 2, B at tier 4 and an unavailable C at tier 5, the
// result is 4. An empty result means no such endpoint, which is not the same as tier 0.
std::optional<int64_t> bestDifferentModelEndpointTier(const std::vector<wire::Endpoint>& endpoints,
                                                      std::string_view worker_id, std::string_view draft_model) {
  std::optional<int64_t> best;
  for (const auto& e : endpoints) {
    if (e.WorkerID != worker_id || !e.Available) continue;
    if (base::TrimSpace(e.Model).empty() || wire::SameModel(e.Model, draft_model)) continue;
    if (!best || e.CapabilityTier > *best) best = e.CapabilityTier;
  }
  return best;
}

namespace {

// The draft behind a review task, when this worker made it; its short
// columns, as every claim judges each review candidate.
struct ownDraft {
  wire::Pipeline pipeline;
  wire::Task draft;
};

// Any failure to find the pipeline or the draft means "no draft".
std::optional<ownDraft> ownDraftOfReview(Store& s, const base::Context& ctx, const claimWorker& w,
                                         const claimCandidate& c) {
  auto p = PipelineByReviewTask(s, ctx, c.id);
  if (!p || p->DraftTask.empty()) return std::nullopt;
  auto draft = GetTaskSummary(s, ctx, p->DraftTask);
  // A draft made by another worker ends here too, so a filled result always means that w drafted
  // the change.
  if (!draft || draft->AssignedWorker != w.id) return std::nullopt;
  return ownDraft{std::move(*p), std::move(*draft)};
}

// What w could review its own draft with: whether the draft recorded a
// model, and w's best endpoint tier on a different model.
struct differentModelReach {
  // Tells apart the two reasons for an empty tier, an unrecorded draft model and no suitable
  // endpoint. reviewDrafterRefusal words them differently; the tier rule looks at tier alone.
  bool modelKnown = false;
  std::optional<int64_t> tier;
};

Result<differentModelReach> differentModelReachOf(Store& s, const base::Context& ctx, const claimWorker& w,
                                                  const wire::Task& draft, claimFacts& f) {
  auto model = ReportedModel(s, ctx, draft.ID);
  if (!model) return Fail(Errorf("read draft model: %w", model.error()));
  if (base::TrimSpace(*model).empty()) return differentModelReach{};
  // The list covers all workers and is filtered by w.id afterwards. An empty list still counts as
  // loaded, so it is not fetched again for the next candidate.
  if (!f.endpoints) {
    auto endpoints = ListEndpoints(s, ctx);
    if (!endpoints) return Fail(Errorf("list endpoints: %w", endpoints.error()));
    f.endpoints = std::move(*endpoints);
  }
  return differentModelReach{true, bestDifferentModelEndpointTier(*f.endpoints, w.id, *model)};
}

// The different-model tier of a solo review of this worker's own draft;
// nullopt when the rule has nothing to say.
Result<std::optional<int64_t>> soloDrafterBestEndpointTier(Store& s, const base::Context& ctx, const claimWorker& w,
                                                           const claimCandidate& c, claimFacts& f) {
  if (c.taskType != "review") return std::optional<int64_t>{};
  auto own = ownDraftOfReview(s, ctx, w, c);
  if (!own || own->pipeline.Template != "solo") return std::optional<int64_t>{};
  auto reach = differentModelReachOf(s, ctx, w, own->draft, f);
  if (!reach) return Fail(reach.error());
  return reach->tier;
}

// Passes a task without a complexity, a worker whose tier is high enough, and a task that is not
// strict and has waited out the grace window. For complexity 4 and max tier 2, a task aged 120
// seconds is still refused and one aged 121 passes; a strict one is refused at any age. A solo
// review of the worker's own draft can also pass on the tier of a different-model endpoint.
Result<std::string> tierRefusal(Store& s, const base::Context& ctx, const claimWorker& w, const claimCandidate& c,
                                claimFacts& f) {
  int64_t age = unixNow(s) - c.created;
  // These tests come first because they need no query; the draft and endpoint lookups run only for
  // a task that would otherwise be refused.
  if (c.complexity <= 0 || w.maxTier >= c.complexity || (!c.tierStrict && age > kTierGraceSeconds)) return "";
  auto solo = soloDrafterBestEndpointTier(s, ctx, w, c, f);
  if (!solo) return Fail(solo.error());
  std::string subject = "worker max tier";
  int64_t tier = w.maxTier;
  // solo is an optional inside a Result: *solo tests whether there is a tier and **solo is its
  // number. When that tier is also too low, the refusal names it instead of the worker's max tier.
  if (*solo) {
    if (**solo >= c.complexity) return "";
    subject = "best different-model endpoint tier";
    tier = **solo;
  }
  if (c.tierStrict) {
    return Sprintf(
        "%s %d is below the task's complexity %d and the task is complexity-strict, so the grace fallback does not "
        "apply",
        subject, tier, c.complexity);
  }
  return Sprintf("%s %d is below the task's complexity %d and the task is still inside its %ds grace window", subject,
                 tier, c.complexity, kTierGraceSeconds);
}

// Outside the solo template the drafter is refused outright. In a solo pipeline it may review with
// a different model at the review's complexity or above, and no grace window applies: with
// complexity 3 and a best tier of 2 it is refused however long the task has waited. Even at
// complexity 0 there must be some such endpoint.
Result<std::string> reviewDrafterRefusal(Store& s, const base::Context& ctx, const claimWorker& w,
                                         const claimCandidate& c, claimFacts& f) {
  auto own = ownDraftOfReview(s, ctx, w, c);
  if (!own) return "";
  if (own->pipeline.Template != "solo") return "this worker is recorded as the drafter of the change under review";
  auto reach = differentModelReachOf(s, ctx, w, own->draft, f);
  if (!reach) return Fail(reach.error());
  if (!reach->modelKnown)
    return "draft model unknown: the draft of this change recorded no model, so a different-model review cannot be "
           "proven";
  if (!reach->tier || *reach->tier < c.complexity)
    return "no eligible different-model endpoint: this worker reaches no available endpoint at the review's tier "
           "whose model differs from the draft's";
  return "";
}

// Here a missing reference or an unreadable draft is itself a refusal, because the drafter must be
// known to be excluded. That is why this returns a plain string and has no error path, and there
// is no exception for solo pipelines.
std::string checkDrafterRefusal(Store& s, const base::Context& ctx, const claimWorker& w, const claimCandidate& c) {
  std::string draft_id = refValue(c.contextRefs, "check-draft=");
  if (draft_id.empty())
    return "this check task names no draft (no check-draft= ref), so its drafter cannot be excluded";
  auto draft = GetTaskSummary(s, ctx, draft_id);
  if (!draft) return "the draft this check task checks cannot be read, so its drafter cannot be excluded";
  if (draft->AssignedWorker == w.id) return "this worker is recorded as the drafter of the change under check";
  return "";
}

bool projectLocalOnly(Store& s, const base::Context& ctx, const std::string& project, claimFacts& f) {
  auto it = f.localOnly.find(project);
  if (it == f.localOnly.end()) it = f.localOnly.emplace(project, LocalOnly(s, ctx, project)).first;
  return it->second;
}

// The answer is kept per project, including "" and the refusal for an unreadable spend, so the
// verdict is asked for and an outage noted or cleared once per project for these facts. The
// returned reference stays valid while f lives, as later inserts into a std::map do not move its
// entries.
const std::string& budgetRefusal(Store& s, const base::Context& ctx, const std::string& project, claimFacts& f) {
  auto it = f.budgetRefusal.find(project);
  if (it != f.budgetRefusal.end()) return it->second;
  std::string refusal;
  auto verdict = BudgetVerdict(s, ctx, project);
  if (!verdict) {
    NoteBudgetSpendOutage(s, ctx, project, verdict.error());
    refusal = Sprintf("project %q: budget spend could not be read, so paid dispatch is refused until it can be (%v)",
                      project, verdict.error());
  } else {
    ClearBudgetSpendOutage(s, ctx, project);
    if (*verdict) refusal = Sprintf("project %q is over a hard-stop budget", project);
  }
  return f.budgetRefusal.emplace(project, std::move(refusal)).first->second;
}

}  // namespace

// The order decides which sentence the caller sees when several rules would refuse, so moving a
// rule changes the reported reason. Rules that read per-project or endpoint data store it in f for
// the next candidate.
Result<std::string> candidateEligible(Store& s, const base::Context& ctx, const claimWorker& w, const claimCandidate& c,
                                      claimFacts& f) {
  // 1. usage-limit hold
  if (w.unavailableUntil > f.now) {
    return Sprintf("the worker's provider reported its usage limit spent, so it claims nothing until %s (%ds from now)",
                   base::FormatRFC3339(w.unavailableUntil), w.unavailableUntil - f.now);
  }
  // 2. capabilities
  for (const auto& need : c.required) {
    if (!wire::Contains(w.capabilities, need))
      return Sprintf("worker lacks a required capability (task needs %v, worker has %v)", c.required, w.capabilities);
  }
  // 3. pipeline scope
  auto tmpl = candidateTemplate(s, ctx, c.id);
  if (!tmpl) return Fail(tmpl.error());
  if (!tmpl->empty()) {
    // A worker with an empty scope serves the shipped templates, not every template. A task that
    // belongs to no pipeline skips this rule altogether.
    const StrList& served = w.pipelines.empty() ? ShippedDispatchableTemplates() : w.pipelines;
    if (!wire::Contains(served, *tmpl)) {
      return Sprintf("worker is not scoped to the %q pipeline (worker scope %v; an unscoped seat serves %v)", *tmpl,
                     w.pipelines, ShippedDispatchableTemplates());
    }
  }
  // 4. held-claim cap
  if (!f.capRefusal.empty()) return f.capRefusal;
  // 5. dispatch window
  if (!wire::ScheduleAllows(c.schedule, std::chrono::system_clock::time_point{std::chrono::seconds{f.now}}))
    return Sprintf("outside the task's dispatch window (%s)", c.schedule);
  // 6. model tier
  auto tier = tierRefusal(s, ctx, w, c, f);
  if (!tier) return Fail(tier.error());
  if (!tier->empty()) return *tier;
  // 7. avoided worker
  if (!c.avoidWorker.empty() && c.avoidWorker == w.id && f.now - c.created < kAvoidWorkerHoldSeconds) {
    return Sprintf(
        "the previous attempt failed on this worker for infrastructure reasons, so the retry is held off it for %ds "
        "(%ds elapsed); it falls back to this worker after that if nobody else takes it",
        kAvoidWorkerHoldSeconds, f.now - c.created);
  }
  // 8. frontier switch
  if (f.frontierMode == "off" && f.PaidUncovered())
    return Sprintf("paid dispatch is paused fleet-wide (%s)", f.cost.Reason);
  // 9, 10. local-only egress and pinned model
  if (projectLocalOnly(s, ctx, c.project, f)) {
    if (!f.egress.Local) {
      return Sprintf("project %q is local-only, and this dispatch would send its data off the configured network: %s",
                     c.project, f.egress.Reason);
    }
    // The check above judges the worker's dispatch as a whole; this one judges the model the task
    // pins through its context refs, so a worker that counts as local can still be refused for one
    // task.
    auto [pin_refusal, note] = f.egress.TaskModelEgress(c.contextRefs);
    if (!pin_refusal.empty()) {
      return Sprintf("project %q is local-only, and this dispatch would send its data off the configured network: %s",
                     c.project, pin_refusal);
    }
  }
  // 11. hard-stop budget
  if (f.PaidUncovered()) {
    // Budgets are consulted only for paid dispatch that no quota covers, so a project over its
    // budget can still have its work done by free or quota-covered workers.
    const std::string& refusal = budgetRefusal(s, ctx, c.project, f);
    if (!refusal.empty()) return refusal;
  }
  // 12, 13. the drafter never reviews or checks its own draft
  if (c.taskType == "review") {
    // Runs for reviews of any age and complexity, so a review that the tier rule let through on
    // its grace window is still tested against its drafter here.
    auto r = reviewDrafterRefusal(s, ctx, w, c, f);
    if (!r) return Fail(r.error());
    if (!r->empty()) return *r;
  }
  if (c.taskType == "check") {
    std::string r = checkDrafterRefusal(s, ctx, w, c);
    if (!r.empty()) return r;
  }
  // 14. dependencies
  auto deps = DepsBlockReason(s, ctx, c.deps);
  if (!deps) return Fail(Errorf("check deps: %w", deps.error()));
  // The last rule's text is the overall answer: a blocking reason, or "" when the task has passed
  // everything.
  return *deps;
}

}  // namespace zk::store
