// Check reports and logs in the database: the post that completes a check
// task, the coordinator's not-run reports, reads, and the pipeline's binding
// to its check task.
#include "store/tasks/checks.h"
#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/events_internal.h"
#include "store/store_internal.h"
#include "store/tasks/checks_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::CheckReport;
namespace json = base::json;

namespace {

// A commit as the reactor writes it into a check task's refs.
bool isLowerHex40(std::string_view s) {
  // Upper-case digits are refused too. The commits taken from the refs are later compared with the
  // posted ones as plain strings, so one spelling has to hold.
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty text goes into check_reports as NULL. SQLite's UNIQUE treats NULLs as distinct, so reports
// without a check task never collide with each other, and GetCheckReport turns the NULLs back into
// "".
Value nullIfEmpty(std::string_view s) { return s.empty() ? Value() : Value(s); }

}  // namespace

// Takes a Querier so that it runs inside the caller's open transaction. Both the posted report and
// the coordinator's not-run report are written through here, and each caller commits afterwards.
Result<> insertCheckReport(Querier& q, const CheckReport& r) {
  auto ins = q.Exec(
      "INSERT INTO check_reports (report_id, check_task, parent_task, attempt, head_sha, base_sha, overall, body, "
      "body_sha256, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.ReportID, nullIfEmpty(r.CheckTask), r.ParentTask, r.Attempt, nullIfEmpty(r.HeadSHA), nullIfEmpty(r.BaseSHA),
       r.Overall, r.Body, r.BodySHA256, r.Created});
  if (ins) return {};
  const auto* e = base::As<SqliteError>(ins.error());
  // SQLite names the violated column in its message. Only a clash on check_task means that the
  // task already has a report; a clash on another column falls through to the general error below.
  if (e && e->IsUniqueViolation() && e->Message().find("check_reports.check_task") != std::string::npos)
    return Fail(Errorf("%w: %s", ErrCheckTaskHasReport(), r.CheckTask));
  return Fail(Errorf("insert check report: %w", ins.error()));
}

namespace {

// The check task as claimed by this worker, and what it is bound to: its
// refs, a draft that another worker executed, and the pipeline naming it.
Result<checkTaskBinding> bindCheckTask(Tx& tx, std::string_view check_task, std::string_view worker_id) {
  // Everything is read through the caller's transaction, the same one that later completes the
  // task. The checks go from the claim to the refs, then the draft's worker, then the pipeline,
  // and the first one that fails decides the refusal.
  auto task = tx.QueryRow(
      "SELECT COALESCE(type, ''), COALESCE(status, ''), COALESCE(assigned_worker, ''), context_refs FROM tasks "
      "WHERE id = ?",
      {check_task});
  if (!task) {
    // A missing task is a refusal the poster can recognise by its sentinel, while other read
    // errors are passed on as plain storage failures.
    if (base::Is(task.error(), base::ErrNoRows()))
      return Fail(Errorf("%w: task %s does not exist", ErrNotClaimedCheckTask(), check_task));
    return Fail(Errorf("post check report: read task: %w", task.error()));
  }
  RowReader tc(*task);
  // RowReader hands out columns in SELECT order, so these reads and the query must change
  // together. The values count only once Done has reported no error.
  std::string type = tc.Text(), status = tc.Text(), assigned = tc.Text();
  auto refs = scanStrList(tc);
  if (!refs) return Fail(Errorf("post check report: read task: %w", refs.error()));
  if (auto r = tc.Done(); !r) return Fail(Errorf("post check report: read task: %w", r.error()));
  // The empty worker_id needs its own test: a NULL assigned_worker is read as "", so an empty id
  // would otherwise match a task that nobody holds.
  if (type != "check" || status != "claimed" || worker_id.empty() || assigned != worker_id)
    return Fail(Errorf("%w: task %s is type %q, status %q", ErrNotClaimedCheckTask(), check_task, type, status));

  checkTaskBinding b;
  b.draft = refValue(*refs, "check-draft=");
  b.head = refValue(*refs, "check-head=");
  b.base = refValue(*refs, "check-base=");
  b.idsSHA = refValue(*refs, "check-ids-sha256=");
  // A missing ref shows up as an empty string. Head and base must also have the full commit form,
  // while the draft id and the ids hash need only be present.
  if (b.draft.empty() || !isLowerHex40(b.head) || !isLowerHex40(b.base) || b.idsSHA.empty())
    return Fail(Errorf("%w: task %s lacks its check-draft/check-head/check-base/check-ids-sha256 refs",
                       ErrReportNotBound(), check_task));

  auto draft = tx.QueryRow("SELECT COALESCE(assigned_worker, '') FROM tasks WHERE id = ?", {b.draft});
  // A draft that is missing or unreadable refuses the post, because without its worker the test
  // below could not tell whether the poster is checking its own work.
  if (!draft)
    return Fail(
        Errorf("%w: draft %s of task %s cannot be read: %v", ErrReportNotBound(), b.draft, check_task, draft.error()));
  RowReader dc(*draft);
  const std::string drafter = dc.Text();
  if (auto r = dc.Done(); !r) return Fail(Errorf("post check report: read draft: %w", r.error()));
  if (drafter == worker_id)
    return Fail(Errorf("%w: worker %s executed draft %s", ErrPosterIsDraftWorker(), worker_id, b.draft));

  // The pipeline is looked up by its check_task column, which SetPipelineCheck fills in. That call
  // must therefore come before the post, or no row matches and the report is refused as not bound.
  auto pipeline = tx.QueryRow(
      "SELECT parent_task, COALESCE(draft_task, ''), COALESCE(attempts, 0) FROM pipelines WHERE check_task = ?",
      {check_task});
  if (!pipeline)
    return Fail(Errorf("%w: no pipeline names task %s as its check task: %v", ErrReportNotBound(), check_task,
                       pipeline.error()));
  RowReader pc(*pipeline);
  b.parent = pc.Text();
  const std::string pipeline_draft = pc.Text();
  b.attempt = pc.Int();
  if (auto r = pc.Done(); !r) return Fail(Errorf("post check report: read pipeline: %w", r.error()));
  // The ref was fixed on the task, while the pipeline row can change. If the ref says draft A and
  // the pipeline now names draft B, the report is refused instead of counting for B. A NULL
  // draft_task reads as "" and can't match, since b.draft is not empty here.
  if (pipeline_draft != b.draft)
    return Fail(Errorf("%w: the pipeline's draft is %s, the task's check-draft is %s", ErrReportNotBound(),
                       pipeline_draft, b.draft));
  return b;
}

// Completes the check task with the report's result line, and writes the
// report, the logs its checks name and the completion event.
Result<> recordCheckReport(Tx& tx, const CheckReport& report, const std::vector<wire::CheckResult>& checks,
                           const CheckLogs& logs, std::string_view worker_id) {
  const std::string& check_task = report.CheckTask;
  // For a passing report r1 on commit c this gives "check=pass report=r1 head=c". The same line
  // goes into the task's result_ref and into the completion event, so the two agree.
  std::string result_ref = "check=" + report.Overall + " report=" + report.ReportID + " head=" + report.HeadSHA;
  // The WHERE clause repeats the claim conditions that bindCheckTask tested, so the update itself
  // decides whether the task is still held by this worker. No matching row means no report, log or
  // event is written.
  auto done = tx.Exec(
      "UPDATE tasks SET status = 'done', result_ref = ?, updated = ? "
      "WHERE id = ? AND type = 'check' AND status = 'claimed' AND assigned_worker = ?",
      {result_ref, report.Created, check_task, worker_id});
  if (!done) return Fail(Errorf("post check report: complete task: %w", done.error()));
  if (done->RowsAffected == 0)
    return Fail(Errorf("%w: task %s changed under the post", ErrNotClaimedCheckTask(), check_task));

  if (auto r = insertCheckReport(tx, report); !r) return Fail(r.error());
  for (const wire::CheckResult& c : checks) {
    // A check without a log_ref has no output to store, and its result survives only in the report
    // body.
    if (!c.LogRef) continue;
    auto log = logs.find(*c.LogRef);  // validation saw every named log posted
    // The stored bytes are capped, but sha256 and full_bytes are the check's own figures for the
    // full output. For a log above 1 MiB, hashing the stored bytes will not give the stored
    // sha256.
    auto ins = tx.Exec("INSERT INTO check_logs (log_ref, report_id, bytes, sha256, full_bytes) VALUES (?, ?, ?, ?, ?)",
                       {*c.LogRef, report.ReportID, Blob{capCheckLog(log->second)}, c.LogSHA256, c.LogBytes});
    if (!ins) return Fail(Errorf("%w: log %s: %v", ErrReportInvalid(), *c.LogRef, ins.error()));
  }
  // The event carries report.Created, the same time as the task's updated column and the report
  // row, so all three records of one post line up.
  if (auto r = appendEventOn(tx, report.Created, "task.completed", check_task, worker_id, result_ref); !r)
    return Fail(Errorf("post check report: event: %w", r.error()));
  return {};
}

}  // namespace

Result<CheckReport> PostCheckReport(Store& s, const base::Context& ctx, std::string_view check_task,
                                    std::string_view worker_id, std::string_view document, const CheckLogs& logs) {
  if (Error e = ctx.Err()) return Fail(Errorf("post check report: %w", e));
  // The transaction opens before the first read and spans the binding, the validation and the
  // writes. The early returns below leave without reaching Commit.
  auto began = db(s).Begin(true);
  if (!began) return Fail(Errorf("post check report: %w", began.error()));
  Tx& tx = **began;

  // The binding comes first because it supplies the values the document is measured against:
  // parent, draft, attempt, commits and ids hash.
  auto b = bindCheckTask(tx, check_task, worker_id);
  if (!b) return Fail(b.error());
  auto checked = validateCheckReportBody(document, check_task, *b, logs);
  if (!checked) return Fail(checked.error());

  CheckReport report;
  // The id is made before the body, since storedCheckBody writes it into the text that is then
  // hashed and stored.
  report.ReportID = genID();
  auto body = storedCheckBody(document, report.ReportID, checked->overall);
  if (!body) return Fail(body.error());
  report.CheckTask = check_task;
  // Parent and attempt come from the pipeline row. Validation has already required the posted
  // values to be equal, so the columns and the body can't disagree.
  report.ParentTask = b->parent;
  report.Attempt = b->attempt;
  report.HeadSHA = checked->body.HeadSHA;
  report.BaseSHA = checked->body.BaseSHA;
  report.Overall = checked->overall;
  report.Body = std::move(*body);
  // The hash covers the stored text, which has report_id and overall added and its top-level keys
  // sorted. It is not the hash of the document as the worker posted it.
  report.BodySHA256 = Sha256Hex(report.Body);
  report.Created = unixNow(s);

  if (auto r = recordCheckReport(tx, report, checked->body.Checks, logs, worker_id); !r) return Fail(r.error());
  if (auto r = tx.Commit(); !r) return Fail(Errorf("post check report: commit: %w", r.error()));
  return report;
}

Result<CheckReport> StoreNotRunReport(Store& s, const base::Context& ctx, std::string_view parent, int64_t attempt,
                                      std::string_view reason, std::string_view check_task) {
  // Text made only of white space counts as missing. The trimmed form serves only this test, and
  // the values are stored as given.
  if (base::TrimSpace(parent).empty() || base::TrimSpace(reason).empty())
    return Fail(Errorf("%w: a not-run report needs a parent and a reason", ErrReportInvalid()));
  CheckReport report;
  report.ReportID = genID();
  // The fields are written in byte order, as storedCheckBody does for posted reports; '_' sorts
  // before 's', which puts check_task ahead of checks. Keep that order when adding a field,
  // because the hash is taken over this exact text.
  auto body = base::json::MarshalObject([&](base::json::ObjectWriter& o) {
    o.Field("attempt", attempt)
        .Field("check_task", std::string(check_task))
        .Field("checks", std::vector<std::string>{})
        .Field("overall", std::string("not-run"))
        .Field("parent_task", std::string(parent))
        .Field("reason", std::string(reason))
        .Field("report_id", report.ReportID)
        .Field("report_version", int64_t{1});
  });
  if (!body) return Fail(Errorf("store not-run report: %w", body.error()));
  // CheckTask, HeadSHA and BaseSHA stay empty in the report, so their columns become NULL. The
  // check task is named only inside the body, and this row does not use up the one report that the
  // check_task column allows per task.
  report.ParentTask = parent;
  report.Attempt = attempt;
  report.Overall = "not-run";
  report.Body = std::move(*body);
  report.BodySHA256 = Sha256Hex(report.Body);
  report.Created = unixNow(s);
  if (Error e = ctx.Err()) return Fail(Errorf("store not-run report: %w", e));
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("store not-run report: %w", tx.error()));
  if (auto r = insertCheckReport(**tx, report); !r) return Fail(r.error());
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("store not-run report: commit: %w", r.error()));
  return report;
}

Result<CheckReport> GetCheckReport(Store& s, const base::Context& ctx, std::string_view report_id) {
  if (Error e = ctx.Err()) return Fail(Errorf("check report %q: %w", report_id, e));
  // The column list and the reads below must keep the same order. COALESCE undoes nullIfEmpty, so
  // a not-run report comes back with an empty check task and empty commits.
  auto row = db(s).QueryRow(
      "SELECT report_id, COALESCE(check_task, ''), parent_task, attempt, COALESCE(head_sha, ''), "
      "COALESCE(base_sha, ''), overall, body, body_sha256, created FROM check_reports WHERE report_id = ?",
      {report_id});
  if (!row) return Fail(Errorf("check report %q: %w", report_id, row.error()));
  RowReader c(*row);
  CheckReport report;
  report.ReportID = c.Text();
  report.CheckTask = c.Text();
  report.ParentTask = c.Text();
  report.Attempt = c.Int();
  report.HeadSHA = c.Text();
  report.BaseSHA = c.Text();
  report.Overall = c.Text();
  report.Body = c.Text();
  report.BodySHA256 = c.Text();
  report.Created = c.Int();
  if (auto r = c.Done(); !r) return Fail(Errorf("check report %q: %w", report_id, r.error()));
  return report;
}

Result<wire::CheckLog> GetCheckLog(Store& s, const base::Context& ctx, std::string_view log_ref) {
  if (Error e = ctx.Err()) return Fail(Errorf("check log %q: %w", log_ref, e));
  auto row = db(s).QueryRow("SELECT log_ref, report_id, bytes, sha256, full_bytes FROM check_logs WHERE log_ref = ?",
                            {log_ref});
  if (!row) return Fail(Errorf("check log %q: %w", log_ref, row.error()));
  RowReader c(*row);
  // Bytes may be the shortened log, while SHA256 and FullBytes describe the whole output as
  // posted. A FullBytes above 1 MiB tells the reader that the middle was cut out.
  wire::CheckLog log;
  log.LogRef = c.Text();
  log.ReportID = c.Text();
  log.Bytes = c.Text();
  log.SHA256 = c.Text();
  log.FullBytes = c.Int();
  if (auto r = c.Done(); !r) return Fail(Errorf("check log %q: %w", log_ref, r.error()));
  return log;
}

Result<> SetPipelineCheck(Store& s, const base::Context& ctx, std::string_view parent, std::string_view check_task,
                          int64_t deadline) {
  if (Error e = ctx.Err()) return Fail(Errorf("set pipeline check %q: %w", parent, e));
  // Replaces whatever check task and deadline the pipeline had. From then on bindCheckTask finds
  // this pipeline only through the new check task, and a post for the earlier one is no longer
  // bound to it.
  auto r = db(s).Exec("UPDATE pipelines SET check_task = ?, check_deadline = ?, updated = ? WHERE parent_task = ?",
                      {check_task, deadline, unixNow(s), parent});
  if (!r) return Fail(Errorf("set pipeline check %q: %w", parent, r.error()));
  // SQLite counts matched rows even when the values stay the same, so zero means that no pipeline
  // exists for this parent. It is reported as ErrNoRows, like a failed read.
  if (r->RowsAffected == 0) return Fail(Errorf("set pipeline check %q: %w", parent, base::ErrNoRows()));
  return {};
}

Result<PipelineCheckBinding> PipelineCheck(Store& s, const base::Context& ctx, std::string_view parent) {
  if (Error e = ctx.Err()) return Fail(Errorf("pipeline check %q: %w", parent, e));
  // A pipeline with no check yet gives "" and 0 without an error, whereas a parent without a
  // pipeline is an error. Callers can tell the two apart.
  auto row = db(s).QueryRow(
      "SELECT COALESCE(check_task, ''), COALESCE(check_deadline, 0) FROM pipelines WHERE parent_task = ?", {parent});
  if (!row) return Fail(Errorf("pipeline check %q: %w", parent, row.error()));
  RowReader c(*row);
  PipelineCheckBinding b;
  b.CheckTask = c.Text();
  b.Deadline = c.Int();
  if (auto r = c.Done(); !r) return Fail(Errorf("pipeline check %q: %w", parent, r.error()));
  return b;
}

}  // namespace zk::store
