// Approvals per pipeline parent: the commit-free ones of review verdicts and
// operators, the commit-bound one an administrator gives before a land (with
// its audit row), and their counts against the landing commit.
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "store/audit/audit.h"
#include "store/codecs_internal.h"
#include "store/land/land.h"
#include "store/land/land_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// These three are distinct errors so that a caller can tell the refusals of ApproveForLand apart
// with base::Is, whatever text is wrapped around them.
ZK_FIXED_ERROR(ErrPipelineNotApproved, "the pipeline is not approved")
ZK_FIXED_ERROR(ErrReviewRecordedNoCommit,
               "this pipeline's review recorded no commit, so an approval has nothing to bind to")
ZK_FIXED_ERROR(ErrNamedCommitNotLanding, "the named commit is not the commit this land will merge")

namespace {

// An empty approver becomes "anon", so nameless approvals of one parent share one row and count
// once.
std::string approverOrAnon(std::string_view approver) { return approver.empty() ? "anon" : std::string(approver); }

}  // namespace

// Goes from the parent to its pipeline, from there to the review task, and asks LandingSHA for the
// commit. A link that does not exist gives an empty string and success, so callers must test for
// empty. A read that fails for another reason is returned as an error.
Result<std::string> LandingSHAForParent(Store& s, const base::Context& ctx, std::string_view parent) {
  auto pipeline = PipelineFor(s, ctx, parent);
  if (!pipeline) {
    if (base::Is(pipeline.error(), base::ErrNoRows())) return std::string();
    return Fail(pipeline.error());
  }
  if (pipeline->ReviewTask.empty()) return std::string();
  auto review = GetTask(s, ctx, pipeline->ReviewTask);
  if (!review) {
    if (base::Is(review.error(), base::ErrNoRows())) return std::string();
    return Fail(review.error());
  }
  // ReviewedSHA is just the fallback: a recorded condition head takes its place, and an empty one
  // stays empty.
  return LandingSHA(s, ctx, review->ID, review->ReviewedSHA);
}

// Splits the parent's approvals in two: Counting holds those without a commit or bound to this one
// in either case, Other holds those bound to another commit. With an empty commit the bound rows
// all fall into Other.
Result<ApprovalCounts> ApprovalsAt(Store& s, const base::Context& ctx, std::string_view parent,
                                   std::string_view commit) {
  if (Error e = ctx.Err()) return Fail(Errorf("count approvers: %w", e));
  // The inner query gives 1 or 0 per row, so SUM(1 - counts) is the remainder. SUM over no rows is
  // NULL, which COALESCE turns into 0 for a parent nobody approved.
  auto row = db(s).QueryRow(
      "SELECT COALESCE(SUM(counts), 0), COALESCE(SUM(1 - counts), 0) FROM ("
      "SELECT (sha IS NULL OR sha = '' OR lower(sha) = lower(?)) AS counts FROM approval WHERE parent_task = ?)",
      {commit, parent});
  if (!row) return Fail(Errorf("count approvers: %w", row.error()));
  RowReader c(*row);
  ApprovalCounts counts;
  // The reader goes by position, so these two reads must keep the order of the SELECT.
  counts.Counting = c.Int();
  counts.Other = c.Int();
  if (auto r = c.Done(); !r) return Fail(Errorf("count approvers: %w", r.error()));
  return counts;
}

Result<int64_t> CountApproversAt(Store& s, const base::Context& ctx, std::string_view parent, std::string_view commit) {
  auto counts = ApprovalsAt(s, ctx, parent, commit);
  if (!counts) return Fail(counts.error());
  return counts->Counting;
}

// When the parent has no landing commit the empty string is passed on, and just the approvals
// without a commit are counted.
Result<int64_t> CountApprovers(Store& s, const base::Context& ctx, std::string_view parent) {
  auto landing = LandingSHAForParent(s, ctx, parent);
  if (!landing) return Fail(landing.error());
  return CountApproversAt(s, ctx, parent, *landing);
}

// Writes a row that names no commit and so counts for whichever commit lands. DO NOTHING matters
// beyond repeats: if ApproveForLand already bound this approver's row to a commit, the row keeps
// that commit and its time.
Result<> RecordApproval(Store& s, const base::Context& ctx, std::string_view parent, std::string_view approver) {
  if (Error e = ctx.Err()) return Fail(Errorf("record approval: %w", e));
  auto r = db(s).Exec(
      "INSERT INTO approval (parent_task, approver, ts) VALUES (?, ?, ?) "
      "ON CONFLICT(parent_task, approver) DO NOTHING",
      {parent, approverOrAnon(approver), unixNow(s)});
  if (!r) return Fail(Errorf("record approval: %w", r.error()));
  return {};
}

// Runs the refusals first, then writes the approval, its land.approve row and the request's own
// audit row in one transaction. Nothing stays unless Commit is reached, so an approval cannot
// exist without its audit row.
Result<> ApproveForLand(Store& s, const base::Context& ctx, std::string_view parent, std::string_view approver,
                        const wire::ReviewedSHA& commit, wire::AuditEntry* audit) {
  // Checked before the store is read, so a commit id passed in the approver's place is reported as
  // such even when the parent has no pipeline.
  if (isHex40(approver))
    return Fail(Errorf("approve %q: %w (len %d)", parent, ErrApproverLooksLikeSHA(), approver.size()));
  auto pipeline = PipelineFor(s, ctx, parent);
  if (!pipeline) return Fail(Errorf("approve: %w", pipeline.error()));
  if (pipeline->Status != "approved")
    return Fail(Errorf("approve %q: %w (status %q)", parent, ErrPipelineNotApproved(), pipeline->Status));
  auto landing = LandingSHAForParent(s, ctx, parent);
  if (!landing) return Fail(Errorf("approve %q: %w", parent, landing.error()));
  if (landing->empty()) return Fail(Errorf("approve %q: %w", parent, ErrReviewRecordedNoCommit()));
  // The named commit is only compared, ignoring case. The row stores the landing commit as read
  // from the store.
  if (base::ToLower(commit.Value) != base::ToLower(*landing))
    return Fail(Errorf("approve %q: %w: approval is for %s, you named %s", parent, ErrNamedCommitNotLanding(), *landing,
                       commit.Value));
  std::string project;
  // The project just labels the audit row. If the task cannot be read the label stays empty and
  // the approval goes on.
  if (auto task = GetTask(s, ctx, parent)) project = task->Project;

  // The audit lock before the connection, as every audit append takes them.
  std::lock_guard<std::mutex> lk(auditMu(s));
  // Waiting for the lock can take a while, so the context is checked again before the transaction
  // begins.
  if (Error e = ctx.Err()) return Fail(Errorf("approve %q: %w", parent, e));
  auto began = db(s).Begin(true);
  if (!began) return Fail(Errorf("approve %q: %w", parent, began.error()));
  Tx& tx = **began;
  // One clock reading gives the approval and its audit entry the same time.
  int64_t now = unixNow(s);
  std::string actor = approverOrAnon(approver);
  // A re-approval moves the approver's one row to the new commit; a review
  // verdict's row of the same name becomes commit-bound.
  auto ins = tx.Exec(
      "INSERT INTO approval (parent_task, approver, ts, sha) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(parent_task, approver) DO UPDATE SET sha = excluded.sha, ts = excluded.ts",
      {parent, actor, now, *landing});
  if (!ins) return Fail(Errorf("approve %q: record approval: %w", parent, ins.error()));
  // The tip is read inside this transaction and under the audit lock, so no other append that
  // takes the lock can come between reading it and adding the entry after it.
  auto tip = AuditTipOn(tx);
  if (!tip) return Fail(Errorf("approve %q: read audit tip: %w", parent, tip.error()));
  wire::AuditEntry entry;
  entry.TS = now;
  entry.Actor = actor;
  entry.Action = "land.approve";
  entry.Target = parent;
  entry.Project = project;
  if (auto r = AppendAuditAfterOn(s, tx, now, entry, *tip); !r)
    return Fail(Errorf("approve %q: %w", parent, r.error()));
  auto row = AppendChangeAuditOn(s, tx, audit);
  if (!row) return Fail(Errorf("approve %q: %w", parent, row.error()));
  if (auto r = tx.Commit(); !r) return Fail(Errorf("approve %q: commit: %w", parent, r.error()));
  // Done after the commit, so a refused transaction leaves the caller's entry with its ID still 0.
  AuditRowCommitted(s, audit, *row);
  return {};
}

}  // namespace zk::store
