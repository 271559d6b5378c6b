// The review stage: a model's one-line verdict on the diff of a draft's
// pushed branch, grounded in that diff, with the head it judged.
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "re2/re2.h"
#include "runner/config_internal.h"
#include "runner/execresult_internal.h"
#include "runner/fallback_internal.h"
#include "runner/identity_internal.h"
#include "runner/models_internal.h"
#include "runner/prompt_internal.h"
#include "runner/records_internal.h"
#include "runner/reports_internal.h"
#include "runner/review_internal.h"
#include "wire/branch.h"
#include "wire/resultref.h"

namespace zk::runner {

namespace {

// The name this stage's token bookings and reading list are filed under, for failed and finished
// reviews alike.
constexpr std::string_view kReviewStage = "review";

// Ends in a blank line because reviewPrompt appends the reading list, or the task itself when
// there is none, straight after it.
const char kReviewInstructions[] =
    "You are a senior code reviewer. Judge whether the change below correctly and safely accomplishes the task "
    "below, and only that task.\n"
    "Reject only for a concrete defect you can point at in the diff: incorrect or buggy code, a security problem, "
    "edits unrelated to the task, or placeholder logic clearly left behind.\n"
    "You see only the diff. Do not infer problems from context you cannot see.\n"
    "Files in this repository conventionally begin with a copyright or licence header line. Such a line is "
    "expected and is never a reason to reject: not as fabricated, not as wrong, not for its year.\n"
    "If the change does what the task asks and the build and tests passed, approve it.\n\n";

const char kReviewReplyRule[] =
    "\n\nReply with EXACTLY one line: `approve` if it is correct and on-task, otherwise `reject: <one short "
    "concrete reason>`. Output only that line.";

// A git command in checkout with its combined output.
struct gitRun {
  // Standard output and standard error together, so an error built from it carries git's own
  // explanation.
  std::string out;
  std::string trimmed() const { return base::TrimSpace(out); }
  Error err;  // failing to start, or how it ended
};

// Runs git to its end and returns whatever it printed even when it failed; callers must look at
// err before using the output. Stopping ctx stops the command.
gitRun reviewGit(const base::Context& ctx, const std::string& checkout, std::vector<std::string> args,
                 bool fetching = false) {
  base::RunOptions o;
  o.Argv = {"git", "-C", checkout};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.MergeStderr = true;
  o.Stop = ctx.stop_token();
  // Set for the calls concerned with the remote: nobody is there to answer a credential prompt,
  // and a silent server must not hold the stage for longer than kReviewFetchTimeout.
  if (fetching) {
    o.Env = {"GIT_TERMINAL_PROMPT=0"};
    o.Timeout = kReviewFetchTimeout;
  }
  auto r = base::RunProgram(o);
  if (!r) return {"", r.error()};
  gitRun out{r->Stdout, {}};
  if (!r->Ok()) out.err = r->Err();
  // Comes after the exit check so that a timeout replaces the less telling error of a command that
  // was ended.
  if (r->TimedOut) out.err = base::ErrDeadlineExceeded();
  return out;
}

}  // namespace

// ---- the review target ----

std::string redactURLUserinfo(std::string_view text) {
  static const RE2 userinfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/@\s]+@)");
  std::string out(text);
  RE2::GlobalReplace(&out, userinfo, R"(\1)");
  return out;
}

Result<std::string> resolveBranchSHA(const base::Context& ctx, const std::string& checkout, const std::string& ref) {
  gitRun r = reviewGit(ctx, checkout, {"rev-parse", ref});
  if (r.err) return base::Fail(base::Errorf("git rev-parse %s: %w: %s", ref, r.err, r.trimmed()));
  // Git ends the name with a newline, which would otherwise end up in the diff range and in the
  // reported commit.
  return r.trimmed();
}

Result<std::pair<std::string, std::string>> resolveReviewTarget(const base::Context& ctx, const std::string& checkout,
                                                                const std::string& branch,
                                                                const std::string& base_ref) {
  // A local branch wins and nothing is fetched; the base then goes back as given, for git to
  // resolve in this checkout. If this lookup fails for whatever reason, its error is dropped and
  // the remote is tried.
  if (auto local = resolveBranchSHA(ctx, checkout, "refs/heads/" + branch)) {
    return std::make_pair(*local, base_ref);
  }
  if (gitRun remote = reviewGit(ctx, checkout, {"remote", "get-url", "origin"}, true); remote.err) {
    return base::Fail(base::Errorf("no local branch %q and no 'origin' remote to fetch it from", branch));
  }
  // A plain "main" is fetched and later read as "refs/remotes/origin/main"; "origin/main" or a
  // full "refs/..." name is used as the checkout already has it.
  const bool fetch_base = !base_ref.starts_with("origin/") && !base_ref.starts_with("refs/");
  // The "+" lets the tracking ref move even when the branch was rewritten and is no fast-forward.
  // Naming the destination puts the commit where the lookup below reads it, whatever refspec the
  // remote is configured with.
  std::vector<std::string> args = {"fetch", "--no-tags", "origin",
                                   "+refs/heads/" + branch + ":refs/remotes/origin/" + branch};
  if (fetch_base) args.push_back("+refs/heads/" + base_ref + ":refs/remotes/origin/" + base_ref);
  if (gitRun fetched = reviewGit(ctx, checkout, args, true); fetched.err) {
    // Git may quote the remote's URL in its output, and this error travels on into the failure
    // report, so user information is removed from that output first.
    return base::Fail(
        base::Errorf("git fetch origin %s: %w: %s", branch, fetched.err, redactURLUserinfo(fetched.trimmed())));
  }
  auto head = resolveBranchSHA(ctx, checkout, "refs/remotes/origin/" + branch);
  if (!head) return base::Fail(head.error());
  // The full name makes the diff use the base just fetched, not a local branch of the same name
  // that may be behind or absent.
  return std::make_pair(*head, fetch_base ? "refs/remotes/origin/" + base_ref : base_ref);
}

std::string capReviewDiff(std::string diff) {
  // A diff of exactly 16384 bytes passes untouched; one of 16385 loses its last byte and gains the
  // note, so the result may be longer than the cap by the note's length.
  if (diff.size() <= kReviewDiffCap) return diff;
  diff.resize(kReviewDiffCap);
  return diff + "\n… [diff truncated]";
}

// The reply rule comes last, after a diff that may be long, so that the required format is the
// final thing the model reads. An empty reading list leaves no gap.
std::string reviewPrompt(const std::string& reading_list, const std::string& brief, const std::string& diff) {
  return kReviewInstructions + reading_list + "Task: " + brief + "\n\nDiff:\n" + diff + kReviewReplyRule;
}

// ---- the verdict ----

std::string reviewVerdict(std::string_view answer) {
  // Matching is done on the lower-case copy, while the reason is cut from t and keeps its
  // capitals.
  const std::string t = base::TrimSpace(answer);
  const std::string low = base::ToLower(t);
  // Only an answer that opens with "approve" and nowhere says "reject" approves. Anything else, an
  // empty or rambling answer included, becomes a rejection: "approve, or maybe reject" turns into
  // "reject: approve, or maybe reject".
  const bool approve = low == "approve" || (low.starts_with("approve") && low.find("reject") == std::string::npos);
  if (approve) {
    std::string rest = base::TrimSpace(std::string_view(t).substr(low.starts_with("approved") ? 8 : 7));
    // Goes round until a pass removes nothing, since separators may repeat: "Approved -- fine"
    // leaves "-- fine", loses one dash in each of two passes, and ends as "approve: fine". The
    // longer dashes take several bytes, hence sep.size().
    for (bool cut = true; cut;) {
      cut = false;
      for (std::string_view sep : {":", ".", ",", ";", "-", "–", "—"}) {
        if (rest.starts_with(sep)) {
          rest.erase(0, sep.size());
          cut = true;
        }
      }
    }
    rest = base::TrimSpace(rest);
    // The verdict must stay one line, so a remark ends at the first line break of either kind.
    rest = rest.substr(0, rest.find('\n'));
    rest = base::TrimSpace(rest.substr(0, rest.find('\r')));
    return rest.empty() ? "approve" : "approve: " + rest;
  }
  std::string_view line = std::string_view(t).substr(0, t.find('\n'));
  // Takes the reason with or without the colon: "reject: bad" and "reject bad" both give "reject:
  // bad", and a bare "reject" gives "reject: changes requested".
  if (line.starts_with("reject:")) line.remove_prefix(7);
  if (line.starts_with("reject")) line.remove_prefix(6);
  const std::string reason = base::TrimSpace(line);
  return "reject: " + (reason.empty() ? std::string("changes requested") : reason);
}

namespace {

// The cast matters: isalpha is undefined for negative values, which bytes of non-ASCII text can be
// where char is signed.
bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isIdentCont(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
// Tells names from prose: "max_len", "retryCount" and "_tmp" count, while "Branch" does not,
// because a leading capital is ordinary in a sentence. The scan starts at the second character, so
// a leading underscore is tested separately.
bool isCodeLike(std::string_view id) {
  if (id.size() <= 2) return false;
  return std::any_of(id.begin() + 1, id.end(), [](char c) { return c == '_' || (c >= 'A' && c <= 'Z'); }) ||
         id.front() == '_';
}

}  // namespace

// One cited name found in the diff is enough, and it is found as a substring, so "parseRef"
// matches "parseRefs". A reason in plain prose has nothing to check and passes.
bool RejectionCitesTheDiff(std::string_view reason, std::string_view diff) {
  bool any = false;
  for (size_t i = 0; i < reason.size();) {
    if (!isIdentStart(reason[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < reason.size() && isIdentCont(reason[j])) ++j;
    std::string_view id = reason.substr(i, j - i);
    i = j;
    if (!isCodeLike(id)) continue;
    any = true;
    if (diff.find(id) != std::string_view::npos) return true;
  }
  return !any;
}

// Only adds a note: the rejection stands and still starts with "reject: ". It relies on the exact
// prefix reviewVerdict writes, whose 8 characters are skipped before the check.
std::string annotateUngroundedRejection(const std::string& verdict, std::string_view diff) {
  if (!verdict.starts_with("reject: ")) return verdict;
  if (RejectionCitesTheDiff(std::string_view(verdict).substr(8), diff)) return verdict;
  return verdict + " [ungrounded: cites code absent from the diff]";
}

// ---- the stage ----

// What the review's later steps share: the stage's contexts, task, model
// and clock, and the watch on its cancel flag.
struct reviewRun {
  // Used for records and reports, which must still go out after child was cancelled. Like the
  // other references here it points into the running handle call, so a reviewRun must not outlive
  // that call.
  const base::Context& ctx;
  const base::Context& child;  // ends with the stage or the operator's cancel
  const wire::Task& task;
  const reviewModel& picked;
  std::chrono::steady_clock::time_point start;
  // Asked after steps run under child, to tell an operator's cancel from a real failure.
  cancelWatcher& watcher;
};

namespace {

// The verdict on a draft that did not pass: the attestation says whether
// its branch went unpushed or nothing was configured to verify it.
std::string unverifiedVerdict(const std::string& attestation) {
  // Tested first because such a draft did pass its build and tests; the later answers would blame
  // the wrong thing.
  if (headerHasUnpushed(attestation)) {
    return "reject: branch not pushed: the draft passed build/test but its branch was never pushed (no 'origin' "
           "remote, or the push failed); the repo needs a remote the runner can push to. See the draft's "
           "not-pushed-this-attempt note.";
  }
  if (headerHasNoBuildTest(attestation)) {
    return "reject: build/test did not pass: no executor.buildTest is configured on the worker that drafted this, so "
           "nothing was verified. Set executor.buildTest in that worker's configuration (runner.json for "
           "zelto-runner; work.json for zelto-work, ZELTO_BUILD_TEST at install) and re-run.";
  }
  return "reject: build/test did not pass";
}

}  // namespace

// Keeps references only, so the seat and the parts passed in must outlive the stage.
reviewStage::reviewStage(const seatIdentity& id, modelEndpoints& models, const stageRecords& records,
                         taskReports& reports, readingLists& lists)
    : models_(models), records_(records), reports_(reports), lists_(lists), cfg_(id.cfg()), client_(id.client()) {}

// The local records are written before the report, which may be retried for minutes; the recorded
// duration therefore covers the review alone.
void reviewStage::failWith(const base::Context& ctx, const wire::Task& task, const std::string& model,
                           std::chrono::steady_clock::time_point start, const std::string& err_class,
                           const std::string& detail, const Error& err) {
  records_.emitReviewFail(ctx, task, model, msSince(start), err_class, detail);
  records_.ledgerTokens(ctx, task.ID, models_.endpointForModel(model), 0, 0, std::string(kReviewStage));
  reports_.reportFail(ctx, task.ID, err);
}

// Unlike failWith it books no attempt in the token ledger, but the coordinator still gets a
// failure, so the task is not left without a final report.
void reviewStage::abortCancelled(const base::Context& ctx, const wire::Task& task, const std::string& model,
                                 std::chrono::steady_clock::time_point start) {
  base::Logf("review %s: cancelled by operator, no verdict recorded", task.ID);
  records_.emitReviewFail(ctx, task, model, msSince(start), "cancelled", "cancelled by operator");
  reports_.reportFail(ctx, task.ID, base::NewError("review: cancelled by operator"));
}

// A failed pipeline lookup does not fail the review: pipeline_exec stays empty and the runner's
// own settings decide. An error comes back only from effectiveExecutor.
Result<seat::ExecutorConfig> reviewStage::executorFor(const base::Context& ctx, const wire::Task& task) {
  std::optional<config::ExecuteConfig> pipeline_exec;
  if (auto info = client_.PipelineByTaskID(ctx, task.ID)) {
    pipeline_exec = info->ExecuteConfig;
  } else if (base::Is(info.error(), client::ErrNotInPipeline())) {
    base::Logf("review %s: in no pipeline; review base from runner.json alone", task.ID);
  } else {
    base::Logf("review %s: pipeline lookup failed (%v); review base from runner.json alone", task.ID, info.error());
  }
  return effectiveExecutor(cfg_.Executor, task.Project, pipeline_exec);
}

// Settles what needs no model first, then leaves the rest to reviewBranch. Each way out sends one
// final report, so a new early return must send its own.
void reviewStage::handle(const base::Context& ctx, const wire::Task& task) {
  const auto start = std::chrono::steady_clock::now();
  const reviewModel picked = models_.selectReviewModel(task);
  const std::string& model = picked.model;
  // A failed stage books its attempt, at nothing, on the endpoint asked.
  auto fail = [&](const std::string& cls, const std::string& detail, const Error& err) {
    failWith(ctx, task, model, start, cls, detail, err);
  };

  // The branch may come from any of the context references, but whether the draft passed is read
  // from the attestation alone.
  const std::string branch = parseExecResult(base::JoinStrings(task.ContextRefs, "\n")).first;
  const std::string attestation = attestationRef(task.ContextRefs);
  const bool passed = parseExecResult(attestation).second;
  if (branch.empty()) {
    fail("config", "no execute branch in context", base::NewError("review: no execute branch in context"));
    return;
  }

  auto [child, cancel_child] = base::WithCancel(ctx);
  auto watcher = watchCancel(ctx, client_, task.ID, kCancelPollInterval, cancel_child);
  // Declared after the watcher and the cancel function, so it runs before they are destroyed, on
  // every return below.
  const base::ScopeGuard on_exit([&w = *watcher, &cancel_child] {
    w.Close();
    cancel_child();
  });
  if (watcher->wasCancelled()) {
    abortCancelled(ctx, task, model, start);
    return;
  }

  // An unverified draft is rejected without a diff or a model call, hence the zero tokens. It is
  // recorded as a successful review because a verdict was reached, and no commit is sent since
  // none was resolved.
  if (!passed) {
    const std::string verdict = unverifiedVerdict(attestation);
    records_.emitReviewOK(ctx, task, model, msSince(start), 0, 0);
    if (auto sent = reports_.postFinalReport(ctx, task.ID, "review",
                                             [&] { return client_.Complete(ctx, task.ID, verdict, "none"); });
        !sent) {
      base::Logf("report review for %s: %v", task.ID, sent.error());
    }
    return;
  }

  auto exec = executorFor(ctx, task);
  if (!exec) {
    fail("config", exec.error().Message(), base::Errorf("review: %w", exec.error()));
    return;
  }
  const std::string base_ref = exec->BaseRef.empty() ? "main" : exec->BaseRef;

  // Both names go into refspecs and a diff range: one that git would read
  // as an option or as src:dst must never get there.
  for (const std::string* ref : {&branch, &base_ref}) {
    if (auto ok = wire::ValidateBranchName(*ref); !ok) {
      fail("config", ok.error().Message(), base::Errorf("review: branch %q is not a usable ref: %w", *ref, ok.error()));
      return;
    }
  }

  reviewBranch({ctx, child, task, picked, start, *watcher}, exec->RepoDir, branch, base_ref);
}

// Git and the model run under child, so a cancel interrupts them, while reporting uses ctx. The
// cancel flag is checked before a step's error, because an interrupted step also looks like a
// failed one.
void reviewStage::reviewBranch(const reviewRun& run, const std::string& repo_dir, const std::string& branch,
                               const std::string& base_ref) {
  const base::Context& ctx = run.ctx;
  const base::Context& child = run.child;
  const wire::Task& task = run.task;
  const std::string& model = run.picked.model;
  auto fail = [&](const std::string& cls, const std::string& detail, const Error& err) {
    failWith(ctx, task, model, run.start, cls, detail, err);
  };
  auto abort_cancelled = [&] { abortCancelled(ctx, task, model, run.start); };

  auto target = resolveReviewTarget(child, repo_dir, branch, base_ref);
  if (!target) {
    if (run.watcher.wasCancelled()) {
      abort_cancelled();
      return;
    }
    fail("git", target.error().Message(),
         base::Errorf("review: cannot resolve the head of branch %q, so a verdict would record no commit: %w", branch,
                      target.error()));
    return;
  }
  const auto& [head, diff_base] = *target;

  // Three dots compare head with its merge base, so commits that reached the base after the branch
  // left it do not show up as changes of the draft. Using the resolved commit keeps the judged
  // diff and the reported head the same even if the branch moves meanwhile.
  gitRun diffed = reviewGit(child, repo_dir, {"diff", diff_base + "..." + head});
  if (run.watcher.wasCancelled()) {
    abort_cancelled();
    return;
  }
  if (diffed.err) {
    fail("git", diffed.err.Message(),
         base::Errorf("review: git diff %s: %w: %s", branch, diffed.err, diffed.trimmed()));
    return;
  }
  // The diff keeps its surrounding white space: the model reads it as git wrote it.
  const std::string diff = capReviewDiff(diffed.out);

  // Without a reading list the review goes on, with that part of the prompt empty.
  auto list = lists_.forStage(ctx, task, std::string(kReviewStage));
  const std::string prompt = reviewPrompt(list ? renderReadingList(*list) : "", task.Brief, diff);

  // The selection error waits in picked until here, so an unverified draft can still be rejected
  // when no endpoint serves the model.
  if (run.picked.err) {
    base::Logf(
        "review of task %s: model %q is served by no endpoint in this runner's config, so the review was not run and "
        "the draft's base model was not substituted: %v",
        task.ID, model, run.picked.err);
    fail("config", run.picked.err.Message(), base::Errorf("review: %w", run.picked.err));
    return;
  }
  auto p = models_.providerForModel(model);
  if (!p) {
    fail("provider", p.error().Message(), base::Errorf("review: %w", p.error()));
    return;
  }
  auto answer = (*p)->Complete(child, prompt);
  // Checked even when an answer arrived: a verdict that comes in after the cancel is discarded.
  if (run.watcher.wasCancelled()) {
    abort_cancelled();
    return;
  }
  if (!answer) {
    fail("provider", answer.error().Message(), base::Errorf("review: %w", answer.error()));
    return;
  }
  // The answer is normalised first because the annotation looks for the "reject: " prefix. The
  // check uses the capped diff, so a name found only beyond the cut counts as absent, just as the
  // model could not have seen it.
  const std::string verdict = annotateUngroundedRejection(reviewVerdict(answer->Text), diff);
  const std::string answered = answeringModel(p->get(), model);
  // The call may run several times while the coordinator is away, so it only reads what it
  // captures. It sends head along, tying the verdict to the commit that was judged.
  if (auto sent = reports_.postFinalReport(
          ctx, task.ID, "review",
          [&] { return client_.CompleteReviewWithModel(ctx, task.ID, verdict, head, "none", answered); });
      !sent) {
    base::Logf("report review for %s: %v", task.ID, sent.error());
    return;
  }
  // Reached only once the coordinator has accepted the verdict.
  records_.emitReviewOK(ctx, task, model, msSince(run.start), answer->TokensIn, answer->TokensOut);
  records_.ledgerServed(ctx, task.ID, p->get(), model, answer->TokensIn, answer->TokensOut, std::string(kReviewStage));
  base::Logf("reviewed task %s -> %s sha=%s (model=%s answered=%q)", task.ID, verdict, head, model, answered);
}

}  // namespace zk::runner
