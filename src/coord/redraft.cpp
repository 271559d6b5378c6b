// Re-running a failed draft: the new draft's refs, brief, tier and
// capabilities, routing it away from the worker that failed, and the notice
// once the operational retry budget is spent.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/passes_internal.h"
#include "store/claim/claim.h"
#include "store/fleet/messages.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/retry.h"
#include "store/tasks/tasks.h"
#include "wire/branch.h"
#include "wire/messages.h"

namespace zk::coord {

using base::Errorf;
using base::Fail;
using base::Logf;
using base::Sprintf;

namespace {

// Bytes of the failed draft's recorded result that are quoted in the post-mortem.
constexpr size_t kPostMortemCap = 2048;

std::vector<std::string> withoutPrefix(const std::vector<std::string>& refs, std::string_view prefix,
                                       std::string_view also = {}) {
  std::vector<std::string> out;
  for (const std::string& ref : refs) {
    // The second prefix is tested for emptiness because every string starts with an empty prefix;
    // without that test the default argument would drop all refs.
    if (ref.starts_with(prefix) || (!also.empty() && ref.starts_with(also))) continue;
    out.push_back(ref);
  }
  return out;
}

// Cut and noted as the cap says, with no marker involved.
std::string capHead(std::string_view head, size_t limit) {
  if (head.size() <= limit) return std::string(head);
  // The note counts towards the limit: with a 44-byte note and a limit of 65536, 65492 bytes are
  // kept. A limit at or below the note's size keeps no text, and the note is still added whole.
  size_t keep = limit > kBriefCapNote.size() ? limit - kBriefCapNote.size() : 0;
  // The cut falls on a character boundary, so the result can be a little shorter than the limit.
  std::string out(cutAtCharBoundary(head, keep));
  out += kBriefCapNote;
  return out;
}

}  // namespace

// A branch name that git would refuse is logged and gives nullopt, not an error, so the re-run can
// go ahead without it. The caller decides which refs to use instead.
std::optional<std::string> continueRef(std::string_view branch, std::string_view parent, std::string_view what) {
  if (auto ok = wire::ValidateBranchName(branch); !ok) {
    Logf("pipeline %s: %s without continue=: branch %q is not a name git accepts (%v)", parent, what, branch,
         ok.error());
    return std::nullopt;
  }
  return std::string(kRefContinue) + std::string(branch);
}

// Keeps the text before the first rejection marker and the last rejection, dropping those between:
// HEAD, one, two, three becomes HEAD, three. The limit applies to the head only. The last
// rejection is appended uncut, so the result may be longer than the limit.
std::string capBrief(std::string_view brief, size_t limit) {
  size_t first = brief.find(kRejectionMarker);
  if (first == std::string_view::npos) return capHead(brief, limit);
  size_t last = brief.rfind(kRejectionMarker);
  return capHead(brief.substr(0, first), limit) + std::string(brief.substr(last));
}

std::string executeFailurePostMortem(const wire::Task& failed) {
  // Trimmed first, so a result of blanks alone is reported as no result.
  std::string ref = base::TrimSpace(failed.ResultRef);
  if (ref.empty()) {
    return "The previous attempt FAILED at the execute stage and recorded NO result, so nothing is known about why "
           "beyond the fact of the failure.";
  }
  return "The previous attempt FAILED at the execute stage; it was never reviewed. Its recorded result, "
         "verbatim:\n\n" +
         std::string(cutAtCharBoundary(ref, kPostMortemCap));
}

// Finds the text an extra brief is appended to. If the failed draft's brief was the parent's head
// followed by a rejection, that text is returned so the rejection's asks carry over to the next
// draft. In other cases, including a rejection that is only a post-mortem, the parent's plain
// brief is used.
Result<std::string> checkRedraftBase(Reactor& r, const base::Context& ctx, const wire::Task& parent,
                                     const wire::Task& failed) {
  auto section = generatedCheckSection(r, ctx, parent.ID, failed.Brief);
  if (!section) return Fail(section.error());
  std::string_view rest = failed.Brief;
  // The generated check section is taken off the end, so it is not carried into the next draft's
  // base.
  if (rest.ends_with(*section)) rest.remove_suffix(section->size());
  // Capped just as capBrief caps a head; otherwise a draft made from a parent brief over the limit
  // would not match its own start.
  const std::string head = capHead(parent.Brief, kBriefLimit);
  if (rest.starts_with(head)) {
    std::string_view after = rest.substr(head.size());
    // Tells a post-mortem from a review's rejection by its opening words. They must stay the same
    // as the start of both texts in executeFailurePostMortem, or post-mortems would be carried
    // along as review asks.
    if (after.starts_with(kRejectionMarker) &&
        !after.substr(kRejectionMarker.size()).starts_with("The previous attempt FAILED at the execute stage")) {
      return std::string(rest);
    }
  }
  return parent.Brief;
}

base::Result<> markParentEscalated(Reactor& r, const base::Context& ctx, wire::Task& parent) {
  // Already marked means no write, so repeated escalations leave one mark.
  if (hasRef(parent.ContextRefs, kRefEscalated)) return {};
  std::vector<std::string> refs = parent.ContextRefs;
  refs.emplace_back(kRefEscalated);
  if (auto set = store::SetTaskContextRefs(ReactorAccess::st(r), ctx, parent.ID, refs); !set) {
    return base::Fail(Errorf("mark %q escalated: %w", parent.ID, set.error()));
  }
  // The caller's copy changes only after the store has accepted the write. rerunFailedDraft reads
  // the mark from this copy later.
  parent.ContextRefs = std::move(refs);
  return {};
}

// Leaves at most one rejected-review ref on the parent: the old ones are removed, and the new id
// is added only when fresh is set and the id is not empty.
base::Result<> setRejectedReviewRef(Reactor& r, const base::Context& ctx, wire::Task& parent, bool fresh,
                                    std::string_view review_id) {
  std::vector<std::string> refs = withoutPrefix(parent.ContextRefs, kRefRejectedReview);
  if (fresh && !review_id.empty()) refs.push_back(std::string(kRefRejectedReview) + std::string(review_id));
  // Equal lists skip the write. The comparison includes order, so a ref that moves to the end
  // counts as a change.
  if (refs == parent.ContextRefs) return {};
  if (auto set = store::SetTaskContextRefs(ReactorAccess::st(r), ctx, parent.ID, refs); !set) {
    return base::Fail(Errorf("record the rejected review on %q: %w", parent.ID, set.error()));
  }
  parent.ContextRefs = std::move(refs);
  return {};
}

// Builds a new draft from the parent task, creates it and makes it the pipeline's current draft.
// The parent is read anew, and the attempt count and escalation mark are written before the draft
// exists. The first error ends the run. On success it returns the new draft's id, which
// routeInfraRetryAway takes for a retry that avoids a worker.
Result<std::string> rerunFailedDraft(Reactor& r, const base::Context& ctx, const pipelineShape& shape,
                                     const redraftRequest& req) {
  store::Store& st = ReactorAccess::st(r);
  const std::string& parent_id = req.pipeline.ParentTask;
  auto got = store::GetTask(st, ctx, parent_id);
  if (!got) return Fail(Errorf("get parent %q: %w", parent_id, got.error()));
  wire::Task parent = std::move(*got);
  if (req.countAttempt) {
    if (auto inc = store::IncrementAttempts(st, ctx, parent_id); !inc) return Fail(inc.error());
  }
  firstStageChoice spec = firstStageSpec(r, shape, parent.Type);
  // Must come before the refs and the tier are worked out, since both read the parent's refs with
  // the mark in them.
  if (req.escalate) {
    if (auto marked = markParentEscalated(r, ctx, parent); !marked) return Fail(marked.error());
  }

  std::vector<std::string> refs;
  execOutcome outcome = parseExecOutcomeFull(req.failed.ResultRef);
  // A fresh start drops the parent's continue= too, so the new draft is not pointed at an earlier
  // branch.
  if (req.briefMode == "fresh") {
    refs = withoutPrefix(parent.ContextRefs, kRefRejectedReview, kRefContinue);
  } else if (outcome.Recognised && !outcome.Branch.empty()) {
    // The failed draft's branch goes first and replaces any continue= the parent held, so the
    // draft does not get two branches to go on from.
    if (auto cont = continueRef(outcome.Branch, parent_id, "re-run starts")) {
      refs.push_back(*cont);
      for (std::string& ref : withoutPrefix(parent.ContextRefs, kRefRejectedReview, kRefContinue)) refs.push_back(ref);
    } else {
      refs = withoutPrefix(parent.ContextRefs, kRefRejectedReview, kRefContinue);
    }
  } else {
    // The failed draft named no usable outcome, so a continue= already on the parent still holds.
    refs = withoutPrefix(parent.ContextRefs, kRefRejectedReview);
  }
  // The parent's refs usually bring the mark along already; the check prevents a second one.
  if (req.escalate && !hasRef(refs, kRefEscalated)) refs.emplace_back(kRefEscalated);

  std::string brief;
  // Without an extra brief, "amend" adds the post-mortem and other modes reuse the parent's brief.
  // With one, an empty mode builds on checkRedraftBase, while a named mode builds on the parent's
  // brief alone.
  if (req.extraBrief.empty()) {
    if (req.briefMode == "amend") {
      // The post-mortem is added behind a rejection marker so that capBrief keeps it whole and
      // drops earlier rejections in the parent's brief.
      brief = capBrief(parent.Brief + std::string(kRejectionMarker) + executeFailurePostMortem(req.failed) +
                           "\n\nFix what is described above. The rest of this brief still applies.\n",
                       kBriefLimit);
    } else {
      brief = parent.Brief;
    }
  } else if (req.briefMode.empty()) {
    auto base_brief = checkRedraftBase(r, ctx, parent, req.failed);
    if (!base_brief) return Fail(base_brief.error());
    brief = *base_brief + req.extraBrief;
  } else {
    brief = parent.Brief + req.extraBrief;
  }

  // True for an escalation from an earlier run as well, so later redrafts keep the strict tier.
  const bool escalated = hasRef(parent.ContextRefs, kRefEscalated);
  wire::Task t;
  t.Brief = std::move(brief);
  t.Type = spec.Type;
  t.Priority = parent.Priority;
  t.Project = parent.Project;
  if (req.escalate || escalated) {
    t.TierStrict = true;
    // Raises low values to the floor and never lowers one: with a floor of 60, 40 becomes 60 and
    // 75 stays 75.
    t.Complexity = std::max(parent.Complexity, kEscalatedComplexityFloor);
  } else {
    t.TierStrict = parent.TierStrict;
    t.Complexity = parent.Complexity;
  }
  // The parent's own capabilities apply only if it has some and the stage runs on the execute host
  // or the parent is escalated; otherwise the stage's defaults apply.
  t.RequiredCaps = !parent.RequiredCaps.empty() && (spec.OnExecuteHost || escalated) ? parent.RequiredCaps : spec.Caps;
  t.ContextRefs = std::move(refs);
  t.SpawnedFrom = parent_id;
  t.AvoidWorker = req.avoidWorker;
  auto id = store::CreateTask(st, ctx, t);
  if (!id) return Fail(Errorf("re-run failed draft for %q: %w", parent_id, id.error()));
  // Last, because the pipeline can point at the draft only once CreateTask has given it an id.
  if (auto set = store::SetDraftTask(st, ctx, parent_id, *id); !set) return Fail(set.error());
  return *id;
}

// Decides whether a new draft keeps its exclusion of the failed worker and returns a sentence
// saying what was decided. Call it after the draft exists, since eligibility is asked for that
// task id. Store failures are logged and worded into the answer, not returned as errors.
std::string routeInfraRetryAway(Reactor& r, const base::Context& ctx, std::string_view new_draft,
                                std::string_view failed_worker) {
  if (failed_worker.empty()) return "the failed draft recorded no worker, so the retry is not routed away from anyone";
  store::Store& st = ReactorAccess::st(r);
  auto roster = store::ListWorkers(st, ctx);
  // Without a roster nobody can be ruled in or out, so the exclusion is left to run out by itself.
  if (!roster) {
    Logf(
        "infra retry %s: the roster could not be read (%v), so the retry stays held off worker %s for up to %ds and "
        "then falls back to it",
        new_draft, roster.error(), failed_worker, kAvoidHoldSeconds);
    return Sprintf("roster unreadable, so the retry stays held off %s (it falls back after %ds)", failed_worker,
                   kAvoidHoldSeconds);
  }
  for (const wire::Worker& w : *roster) {
    if (w.ID == failed_worker) continue;
    auto verdict = store::WouldClaim(st, ctx, w.ID, new_draft);
    // A worker whose eligibility cannot be read is passed over like an ineligible one, and the
    // search goes on.
    if (!verdict) {
      Logf("infra retry %s: eligibility of worker %s could not be read: %v", new_draft, w.ID, verdict.error());
      continue;
    }
    if (verdict->Eligible) return Sprintf("routed away from worker %s (worker %s is eligible)", failed_worker, w.ID);
  }
  // Nobody else was found eligible. Left in place, the exclusion would hold the retry off the
  // failed worker with no one to take it.
  if (auto cleared = store::SetTaskAvoidWorker(st, ctx, new_draft, ""); !cleared) {
    Logf(
        "infra retry %s: no other eligible worker, and the exclusion on %s could not be cleared (%v); it expires "
        "after %ds",
        new_draft, failed_worker, cleared.error(), kAvoidHoldSeconds);
    return Sprintf("no other eligible worker, and the exclusion on %s could not be cleared", failed_worker);
  }
  return Sprintf("no other eligible worker, so the retry stays available to worker %s", failed_worker);
}

std::string operationalLedgerLines(const std::vector<wire::OperationalFailure>& entries, int64_t spent) {
  if (entries.empty()) {
    return Sprintf(
        "Recorded faults: NONE \u2014 %d retries were spent and the ledger holds no entry for any of them, "
        "so the classes and seats are not recoverable from here. Look at the failed drafts' fail_class "
        "column.",
        spent);
  }
  std::vector<std::string> lines;
  lines.push_back(Sprintf("Recorded faults (%d entry/entries for %d retries spent):", entries.size(), spent));
  for (size_t i = 0; i < entries.size(); ++i) {
    // The trimmed copy serves only to spot a blank name; a real name is printed as recorded.
    std::string worker = base::TrimSpace(entries[i].Worker);
    lines.push_back(Sprintf("  %d. fail_class=%s on worker %s", i + 1, entries[i].Class,
                            worker.empty() ? std::string("(none recorded)") : entries[i].Worker));
  }
  // The size is cast to signed so both sides of the comparison have the same type. Two entries
  // against three retries spent adds the warning line.
  if (static_cast<int64_t>(entries.size()) != spent) {
    lines.push_back(
        Sprintf("\u26a0 THE LEDGER AND THE COUNTER DISAGREE (%d recorded, %d spent). The counter is the "
                "budget and it is authoritative; the missing entries are a lost or pruned event, not a "
                "retry that did not happen.",
                entries.size(), spent));
  }
  return base::JoinStrings(lines, "\n");
}

// Tells the manager that the infrastructure retry budget is spent. It returns nothing: a failed
// ledger read or send is only logged, so the caller's work is not held up by the notice.
void notifyOperationalCapReached(Reactor& r, const base::Context& ctx, int64_t limit, int64_t spent,
                                 const wire::Pipeline& p) {
  store::Store& st = ReactorAccess::st(r);
  std::vector<wire::OperationalFailure> entries;
  if (auto ledger = store::OperationalFailures(st, ctx, p.ParentTask); ledger) {
    entries = std::move(*ledger);
  } else {
    Logf("pipeline %s: infra retry budget exhausted (%d of %d) and the fault ledger could not be read: %v",
         p.ParentTask, spent, limit, ledger.error());
  }
  wire::Message m;
  // If the parent cannot be read, the message goes out without its project.
  if (auto parent = store::GetTask(st, ctx, p.ParentTask)) m.Project = parent->Project;
  m.Sender = wire::kSenderOperationalCap;
  m.Recipient = wire::kAddressManager;
  m.Kind = "escalation";
  m.Body = Sprintf(
      "PIPELINE %s HAS SPENT ITS WHOLE INFRASTRUCTURE RETRY BUDGET (%d of %d).\n\nTemplate: %q\nWork ladder: "
      "UNTOUCHED, at attempt %d \u2014 none of these faults was judged to be the work's fault.\nFrom here, a further "
      "infrastructure failure consumes a WORK attempt, as it did before the budget existed.\n\n%s\n\n%s",
      p.ParentTask, spent, limit, p.Template, p.Attempts, operationalLedgerLines(entries, spent),
      wire::SystemSenderNote(wire::kSenderOperationalCap));
  auto [id, err] = store::SendMessage(st, ctx, m);
  // A missing id counts as not delivered even without an error. The log line then carries the
  // counts that the message would have brought.
  if (err || id.empty()) {
    Logf(
        "INFRA BUDGET NOTICE NOT DELIVERED: pipeline %s spent %d of %d infra retries and the message to %q could not "
        "be sent (%v); the count is on the pipeline row and the faults are in the event ledger",
        p.ParentTask, spent, limit, wire::kAddressManager, err);
    return;
  }
  Logf("pipeline %s: infra retry budget exhausted (%d of %d), manager told (message %s)", p.ParentTask, spent, limit,
       id);
}

}  // namespace zk::coord
