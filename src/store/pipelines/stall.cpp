// Stall recovery: five checks over the parent, its pipeline row and its
// draft, and the re-opening they allow.
#include "store/pipelines/stall.h"

#include "base/format.h"
#include "base/text.h"
#include "store/events_internal.h"
#include "store/pipelines/stall_internal.h"
#include "store/store_internal.h"
#include "wire/resultref.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::StallRecovery;

namespace {

// Searched for anywhere in the parent's result ref, so the text around it may vary. Recovery
// appends to that ref and leaves the marker in place, so it is the changed statuses that refuse a
// second run.
constexpr std::string_view kStallMarker = "no stage left to run";

}  // namespace

// Used for display only. Each CR and LF becomes its own space, so "\r\n" leaves two, and trimming
// comes before measuring so that outer blanks do not count towards the limit.
std::string truncateRef(std::string_view ref) {
  std::string flat(ref);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  flat = base::TrimSpace(flat);
  // 120 bytes stay whole; 121 are cut to 117 plus three dots, which is 120 again.
  if (flat.size() > 120) flat = flat.substr(0, 117) + "...";
  return flat;
}

// A missing parent or pipeline row is an error, while a missing draft is a finding that
// evaluateStall reports as a failed check.
Result<stallRows> readStallRows(Querier& q, std::string_view parent) {
  stallRows rows;
  auto task = q.QueryRow("SELECT status, COALESCE(result_ref,'') FROM tasks WHERE id = ?", {parent});
  if (!task) return Fail(Errorf("recover stalled %q: %w", parent, task.error()));
  RowReader tc(*task);
  // Text() takes the columns in SELECT order, so these calls and the query must change together.
  rows.parentStatus = tc.Text();
  rows.parentRef = tc.Text();
  if (auto r = tc.Done(); !r) return Fail(Errorf("recover stalled %q: %w", parent, r.error()));
  auto p = q.QueryRow(
      "SELECT COALESCE(template,''), COALESCE(draft_task,''), COALESCE(review_task,''), COALESCE(status,'') "
      "FROM pipelines WHERE parent_task = ?",
      {parent});
  if (!p) {
    // Gets its own wording but still wraps ErrNoRows, so callers can test for it as with a missing
    // parent.
    if (base::Is(p.error(), base::ErrNoRows()))
      return Fail(Errorf("recover stalled %q: no pipeline row: %w", parent, p.error()));
    return Fail(Errorf("recover stalled %q: %w", parent, p.error()));
  }
  RowReader pc(*p);
  rows.templateName = pc.Text();
  rows.draftTask = pc.Text();
  rows.reviewTask = pc.Text();
  rows.pipelineStatus = pc.Text();
  if (auto r = pc.Done(); !r) return Fail(Errorf("recover stalled %q: %w", parent, r.error()));
  // draftExists stays false here and for a dangling id below; the empty draftTask is what tells
  // the two apart.
  if (rows.draftTask.empty()) return rows;
  auto draft = q.QueryRow("SELECT status, COALESCE(result_ref,'') FROM tasks WHERE id = ?", {rows.draftTask});
  if (!draft) {
    if (base::Is(draft.error(), base::ErrNoRows())) return rows;
    return Fail(Errorf("recover stalled %q: read draft %q: %w", parent, rows.draftTask, draft.error()));
  }
  rows.draftExists = true;
  RowReader dc(*draft);
  rows.draftStatus = dc.Text();
  rows.draftRef = dc.Text();
  if (auto r = dc.Done(); !r)
    return Fail(Errorf("recover stalled %q: read draft %q: %w", parent, rows.draftTask, r.error()));
  return rows;
}

// Works on the rows alone, without database access. All five checks are added even after one
// fails, so the report is complete, and their order decides which failure a refusal names.
StallRecovery evaluateStall(std::string_view parent, const stallRows& rows) {
  StallRecovery rep;
  rep.Parent = parent;
  rep.Template = rows.templateName;
  rep.DraftTask = rows.draftTask;

  // Searches the full ref; truncateRef shortens only the text shown, so a marker past the cut
  // still counts.
  bool marked = rows.parentRef.find(kStallMarker) != std::string::npos;
  rep.Checks.push_back(
      {"parent failed with the pre-#1273 stall marker", rows.parentStatus == "failed" && marked,
       base::Sprintf("status %q (want failed); result ref %q %s the marker %q", rows.parentStatus,
                     truncateRef(rows.parentRef), marked ? "CARRIES" : "does NOT carry", kStallMarker)});

  // Only these two exact names are refused; another name, or an empty one, passes this check.
  bool decomposition = rows.templateName == "plan-execute" || rows.templateName == "plan-execute-shared";
  rep.Checks.push_back(
      {"template is not a decomposition", !decomposition, base::Sprintf("template %q", rows.templateName)});

  rep.Checks.push_back({"the pipeline itself is failed", rows.pipelineStatus == "failed",
                        base::Sprintf("pipeline status %q (want failed; a cancelled or approved pipeline is a "
                                      "decision, not this defect)",
                                      rows.pipelineStatus)});

  // Starts as failed, so the branches for an unnamed or missing draft only need to fill in the
  // detail.
  wire::StallCheck draft{"draft child passed and carries a reviewable branch", false, ""};
  if (rows.draftTask.empty()) {
    draft.Detail = "the pipeline names no draft task";
  } else if (!rows.draftExists) {
    draft.Detail = base::Sprintf("draft %s does not exist (a dangling pointer)", rows.draftTask);
  } else {
    // Each parser returns a value and whether the ref contained it, which keeps "passed=false"
    // apart from a ref that says nothing.
    auto [passed, stated] = wire::ParsePassed(rows.draftRef);
    auto [branch, named] = wire::ParseBranch(rows.draftRef);
    rep.Branch = branch;
    // All four must hold. A done draft with "committed=true passed=true" still fails, because it
    // names no branch.
    draft.OK = rows.draftStatus == "done" && stated && passed && named;
    draft.Detail = base::Sprintf("draft %s is %q, passed=%v (stated=%v), branch=%q", rows.draftTask, rows.draftStatus,
                                 passed, stated, branch);
  }
  rep.Checks.push_back(std::move(draft));

  rep.Checks.push_back(
      {"no review stage exists yet", rows.reviewTask.empty(), base::Sprintf("review task %q", rows.reviewTask)});

  rep.Recoverable = true;
  for (const wire::StallCheck& c : rep.Checks) rep.Recoverable = rep.Recoverable && c.OK;
  return rep;
}

// A failed check is not an error here: the report comes back with Recoverable false and an empty
// error. The rows are read outside a transaction and may change afterwards, so
// RecoverStalledPipeline reads them again.
base::WithError<StallRecovery> PlanStallRecovery(Store& s, const base::Context& ctx, std::string_view parent) {
  StallRecovery bare;
  bare.Parent = parent;
  if (Error e = ctx.Err()) return {bare, Errorf("recover stalled %q: %w", parent, e)};
  auto rows = readStallRows(db(s), parent);
  if (!rows) return {bare, rows.error()};
  return {evaluateStall(parent, *rows), Error()};
}

// Reads, decides and writes in one transaction, so the checks and the updates belong together.
// Each error after the evaluation returns the report with Recovered still false.
base::WithError<StallRecovery> RecoverStalledPipeline(Store& s, const base::Context& ctx, std::string_view parent) {
  StallRecovery bare;
  bare.Parent = parent;
  if (Error e = ctx.Err()) return {bare, Errorf("recover stalled %q: begin: %w", parent, e)};
  auto tx = db(s).Begin();
  if (!tx) return {bare, Errorf("recover stalled %q: begin: %w", parent, tx.error())};
  auto rows = readStallRows(**tx, parent);
  if (!rows) return {bare, rows.error()};
  StallRecovery rep = evaluateStall(parent, *rows);
  // Leaves before the first write, so a refusal changes nothing.
  if (auto failed = rep.FailedCheck())
    return {rep, Errorf("recover stalled %q: refused — %s (%s)", parent, failed->Name, failed->Detail)};

  // The same reading dates the note and the updated columns.
  int64_t now = unixNow(s);
  std::string note = base::Sprintf(" | recovered by `zelto task recover-stalled` at %s", base::FormatRFC3339(now));
  if (auto r = (*tx)->Exec("UPDATE pipelines SET status = 'active', updated = ? WHERE parent_task = ?", {now, parent});
      !r)
    return {rep, Errorf("recover stalled %q: reopen the pipeline: %w", parent, r.error())};
  if (auto r = (*tx)->Exec("UPDATE tasks SET status = 'queued', updated = ? WHERE id = ?", {now, parent}); !r)
    return {rep, Errorf("recover stalled %q: re-queue the parent: %w", parent, r.error())};
  // Appends so that the original failure text survives. COALESCE is needed because NULL || text is
  // NULL in SQL, which would lose the note.
  if (auto r = (*tx)->Exec("UPDATE tasks SET result_ref = COALESCE(result_ref,'') || ?, updated = ? WHERE id = ?",
                           {note, now, parent});
      !r)
    return {rep, Errorf("recover stalled %q: record the note: %w", parent, r.error())};
  // Written on the transaction, so the event exists only if the re-opening commits. Trimming drops
  // the note's leading space.
  if (auto r = appendEventOn(**tx, unixNow(s), "pipeline.recovered", parent, "", base::TrimSpace(note)); !r)
    return {rep, Errorf("recover stalled %q: append the event: %w", parent, r.error())};
  if (auto r = (*tx)->Commit(); !r) return {rep, Errorf("recover stalled %q: commit: %w", parent, r.error())};
  // Set only after the commit, so true means that the changes are stored.
  rep.Recovered = true;
  return {rep, Error()};
}

}  // namespace zk::store
