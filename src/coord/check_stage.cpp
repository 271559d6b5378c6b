// The check stage between a finished draft and its review: one check task
// per draft, run by a check worker against the draft's exact commit. Every
// way of getting no evidence ends in a not-run report the review cites, so
// a missing check never holds a pipeline back for good.
#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/passes_internal.h"
#include "store/fleet/workers.h"
#include "store/tasks/checks.h"
#include "store/tasks/tasks.h"
#include "wire/evidence.h"
#include "wire/resultref.h"

namespace zk::coord {

using base::Errorf;
using base::Fail;
using base::Logf;
using base::Sprintf;

namespace {

// A check the worker would start this close to the deadline could not end
// before it; the brief tells the worker so, and the deadline allows for it.
constexpr int64_t kDeadlineSlackSeconds = 60;

// The length is tested first because all_of holds for an empty string, so a missing sha fails here
// too. Upper-case digits are refused.
bool isLowerHex40(std::string_view s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key carries its own equals sign: "check-draft=" on "check-draft=P-d" gives "P-d". The first
// match wins, and no match gives "".
std::string firstRefValue(const std::vector<std::string>& refs, std::string_view key) {
  for (const std::string& ref : refs) {
    if (ref.starts_with(key)) return ref.substr(key.size());
  }
  return "";
}

}  // namespace

// Takes the two commits from the header tokens in either order, and gives nothing unless there is
// exactly one of each. Two head= tokens are refused even when they agree, so the check is not tied
// to a commit picked by position.
std::optional<draftCommits> draftHeadBase(std::string_view ref) {
  int heads = 0, bases = 0;
  draftCommits out;
  for (std::string_view tok : wire::HeaderTokens(ref)) {
    if (tok.starts_with("head=")) {
      ++heads;
      out.head = tok.substr(5);
    } else if (tok.starts_with("base=")) {
      ++bases;
      out.base = tok.substr(5);
    }
  }
  // The hex test also covers a token with no value, such as "head=", which counts as one head but
  // leaves out.head empty.
  if (heads != 1 || bases != 1 || !isLowerHex40(out.head) || !isLowerHex40(out.base)) return std::nullopt;
  return out;
}

// Unlike draftHeadBase this takes the first token and ignores later ones. A missing token and
// "report=" with no value both give "", which readCheckOutcome turns into a not-run report.
std::string checkTaskReport(std::string_view ref) {
  for (std::string_view tok : wire::HeaderTokens(ref)) {
    if (tok.starts_with("report=")) return std::string(tok.substr(7));
  }
  return "";
}

// Puts the gate, the commits, the deadline and the draft's own brief into one text, so the worker
// has them in the task itself. The 60 s in the wording is typed out and has to stay equal to
// kDeadlineSlackSeconds.
Result<std::string> checkTaskBrief(const config::CheckGate& gate, const std::vector<std::string>& ids,
                                   std::string_view head_sha, std::string_view base_sha, int64_t deadline,
                                   const wire::Pipeline& p, const wire::Task& draft) {
  auto gate_json = base::json::MarshalIndent(gate, "", "  ");
  if (!gate_json) return Fail(Errorf("check task brief: %w", gate_json.error()));
  std::string out =
      Sprintf("# Pre-review checks: task %s, draft %s, attempt %d\n\n", p.ParentTask, draft.ID, p.Attempts);
  out += Sprintf("head: %s\nbase: %s\n", head_sha, base_sha);
  out += Sprintf("deadline: %s (unix %d)\n", base::FormatRFC3339(deadline), deadline);
  out += Sprintf("expected check ids, in order: %s\n\n", base::JoinStrings(ids, " "));
  out +=
      "Run the gate below and post the report to this task's check-report route before the deadline. Do not start "
      "a check whose bound would end past the deadline less 60 s: record it skipped (reason deadline).\n\n";
  out += "## Gate\n\n```json\n" + *gate_json + "\n```\n\n## Draft brief\n\n" + draft.Brief + "\n";
  return out;
}

// One worker must hold the whole cap list; caps spread over two workers do not count. checkStage
// passes the draft's worker as leave_out, so that worker alone being online gives false.
Result<bool> checkWorkerOnline(Reactor& r, const base::Context& ctx, const std::vector<std::string>& caps,
                               std::string_view leave_out) {
  // ListWorkers applies the presence rule and carries each worker's caps.
  auto roster = store::ListWorkers(ReactorAccess::st(r), ctx);
  // A failed listing is an error, not "nobody online", so store trouble does not end up in a
  // report as a lack of workers.
  if (!roster) return Fail(Errorf("list workers for the check stage: %w", roster.error()));
  for (const wire::Worker& w : *roster) {
    if (w.Status == "offline" || w.ID == leave_out) continue;
    const bool holds_all = std::all_of(caps.begin(), caps.end(),
                                       [&](const std::string& cap) { return wire::Contains(w.Capabilities, cap); });
    if (holds_all) return true;
  }
  return false;
}

// The common end of the no-evidence paths: it stores a report with the reason and returns its id
// with wait off, so the review can open on it. check_task is empty when no check task was made. If
// the report cannot be stored the call fails, since the review would have nothing to cite.
Result<checkStageResult> checkNotRun(const checkCall& c, std::string_view reason, std::string_view check_task) {
  auto report =
      store::StoreNotRunReport(ReactorAccess::st(c.r), c.ctx, c.p.ParentTask, c.p.Attempts, reason, check_task);
  if (!report) return Fail(Errorf("check stage for %q: %w", c.p.ParentTask, report.error()));
  Logf("pipeline %s: check stage not-run (%s); report %s; opening the review", c.p.ParentTask, reason,
       report->ReportID);
  return checkStageResult{report->ReportID, false};
}

// Turns a finished check task into a report to cite or a new draft. A missing, unknown or foreign
// report id becomes not-run, while other store errors are returned.
Result<checkStageResult> readCheckOutcome(const checkCall& c, const wire::Task& check) {
  const std::string report_id = checkTaskReport(check.ResultRef);
  if (report_id.empty()) return checkNotRun(c, "check task done with no report", check.ID);
  auto report = store::GetCheckReport(ReactorAccess::st(c.r), c.ctx, report_id);
  if (!report) {
    if (base::Is(report.error(), base::ErrNoRows())) return checkNotRun(c, "check task done with no report", check.ID);
    return Fail(report.error());
  }
  // The id comes from the task's result text and may name a report stored for a different task,
  // which says nothing about this draft.
  if (report->CheckTask != check.ID) return checkNotRun(c, "check task done with no report", check.ID);
  // Only an overall "fail" can send the draft back. Other outcomes, "incomplete" among them, go to
  // the review as they are.
  if (report->Overall == "fail") {
    wire::CheckReportBody body;
    if (auto decoded = base::json::Unmarshal(report->Body, body); !decoded) {
      return Fail(Errorf("check report %s: stored body unreadable: %w", report_id, decoded.error()));
    }
    // An empty section means no failure here is for the executor to mend, as when a required check
    // routed to the reviewer fails; the report is then cited.
    std::string section = redraftCheckSection(report_id, body.Checks);
    if (!section.empty()) {
      Logf("pipeline %s: check report %s failed an executor-routed check; back to the executor", c.p.ParentTask,
           report_id);
      auto draft = withBrief(c.r, c.ctx, c.draft);
      if (!draft) return Fail(draft.error());
      if (auto laddered =
              failedDraftLadder(c.r, c.ctx, c.shape, ladderRequest{c.p, *draft, &c.tick, std::move(section), true});
          !laddered) {
        return Fail(laddered.error());
      }
      // Waiting keeps the review closed, because the draft just judged is being replaced.
      return checkStageResult{"", true};
    }
  }
  return checkStageResult{report_id, false};
}

// Ends a check task that took too long. The cancel can lose to a report arriving at the same
// moment, so a refusal leads to a second look at the task before anything is recorded.
Result<checkStageResult> cancelCheckTask(const checkCall& c, const wire::Task& check, std::string_view reason) {
  store::Store& st = ReactorAccess::st(c.r);
  auto cancelled = store::CancelTask(st, c.ctx, check.ID, "check stage: " + std::string(reason));
  if (cancelled) return checkNotRun(c, reason, check.ID);
  // No rows is how the store refuses the cancel; other errors say nothing about the task's state
  // and are returned.
  if (!base::Is(cancelled.error(), base::ErrNoRows())) return Fail(cancelled.error());
  // The report may have landed between the status read and the cancel.
  auto again = store::GetTaskSummary(st, c.ctx, check.ID, store::TaskTexts{.ContextRefs = true, .ResultRef = true});
  if (!again) return Fail(Errorf("re-read check task %q after a refused cancel: %w", check.ID, again.error()));
  if (again->Status == "done") return readCheckOutcome(c, *again);
  return Fail(Errorf("cancel check task %q: refused while %s", check.ID, again->Status));
}

// The order matters: a finished task is read before the clock, so a report that came in before
// this tick is used even when the deadline has since passed.
Result<checkStageResult> resolveCheckTask(const checkCall& c, const config::CheckGate& gate, const wire::Task& check,
                                          int64_t deadline) {
  if (check.Status == "done") return readCheckOutcome(c, check);
  if (check.Status == "failed" || check.Status == "cancelled") {
    return checkNotRun(c, "check task " + check.Status + " with no report", check.ID);
  }
  const int64_t now = ReactorAccess::st(c.r).NowUnix();
  // A deadline of 0 switches this test off. The exact second of the deadline already counts as
  // passed.
  if (deadline > 0 && now >= deadline) return cancelCheckTask(c, check, "deadline passed while " + check.Status);
  // The wait runs from the task's creation and matters only while it is queued. With a wait of 600
  // s, second 599 still waits and second 600 cancels.
  if (check.Status == "queued" && now >= check.Created + config::CheckWait(gate).count()) {
    return cancelCheckTask(c, check, "unclaimed after check_wait");
  }
  return checkStageResult{"", true};
}

// Called again on later ticks for the same draft, so it looks for a bound check task before making
// one. Gate faults come first, then the binding, then what a new task needs.
Result<checkStageResult> checkStage(Reactor& r, const base::Context& ctx, tickState& tick, const pipelineShape& shape,
                                    const wire::Pipeline& p, const wire::Task& draft) {
  const checkCall c{r, ctx, tick, shape, p, draft};
  store::Store& st = ReactorAccess::st(r);
  const std::vector<config::GateDef> gates = config::CheckGatesOnReview(shape.Definition.Stages);
  if (gates.empty()) return checkStageResult{};
  if (gates.size() > 1) {
    return checkNotRun(c, Sprintf("review stage carries %d pre-review-checks gates", gates.size()), "");
  }
  auto gate = config::ParseCheckGate(gates.front());
  if (!gate) return checkNotRun(c, "pre-review-checks gate unreadable: " + gate.error().Message(), "");

  auto bound = store::PipelineCheck(st, ctx, p.ParentTask);
  if (!bound) return Fail(bound.error());
  if (!bound->CheckTask.empty()) {
    // Its brief carries the draft's; what is judged here is its state.
    auto check =
        store::GetTaskSummary(st, ctx, bound->CheckTask, store::TaskTexts{.ContextRefs = true, .ResultRef = true});
    if (!check) return Fail(Errorf("get check task %q: %w", bound->CheckTask, check.error()));
    // One bound for an earlier draft stays as it is; this draft gets its own.
    if (firstRefValue(check->ContextRefs, kRefCheckDraft) == draft.ID) {
      return resolveCheckTask(c, *gate, *check, bound->Deadline);
    }
  }

  // Without both commits the task could not be pinned to the draft's code, so this is settled
  // before looking for workers.
  auto commits = draftHeadBase(draft.ResultRef);
  if (!commits) return checkNotRun(c, "draft header carries no head= sha", "");
  auto online = checkWorkerOnline(r, ctx, gate->Caps, draft.AssignedWorker);
  if (!online) return Fail(online.error());
  if (!*online) return checkNotRun(c, "no eligible worker online", "");
  auto parent = store::GetTask(st, ctx, p.ParentTask);
  if (!parent) return Fail(Errorf("get parent %q: %w", p.ParentTask, parent.error()));

  // The full claim wait is added to the gate's budget, so a task claimed at the last moment still
  // has its running time. With a wait of 1800 s and a budget of 60 s the deadline is 1920 s away.
  const int64_t deadline =
      st.NowUnix() + config::CheckWait(*gate).count() + config::Budget(*gate).count() + kDeadlineSlackSeconds;
  const std::vector<std::string> ids = config::CheckIDs(*gate);
  auto whole = withBrief(r, ctx, draft);
  if (!whole) return Fail(whole.error());
  auto brief = checkTaskBrief(*gate, ids, commits->head, commits->base, deadline, p, *whole);
  if (!brief) return Fail(brief.error());

  wire::Task check;
  check.Type = "check";
  check.Brief = std::move(*brief);
  check.Priority = parent->Priority;
  check.Project = parent->Project;
  check.RequiredCaps = gate->Caps;
  check.SpawnedFrom = p.ParentTask;
  // The check-draft ref is what a later tick compares with the current draft's id to tell this
  // task from one made for an earlier draft.
  check.ContextRefs = {std::string(kRefCheckDraft) + draft.ID, std::string(kRefCheckHead) + commits->head,
                       std::string(kRefCheckBase) + commits->base,
                       std::string(kRefCheckIDsSHA256) + wire::CheckIDsSHA256(ids)};
  auto id = store::CreateTask(st, ctx, check);
  if (!id) {
    // When the guard deals with the refusal, for example because the parent has already ended, the
    // stage waits so that no review is opened.
    if (spawnGuard(r, ctx, tick, id.error(), p.ParentTask, "check")) return checkStageResult{"", true};
    return Fail(Errorf("create check task for %q: %w", p.ParentTask, id.error()));
  }
  // Later ticks find the task only through this binding, and it must store the same deadline the
  // brief shows the worker.
  if (auto set = store::SetPipelineCheck(st, ctx, p.ParentTask, *id, deadline); !set) return Fail(set.error());
  Logf("pipeline %s: check task %s for draft %s (head %s), deadline %s", p.ParentTask, *id, draft.ID, commits->head,
       base::FormatRFC3339(deadline));
  return checkStageResult{"", true};
}

}  // namespace zk::coord
