// The execute stage's pieces beside Runner::handleExecute, visible to its
// tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/definition.h"
#include "executor/tools.h"
#include "executor/worktree.h"
#include "llm/llm.h"
#include "runner/execresult_internal.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

// Starts one attempt: by default the tools of the policy and ExecuteTask;
// tests swap it.
using executorTaskFunc = std::function<base::WithError<executor::TaskResult>(
    const base::Context&, llm::ToolCaller&, const executor::RunPolicy&, executor::TaskOptions)>;
extern executorTaskFunc runExecutorTask;

// What the seat adds to an attempt's options.
struct executeSeat {
  // Files of the seat no command of the attempt may read (its
  // configuration, its transcripts).
  std::vector<std::string> hidden;
  // "" leaves the attempt's default.
  std::string commitMessage;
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
};

// The attempt for its task on branch co/<worker>/<id8> and what it gives
// the stage.
base::WithError<executeOutcome> runExecute(const base::Context& ctx, llm::ToolCaller& provider,
                                           const executeAttempt& attempt);

// Tasks of type "verify": an attempt that changes nothing is acceptable.
bool verificationOnly(const wire::Task& task);

// What the checkout's last fetch left of origin's branch; neither fetches.
bool branchOnOrigin(const base::Context& ctx, const std::string& checkout, const std::string& branch);
std::string originTip(const base::Context& ctx, const std::string& checkout, const std::string& branch);

}  // namespace zk::runner
