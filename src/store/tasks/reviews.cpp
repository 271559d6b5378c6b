// Review verdicts with the commit they are about: the commit and the verdict
// are recorded together or not at all, and the commit never changes again.
#include "store/tasks/reviews.h"
#include "base/format.h"
#include "base/text.h"
#include "store/events_internal.h"
#include "store/settings_internal.h"
#include "store/store_internal.h"
#include "store/tasks/reviews_internal.h"
#include "store/tasks/tasks.h"
#include "store/tasks/tasks_internal.h"
#include "wire/resultref.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::ReviewedSHA;

namespace {

// The settings row under this key holds a unix time as decimal text. Changing the key would make
// an existing cutover read as never marked.
constexpr std::string_view kCutoverKey = "reviewed_sha_cutover";

// The colon matters: "approve" and "approve: looks fine" count, while "approved" does not. The
// match is case-sensitive.
bool isApproval(std::string_view verdict) { return verdict == "approve" || verdict.starts_with("approve:"); }

}  // namespace

// Setting the same commit a second time is refused with this error too, so a caller that repeats a
// call must expect it.
ZK_FIXED_ERROR(ErrReviewedSHAWriteOnce, "reviewed_sha is write-once and is already set for this review")

Result<std::string> recordReviewVerdictOn(Querier& q, int64_t now, std::string_view id, std::string_view verdict,
                                          std::string_view approver, const std::optional<std::string>& lessons) {
  // The status is not read here; the update below tests it itself, so the check and the change are
  // one statement.
  auto row = q.QueryRow("SELECT COALESCE(result_ref, ''), COALESCE(type, '') FROM tasks WHERE id = ?", {id});
  if (!row) return Fail(Errorf("complete review verdict %q: %w", id, row.error()));
  RowReader c(*row);
  const std::string previous = c.Text(), type = c.Text();
  if (auto r = c.Done(); !r) return Fail(Errorf("complete review verdict %q: %w", id, r.error()));
  std::string stored = wire::MergeResultRef(previous, verdict);
  // Only tasks of another type must end up with a valid merged ref. A review may store a verdict
  // that the validation would reject.
  if (type != "review") {
    if (auto r = wire::ValidateResultRef(stored); !r)
      return Fail(Errorf("complete review verdict %q: %w", id, r.error()));
  }
  // Absent lessons bind as NULL and COALESCE keeps what the row has, whereas an empty string
  // overwrites it.
  auto up = q.Exec(
      "UPDATE tasks SET status = 'done', result_ref = ?, lessons = COALESCE(?, lessons), updated = ? "
      "WHERE id = ? AND COALESCE(status, '') <> 'done'",
      {stored, lessons, now, id});
  if (!up) return Fail(Errorf("complete review verdict: %w", up.error()));
  // The task was found above, so no changed row means that it was already done, and its first
  // verdict stays.
  if (up->RowsAffected == 0) return Fail(Errorf("complete review verdict %q: %w", id, ErrTaskAlreadyCompleted()));

  if (!isApproval(verdict)) return stored;
  auto parent = q.QueryRow("SELECT parent_task FROM pipelines WHERE review_task = ?", {id});
  if (!parent) {
    // A review that belongs to no pipeline has no parent to approve, so its completion still
    // succeeds without an approval row.
    if (base::Is(parent.error(), base::ErrNoRows())) return stored;
    return Fail(Errorf("complete review verdict %q: find pipeline: %w", id, parent.error()));
  }
  RowReader pc(*parent);
  auto parent_task = pc.Done(pc.Text());
  if (!parent_task) return Fail(Errorf("complete review verdict %q: find pipeline: %w", id, parent_task.error()));
  // The first approval by an approver stands; its sha stays empty because
  // the approval is bound to the review's reviewed_sha instead.
  auto ins = q.Exec("INSERT OR IGNORE INTO approval (parent_task, approver, ts) VALUES (?, ?, ?)",
                    {*parent_task, approver.empty() ? std::string_view("anon") : approver, now});
  // A repeated approval is ignored by the insert without an error, so the row count is not looked
  // at.
  if (!ins) return Fail(Errorf("complete review verdict %q: record approval: %w", id, ins.error()));
  return stored;
}

Result<> setReviewedSHAOn(Querier& q, int64_t now, std::string_view id, std::string_view commit) {
  // An empty commit would match the update, change one row and report success while the field
  // still counted as unset.
  if (commit.empty()) return Fail(Errorf("set reviewed_sha %q: refusing to record an empty commit id", id));
  // The WHERE clause is what makes the field write-once: only a NULL or empty value can be
  // replaced, and the test happens in the same statement as the write.
  auto up = q.Exec("UPDATE tasks SET reviewed_sha = ?, updated = ? WHERE id = ? AND COALESCE(reviewed_sha, '') = ''",
                   {commit, now, id});
  if (!up) return Fail(Errorf("set reviewed_sha %q: %w", id, up.error()));
  if (up->RowsAffected == 1) return {};
  // No changed row has two causes, a missing task or a commit already set. Reading the row back
  // separates them and supplies the commit for the message.
  auto row = q.QueryRow("SELECT COALESCE(reviewed_sha, '') FROM tasks WHERE id = ?", {id});
  if (!row) return Fail(Errorf("set reviewed_sha %q: %w", id, row.error()));
  RowReader c(*row);
  auto read = c.Done(c.Text());
  if (!read) return Fail(Errorf("set reviewed_sha %q: %w", id, read.error()));
  const std::string& have = *read;
  if (have == commit) return Fail(Errorf("set reviewed_sha %q (already %s): %w", id, have, ErrReviewedSHAWriteOnce()));
  return Fail(Errorf("set reviewed_sha %q: verdict is about %s, refusing to re-point it at %s: %w", id, have, commit,
                     ErrReviewedSHAWriteOnce()));
}

// With neither a commit nor lessons there is nothing to tie to the verdict, so the plain
// completion handles it. Otherwise everything is written in one transaction.
Result<> completeReview(Store& s, const base::Context& ctx, std::string_view id, std::string_view verdict,
                        std::string_view commit, std::string_view approver, std::optional<std::string> lessons) {
  if (commit.empty() && !lessons) return CompleteReviewVerdict(s, ctx, id, verdict, approver);
  // This runs before the transaction begins, so a refused approver leaves no trace.
  if (auto r = checkApproverNotSHA(id, approver); !r) return r;
  if (Error e = ctx.Err()) return Fail(Errorf("complete review with sha %q: begin: %w", id, e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("complete review with sha %q: begin: %w", id, tx.error()));
  // Both helpers must be given the transaction and not db(s). A review that already has a commit
  // stops here, before its verdict is stored, and a failure in the verdict leaves the commit
  // uncommitted.
  if (!commit.empty()) {
    if (auto r = setReviewedSHAOn(**tx, unixNow(s), id, commit); !r) return r;
  }
  auto stored = recordReviewVerdictOn(**tx, unixNow(s), id, verdict, approver, lessons);
  if (!stored) return Fail(stored.error());
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("complete review with sha %q: commit: %w", id, r.error()));
  // The event carries the merged ref as it was stored, not the bare verdict, and is appended only
  // once the commit has succeeded.
  return appendEventOn(db(s), unixNow(s), "task.completed", id, "", *stored);
}

Result<> CompleteReviewWithSHA(Store& s, const base::Context& ctx, std::string_view id, std::string_view verdict,
                               const ReviewedSHA& commit, std::string_view approver) {
  // No lessons are passed, so any already on the task are kept. If the commit is empty as well,
  // this becomes a plain completion.
  return completeReview(s, ctx, id, verdict, commit.Value, approver, std::nullopt);
}

Result<> CompleteReviewWithLessons(Store& s, const base::Context& ctx, std::string_view id, std::string_view verdict,
                                   const ReviewedSHA& commit, std::string_view approver, std::string_view lessons) {
  // Lessons are passed on even when empty, so an empty string clears the stored ones and the call
  // never takes the plain path.
  return completeReview(s, ctx, id, verdict, commit.Value, approver, std::string(lessons));
}

// No transaction is needed, since the single update decides whether the commit is taken.
Result<> SetReviewedSHA(Store& s, const base::Context& ctx, std::string_view id, const ReviewedSHA& commit) {
  if (Error e = ctx.Err()) return Fail(Errorf("set reviewed_sha %q: %w", id, e));
  return setReviewedSHAOn(db(s), unixNow(s), id, commit.Value);
}

Result<int64_t> MarkReviewedSHACutover(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return Fail(Errorf("mark reviewed_sha cutover: %w", e));
  // The first mark stands. Marked at 9000 and again at 12600, the setting stays 9000, and both
  // calls return 9000 because the value is read back instead of taken from the clock.
  auto ins = db(s).Exec("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)",
                        {kCutoverKey, std::to_string(unixNow(s))});
  if (!ins) return Fail(Errorf("mark reviewed_sha cutover: %w", ins.error()));
  auto at = ReviewedSHACutover(s, ctx);
  if (!at) return Fail(at.error());
  return at->value_or(0);
}

Result<std::optional<int64_t>> ReviewedSHACutover(Store& s, const base::Context& ctx) {
  auto got = getSetting(s, ctx, kCutoverKey);
  if (!got) return Fail(got.error());
  // A cutover that was never marked is an empty optional, not an error; a stored value that is not
  // a number is an error.
  if (!*got) return std::optional<int64_t>();
  auto n = base::Atoi(base::TrimSpace(**got));
  if (!n) return Fail(Errorf("reviewed_sha cutover %q is not a unix instant: %w", **got, n.error()));
  return std::optional<int64_t>(*n);
}

Result<std::optional<int64_t>> ReviewCompletedAt(Store& s, const base::Context& ctx, std::string_view id) {
  if (Error e = ctx.Err()) return Fail(Errorf("review completed at %q: %w", id, e));
  // +kind: the task's few events are found by its index, not among a kind's many.
  auto row = db(s).QueryRow("SELECT MIN(ts) FROM events WHERE +kind = 'task.completed' AND task_id = ?", {id});
  if (!row) return Fail(Errorf("review completed at %q: %w", id, row.error()));
  RowReader c(*row);
  return c.Done(c.OptInt());
}

}  // namespace zk::store
