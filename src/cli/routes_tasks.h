// Tasks, pipelines and task results: one function per coordinator route,
// with the route's method, path, query, body, expected status and error
// prefix fixed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/client.h"
#include "playbook/playbook.h"
#include "wire/files.h"
#include "wire/metrics.h"
#include "wire/pipeline.h"
#include "wire/spend.h"
#include "wire/stall.h"
#include "wire/task.h"

namespace zk::cli {

// The task is sent as given, with no checks on this side; the result is the id from the
// coordinator's answer.
Result<std::string> CreateTask(const Client& c, const base::Context& ctx, const wire::Task& task);
// Filters apply when non-empty.
Result<std::vector<wire::Task>> ListTasks(const Client& c, const base::Context& ctx, const std::string& status,
                                          const std::string& project);
// The same listing telling a null list (none) from an empty one; its error
// begins "list tasks: ".
Result<std::optional<std::vector<wire::Task>>> ListTasksOrNull(const Client& c, const base::Context& ctx,
                                                               const std::string& status, const std::string& project);
// From the unfiltered list: "task %s not found" (not ErrNotFound) when absent.
Result<wire::Task> GetTask(const Client& c, const base::Context& ctx, const std::string& id);
// An empty worker is accepted and still reaches the coordinator as an empty query value. Errors
// name both the task and the worker.
Result<WouldClaimAnswer> WouldClaim(const Client& c, const base::Context& ctx, const std::string& task_id,
                                    const std::string& worker);
// An id holding a slash spans two path segments here, unlike in WouldClaim. Success carries no
// value, and errors get no prefix.
Result<> ClaimTask(const Client& c, const base::Context& ctx, const std::string& task_id, const std::string& worker);
// Places the id in the path the same way as ClaimTask. An empty lessons is still sent.
Result<> CompleteTask(const Client& c, const base::Context& ctx, const std::string& task_id,
                      const std::string& result_ref, const std::string& lessons);
// The id is escaped into one path segment, so a slash in it is kept as part of the id.
Result<> ReviewTaskWithSHA(const Client& c, const base::Context& ctx, const std::string& task_id,
                           const std::string& verdict, const std::string& reviewed_sha, const std::string& lessons);
// Moves nothing locally: a list kept by GetTask is not updated by this call.
Result<> SetTaskProject(const Client& c, const base::Context& ctx, const std::string& task_id,
                        const std::string& project);
// Without any option the POST carries no body at all.
Result<wire::LandAnswer> LandTask(const Client& c, const base::Context& ctx, const std::string& task_id,
                                  const std::string& branch, const std::string& base, const std::string& head_sha,
                                  bool force, bool squash);
// Posts without a body. Errors come back as they are, without a prefix naming the task.
Result<wire::PipelineCancel> CancelPipeline(const Client& c, const base::Context& ctx, const std::string& task_id);
// Posts without a body; unlike CancelPipeline, its errors name the task.
Result<wire::Revalidation> RevalidateTask(const Client& c, const base::Context& ctx, const std::string& task_id);
// The id goes in the path and sha alone in the body. Errors begin with the word approve but do not
// name the parent.
Result<wire::LandApproval> ApproveForLand(const Client& c, const base::Context& ctx, const std::string& parent_id,
                                          const std::string& sha);
// dry_run only adds a query key; the POST has no body in either case.
Result<wire::StallRecovery> RecoverStalled(const Client& c, const base::Context& ctx, const std::string& parent_id,
                                           bool dry_run);
// ref, reason and by are sent in that order, all plain strings, so take care not to swap them at
// the call site.
Result<wire::RepairResult> RepairResultRef(const Client& c, const base::Context& ctx, const std::string& task_id,
                                           const std::string& ref, const std::string& reason, const std::string& by);
// Returns WithError rather than Result: test it as a bool or look at Err, then read Value.
base::WithError<wire::ConditionHeadsView> ConditionHeads(const Client& c, const base::Context& ctx,
                                                         const std::string& review_task_id);
// Expects 201 from the coordinator, and reports any other status through Err.
base::WithError<wire::ConditionHead> RecordConditionHead(const Client& c, const base::Context& ctx,
                                                         const std::string& review_task_id, const std::string& from,
                                                         const std::string& head, int64_t commits,
                                                         const std::string& diffstat);
// An empty role or a max_bytes of 0 leaves that key out; stage is always sent. Failures are in
// Err, as with ConditionHeads.
base::WithError<playbook::Result> TaskPlaybook(const Client& c, const base::Context& ctx, const std::string& task_id,
                                               const std::string& stage, const std::string& role, int64_t max_bytes);
// The id goes into the path unescaped, as in ClaimTask. Errors have no prefix.
Result<std::vector<wire::File>> ListTaskFiles(const Client& c, const base::Context& ctx, const std::string& task_id);
// An empty status is sent as an empty value, not dropped.
Result<std::vector<wire::Pipeline>> ListPipelines(const Client& c, const base::Context& ctx, const std::string& status);
// The id is escaped and also named in the error text.
Result<wire::Pipeline> PipelineByTaskID(const Client& c, const base::Context& ctx, const std::string& task_id);
// since is always part of the query, including 0.
Result<wire::CostSummary> Cost(const Client& c, const base::Context& ctx, int64_t since);
// Empty strings and a since of 0 or below are left out of the query.
Result<std::vector<wire::RunRow>> Runs(const Client& c, const base::Context& ctx, const std::string& project,
                                       const std::string& task, int64_t since);
// All three keys are always sent, even when empty or 0. Errors have no prefix.
Result<std::vector<wire::WorkerStats>> Stats(const Client& c, const base::Context& ctx, int64_t since,
                                             const std::string& project, const std::string& worker);

}  // namespace zk::cli
