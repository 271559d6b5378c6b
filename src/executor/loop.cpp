/*
 * Drives one conversation with a model. Run sends the whole message list each turn, hands each
 * requested call to execToolCall and appends the outcome, so the next request carries it. One
 * RunResult is filled along the way and moved out at whichever return ends the loop. Within a turn
 * the order is fixed: limit, early stop, cancellation, request, token counts, tool calls, budget,
 * progress. An answer without calls or a successful done call leaves before the budget is looked
 * at.
 */
#include "executor/loop.h"

#include "base/format.h"
#include "base/json.h"
#include "executor/errors.h"
#include "executor/executor_internal.h"
#include "wire/spend.h"

namespace zk::executor {

namespace {

struct commandArgs {
  std::string Command;
};

template <class Io>
void JSONFields(Io& io, commandArgs& a) {
  io.Field("command", a.Command);
}

// The display forms of the turn's run calls that name a command.
std::vector<std::string> turnCommands(const std::vector<llm::ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    if (call.Name != "run") continue;
    commandArgs args;
    // Arguments that do not parse are only left out of the report; execToolCall has already run
    // and answered the call on its own. Lenient reading also takes the key "Command".
    if (!base::json::Unmarshal(call.Arguments, args, base::json::ReadOptions::Lenient())) continue;
    if (args.Command.empty()) continue;
    out.push_back(SummarizeCommand(args.Command));
  }
  return out;
}

llm::Message said(std::string role, std::string content) {
  llm::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

}  // namespace

// Cancellation and deadline are tested first because one error can wrap them together with
// ErrServerUnavailable, and such a turn must not be sent again.
bool isRetryableTurnError(const Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded())) return false;
  return base::Is(err, llm::ErrServerUnavailable());
}

// The bool tells Run to end, and is true only when done itself succeeded. A failed done gives its
// error text and false, so the model can read it and call again.
std::pair<std::string, bool> execToolCall(const base::Context& ctx, const Registry& tools, const std::string& work_dir,
                                          const llm::ToolCall& call) {
  auto it = tools.find(call.Name);
  if (it == tools.end()) return {"error: unknown tool " + call.Name, false};
  Result<std::string> out = it->second.Run(ctx, work_dir, call.Arguments);
  if (!out) return {"error: " + out.error().Message(), false};
  return {std::move(*out), call.Name == "done"};
}

base::WithError<RunResult> Run(const base::Context& ctx, llm::ToolCaller& caller, const Registry& tools,
                               const RunOptions& opts) {
  RunResult res;
  if (!opts.System.empty()) res.Messages.push_back(said("system", opts.System));
  res.Messages.push_back(said("user", opts.Prompt));

  std::vector<llm::ToolDef> defs;
  defs.reserve(tools.size());
  for (const auto& [name, tool] : tools) defs.push_back(tool.Def);

  const int limit = opts.MaxIters > 0 ? opts.MaxIters : kDefaultMaxIters;
  const int after = opts.EarlyStopAfter > 0 ? opts.EarlyStopAfter : kDefaultEarlyStopAfter;
  const int reserve = opts.EarlyStopReserve > 0 ? opts.EarlyStopReserve : kDefaultEarlyStopReserve;

  for (int k = 1;; ++k) {
    // Checked before Turns is set: with a limit of 30, k = 31 returns here and Turns stays 30.
    if (k > limit) return {std::move(res), base::Errorf("%w (%d)", ErrMaxIterations(), limit)};
    res.Turns = k;
    // With the defaults 30, 2 and 3 this asks at turns 3 to 27; when the two margins overlap it
    // never asks.
    if (opts.EarlyStop && k > after && k <= limit - reserve && opts.EarlyStop(k)) {
      res.StoppedEarly = true;
      return {std::move(res), Error()};
    }

    // A cancelled attempt asks the model nothing more and runs no more of
    // its commands.
    if (Error over = ctx.Err()) return {std::move(res), base::Errorf("executor turn %d: %w", k, over)};
    Result<llm::ToolTurn> turn = caller.RunTools(ctx, res.Messages, defs);
    // A failed request has added nothing to Messages, so the repeat sends the same conversation.
    // The repeat counter starts afresh each turn, while Retries sums over the run.
    for (int repeat = 0; !turn && repeat < kMaxTurnRetries && isRetryableTurnError(turn.error()); ++repeat) {
      ++res.Retries;
      turn = caller.RunTools(ctx, res.Messages, defs);
    }
    if (!turn) return {std::move(res), base::Errorf("executor turn %d: %w", k, turn.error())};

    // A model's own count, summed without wrapping round.
    res.TokensIn = wire::AddTokenCounts(res.TokensIn, turn->Usage.TokensIn);
    res.TokensOut = wire::AddTokenCounts(res.TokensOut, turn->Usage.TokensOut);
    res.Messages.push_back(turn->Message);
    // The calls are copied: appending tool messages may move the turn's message.
    const std::vector<llm::ToolCall> calls = turn->Message.ToolCalls;
    if (calls.empty()) {
      res.Final = turn->Message.Content;
      return {std::move(res), Error()};
    }

    std::vector<std::string> names;
    for (const auto& call : calls) {
      if (Error over = ctx.Err()) return {std::move(res), base::Errorf("executor turn %d: %w", k, over)};
      names.push_back(call.Name);
      auto [text, done] = execToolCall(ctx, tools, opts.WorkDir, call);
      llm::Message answer = said("tool", text);
      // The ID ties the answer to its call, as one turn may call the same tool several times.
      answer.ToolCallID = call.ID;
      answer.Name = call.Name;
      res.Messages.push_back(std::move(answer));
      if (done) {
        res.Final = std::move(text);
        res.Done = true;
        return {std::move(res), Error()};
      }
    }

    // Reaching the budget is enough: 600 in and 400 out end a run with a budget of 1000, after the
    // turn's tools have run.
    if (opts.MaxTokens > 0 && res.TokensIn + res.TokensOut >= opts.MaxTokens) {
      return {std::move(res), base::Errorf("executor: token budget %d exceeded after %d turns", opts.MaxTokens, k)};
    }
    if (opts.Progress) {
      opts.Progress(ProgressReport{.Turn = k,
                                   .MaxIters = limit,
                                   .TokensIn = res.TokensIn,
                                   .TokensOut = res.TokensOut,
                                   .Tools = std::move(names),
                                   .Commands = turnCommands(calls)});
    }
  }
}

}  // namespace zk::executor
