/*
 * Covers reports, audit, diagnostics, version probes and stored check results, with three ways of
 * returning an outcome. Ordinary calls decode JSON through answerOf or callOf and return a Result.
 * ListReports and GetFileMeta return a WithError, in which value and error sit side by side. The
 * version probes and the check downloads use rawExchange or getRaw, so that the caller gets the
 * undecoded answer. For a pinned build, PinnedBuildURL gives the address, the caller makes the
 * request from it, and PinnedBuildVersion sends that request.
 */
#include "cli/routes_reports.h"

#include "base/text.h"
#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

Result<std::string> CreateReport(const Client& c, const base::Context& ctx, const wire::Report& report) {
  auto got = answerOf<wire::Created>(c, ctx, "POST", "/reports", &report, "");
  if (!got) return base::Fail(got.error());
  return got->ID;
}

base::WithError<std::vector<wire::Report>> ListReports(const Client& c, const base::Context& ctx,
                                                       const std::string& kind, const std::string& status,
                                                       const std::string& project) {
  // Empty filters are left out of the query. Kind bug and project demo with no status give
  // kind=bug&project=demo.
  base::Values q;
  if (!kind.empty()) q.Set("kind", kind);
  if (!project.empty()) q.Set("project", project);
  if (!status.empty()) q.Set("status", status);
  base::WithError<std::vector<wire::Report>> out;
  if (auto r = doJSON(c, ctx, "GET", "/reports" + withQuery(q.Encode()), kNoBody, &out.Value, 200); !r) {
    // Err is set next to Value and does not replace it, so callers must check Err before they take
    // an empty list to mean that there are no reports.
    out.Err = r.error();
  }
  return out;
}

Result<> SetReportStatus(const Client& c, const base::Context& ctx, const std::string& report_id,
                         const std::string& status) {
  const wire::ReportStatus body{status};
  return callOf(c, ctx, "POST", "/reports/" + report_id + "/status", &body, "", 200);
}

Result<std::vector<wire::AuditEntry>> ListAudit(const Client& c, const base::Context& ctx, int64_t limit) {
  std::string path = "/audit";
  // Zero and negative limits ask for no limit at all: 50 gives /audit?limit=50, while 0 and -1
  // both give /audit.
  if (limit > 0) path += "?limit=" + std::to_string(limit);
  return answerOf<std::vector<wire::AuditEntry>>(c, ctx, "GET", path, kNoBody, "list audit");
}

Result<wire::AuditVerification> AuditVerify(const Client& c, const base::Context& ctx) {
  return answerOf<wire::AuditVerification>(c, ctx, "GET", "/audit/verify", kNoBody, "verify audit");
}

Result<std::vector<wire::DiagEntry>> ListDiag(const Client& c, const base::Context& ctx, const std::string& level,
                                              const std::string& task, int64_t since, int64_t limit) {
  base::Values q;
  if (!level.empty()) q.Set("level", level);
  if (!task.empty()) q.Set("task", task);
  // Zero or less means no bound, so the key is omitted and not sent as since=0; limit follows the
  // same rule.
  if (since > 0) q.Set("since", std::to_string(since));
  if (limit > 0) q.Set("limit", std::to_string(limit));
  return answerOf<std::vector<wire::DiagEntry>>(c, ctx, "GET", "/diag" + withQuery(q.Encode()), kNoBody, "list diag");
}

Result<wire::CoordinatorUpdate> CoordinatorUpdateInfo(const Client& c, const base::Context& ctx) {
  return answerOf<wire::CoordinatorUpdate>(c, ctx, "GET", "/version", kNoBody, "coordinator version");
}

Result<wire::UpdateCheckResult> UpdateCheck(const Client& c, const base::Context& ctx) {
  return answerOf<wire::UpdateCheckResult>(c, ctx, "POST", "/update/check", kNoBody, "update check");
}

Result<httpc::Response> ServedBinaryVersion(const Client& c, const base::Context& ctx, std::string_view binary) {
  std::string path;
  // The runner's path has a different form from the other two, so the paths can't be derived from
  // the executable's name. An unknown name fails below, before any request is made.
  if (binary == "zelto-runner") {
    path = "/runner/version";
  } else if (binary == "zelto-work") {
    path = "/update/work/manifest";
  } else if (binary == "zelto") {
    path = "/update/cli/manifest";
  } else {
    return base::Fail(base::Errorf("the coordinator serves no executable %q", binary));
  }
  // Checked before the request is built, so a silenced client returns its stored reason without
  // touching the network.
  if (base::Error silent = c.Silenced("GET " + path)) return base::Fail(silent);
  auto req = httpc::NewRequest("GET", c.BaseURL() + path);
  if (!req) return base::Fail(req.error());
  auto resp = c.rawExchange(ctx, std::move(*req));
  if (!resp) {
    // The client is told of the original error first; the caller gets the one that has passed
    // through WithoutURLSecrets. Only a failed exchange is noted: an answer with an error status
    // is still an answer and is returned below.
    c.NoteFailure(resp.error());
    return base::Fail(httpc::WithoutURLSecrets(resp.error()));
  }
  return resp;
}

// Trailing slashes are trimmed so that a base URL ending in one does not produce a double slash
// before update.
std::string CLIUpdateMirrorURL(const Client& c) { return base::TrimRight(c.BaseURL(), '/') + "/update/cli"; }

// For pin 42, zelto gives a path ending in /update/cli/v/42/manifest and zelto-runner one ending
// in /runner/v/42/version. Callers must test for the empty result before they make a request from
// it.
std::string PinnedBuildURL(const Client& c, std::string_view binary, int64_t pin) {
  const std::string base_url = base::TrimRight(c.BaseURL(), '/');
  if (binary == "zelto") return base::Sprintf("%s/update/cli/v/%d/manifest", base_url, pin);
  if (binary == "zelto-work") return base::Sprintf("%s/update/work/v/%d/manifest", base_url, pin);
  if (binary == "zelto-runner") return base::Sprintf("%s/runner/v/%d/version", base_url, pin);
  return "";
}

// Takes req by value and moves it into the exchange, so the request is used up by the call. The
// status is not examined here; telling a found build from a missing one is left to the caller.
Result<httpc::Response> PinnedBuildVersion(const Client& c, const base::Context& ctx, httpc::Request req) {
  return c.rawExchange(ctx, std::move(req));
}

// Reports failure as ListReports does: Err is set and Value stays in the result, so Err has to be
// checked first.
base::WithError<wire::File> GetFileMeta(const Client& c, const base::Context& ctx, const std::string& file_id) {
  base::WithError<wire::File> out;
  if (auto r = doJSON(c, ctx, "GET", "/files/" + file_id + "/meta", kNoBody, &out.Value, 200); !r) out.Err = r.error();
  return out;
}

Result<std::string> GetCheckReport(const Client& c, const base::Context& ctx, const std::string& report_id) {
  auto got = c.getRaw(ctx, "/check-reports/" + client::Segment(report_id));
  if (!got) return base::Fail(prefixed("get check report", got.error()));
  // The text is moved out of the local answer to avoid copying a large report, and is not parsed,
  // so malformed JSON would go unnoticed here.
  return std::move(got->Body);
}

Result<RawAnswer> GetCheckLog(const Client& c, const base::Context& ctx, const std::string& log_ref) {
  auto got = c.getRaw(ctx, "/check-logs/" + client::Segment(log_ref));
  if (!got) return base::Fail(prefixed("get check log", got.error()));
  // Returned whole, unlike in GetCheckReport, because the headers describe the log and would be
  // lost if only the body were kept.
  return got;
}

}  // namespace zk::cli
