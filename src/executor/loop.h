// The agent's inner loop: hand a model the task, the workspace tools and the
// growing conversation, run the tool calls it asks for, feed the results
// back, and stop when the model says it is done, answers without a tool
// call, runs out of turns or tokens, or fails. It knows nothing of git or
// tasks; everything it does to the workspace goes through the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executor/tools.h"
#include "llm/llm.h"

namespace zk::executor {

// Turns of a run whose options give no limit.
inline constexpr int kDefaultMaxIters = 30;
// EarlyStop is not asked before this many turns have passed: the model has
// barely looked around by then.
inline constexpr int kDefaultEarlyStopAfter = 2;
// Nor for the last this-many turns: a run that got that far finishes.
inline constexpr int kDefaultEarlyStopReserve = 3;
// A turn failing with ErrServerUnavailable is sent again at once this many
// times at most.
inline constexpr int kMaxTurnRetries = 2;

// Called after each turn that called tools and did not end the run.
struct ProgressReport {
  int Turn = 0;
  int MaxIters = 0;  // the effective limit
  int64_t TokensIn = 0, TokensOut = 0;
  std::vector<std::string> Tools;     // every call of the turn, in order
  std::vector<std::string> Commands;  // SummarizeCommand of each run call's command
};

struct RunOptions {
  std::string WorkDir;    // handed unchanged to every tool
  std::string System;     // empty: no system message
  std::string Prompt;     // the first user message
  int MaxIters = 0;       // 0 or less: kDefaultMaxIters
  int64_t MaxTokens = 0;  // prompt plus generated tokens of all turns; 0 or less: no budget
  // Asked before turn k (when set, k above EarlyStopAfter and at most the
  // limit minus EarlyStopReserve) whether to end the run there, without error.
  std::function<bool(int turn)> EarlyStop;
  int EarlyStopAfter = 0;    // 0 or less: kDefaultEarlyStopAfter
  int EarlyStopReserve = 0;  // 0 or less: kDefaultEarlyStopReserve
  std::function<void(const ProgressReport&)> Progress;
};

struct RunResult {
  std::string Final;                    // the done call's output, or the content of an answer without tool calls
  bool Done = false;                    // ended by a successful done call
  int Turns = 0;                        // the last turn begun (the declined one when EarlyStop ended the run)
  int64_t TokensIn = 0, TokensOut = 0;  // of successful model requests only
  std::vector<llm::Message> Messages;   // the whole conversation
  bool StoppedEarly = false;
  int Retries = 0;  // model requests repeated after ErrServerUnavailable
};

// Runs the loop. The result is filled on every road, errors included, with
// what was reached. The error is one of: the turn limit ("%w (%d)" of
// ErrMaxIterations), a model request that failed after its repeats
// ("executor turn %d: %w", the provider's error kept), or the token budget
// ("executor: token budget %d exceeded after %d turns"). Tool failures never
// end the run: they reach the model as messages beginning "error: ".
base::WithError<RunResult> Run(const base::Context& ctx, llm::ToolCaller& caller, const Registry& tools,
                               const RunOptions& opts);

}  // namespace zk::executor
