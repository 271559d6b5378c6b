// The execute stage: a coding task's one attempt on its branch, and the
// pieces it is made of.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "config/definition.h"
#include "executor/tools.h"
#include "executor/worktree.h"
#include "llm/llm.h"
#include "runner/execresult_internal.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

using base::Error;

class seatIdentity;
class modelEndpoints;
class stageRecords;
class taskReports;
class readingLists;

// Starts one attempt.
using executorTaskFunc = std::function<base::WithError<executor::TaskResult>(
    const base::Context&, llm::ToolCaller&, const executor::RunPolicy&, executor::TaskOptions)>;
// The attempt as a seat starts it: ExecuteTask with the policy's tools.
base::WithError<executor::TaskResult> executeWithTools(const base::Context& ctx, llm::ToolCaller& provider,
                                                       const executor::RunPolicy& policy, executor::TaskOptions opts);

// What the seat adds to an attempt's options.
struct executeSeat {
  // Files of the seat no command of the attempt may read (its
  // configuration, its transcripts).
  std::vector<std::string> hidden;
  // "" leaves the attempt's default.
  std::string commitMessage;
  // What the attempt's commands see of the host, made for this attempt.
  std::shared_ptr<const contain::View> view;
};

// One attempt's inputs; each field is the caller's and outlives the run.
struct executeAttempt {
  // The seat's executor block, and the pipeline's execute settings where
  // the task's project entry in it sets nothing of its own.
  const std::optional<seat::ExecutorConfig>& block;
  const std::optional<config::ExecuteConfig>& pipeline;
  // The seat's name, in the attempt's branch co/<worker>/<id8>.
  const std::string& workerName;
  const wire::Task& task;
  // Told of the attempt's progress as it goes.
  const std::function<void(const executor::ProgressReport&)>& progress;
  // The task's command policy: "" (permissive) or "strict", and the
  // commands a strict policy allows.
  const std::string& policyMode;
  const std::vector<std::string>& policyAllowed;
  const executeSeat& seat;
  const executorTaskFunc& start;
};

// The attempt for its task on branch co/<worker>/<id8> and what it gives
// the stage.
base::WithError<executeOutcome> runExecute(const base::Context& ctx, llm::ToolCaller& provider,
                                           const executeAttempt& attempt);

// One execute task's run and its one report, sent through reports, with the
// attempt started through start.
class executeStage {
 public:
  executeStage(const seatIdentity& id, modelEndpoints& models, const stageRecords& records, taskReports& reports,
               readingLists& lists, executorTaskFunc start);

  void handle(const base::Context& ctx, const wire::Task& task);

 private:
  // The pipeline's execute settings for the task; none (logged) when it is
  // in no pipeline or the lookup failed.
  std::optional<config::ExecuteConfig> pipeline(const base::Context& ctx, const wire::Task& task) const;
  // Logs each turn and beats the heartbeat with it.
  std::function<void(const executor::ProgressReport&)> progress(const base::Context& ctx, const wire::Task& task) const;
  // Reports the attempt's outcome (err, else committed, else the
  // continuation's verdict) with its diagnostic and ledger rows.
  void reportOutcome(const base::Context& ctx, const wire::Task& task, const std::string& model,
                     llm::Provider* provider, std::chrono::steady_clock::time_point started, const executeOutcome& out,
                     const Error& err);

  const seatIdentity& id_;
  modelEndpoints& models_;
  const stageRecords& records_;
  taskReports& reports_;
  readingLists& lists_;
  const seat::Config& cfg_;
  ::zk::client::Client& client_;
  executorTaskFunc start_;
};

// Tasks of type "verify": an attempt that changes nothing is acceptable.
bool verificationOnly(const wire::Task& task);

// What the checkout's last fetch left of origin's branch; neither fetches.
bool branchOnOrigin(const base::Context& ctx, const std::string& checkout, const std::string& branch);
std::string originTip(const base::Context& ctx, const std::string& checkout, const std::string& branch);

}  // namespace zk::runner
