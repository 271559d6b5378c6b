// The jobs registry and the per-worker run statistics.
#include <map>

#include "base/format.h"
#include "store/fleet/jobs.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Job;
using wire::WorkerStats;

// The name alone is the key: a second job of the same name in another project replaces the first
// and moves it there. Every other column is overwritten, also by empty text, and job.Updated is
// ignored in favour of the store's clock.
Result<> SetJob(Store& s, const base::Context& ctx, const Job& job) {
  if (Error e = ctx.Err()) return Fail(Errorf("set job: %w", e));
  std::string project = job.Project.empty() ? "default" : job.Project;
  auto r = db(s).Exec(
      "INSERT INTO jobs (name, project, host, schedule, recipe, status, updated) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(name) DO UPDATE SET project = excluded.project, host = excluded.host, "
      "schedule = excluded.schedule, recipe = excluded.recipe, status = excluded.status, updated = excluded.updated",
      {job.Name, project, job.Host, job.Schedule, job.Recipe, job.Status, unixNow(s)});
  if (!r) return Fail(Errorf("set job: %w", r.error()));
  return {};
}

Result<std::vector<Job>> ListJobs(Store& s, const base::Context& ctx, std::string_view host, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("list jobs: %w", e));
  // Each filter is bound twice, once to test whether it is empty and once to compare, so the
  // parameters must stay in pairs.
  auto rows = db(s).Query(
      "SELECT name, COALESCE(project, ''), COALESCE(host, ''), COALESCE(schedule, ''), COALESCE(recipe, ''), "
      "COALESCE(status, ''), COALESCE(updated, 0) FROM jobs "
      "WHERE (? = '' OR host = ?) AND (? = '' OR project = ?) ORDER BY name",
      {host, host, project, project});
  if (!rows) return Fail(Errorf("list jobs: %w", rows.error()));
  std::vector<Job> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    // Braces evaluate their items from left to right, so each read takes the next column. The
    // SELECT list and the member order of Job must therefore agree.
    Job j{c.Text(), c.Text(), c.Text(), c.Text(), c.Text(), c.Text(), c.Int()};
    if (auto r = c.Done(); !r) return Fail(Errorf("list jobs: %w", r.error()));
    out.push_back(std::move(j));
  }
  return out;
}

Result<> DeleteJob(Store& s, const base::Context& ctx, std::string_view name) {
  if (Error e = ctx.Err()) return Fail(Errorf("delete job: %w", e));
  auto r = db(s).Exec("DELETE FROM jobs WHERE name = ?", {name});
  if (!r) return Fail(Errorf("delete job: %w", r.error()));
  // A delete that matches nothing is no SQL error, so the row count is what tells a missing job
  // apart.
  if (r->RowsAffected == 0) return Fail(Errorf("delete job %q: %w", name, base::ErrNoRows()));
  return {};
}

// Two queries feed one map keyed by worker: execute tasks give the attempt counts, and finished
// reviews give the verdicts. A worker gets an entry as soon as either query names it, with the
// counts of the other left at zero.
Result<std::vector<WorkerStats>> StatsSince(Store& s, const base::Context& ctx, std::string_view project, int64_t since,
                                            std::string_view worker) {
  if (Error e = ctx.Err()) return Fail(Errorf("aggregate execute counts: %w", e));
  std::map<std::string, WorkerStats> by_worker;
  // Returns the worker's entry, creating it on first use. The reference stays good while other
  // keys are added, because std::map does not move its nodes.
  auto line = [&](std::string key) -> WorkerStats& {
    if (key.empty()) key = "(unassigned)";
    WorkerStats& w = by_worker[key];
    w.Worker = key;
    return w;
  };

  auto exec = db(s).Query(
      "SELECT COALESCE(assigned_worker, ''), COALESCE(status, ''), COUNT(*) FROM tasks "
      "WHERE type = 'execute' AND created >= ? AND (? = '' OR project = ?) AND (? = '' OR assigned_worker = ?) "
      "GROUP BY COALESCE(assigned_worker, ''), COALESCE(status, '')",
      {since, project, project, worker, worker});
  if (!exec) return Fail(Errorf("aggregate execute counts: %w", exec.error()));
  for (const Row& row : *exec) {
    RowReader c(row);
    const std::string assigned = c.Text(), status = c.Text();
    const int64_t n = c.Int();
    if (auto r = c.Done(); !r) return Fail(Errorf("aggregate execute counts: %w", r.error()));
    // The rows are grouped by worker and status, so one worker can span several. One done, one
    // failed and one claimed task add up to Attempted 3, Done 1, Failed 1.
    WorkerStats& w = line(assigned);
    w.Attempted += n;
    if (status == "done") w.Done += n;
    if (status == "failed") w.Failed += n;
  }

  // One outcome per pipeline: the review its row currently names.
  auto reviews = db(s).Query(
      "SELECT COALESCE(d.assigned_worker, ''), COALESCE(r.result_ref, '') FROM pipelines p "
      "JOIN tasks r ON r.id = p.review_task JOIN tasks d ON d.id = p.draft_task "
      "WHERE r.type = 'review' AND r.status = 'done' AND r.created >= ? AND (? = '' OR r.project = ?) "
      "AND (? = '' OR d.assigned_worker = ?)",
      {since, project, project, worker, worker});
  if (!reviews) return Fail(Errorf("aggregate review outcomes: %w", reviews.error()));
  for (const Row& row : *reviews) {
    RowReader c(row);
    const std::string drafter = c.Text(), verdict = c.Text();
    if (auto r = c.Done(); !r) return Fail(Errorf("aggregate review outcomes: %w", r.error()));
    // The verdict is credited to the worker of the draft, not to the reviewer. The worker filter
    // follows the draft too, while the time window and project are those of the review.
    WorkerStats& w = line(drafter);
    // Only the start of the text is compared, so "rejected: tests fail" counts as a rejection and
    // an empty result falls under Other.
    if (verdict.starts_with("approve")) {
      ++w.Approved;
    } else if (verdict.starts_with("reject")) {
      ++w.Rejected;
    } else {
      ++w.Other;
    }
  }

  std::vector<WorkerStats> out;
  out.reserve(by_worker.size());
  for (auto& [key, w] : by_worker) out.push_back(std::move(w));
  return out;
}

}  // namespace zk::store
