// Check reports: the evidence a check task posts for a draft, validated
// against what the task is bound to and stored with its logs, insert-only;
// and the reports the coordinator stores itself when no check could run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"
#include "wire/evidence.h"

namespace zk::store {

// Refusals of a posted report, recognised through wrapping.
const Error& ErrNotClaimedCheckTask();  // not a check task claimed by the poster
const Error& ErrPosterIsDraftWorker();  // the poster executed the draft
const Error& ErrCheckTaskHasReport();   // the check task already has a report
const Error& ErrReportNotBound();       // the body is not bound to this check task
const Error& ErrCheckIDsMismatch();     // the checks are not the expected id list
const Error& ErrReportInvalid();        // the body is not a valid report

// Log name to the full output as posted.
using CheckLogs = std::map<std::string, std::string, std::less<>>;

// Validates the report against the check task claimed by worker_id, stores
// it with its logs and completes the task, all in one transaction.
Result<wire::CheckReport> PostCheckReport(Store& s, const base::Context& ctx, std::string_view check_task,
                                          std::string_view worker_id, std::string_view document, const CheckLogs& logs);
// The coordinator's own report for an attempt whose checks could not run;
// completes nothing and writes no event.
Result<wire::CheckReport> StoreNotRunReport(Store& s, const base::Context& ctx, std::string_view parent,
                                            int64_t attempt, std::string_view reason, std::string_view check_task);
// A missing report or log wraps base::ErrNoRows.
Result<wire::CheckReport> GetCheckReport(Store& s, const base::Context& ctx, std::string_view report_id);
Result<wire::CheckLog> GetCheckLog(Store& s, const base::Context& ctx, std::string_view log_ref);

// Binds the pipeline of parent to its check task and absolute deadline.
Result<> SetPipelineCheck(Store& s, const base::Context& ctx, std::string_view parent, std::string_view check_task,
                          int64_t deadline);
// The check task and deadline ("" and 0 when unset).
struct PipelineCheckBinding {
  std::string CheckTask;
  int64_t Deadline = 0;
};
Result<PipelineCheckBinding> PipelineCheck(Store& s, const base::Context& ctx, std::string_view parent);

}  // namespace zk::store
