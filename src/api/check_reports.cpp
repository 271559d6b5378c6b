/*
 * Takes in the report that a check task's worker posts, and serves stored reports and logs back. A
 * post goes through strict decoding, field and size checks, base64 decoding of the logs, worker
 * lookup and the token check before it reaches the store; the first step that fails writes its
 * answer and ends the request. The store judges the report against the task, and a table turns its
 * errors into statuses. The reads send the stored bytes with their digest in a header.
 */
#include <map>
#include <string>

#include "api/auth_internal.h"
#include "api/evidence_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/text.h"
#include "store/fleet/workers.h"
#include "store/store.h"
#include "store/tasks/checks.h"
#include "wire/evidence.h"

namespace zk::api {

namespace json = base::json;

// The span only points at the table, so the array must stay static to outlive the call. Conflicts
// answer 409; a report that is itself at fault answers 400.
std::span<const failureKind> checkReportRefusals() {
  namespace st = zk::store;
  // clang-format off
  static constexpr failureKind kRefusals[] = {
      {st::ErrNotClaimedCheckTask, 409},
      {st::ErrPosterIsDraftWorker, 409},
      {st::ErrCheckTaskHasReport, 409},
      {st::ErrReportNotBound, 409},
      {st::ErrCheckIDsMismatch, 400},
      {st::ErrReportInvalid, 400},
  };
  // clang-format on
  return kRefusals;
}

void postCheckReport(Server& s, Request& r, Response& w) {
  auto raw = r.Body();
  if (!raw) {
    writeError(w, 400, "check report: " + raw.error().Message());
    return;
  }
  zk::wire::CheckReportPost body;
  json::Decoder d(*raw, json::ReadOptions::Strict());
  if (auto res = d.Decode(body); !res) {
    writeError(w, 400, "check report: " + res.error().Message());
    return;
  }
  // Trimming serves only this blank test: the lookup below takes the name as sent, so surrounding
  // spaces are not removed for it.
  if (base::TrimSpace(body.Worker).empty()) {
    writeError(w, 400, "check report: worker is required");
    return;
  }
  if (body.Report.Text.empty()) {
    writeError(w, 400, "check report: report is required");
    return;
  }
  // A log is kept whole only up to its own cap and cut around a marker
  // beyond it; the report and the logs' names are stored as sent.
  std::size_t log_names = 0;
  // The names are added up and held to one limit together, so many short names can exceed it as
  // one long name would.
  for (const auto& [name, encoded] : body.Logs) log_names += name.size();
  if (!textFits(w, "report", body.Report.Text) || !textFits(w, "log names", log_names)) return;
  zk::store::CheckLogs logs;
  for (const auto& [name, encoded] : body.Logs) {
    auto bytes = base::Base64Decode(encoded);
    if (!bytes) {
      writeError(w, 400, base::Sprintf("check report: log %q is not base64: %v", name, bytes.error()));
      return;
    }
    logs.emplace(name, std::move(*bytes));
  }
  auto& st = *s.StoreFor(r);
  auto got = zk::store::GetWorkerByName(st, r.ctx, body.Worker);
  // On a null worker the answer has already been written, so the handler just returns.
  const auto* worker = foundOr404(w, got, "check report: worker " + body.Worker + " is not registered");
  if (!worker) return;
  // A report speaks for the worker it names, so only that worker's token
  // (or an admin) may post it.
  if (!callerActsForWorker(s, r, w, worker->ID, "POST /tasks/{id}/check-report")) return;
  auto report = zk::store::PostCheckReport(st, r.ctx, r.PathValue("id"), worker->ID, body.Report.Text, logs);
  if (!report) return writeFailure(w, report.error(), checkReportRefusals());
  writeJSON(w, 201,
            zk::wire::CheckReportResult{
                report->ReportID, report->Overall,
                "check=" + report->Overall + " report=" + report->ReportID + " head=" + report->HeadSHA});
}

void getCheckReport(Server& s, Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  auto report = zk::store::GetCheckReport(*s.StoreFor(r), r.ctx, id);
  if (!report) return writeFailure(w, report.error(), {notFound("no check report " + id)});
  w.SetHeader("X-Check-Report-SHA256", report->BodySHA256);
  w.SetStatus(200);
  // The move empties the report's body, so it comes after the last use of the report.
  w.SetContent(std::move(report->Body), "application/json");
}

void getCheckLog(Server& s, Request& r, Response& w) {
  const std::string ref = r.PathValue("ref");
  auto log = zk::store::GetCheckLog(*s.StoreFor(r), r.ctx, ref);
  if (!log) return writeFailure(w, log.error(), {notFound("no check log " + ref)});
  w.SetHeader("X-Check-Log-SHA256", log->SHA256);
  w.SetHeader("X-Check-Log-Full-Bytes", std::to_string(log->FullBytes));
  w.SetHeader("X-Check-Report", log->ReportID);
  w.SetStatus(200);
  w.SetContent(std::move(log->Bytes), "text/plain; charset=utf-8");
}

}  // namespace zk::api
