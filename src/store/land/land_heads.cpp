// Approve-on-condition heads: the chain of later heads that meet a review's
// condition, and the commit a land of the review merges.
#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/land/land.h"
#include "store/land/land_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"
#include "wire/resultref.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::ConditionHead;

// Each refusal of RecordConditionHead has its own error, which callers tell apart with base::Is.
// ErrEmptyConditionDelta also covers a head equal to its start and a diffstat over the cap.
ZK_FIXED_ERROR(ErrNotConditionalApproval,
               "only a review whose verdict is an approve on condition can record a head that meets the condition")
ZK_FIXED_ERROR(ErrConditionNoReviewedCommit,
               "the review recorded no reviewed commit, so there is nothing for a head to descend from")
ZK_FIXED_ERROR(ErrNotReviewingSeat,
               "only the seat that recorded the review's verdict can record a head that meets its condition")
ZK_FIXED_ERROR(ErrNotFromLatestHead, "a head that meets the condition must be recorded from the latest recorded head")
ZK_FIXED_ERROR(ErrEmptyConditionDelta,
               "the delta to a head that meets the condition must be at least one commit with a diffstat")

namespace {

// Counted in bytes and inclusive: 65536 are accepted, 65537 refused.
constexpr int64_t kDiffstatCap = 65536;

// The order is the one in which scanHead reads, so a column added or moved here must change there
// too.
const char* const kHeadColumns = "review_task, seq, from_sha, head_sha, commits, diffstat, reviewer, ts";

Result<ConditionHead> scanHead(const Row& row) {
  RowReader c(row);
  ConditionHead h;
  h.ReviewTask = c.Text();
  h.Seq = c.Int();
  h.From = c.Text();
  h.Head = c.Text();
  h.Commits = c.Int();
  h.Diffstat = c.Text();
  h.Reviewer = c.Text();
  h.TS = c.Int();
  return c.Done(std::move(h));
}

}  // namespace

// Adds one link to the review's chain. The checks of the input alone come first, then one
// transaction checks the verdict, the seat and the end of the chain and inserts the row. Seq,
// Reviewer and TS of the input are ignored and worked out here.
Result<ConditionHead> RecordConditionHead(Store& s, const base::Context& ctx, const ConditionHead& in,
                                          std::string_view caller) {
  const std::string& review = in.ReviewTask;
  if (!isHex40(in.From) || !isHex40(in.Head))
    return Fail(Errorf("record condition head on %q: from %q and head %q must be full 40-hex commit ids", review,
                       in.From, in.Head));
  // Without this a head could follow itself, adding a link that moves nothing. Case is ignored, so
  // another spelling of the same commit is refused as well.
  if (base::ToLower(in.Head) == base::ToLower(in.From))
    return Fail(Errorf("record condition head on %q: head %s is the commit it is recorded from: %w", review, in.Head,
                       ErrEmptyConditionDelta()));
  auto diffstat_bytes = static_cast<int64_t>(in.Diffstat.size());
  // A diffstat of white space counts as missing, yet the message gives its full size: " \n" is
  // reported as 2 bytes.
  if (in.Commits < 1 || base::TrimSpace(in.Diffstat).empty() || diffstat_bytes > kDiffstatCap)
    return Fail(Errorf("record condition head on %q: %d commit(s), diffstat of %d bytes (cap %d): %w", review,
                       in.Commits, diffstat_bytes, kDiffstatCap, ErrEmptyConditionDelta()));

  if (Error e = ctx.Err()) return Fail(Errorf("record condition head on %q: begin: %w", review, e));
  // The chain is read and extended in one transaction. Of two recorders starting from the same
  // head one inserts, and the other then finds a newer latest head and is refused, so no two rows
  // take the same seq.
  auto began = db(s).Begin(true);
  if (!began) return Fail(Errorf("record condition head on %q: begin: %w", review, began.error()));
  Tx& tx = **began;

  // NULL columns are read as empty strings, so they reach the refusals below instead of failing
  // the read.
  auto task = tx.QueryRow(
      "SELECT COALESCE(type, ''), COALESCE(status, ''), COALESCE(result_ref, ''), COALESCE(reviewed_sha, ''), "
      "COALESCE(assigned_worker, '') FROM tasks WHERE id = ?",
      {review});
  if (!task) return Fail(Errorf("record condition head on %q: %w", review, task.error()));
  RowReader tc(*task);
  std::string type = tc.Text(), status = tc.Text(), verdict = tc.Text();
  std::string reviewed = tc.Text(), assigned = tc.Text();
  if (auto r = tc.Done(); !r) return Fail(Errorf("record condition head on %q: %w", review, r.error()));
  // The verdict must have a condition by conditionOf's rule: a plain "approve" or "approve:   " is
  // refused. The message carries the verdict's header, which leaves out further lines.
  if (type != "review" || status != "done" || !conditionOf(verdict))
    return Fail(Errorf("record condition head on %q (type %q, status %q, verdict %q): %w", review, type, status,
                       wire::ResultRefHeader(verdict), ErrNotConditionalApproval()));
  if (reviewed.empty()) return Fail(Errorf("record condition head on %q: %w", review, ErrConditionNoReviewedCommit()));

  // The task holds the worker's id while the caller is known by name, so the name is looked up. It
  // stays empty when no worker is assigned or the worker's row is gone.
  std::string seat;
  if (!assigned.empty()) {
    auto worker = tx.QueryRow("SELECT COALESCE(name, '') FROM workers WHERE id = ?", {assigned});
    if (worker) {
      auto name = onlyText(*worker);
      if (!name) return Fail(Errorf("record condition head on %q: read the reviewing seat: %w", review, name.error()));
      seat = std::move(*name);
    } else if (!base::Is(worker.error(), base::ErrNoRows())) {
      return Fail(Errorf("record condition head on %q: read the reviewing seat: %w", review, worker.error()));
    }
  }
  // An empty seat is refused by itself, otherwise an empty caller would match it. The comparison
  // is exact: "Reviewer-1" is not "reviewer-1".
  if (seat.empty() || seat != caller)
    return Fail(Errorf("record condition head on %q: caller %q, reviewing seat %q (worker %s): %w", review, caller,
                       seat, assigned, ErrNotReviewingSeat()));

  // An empty chain starts at the reviewed commit with seq 0, so the first head gets 1.
  std::string latest = reviewed;
  int64_t seq = 0;
  auto last = tx.QueryRow(
      "SELECT head_sha, seq FROM review_condition_heads WHERE review_task = ? ORDER BY seq DESC LIMIT 1", {review});
  if (last) {
    RowReader c(*last);
    latest = c.Text();
    seq = c.Int();
    if (auto r = c.Done(); !r)
      return Fail(Errorf("record condition head on %q: read the chain: %w", review, r.error()));
  } else if (!base::Is(last.error(), base::ErrNoRows())) {
    return Fail(Errorf("record condition head on %q: read the chain: %w", review, last.error()));
  }
  // Case is ignored because an older row may hold its head in upper case.
  if (base::ToLower(in.From) != base::ToLower(latest))
    return Fail(Errorf("record condition head on %q: recorded from %s, latest is %s: %w", review, in.From, latest,
                       ErrNotFromLatestHead()));

  // Heads are stored in lower case like every other commit id: the landing
  // commit becomes the forge pin, which is compared exactly.
  ConditionHead out{review, seq + 1, latest, base::ToLower(in.Head), in.Commits, in.Diffstat, assigned, unixNow(s)};
  // from_sha repeats the latest head as it is stored, not as the caller spelled it, so the links
  // match exactly. The reviewer column takes the worker's id, not the seat's name.
  auto ins = tx.Exec(
      "INSERT INTO review_condition_heads (review_task, seq, from_sha, head_sha, commits, diffstat, reviewer, ts) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {out.ReviewTask, out.Seq, out.From, out.Head, out.Commits, out.Diffstat, out.Reviewer, out.TS});
  if (!ins) return Fail(Errorf("record condition head on %q: %w", review, ins.error()));
  if (auto r = tx.Commit(); !r) return Fail(Errorf("record condition head on %q: commit: %w", review, r.error()));
  return out;
}

// Returns the chain oldest first, which makes each entry's From the Head of the one before. A
// review without heads gives an empty list.
Result<std::vector<ConditionHead>> ConditionHeads(Store& s, const base::Context& ctx, std::string_view review_task) {
  if (Error e = ctx.Err()) return Fail(Errorf("condition heads of %q: %w", review_task, e));
  auto rows = db(s).Query(
      std::string("SELECT ") + kHeadColumns + " FROM review_condition_heads WHERE review_task = ? ORDER BY seq",
      {review_task});
  if (!rows) return Fail(Errorf("condition heads of %q: %w", review_task, rows.error()));
  std::vector<ConditionHead> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto head = scanHead(r);
    if (!head) return Fail(Errorf("condition heads of %q: %w", review_task, head.error()));
    out.push_back(std::move(*head));
  }
  return out;
}

// The commit a land merges is the head with the highest seq, or the reviewed commit when there is
// none. With heads 1 and 2 recorded, the second is returned.
Result<std::string> LandingSHA(Store& s, const base::Context& ctx, std::string_view review_task,
                               std::string_view reviewed) {
  // Without a reviewed commit the chain has no start, so the answer is empty and no head is read.
  if (reviewed.empty()) return std::string();
  if (Error e = ctx.Err()) return Fail(Errorf("landing sha of %q: %w", review_task, e));
  auto row = db(s).QueryRow(
      "SELECT head_sha FROM review_condition_heads WHERE review_task = ? ORDER BY seq DESC LIMIT 1", {review_task});
  if (row) {
    auto head = onlyText(*row);
    if (!head) return Fail(Errorf("landing sha of %q: %w", review_task, head.error()));
    return head;
  }
  // The fallback applies just to a missing row. Any other failure is returned, since falling back
  // then could name a commit that a later head has replaced.
  if (base::Is(row.error(), base::ErrNoRows())) return std::string(reviewed);
  return Fail(Errorf("landing sha of %q: %w", review_task, row.error()));
}

}  // namespace zk::store
