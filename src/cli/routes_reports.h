// Bug and feature reports, audit, diagnostics, the coordinator's version
// and update check, the versions of what it serves, file metadata, check
// reports and logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "httpc/httpc.h"
#include "wire/audit.h"
#include "wire/files.h"
#include "wire/reports.h"

namespace zk::cli {

// The new report's id.
Result<std::string> CreateReport(const Client& c, const base::Context& ctx, const wire::Report& report);
base::WithError<std::vector<wire::Report>> ListReports(const Client& c, const base::Context& ctx,
                                                       const std::string& kind, const std::string& status,
                                                       const std::string& project);
Result<> SetReportStatus(const Client& c, const base::Context& ctx, const std::string& report_id,
                         const std::string& status);
Result<std::vector<wire::AuditEntry>> ListAudit(const Client& c, const base::Context& ctx, int64_t limit);
Result<wire::AuditVerification> AuditVerify(const Client& c, const base::Context& ctx);
Result<std::vector<wire::DiagEntry>> ListDiag(const Client& c, const base::Context& ctx, const std::string& level,
                                              const std::string& task, int64_t since, int64_t limit);
Result<wire::CoordinatorUpdate> CoordinatorUpdateInfo(const Client& c, const base::Context& ctx);
Result<wire::UpdateCheckResult> UpdateCheck(const Client& c, const base::Context& ctx);
// The doctor's probes of the executables the coordinator serves: each is
// the answer whatever its status (200 with {"version"}, 404 when nothing is
// served there, a refusal), or the exchange's own error, unworded.
// The served build of binary (zelto-runner, zelto-work or zelto); not asked
// once a time-out has silenced the client.
Result<httpc::Response> ServedBinaryVersion(const Client& c, const base::Context& ctx, std::string_view binary);
// The command line's update channel as the coordinator mirrors it.
std::string CLIUpdateMirrorURL(const Client& c);
// Where the coordinator publishes binary's build pin; "" for a binary it
// does not serve.
std::string PinnedBuildURL(const Client& c, std::string_view binary, int64_t pin);
// That build's version, asked with req (a GET made for PinnedBuildURL's URL).
Result<httpc::Response> PinnedBuildVersion(const Client& c, const base::Context& ctx, httpc::Request req);
base::WithError<wire::File> GetFileMeta(const Client& c, const base::Context& ctx, const std::string& file_id);
// The report's stored JSON as it came.
Result<std::string> GetCheckReport(const Client& c, const base::Context& ctx, const std::string& report_id);
// The log's bytes and the answer's headers (X-Check-Log-Full-Bytes,
// X-Check-Log-SHA256).
Result<RawAnswer> GetCheckLog(const Client& c, const base::Context& ctx, const std::string& log_ref);

}  // namespace zk::cli
