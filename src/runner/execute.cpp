// The execute stage: a coding task's model and tool-calling provider, the
// project's command policy and the pipeline's settings, one git worktree
// attempt on the task branch, its result reference, spend rows, transcript
// and the one report of the task.
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "client/client.h"
#include "runner/cancel_internal.h"
#include "runner/config_internal.h"
#include "runner/execute_internal.h"
#include "runner/fallback_internal.h"
#include "runner/identity_internal.h"
#include "runner/models_internal.h"
#include "runner/prompt_internal.h"
#include "runner/records_internal.h"
#include "runner/reports_internal.h"
#include "wire/branch.h"
#include "wire/resultref.h"

namespace zk::runner {

namespace {

// The name under which this stage's ledger rows, success diagnostic, transcript and reading list
// are filed.
constexpr std::string_view kExecuteStage = "execute";

// git -C checkout rev-parse --verify --quiet <ref>: its trimmed output, and
// whether it succeeded.
std::pair<std::string, bool> revParseVerify(const base::Context& ctx, const std::string& checkout,
                                            const std::string& ref) {
  // Each way to fail, a stopped context included, gives "" and false, so callers cannot tell a
  // missing ref from a git that did not run.
  if (ctx.Err()) return {"", false};
  base::RunOptions o;
  o.Argv = {"git", "-C", checkout, "rev-parse", "--verify", "--quiet", ref};
  // A missing ref is an ordinary answer here, so what git says about it is dropped.
  o.StderrMode = base::OutputMode::Discard;
  o.Stop = ctx.stop_token();
  auto r = base::RunProgram(o);
  if (!r || !r->Ok()) return {"", false};
  return {base::TrimSpace(r->Stdout), true};
}

}  // namespace

// Takes the same arguments as runExecute passes to attempt.start. The policy is turned into the
// tool set here, so the executor is given tools that already carry it.
base::WithError<executor::TaskResult> executeWithTools(const base::Context& ctx, llm::ToolCaller& provider,
                                                       const executor::RunPolicy& policy, executor::TaskOptions opts) {
  return executor::ExecuteTask(ctx, provider, executor::ToolsWithPolicy(policy), std::move(opts));
}

// Three things hang on this: the attempt may end without a change, its reference never gets
// nobuildtest=true from runExecute, and reportOutcome may complete it without a commit.
bool verificationOnly(const wire::Task& task) { return task.Type == "verify"; }

// Reads the checkout's remote-tracking ref and fetches nothing, so the answer is as old as the
// last fetch. The empty checks matter: git takes -C "" as the current directory and would answer
// for whatever repository the process stands in.
bool branchOnOrigin(const base::Context& ctx, const std::string& checkout, const std::string& branch) {
  if (checkout.empty() || branch.empty()) return false;
  return revParseVerify(ctx, checkout, "refs/remotes/origin/" + branch).second;
}

// The ^{commit} suffix makes git resolve to a commit id, which runExecute can compare with the
// head the attempt started from.
std::string originTip(const base::Context& ctx, const std::string& checkout, const std::string& branch) {
  if (checkout.empty() || branch.empty()) return "";
  return revParseVerify(ctx, checkout, "refs/remotes/origin/" + branch + "^{commit}").first;
}

// Resolves the settings, runs one attempt and turns its result into an outcome, then adds what the
// result alone does not tell: that the project has no command to verify with, and where a
// continued branch stands on origin.
base::WithError<executeOutcome> runExecute(const base::Context& ctx, llm::ToolCaller& provider,
                                           const executeAttempt& attempt) {
  const wire::Task& task = attempt.task;
  const executeSeat& seat = attempt.seat;
  auto ex = effectiveExecutor(attempt.block, task.Project, attempt.pipeline);
  // Fails before the model is asked, so the outcome beside the error is empty and its token counts
  // are zero.
  if (!ex) return {executeOutcome{}, base::Errorf("resolve project %q: %w", task.Project, ex.error())};
  const std::string cont = continueBranch(task.ContextRefs);

  executor::TaskOptions opts;
  opts.PolicyMode = attempt.policyMode;
  opts.PolicyAllowed = attempt.policyAllowed;
  opts.RepoDir = ex->RepoDir;
  // The same worker and task give the same branch on each attempt. The worker's name is made fit
  // for a ref first: "exec seat" yields co/exec-seat/ and the first eight characters of the id.
  opts.Branch = "co/" + wire::SanitizeRefComponent(attempt.workerName) + "/" + task.ID.substr(0, 8);
  // A continuation starts from its branch, but BaseRef stays the project's, so for it the two refs
  // differ.
  opts.StartRef = cont.empty() ? ex->BaseRef : cont;
  opts.BaseRef = ex->BaseRef;
  opts.Task = task.Brief;
  opts.VerifyCmd = ex->BuildTest;
  opts.MaxIters = static_cast<int>(ex->MaxIters);
  opts.MaxTokens = ex->MaxTokens;
  opts.Progress = attempt.progress;
  opts.Push = true;
  opts.AllowNoChange = verificationOnly(task);
  opts.CommitMessage = seat.commitMessage;
  opts.Hidden = seat.hidden;
  opts.View = seat.view;

  executor::RunPolicy policy = executor::HardenedPolicy();
  // The options carry the same hidden set; changing one alone would leave the tools and the
  // attempt disagreeing on what is hidden.
  policy.Hidden = seat.hidden;
  // opts is given away here, so the code below reads the checkout and the command from ex.
  auto [res, err] = attempt.start(ctx, provider, policy, std::move(opts));
  // From here out_err decides, not err: an attempt that committed and then hit an error may come
  // back as a reference with no error.
  auto [out, out_err] = buildExecuteOutcome(err, res);
  // Copied before the error return, so that a failed attempt leaves a transcript too.
  out.Messages = res.Run.Messages;
  if (out_err) return {std::move(out), out_err};

  // The token explains a missing pass by a missing command. It is withheld when the header says
  // unpushed=true, because there the push is what cost the pass. The flag is kept beside the text
  // since classifyExecuteOutcome writes a new header for a continuation and needs to know.
  if (ex->BuildTest.empty() && !out.Passed && !verificationOnly(task) && !headerHasUnpushed(out.ResultRef)) {
    out.NoBuildTest = true;
    out.ResultRef = withNoBuildTestToken(out.ResultRef);
  }
  // Asked only for a continuation that changed nothing: the branch it is reported on was not
  // pushed by this attempt, so origin has to be consulted.
  if (out.NoChange && !out.Committed && !cont.empty()) {
    out.ContinueNotOnOrigin = !branchOnOrigin(ctx, ex->RepoDir, cont);
    if (!out.ContinueNotOnOrigin) {
      const std::string tip = originTip(ctx, ex->RepoDir, cont);
      // The merge base was computed for the commit the attempt started from. If origin's branch
      // has moved from A to B since then, pairing B with A's base would describe work nobody
      // looked at, so both stay empty and the header gets neither.
      if (!tip.empty() && tip == res.StartHead) {
        out.ContinueHead = tip;
        out.ContinueBase = res.MergeBase;
      }
    }
  }
  return {std::move(out), base::Error()};
}

namespace {

// The view is left unset for handle to fill in. The first line of "Add a greeting\n\nWrite
// hello.txt." becomes the commit message; a brief with no newline is taken whole, as find then
// returns npos.
executeSeat executeSeatFor(const seat::Config& cfg, const wire::Task& task) {
  executeSeat seat;
  seat.hidden = seatHidden(cfg);
  // The brief's own first line, not the reading list's header.
  seat.commitMessage = base::TrimSpace(std::string_view(task.Brief).substr(0, task.Brief.find('\n')));
  return seat;
}

}  // namespace

executeStage::executeStage(const seatIdentity& id, modelEndpoints& models, const stageRecords& records,
                           taskReports& reports, readingLists& lists, executorTaskFunc start)
    : id_(id),
      models_(models),
      records_(records),
      reports_(reports),
      lists_(lists),
      cfg_(id.cfg()),
      client_(id.client()),
      start_(std::move(start)) {}

// Never fails the task: no pipeline, a failed lookup and a pipeline without an execute_config all
// give nullopt, which leaves the seat's own settings in force. The last case is not logged.
std::optional<config::ExecuteConfig> executeStage::pipeline(const base::Context& ctx, const wire::Task& task) const {
  std::optional<config::ExecuteConfig> found;
  if (auto info = client_.PipelineByTaskID(ctx, task.ID); !info) {
    if (base::Is(info.error(), client::ErrNotInPipeline())) {
      base::Logf("task %s: in no pipeline; executor settings from runner.json alone", task.ID);
    } else {
      base::Logf("task %s: pipeline lookup failed (%v); executor settings from runner.json alone", task.ID,
                 info.error());
    }
  } else if (info->ExecuteConfig) {
    found = info->ExecuteConfig;
    base::Logf("task %s: pipeline %q supplies execute_config (build_test=%q base_ref=%q max_iters=%d max_tokens=%d)",
               task.ID, info->Template, found->BuildTest, found->BaseRef, found->MaxIters, found->MaxTokens);
  }
  return found;
}

// The callback holds this, ctx and task by reference, so it must not outlive the handle call that
// made it.
std::function<void(const executor::ProgressReport&)> executeStage::progress(const base::Context& ctx,
                                                                            const wire::Task& task) const {
  return [this, &ctx, &task](const executor::ProgressReport& pr) {
    const std::string cmds = pr.Commands.empty() ? "" : " cmds=" + base::JoinStrings(pr.Commands, " | ");
    base::Logf("task %s: turn %d/%d tools=%s tokens=%d%s", task.ID, pr.Turn, pr.MaxIters,
               base::JoinStrings(pr.Tools, ","), pr.TokensIn + pr.TokensOut, cmds);
    // A heartbeat that fails is logged and the attempt goes on.
    if (auto beat = client_.Heartbeat(ctx, id_.workerID(), base::Sprintf("turn %d/%d", pr.Turn, pr.MaxIters),
                                      guaranteedTier(cfg_));
        !beat) {
      base::Logf("heartbeat progress: %v", beat.error());
    }
  };
}

// Prepares the attempt step by step and hands its end to reportOutcome. Each early return files a
// failure report first, so a step added here has to do the same or the task stays without one.
void executeStage::handle(const base::Context& ctx, const wire::Task& task) {
  const auto started = std::chrono::steady_clock::now();
  auto elapsedMs = [&started] { return msSince(started); };
  const std::string stage(kExecuteStage);

  const std::string model = models_.selectModelFor(task);
  auto p = models_.providerForModel(model);
  if (!p) {
    records_.emitDiagFail(ctx, task, model, elapsedMs(), "provider", p.error().Message());
    // No model was asked, so the row books zero tokens; it is keyed by the endpoint because there
    // is no provider to name.
    records_.ledgerTokens(ctx, task.ID, models_.endpointForModel(model), 0, 0, stage);
    reports_.reportFail(ctx, task.ID, base::Errorf("execute: %w", p.error()));
    return;
  }
  // caller points into the object p owns, and reportOutcome reads that object again, so p has to
  // last to the end of this function.
  auto* caller = dynamic_cast<llm::ToolCaller*>(p->get());
  if (caller == nullptr) {
    records_.emitDiagFail(ctx, task, model, elapsedMs(), "config",
                          base::Sprintf("model %q does not support tool calls", model));
    records_.ledgerTokens(ctx, task.ID, models_.endpointForModel(model), 0, 0, stage);
    reports_.reportFail(ctx, task.ID, base::Errorf("executor: model %q does not support tool calls", model));
    return;
  }

  // The operator's cancel ends this context within a poll, whether the
  // model is thinking or a command runs; reports go on the seat's own.
  auto [child, cancel] = base::WithCancel(ctx);
  // Ends the child context on every way out, so nothing started on it runs on after the return.
  const base::ScopeGuard cancel_guard([cancel] { cancel(); });
  // Watches on ctx, not on the child it cancels. The callback copies the id and the cancel
  // function and keeps no reference to this frame.
  auto watcher = watchCancel(ctx, client_, task.ID, kCancelPollInterval, [id = task.ID, cancel] {
    base::Logf("task %s: cancelled by operator, stopping the attempt", id);
    cancel();
  });
  // A step before the attempt that failed because the operator cancelled
  // meanwhile (the host scan, a request cut short) is a stop, not its fault.
  auto stoppedBefore = [&] {
    // True means the failure is already reported and the caller must simply return; going on would
    // report the task twice.
    if (!watcher->wasCancelled()) return false;
    records_.emitDiagFail(ctx, task, model, elapsedMs(), "cancelled", "cancelled by operator");
    reports_.reportFail(ctx, task.ID, base::NewError("execute: cancelled by operator before the attempt began"));
    return true;
  };
  if (stoppedBefore()) return;

  auto policy = client_.GetRunnerPolicy(child, task.Project);
  // The request runs on the child, so a cancel shows up as a request error. Asking this first
  // keeps it from being reported as a policy failure.
  if (!policy && stoppedBefore()) return;
  if (!policy) {
    records_.emitDiagFail(ctx, task, model, elapsedMs(), "policy", policy.error().Message());
    reports_.reportFail(
        ctx, task.ID,
        base::Errorf("resolve command policy for project %q: %w (refusing to execute ungated; an unconfigured "
                     "project would have answered permissively)",
                     task.Project, policy.error()));
    return;
  }

  // A failed lookup has already been logged and is no reason to stop.
  const std::optional<config::ExecuteConfig> settings = pipeline(child, task);

  // Only the copy gets the reading list in front. The untouched task still supplies the commit
  // message and the reports; taking them from the copy would make the list's header the commit
  // subject.
  wire::Task brief = task;
  if (auto list = lists_.forStage(child, task, stage)) brief.Brief = renderReadingList(*list) + task.Brief;

  auto on_turn = progress(ctx, task);

  executeSeat seat = executeSeatFor(cfg_, task);
  // Made now, not at start: a checkout or key that appeared in a shown
  // folder since is masked for this attempt.
  auto view = contain::MakeView(child, viewSettings(cfg_));
  if (!view && child.Err()) {
    // The scan was cut short by a stop or a cancel, not by the settings.
    const bool by_operator = watcher->wasCancelled();
    // by_operator was read once, so the diagnostic and the report name the same cause even if a
    // cancel arrives between them.
    records_.emitDiagFail(ctx, task, model, elapsedMs(), "cancelled",
                          by_operator ? "cancelled by operator" : "runner stopped");
    reports_.reportFail(ctx, task.ID,
                        base::NewError(by_operator ? "execute: cancelled by operator before the attempt began"
                                                   : "execute: the runner was stopped before the attempt began"));
    return;
  }
  // The context is still live, so the settings are at fault. The view's error goes in as text,
  // while the wrapped error is the one that marks a refusal by the runner's configuration.
  if (!view) {
    records_.emitDiagFail(ctx, task, model, elapsedMs(), "config", view.error().Message());
    reports_.reportFail(ctx, task.ID, base::Errorf("execute: %v: %w", view.error(), seat::ErrRunnerConfigRefuses()));
    return;
  }
  // Logged before the next line moves the view away.
  base::Log(contain::ViewCountLine(*view));
  seat.view = std::make_shared<const contain::View>(std::move(*view));

  // The attempt runs on the child, so a cancel reaches the model call and the commands; the report
  // below uses ctx, which that cancel leaves alone.
  auto [out, err] = runExecute(child, *caller,
                               {.block = cfg_.Executor,
                                .pipeline = settings,
                                .workerName = cfg_.Name,
                                .task = brief,
                                .progress = on_turn,
                                .policyMode = policy->CommandMode,
                                .policyAllowed = policy->AllowedCommands,
                                .seat = seat,
                                .start = start_});
  watcher->Close();
  // Saved before the outcome is looked at, so success and failure both leave one.
  records_.persistTranscript(task.ID, stage, out.Messages);

  // Only an error is relabelled. A cancel that came too late to cause one leaves a finished
  // attempt to be reported as it ended.
  if (err && watcher->wasCancelled()) err = base::Errorf("cancelled by operator: %w", err);
  reportOutcome(ctx, task, model, p->get(), started, out, err);
}

void executeStage::reportOutcome(const base::Context& ctx, const wire::Task& task, const std::string& model,
                                 llm::Provider* provider, std::chrono::steady_clock::time_point started,
                                 const executeOutcome& out, const Error& err) {
  const std::string stage(kExecuteStage);
  auto elapsedMs = [&started] { return msSince(started); };
  const std::string answered = answeringModel(provider, model);
  if (err) {
    records_.emitDiagFail(ctx, task, model, elapsedMs(), "executor", err.Message());
    // The tokens were spent although the attempt failed, so they are booked with what the outcome
    // carries.
    records_.ledgerServed(ctx, task.ID, provider, model, out.TokensIn, out.TokensOut, stage);
    reports_.reportFail(ctx, task.ID, base::Errorf("execute: %w", err));
    return;
  }

  // A report the coordinator refuses is never left with the task claimed:
  // one too large goes again cut to what any coordinator takes, and one
  // refused for good (a 4xx no retry mends) fails the task saying why.
  auto complete = [&](const std::string& ref) {
    // Emitted once, ahead of the posts, so a second, cut post adds no second row.
    records_.emitDiagOK(ctx, task, model, elapsedMs(), out.TokensIn, out.TokensOut, stage);
    auto post = [&](const std::string& text) {
      return reports_.postFinalReport(ctx, task.ID, "completion",
                                      [&] { return client_.CompleteWithModel(ctx, task.ID, text, "none", answered); });
    };
    auto sent = post(ref);
    // Cut only when the text exceeds the limit; a smaller one would come out unchanged and be
    // refused again. There is one such retry: a cut text that is refused as well falls through to
    // the checks below.
    if (!sent && refusedForGood(sent.error()) == 413 && ref.size() > kCutResultRefBytes) {
      base::Logf("task %s: completion of %d bytes refused as too large: %v; sending it cut to %d bytes", task.ID,
                 ref.size(), sent.error(), kCutResultRefBytes);
      sent = post(cutResultRef(ref, kCutResultRefBytes));
    }
    if (!sent) base::Logf("report execute completion for %s: %v", task.ID, sent.error());
    // Zero means the error is not a final refusal, so neither a ledger row nor a failure report is
    // written here.
    if (!sent && refusedForGood(sent.error()) == 0) return false;
    // Reached when the report was taken and when it was refused for good: the tokens were spent in
    // both cases.
    records_.ledgerServed(ctx, task.ID, provider, model, out.TokensIn, out.TokensOut, stage);
    if (!sent) {
      reports_.reportFail(ctx, task.ID,
                          base::Errorf("execute: the coordinator refused the completion report: %w", sent.error()));
    }
    return sent.has_value();
  };

  // A verification task that changed nothing was accepted by its attempt:
  // it reports its verdict like a commit does.
  if (out.Committed || (verificationOnly(task) && !out.NoChange)) {
    if (complete(out.ResultRef)) {
      base::Logf("executed task %s -> %s (passed=%v, model=%s answered=%q)", task.ID,
                 std::string(wire::ResultRefHeader(out.ResultRef)), out.Passed, model, answered);
    }
    return;
  }
  // When the answer is not done, ref is the attempt's own reference, which the failure message
  // below quotes.
  auto [done, ref] = classifyExecuteOutcome(task.ContextRefs, out);
  if (done) {
    if (complete(ref)) {
      base::Logf("executed task %s -> continuation complete on existing branch (verified=%v, model=%s answered=%q)",
                 task.ID, out.Verified, model, answered);
    }
    return;
  }
  // The attempt ended without an error, but with no commit and no finished continuation there is
  // nothing to hand on, so it counts as a failure and its spend is still booked.
  records_.emitDiagFail(ctx, task, model, elapsedMs(), "executor", "no change produced");
  records_.ledgerServed(ctx, task.ID, provider, model, out.TokensIn, out.TokensOut, stage);
  reports_.reportFail(ctx, task.ID, base::Errorf("execute: no change produced (%s)", base::TrimSpace(ref)));
}

}  // namespace zk::runner
