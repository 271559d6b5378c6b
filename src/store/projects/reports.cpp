// Reports filed by users, and the fields of their automatic triage.
#include "store/projects/reports.h"

#include <algorithm>

#include "base/format.h"
#include "store/codecs_internal.h"
#include "store/projects/reports_internal.h"
#include "store/store_internal.h"
#include "store/vocab_internal.h"

namespace zk::store {

using base::Errorf;
using wire::Report;

namespace {

// COALESCE turns NULL into "" or 0, so a report that was never triaged still reads cleanly. The
// order is a contract with scanReport, which reads by position. GetReport spells out the first ten
// columns itself, so a change among those has to be made there too.
const char kReportColumns[] =
    "id, COALESCE(kind, ''), COALESCE(title, ''), COALESCE(body, ''), COALESCE(status, ''), "
    "COALESCE(reporter, ''), COALESCE(project, ''), COALESCE(created, 0), COALESCE(updated, 0), "
    "COALESCE(gh_url, ''), COALESCE(detail_score, 0), COALESCE(cluster_id, ''), COALESCE(triage_status, ''), "
    "COALESCE(triage_task_id, ''), COALESCE(autofix_task_id, '')";

// The columns in record order: all fifteen when triage, else the first ten,
// leaving the triage fields zero.
Result<Report> scanReport(const Row& row, bool triage) {
  // Each Text or Int call takes the next column, so these lines must keep the order of the select
  // list. Swapping two text fields would raise no error and would just fill the wrong ones.
  RowReader c(row);
  Report rep;
  rep.ID = c.Text();
  rep.Kind = c.Text();
  rep.Title = c.Text();
  rep.Body = c.Text();
  rep.Status = c.Text();
  rep.Reporter = c.Text();
  rep.Project = c.Text();
  rep.Created = c.Int();
  rep.Updated = c.Int();
  rep.GHURL = c.Text();
  // A ten-column row ends here; reading on would ask for columns the query did not select.
  if (triage) {
    rep.DetailScore = c.Int();
    rep.ClusterID = c.Text();
    rep.TriageStatus = c.Text();
    rep.TriageTaskID = c.Text();
    rep.AutoFixTaskID = c.Text();
  }
  return c.Done(std::move(rep));
}

// Expects rows selected with kReportColumns, all fifteen. One unreadable row fails the whole list,
// so callers never get a partial one.
Result<std::vector<Report>> scanReports(const Rows& rows) {
  std::vector<Report> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto rep = scanReport(row, true);
    if (!rep) return Fail(rep.error());
    out.push_back(std::move(*rep));
  }
  return out;
}

// The sql must take the cluster id as its one parameter, and prefix is a full format string whose
// %w receives the error. An empty id returns 0 without a query, since it means no cluster and
// would otherwise match the reports stored with an empty one.
Result<int64_t> countWhere(Store& s, const char* sql, std::string_view cluster_id, const char* prefix) {
  if (cluster_id.empty()) return 0;
  auto row = db(s).QueryRow(sql, {cluster_id});
  if (!row) return Fail(Errorf(prefix, row.error()));
  auto n = onlyInt(*row);
  if (!n) return Fail(Errorf(prefix, n.error()));
  return n;
}

}  // namespace

// Takes the report by value because it fills in the id and the defaults. An id or times set by the
// caller are ignored, and the GitHub URL and triage fields are not inserted, so those columns
// start with whatever the table gives them.
Result<std::string> CreateReport(Store& s, const base::Context&, Report rep) {
  if (rep.Kind != "bug" && rep.Kind != "feature")
    return Fail(Errorf("invalid report kind %q (want bug|feature)", rep.Kind));
  if (rep.Title.empty()) return Fail(base::NewError("report title is required"));
  rep.ID = genID();
  if (rep.Status.empty()) rep.Status = "open";
  if (rep.Project.empty()) rep.Project = "default";
  // Read once, so created and updated are equal on a new report.
  int64_t now = unixNow(s);
  if (auto r = db(s).Exec("INSERT INTO reports (id, kind, title, body, status, reporter, project, created, updated) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {rep.ID, rep.Kind, rep.Title, rep.Body, rep.Status, rep.Reporter, rep.Project, now, now});
      !r)
    return Fail(Errorf("create report: %w", r.error()));
  return rep.ID;
}

// "WHERE 1 = 1" lets each filter begin with AND, whichever comes first. Kind "bug" with project
// "web" gives "WHERE 1 = 1 AND kind = ? AND project = ?" and the parameters bug, web.
reportListQuery reportsListed(std::string_view kind, std::string_view status, std::string_view project) {
  reportListQuery q{std::string("SELECT ") + kReportColumns + " FROM reports WHERE 1 = 1", {}};
  for (auto [column, value] : {std::pair{" AND kind = ?", kind}, std::pair{" AND status = ?", status},
                               std::pair{" AND project = ?", project}}) {
    // An empty value means no filter. Text and parameter are added together below, which keeps the
    // placeholders and the values in step.
    if (value.empty()) continue;
    q.sql += column;
    q.params.emplace_back(value);
  }
  q.sql += " ORDER BY created DESC";
  return q;
}

Result<std::vector<Report>> ListReports(Store& s, const base::Context&, std::string_view kind, std::string_view status,
                                        std::string_view project) {
  const reportListQuery q = reportsListed(kind, status, project);
  auto rows = db(s).Query(q.sql, q.params);
  if (!rows) return Fail(Errorf("list reports: %w", rows.error()));
  auto reports = scanReports(*rows);
  if (!reports) return Fail(Errorf("list reports: %w", reports.error()));
  return reports;
}

// Returns the report without its triage fields: they stay zero whatever the row holds, so triage
// state has to come from the list functions. A query error is passed on without a prefix.
Result<Report> GetReport(Store& s, const base::Context&, std::string_view id) {
  auto row = db(s).QueryRow(
      "SELECT id, COALESCE(kind, ''), COALESCE(title, ''), COALESCE(body, ''), COALESCE(status, ''), "
      "COALESCE(reporter, ''), COALESCE(project, ''), COALESCE(created, 0), COALESCE(updated, 0), "
      "COALESCE(gh_url, '') FROM reports WHERE id = ?",
      {id});
  if (!row) return Fail(row.error());
  return scanReport(*row, false);
}

// Leaves updated alone, unlike the other setters here. An id that matches no row still returns
// success.
Result<> SetReportGitHubURL(Store& s, const base::Context&, std::string_view id, std::string_view url) {
  if (auto r = db(s).Exec("UPDATE reports SET gh_url = ? WHERE id = ?", {url, id}); !r) return Fail(r.error());
  return {};
}

Result<> SetReportStatus(Store& s, const base::Context&, std::string_view id, std::string_view status) {
  // The accepted words come from this shared list, but the error text spells them out by hand, so
  // a new status means changing both.
  const auto& known = reportTriageStatuses();
  if (std::find(known.begin(), known.end(), status) == known.end())
    return Fail(Errorf("invalid status %q (want open|triaged|done|wontfix)", status));
  auto r = db(s).Exec("UPDATE reports SET status = ?, updated = ? WHERE id = ?", {status, unixNow(s), id});
  if (!r) return Fail(Errorf("set report status: %w", r.error()));
  // An UPDATE that matches nothing is no SQL error, so an unknown id shows only in the row count.
  if (r->RowsAffected == 0) return Fail(base::ErrNoRows());
  return {};
}

// Oldest first, so a limited batch does not leave early reports waiting behind new ones. A limit
// of 0 or less becomes 50; SQLite would read a negative LIMIT as no limit at all.
Result<std::vector<Report>> ListReportsForTriage(Store& s, const base::Context&, int64_t limit) {
  auto rows = db(s).Query(std::string("SELECT ") + kReportColumns +
                              " FROM reports WHERE status = 'open' AND triage_status = 'new' "
                              "ORDER BY created ASC LIMIT ?",
                          {limit > 0 ? limit : 50});
  if (!rows) return Fail(Errorf("list reports for triage: %w", rows.error()));
  auto reports = scanReports(*rows);
  if (!reports) return Fail(Errorf("list reports for triage: %w", reports.error()));
  return reports;
}

// Overwrites all four fields, empty values included. A triage_status other than 'new' takes the
// report out of ListReportsForTriage; leaving it at 'new' brings an open report back in the next
// batch.
Result<> SetReportTriage(Store& s, const base::Context&, std::string_view id, std::string_view kind,
                         int64_t detail_score, std::string_view cluster_id, std::string_view triage_status) {
  if (auto r =
          db(s).Exec("UPDATE reports SET kind = ?, detail_score = ?, cluster_id = ?, triage_status = ?, updated = ? "
                     "WHERE id = ?",
                     {kind, detail_score, cluster_id, triage_status, unixNow(s), id});
      !r)
    return Fail(Errorf("set report triage: %w", r.error()));
  return {};
}

// Counts by report status, whatever the triage status. A report whose own cluster id is already
// stored counts itself.
Result<int64_t> CountOpenCluster(Store& s, const base::Context&, std::string_view cluster_id) {
  // "+status": a cluster holds a few reports, the open status may hold
  // thousands; the status index must not be taken for it.
  return countWhere(s, "SELECT COUNT(*) FROM reports WHERE cluster_id = ? AND +status = 'open'", cluster_id,
                    "count open cluster: %w");
}

// Looks at the triage status only, so a promoted report still counts after it is closed.
Result<int64_t> CountClusterPromoted(Store& s, const base::Context&, std::string_view cluster_id) {
  return countWhere(s, "SELECT COUNT(*) FROM reports WHERE cluster_id = ? AND triage_status = 'promoted'", cluster_id,
                    "count cluster promoted: %w");
}

// Task id and triage status change in one statement. With 'promoted' the report starts to count in
// CountInFlightAutoFix, until its task is done or failed.
Result<> SetReportAutoFix(Store& s, const base::Context&, std::string_view id, std::string_view task_id,
                          std::string_view triage_status) {
  if (auto r = db(s).Exec("UPDATE reports SET autofix_task_id = ?, triage_status = ?, updated = ? WHERE id = ?",
                          {task_id, triage_status, unixNow(s), id});
      !r)
    return Fail(Errorf("set report autofix: %w", r.error()));
  return {};
}

Result<int64_t> CountInFlightAutoFix(Store& s, const base::Context&) {
  // The inner join drops reports whose task row is gone. With three promoted reports whose tasks
  // are queued, done and deleted, the count is 1.
  auto row = db(s).QueryRow(
      "SELECT COUNT(*) FROM reports r JOIN tasks t ON t.id = r.autofix_task_id "
      "WHERE r.triage_status = 'promoted' AND t.status NOT IN ('done', 'failed')");
  if (!row) return Fail(Errorf("count in-flight autofix: %w", row.error()));
  auto n = onlyInt(*row);
  if (!n) return Fail(Errorf("count in-flight autofix: %w", n.error()));
  return n;
}

}  // namespace zk::store
