// The coding attempt: base refresh, worktree, tool loop, verification,
// staging, commit, push and the check of the pushed head.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/contain.h"
#include "contain/credentials.h"
#include "executor/errors.h"
#include "executor/executor_internal.h"
#include "executor/worktree_internal.h"
#include "wire/branch.h"

namespace zk::executor {

namespace {

// What a failed verification leaves in the log: its end holds the failure.
constexpr size_t kVerifyLogTail = 4096;

// Removes the worktree and the attempt's folder (its private home and
// build cache with it) when the attempt returns, whatever cancelled what by
// then, following no link a command left.
struct attemptRemoval {
  std::string path, dir;
  bool added = false;
  ~attemptRemoval() {
    if (added && !base::Within(dir, path)) (void)removeTreeNoFollow(path);
    removeAttemptDir(dir);
  }
};

}  // namespace

std::string sanitizeBranch(std::string_view branch) {
  std::string out(branch);
  for (char& c : out) {
    if (c == '/' || c == ' ' || c == ':') c = '-';
  }
  return out;
}

std::string firstLine(std::string_view text) { return base::TrimSpace(text.substr(0, text.find('\n'))); }

std::string systemPrompt(std::string_view verify) {
  std::string p =
      "You are an autonomous coding executor working in a checked-out git repository inside a sandboxed "
      "workspace. You have tools to read, write and edit files, list directories, grep, and run shell commands. "
      "Make the change the task asks for, then run the verification command and iterate until it passes with "
      "exit 0.\n\nVerification command:\n\n    ";
  p += verify;
  p += "\n\nRules:\n"
       "- Use one tool per step.\n"
       "- For a large file, grep for the target and read that line range with offset and limit rather than "
       "reading the whole file.\n"
       "- Base every edit on text you actually read in this session, with exact whitespace.\n"
       "- When the change is made and the verification command passes, call done with a one-line summary.\n"
       "- Never ask questions \u2014 you cannot receive answers.";
  return p;
}

Error checkCommand(const TaskOptions& opts, const std::string& command) {
  if (opts.PolicyMode != "strict") return Error();
  Error refused = CommandAllowed(command, opts.PolicyAllowed);
  if (!refused) return Error();
  if (opts.OnPolicyRefusal) opts.OnPolicyRefusal(command, refused.Message());
  return base::Errorf("command policy (strict): %s", refused.Message());
}

base::WithError<std::string> runShell(const base::Context& ctx, const std::string& dir, const std::string& command,
                                      std::chrono::nanoseconds timeout, const Sandbox& sandbox) {
  auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
  const shownGuard* guard = shownGuardOf(ctx);
  OutputBuffer out;
  Error err, not_run;
  bool timed_out = false;
  auto appeared = contain::RunGuarded(tctx, guard != nullptr ? guard->Views() : nullptr, sandbox.View,
                                      "found after the verification",
                                      [&](const base::Context& c, const std::shared_ptr<const contain::View>& view) {
                                        ContainedCommand cmd;
                                        cmd.ctx = c;
                                        cmd.Argv = {"bash", "-lc", command};
                                        // The command runs the model's code: it gets what the run tool's
                                        // commands get, never the worker's tokens and keys.
                                        cmd.Env = minimalEnv();
                                        cmd.Dir = dir;
                                        Sandbox confined = sandbox;
                                        confined.View = view;
                                        if (auto ok = Confine(cmd, confined); !ok) {
                                          not_run = ok.error();
                                          return;
                                        }
                                        cmd.WaitDelay = ApplyProcessGroup(cmd);
                                        auto ran = RunGrouped(cmd);
                                        out = std::move(ran.Value);
                                        err = ran.Err;
                                        timed_out = base::Is(tctx.Err(), base::ErrDeadlineExceeded());
                                      });
  cancel();
  if (!appeared) return {"", base::Errorf("verification not run: %w", appeared.error())};
  if (not_run) return {"", not_run};
  if (!appeared->empty()) {
    return {"", base::Errorf("the verification's output is withheld: %s", contain::AppearedWhileItRan(*appeared))};
  }
  if (timed_out) {
    return {std::move(out.Data), base::Errorf("verification timed out after %s", base::FormatDuration(timeout))};
  }
  return {std::move(out.Data), err};
}

std::chrono::nanoseconds verifyBudget(std::chrono::nanoseconds post_loop, std::chrono::nanoseconds verify) {
  if (verify > std::chrono::nanoseconds::zero()) return verify;
  if (post_loop - kPostVerifyReserve > std::chrono::nanoseconds::zero()) return post_loop - kPostVerifyReserve;
  return post_loop * 4 / 5;
}

namespace {

// How much of a failed git command's output a failure carries: its last
// lines are its verdict; the rest is progress.
constexpr size_t kGitLinesShown = 3;
constexpr size_t kGitLineMax = 300;

// The last n non-empty lines of text, each cut at kGitLineMax bytes,
// joined with " | " so that the failure stays one line.
std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string line = base::TrimSpace(rest.substr(0, end));
    if (!line.empty()) lines.push_back(std::string(base::CutAtByteLimit(line, kGitLineMax)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines.empty() ? std::string("(git printed nothing)") : base::JoinStrings(lines, " | ");
}

}  // namespace

RunPolicy HardenedPolicy() {
  RunPolicy p;
  p.Allowed = {"go",    "gofmt", "git",     "cargo",  "rustc", "npm",    "npx",   "node", "make", "bash",
               "sh",    "ls",    "cat",     "grep",   "rg",    "sed",    "awk",   "echo", "test", "true",
               "false", "env",   "python3", "python", "pip",   "pytest", "mkdir", "rm",   "cp",   "mv",
               "touch", "head",  "tail",    "wc",     "diff",  "sort",   "uniq",  "find", "cd",   "pwd"};
  p.MaxOutputBytes = kDefaultMaxOutputBytes;
  p.Timeout = kDefaultCommandTimeout;
  return p;
}

namespace {

Error validateOptions(const TaskOptions& opts) {
  if (opts.RepoDir.empty() || opts.Branch.empty() || opts.Task.empty()) {
    return base::NewError("ExecuteTask: RepoDir, Branch and Task are required");
  }
  // The seat's view, or the system's named: never one taken by default.
  if (!opts.View) return base::NewError("ExecuteTask: no view of the host for the attempt's commands");
  // Refs from task data become git arguments: "--upload-pack=..." would
  // run a program.
  const std::pair<const char*, const std::string*> refs[] = {
      {"Branch", &opts.Branch}, {"StartRef", &opts.StartRef}, {"BaseRef", &opts.BaseRef}};
  for (const auto& [what, value] : refs) {
    if (value->empty() || (value == &opts.StartRef && *value == "HEAD")) continue;
    if (auto ok = wire::ValidateBranchName(*value); !ok) {
      return base::Errorf("ExecuteTask: %s %q is not a usable ref: %w", what, *value, ok.error());
    }
  }
  return Error();
}

// Where the branch forks from, and what its work is measured against (none
// when that ref could not be fetched).
struct baseRefs {
  std::string fork, merge_ref;
  bool remote = false;  // the checkout has an origin
  // The origin's branches the attempt starts from and is measured against.
  std::vector<std::string> bases;
};

// Base refresh and fork point: with a remote, never from a local base that
// could not be refreshed.
Result<baseRefs> refreshBase(const base::Context& ctx, const TaskOptions& opts) {
  const std::string& repo = opts.RepoDir;
  baseRefs b;
  if (auto [url, no_remote] = git(ctx, repo, {"remote", "get-url", "origin"}); no_remote) {
    b.fork = opts.StartRef.empty() ? "HEAD" : opts.StartRef;
    b.merge_ref = opts.BaseRef.empty() ? b.fork : opts.BaseRef;
    return b;
  }
  const std::string from = opts.StartRef.empty() ? "main" : opts.StartRef;
  if (auto [out, err] = git(ctx, repo, {"fetch", "origin", from}); err) {
    // git's own words name the cause (no such branch on the origin, an
    // unreachable origin), which the exit status alone hides.
    return Fail(
        base::Errorf("ExecuteTask: fetch origin/%s failed; refusing to fork from a possibly-stale local "
                     "base (a6db0459): %w: %s",
                     from, err, lastLines(out, kGitLinesShown)));
  }
  b.remote = true;
  b.bases = {from};
  b.fork = "origin/" + from;
  if (opts.BaseRef.empty() || opts.BaseRef == from) {
    b.merge_ref = b.fork;
  } else if (auto [out, err] = git(ctx, repo, {"fetch", "origin", opts.BaseRef}); !err) {
    b.merge_ref = "origin/" + opts.BaseRef;
    b.bases.push_back(opts.BaseRef);
  }
  return b;
}

// Worktree: the branch of an earlier attempt taken up again, or a new one
// made at the fork point, checked out in a repository of the attempt's own.
// Once made, the removal takes it away on return.
base::Result<attemptGit> openWorktree(const base::Context& ctx, const TaskOptions& opts, const baseRefs& b,
                                      const std::string& legacy_path, attemptRemoval& removal, attemptStart& start,
                                      TaskResult& res) {
  const std::string& repo = opts.RepoDir;
  const std::string& path = removal.path;
  (void)git(ctx, repo, {"worktree", "prune"});
  const std::string ref = "refs/heads/" + opts.Branch;
  auto [tip, missing] = gitOut(ctx, repo, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
  const bool resumed = !missing;
  if (resumed) {
    removeStaleAttempts(ctx, repo, opts.Branch, legacy_path);
    start.commit = tip;
  } else {
    auto [fork, err] = gitOut(ctx, repo, {"rev-parse", "--verify", "--quiet", b.fork + "^{commit}"});
    if (err) return base::Fail(base::Errorf("worktree add: %w: %s is not a commit", err, b.fork));
    if (auto [out, made] = git(ctx, repo, {"update-ref", ref, fork, ""}); made) {
      return base::Fail(base::Errorf("worktree add: %w: %s", made, out));
    }
    start.commit = fork;
  }
  start.worktree = path;
  start.branch = opts.Branch;
  for (const auto& name : b.bases) {
    if (auto [id, err] = gitOut(ctx, repo, {"rev-parse", "--verify", "--quiet", "origin/" + name + "^{commit}"});
        !err) {
      start.bases.emplace_back(name, id);
    }
  }
  start.name = gitOut(ctx, repo, {"config", "--get", "user.name"}).Value;
  start.email = gitOut(ctx, repo, {"config", "--get", "user.email"}).Value;
  // Made here, fresh: nothing that was at the path is taken for it or
  // removed with it.
  if (::mkdir(path.c_str(), 0755) != 0) {
    return base::Fail(
        base::Errorf("worktree add: %s: %s", path, errno == EEXIST ? "already exists" : std::strerror(errno)));
  }
  removal.added = true;
  auto layout = makeAttemptGit(ctx, repo, start);
  if (!layout) return base::Fail(base::Errorf("worktree add: %w", layout.error()));
  res.Branch = opts.Branch;
  res.Resumed = resumed;
  res.StartHead = start.commit;
  return layout;
}

Sandbox worktreeSandbox(const std::string& path, const std::string& attempt_dir, const attemptGit& layout,
                        const contain::CredentialCover& cover, std::shared_ptr<const contain::View> view) {
  Sandbox sandbox;
  sandbox.View = std::move(view);
  sandbox.Workspace = path;
  sandbox.Home = attempt_dir + "/home";
  sandbox.Binds = layout.binds;
  // What the sandbox still shows of the host's git configuration (the
  // system's, a seat's folder) is read as its sanitised copy.
  for (const auto& c : cover.Copies) {
    if (InView(*sandbox.View, c.Dest)) sandbox.Binds.push_back(c);
  }
  for (const auto& f : cover.Files) {
    if (InView(*sandbox.View, f)) sandbox.Hidden.push_back(f);
  }
  sandbox.BuildCache = attempt_dir + "/cache/go-build";
  sandbox.Tally = std::make_shared<contain::CommandTally>();
  return sandbox;
}

// The trees an attempt's commands write: its folder and the worktree with
// its git dir (which the caller may have placed elsewhere).
std::vector<std::string> attemptTrees(const std::string& attempt_dir, const attemptGit& layout) {
  std::vector<std::string> trees = {attempt_dir};
  if (!base::Within(attempt_dir, layout.worktree)) trees.push_back(layout.worktree);
  return trees;
}

base::Result<> giveAttempt(const std::string& attempt_dir, const attemptGit& layout) {
  // Made now, so that they are handed over with the rest.
  for (const auto& d : {attempt_dir + "/home", attempt_dir + "/cache/go-build"}) {
    if (auto made = base::MkdirAll(d, 0700); !made) return made;
  }
  for (const auto& d : attemptTrees(attempt_dir, layout)) {
    if (auto given = GiveToCommands(d); !given) return given;
  }
  return {};
}

RunOptions loopOptions(const TaskOptions& opts, const std::string& path) {
  RunOptions ro;
  ro.WorkDir = path;
  ro.System = systemPrompt(opts.VerifyCmd);
  ro.Prompt = opts.Task;
  ro.MaxIters = opts.MaxIters;
  ro.MaxTokens = opts.MaxTokens;
  ro.Progress = opts.Progress;
  return ro;
}

// Verification. Returns the strict policy's refusal of the command, which
// ends the attempt once the checkout has been checked.
Error verifyWork(const base::Context& post, const TaskOptions& opts, const std::string& path, const Sandbox& sandbox,
                 std::chrono::nanoseconds post_bound, TaskResult& res) {
  if (opts.VerifyCmd.empty()) return Error();
  Error refused = checkCommand(opts, opts.VerifyCmd);
  if (refused) {
    res.VerifyOutput = refused.Message();
    return refused;
  }
  Sandbox verify = sandbox;
  verify.Hidden.insert(verify.Hidden.end(), opts.Hidden.begin(), opts.Hidden.end());
  auto [out, err] = runShell(post, path, opts.VerifyCmd, verifyBudget(post_bound, opts.VerifyTimeout), verify);
  res.VerifyOutput = std::move(out);
  res.Passed = res.Verified = !err;
  if (err) {
    std::string_view tail = res.VerifyOutput;
    if (tail.size() > kVerifyLogTail) tail.remove_prefix(tail.size() - kVerifyLogTail);
    base::Logf("verification of %s failed: %v; its output ends:\n%s", opts.Branch, err, tail);
  }
  return Error();
}

// No command runs from here on. Whatever got past the sandbox into the
// operator's checkout, or planted a repository for the runner's git to
// obey, ends the attempt before any of its work is used.
Error checkEscapes(const base::Context& post, const std::string& repo, const std::string& before,
                   const std::string& path) {
  auto after = checkoutState(post, repo);
  if (!after) return base::Errorf("ExecuteTask: read the checkout's state: %w", after.error());
  if (std::string changed = checkoutChanges(before, *after); !changed.empty()) {
    Error e = base::Errorf(
        "ExecuteTask: the checkout %s changed while the attempt ran (%s); nothing of the attempt is committed or "
        "pushed",
        repo, changed);
    base::Logf("%v", e);
    return e;
  }
  auto nested = nestedGit(path);
  if (!nested || !nested->empty()) {
    Error e = nested ? base::Errorf(
                           "ExecuteTask: the workspace holds a git directory of its own at %s; nothing of the "
                           "attempt is committed or pushed",
                           *nested)
                     : base::Errorf("ExecuteTask: walk the workspace: %w", nested.error());
    base::Logf("%v", e);
    return e;
  }
  return Error();
}

// No branch of the origin but the attempt's own may have been moved by its
// commands: the seat's credential is out of their reach, and if one found it
// all the same, nothing of the attempt goes out. What other seats and lands
// do to the origin meanwhile passes (attemptsMoves tells them apart).
Error checkOrigin(const base::Context& post, const std::string& repo, const originWatch& before,
                  const std::string& branch) {
  auto after = originRefs(post, repo);
  Error e;
  if (!after) {
    e = base::Errorf(
        "ExecuteTask: read the origin's branches after the attempt's commands: %w; nothing of the attempt is pushed",
        after.error());
  } else if (auto moved = attemptsMoves(post, repo, before, *after, branch); !moved) {
    e = base::Errorf(
        "ExecuteTask: tell whether the attempt's commands moved the origin's branches (%s): %w; nothing of the "
        "attempt is pushed",
        movedBranches(before.refs, *after, branch), moved.error());
  } else if (!moved->empty()) {
    e = base::Errorf(
        "ExecuteTask: branches of the origin moved while the attempt's commands ran (%s); a command may have "
        "pushed with the seat's credential, so nothing of the attempt is pushed",
        describeMoves(*moved));
  }
  if (e) base::Logf("%v", e);
  return e;
}

// The branch mismatch: nothing committed onto another branch, the
// uncommitted work rescued.
Error branchMismatch(const base::Context& post, const std::string& repo, const std::string& branch,
                     const handedBack& back) {
  std::string rescued = rescueWork(post, repo, branch, back);
  if (!rescued.empty()) {
    return base::Errorf(
        "branch mismatch: expected %q but worktree is on %q \u2014 refusing to commit onto the wrong branch; the "
        "uncommitted work was rescued to %s (forge #107)",
        branch, back.branch, rescued);
  }
  return base::Errorf(
      "branch mismatch: expected %q but worktree is on %q \u2014 refusing to commit onto the wrong branch (forge "
      "#107)",
      branch, back.branch);
}

void describeCommits(const base::Context& post, const std::string& repo, const baseRefs& b, const std::string& head,
                     TaskResult& res) {
  res.Diffstat = runDiffstat(post, repo, res.StartHead, b.fork, head);
  res.MergeBase = mergeBase(post, repo, b.merge_ref, head);
}

// An attempt that left HEAD where it started: acceptable only when the
// task allows no change.
void settleNoChange(const base::Context& post, const TaskOptions& opts, const baseRefs& b, TaskResult& res) {
  res.MergeBase = mergeBase(post, opts.RepoDir, b.merge_ref, res.StartHead);
  if (opts.AllowNoChange) {
    if (opts.VerifyCmd.empty()) res.Passed = true;
    return;
  }
  res.NoChange = true;
  res.Passed = false;
  if (base::TrimSpace(res.VerifyOutput).empty()) {
    res.VerifyOutput = "no change produced: the task required an edit but the executor made none";
  }
}

// Push, when there is a remote; a refused push is recorded, not an error,
// and a pushed head the remote does not hold is one.
base::Result<> pushBranch(const base::Context& post, const TaskOptions& opts, const std::string& head,
                          TaskResult& res) {
  const std::string& repo = opts.RepoDir;
  if (auto [url, no_remote] = git(post, repo, {"remote", "get-url", "origin"}); no_remote) return {};
  auto [out, err] = git(post, repo, {"push", "origin", opts.Branch});
  if (err) {
    res.PushError = out;
    return {};
  }
  res.Pushed = true;
  auto pushed = pushedHead(post, repo, head, opts.Branch);
  if (!pushed) return base::Fail(pushed.error());
  res.PushedHead = *pushed;
  return {};
}

}  // namespace

base::WithError<TaskResult> ExecuteTask(const base::Context& ctx, llm::ToolCaller& provider, const Registry& tools,
                                        TaskOptions opts) {
  TaskResult res;
  if (Error e = validateOptions(opts)) return {res, e};
  const std::string& repo = opts.RepoDir;
  auto refs = refreshBase(ctx, opts);
  if (!refs) return {res, refs.error()};

  // The attempt's own folder, made fresh: nobody else's folder can be
  // taken for it, and everything of the attempt goes with it.
  auto attempt_dir = makeAttemptDir();
  if (!attempt_dir) return {res, base::Errorf("ExecuteTask: attempt folder: %w", attempt_dir.error())};
  const std::string legacy_path = base::TempDirectory() + "/zelto-wt-" + sanitizeBranch(opts.Branch);
  const std::string path =
      opts.WorktreeDir.empty() ? *attempt_dir + "/zelto-wt-" + sanitizeBranch(opts.Branch) : opts.WorktreeDir;
  attemptRemoval removal{path, *attempt_dir};
  attemptStart start;
  auto layout = openWorktree(ctx, opts, *refs, legacy_path, removal, start, res);
  if (!layout) return {res, layout.error()};

  // What every command of the attempt is confined to, fixed now, before
  // the model has written anything.
  auto cover = contain::CoverCredentials(ctx, repo, *attempt_dir + "/git/cover", opts.View->Env);
  if (!cover) return {res, base::Errorf("ExecuteTask: hide the checkout's credentials: %w", cover.error())};
  Sandbox sandbox = worktreeSandbox(path, *attempt_dir, *layout, *cover, opts.View);
  auto before = checkoutState(ctx, repo);
  if (!before) return {res, base::Errorf("ExecuteTask: read the checkout's state: %w", before.error())};
  std::optional<originWatch> origin_before;
  if (refs->remote) {
    auto watch = watchOrigin(ctx, repo, refs->bases);
    if (!watch) return {res, base::Errorf("ExecuteTask: read the origin's refs: %w", watch.error())};
    origin_before = std::move(*watch);
  }
  // The commands' user gets the attempt's folder and the worktree for as
  // long as the attempt lasts; this process reads nothing of them after.
  if (auto given = giveAttempt(*attempt_dir, *layout); !given) {
    return {res, base::Errorf("ExecuteTask: attempt folder: %w", given.error())};
  }

  // What the commands write is measured until the last of them has run;
  // past its bound they are ended, whichever phase runs them, and nothing
  // of the attempt is taken.
  auto [loop_ctx, end_loop] = base::WithCancel(ctx);
  auto [detached, end_post] = base::WithCancel(base::Context::Background());
  const base::ScopeGuard ending([end_loop, end_post] {
    end_loop();
    end_post();
  });
  // The attempt is ended once, by the first of its guards, whose reason
  // stands.
  const auto end = std::make_shared<contain::RunEnd>([end_loop, end_post] {
    end_loop();
    end_post();
  });
  const AttemptDiskBound bound = AttemptDiskBoundInForce();
  contain::DiskGuard disk({.Trees = attemptTrees(*attempt_dir, *layout),
                           .Tally = sandbox.Tally,
                           .Limit = {.Bytes = bound.Bytes},
                           .Poll = bound.Poll,
                           .BackOff = true,
                           .Subject = attemptDiskSubject(opts.Branch, bound)},
                          end);
  // What appears in a shown folder while a command runs ends the commands
  // the moment it appears, and the attempt with them.
  auto shown = std::make_shared<shownGuard>(opts.Branch, end);
  if (Error e = shown->Watch(opts.View)) return {res, base::Errorf("ExecuteTask: %w", e)};

  // Tool loop; its error waits for the end.
  auto [run, loop_err] =
      Run(withShownGuard(withSandbox(loop_ctx, sandbox), shown), provider, tools, loopOptions(opts, path));
  res.Run = std::move(run);
  if (Error over = shown->Over()) return {res, over};

  // Post-loop: an operator's cancel of the task does not stop it.
  const std::chrono::nanoseconds post_bound = opts.PostLoopTimeout > std::chrono::nanoseconds::zero()
                                                  ? opts.PostLoopTimeout
                                                  : std::chrono::nanoseconds(kDefaultPostLoopTimeout);
  auto [timed_post, cancel_post] = base::WithTimeout(detached, post_bound);
  const base::ScopeGuard cancel_guard([cancel_post] { cancel_post(); });
  const base::Context post = withShownGuard(timed_post, shown);

  Error refused = verifyWork(post, opts, path, sandbox, post_bound, res);
  if (Error over = shown->Over()) return {res, over};
  if (Error e = checkEscapes(post, repo, *before, path)) return {res, e};
  const std::string message = opts.CommitMessage.empty() ? firstLine(opts.Task) : opts.CommitMessage;
  base::Result<handedBack> back;
  // What the look after it finds is the guard's (shown->Over() below).
  auto looked = contain::RunGuarded(post, shown->Views(), sandbox.View, "found after the hand-back",
                                    [&](const base::Context& c, const std::shared_ptr<const contain::View>& view) {
                                      Sandbox last = sandbox;
                                      last.View = view;
                                      back = handBack(c, repo, *layout, last, opts.Branch, message, start);
                                    });
  if (!looked) return {res, base::Errorf("ExecuteTask: %w", looked.error())};
  // The hand-back's command was the attempt's last.
  disk.Stop();
  if (Error over = shown->Over()) return {res, over};
  if (!back) {
    base::Logf("%v", back.error());
    return {res, back.error()};
  }
  if (!back->refused.empty()) {
    Error e = refusedTree(opts.Branch, back->refused);
    base::Logf("%v", e);
    return {res, e};
  }
  if (origin_before) {
    if (Error e = checkOrigin(post, repo, *origin_before, opts.Branch)) return {res, e};
  }
  if (refused) return {res, refused};
  if (back->branch != opts.Branch) return {res, branchMismatch(post, repo, opts.Branch, *back)};
  const std::string& head = back->head;
  if (head == res.StartHead) {
    settleNoChange(post, opts, *refs, res);
    return {res, loop_err};
  }
  // The branch, and nothing else, moves to where the attempt's work ends.
  if (auto [out, err] = git(post, repo, {"update-ref", layout->branchRef, head, layout->startTip}); err) {
    return {res, base::Errorf("git commit: %w: %s", err, out)};
  }
  res.Committed = true;
  describeCommits(post, repo, *refs, head, res);

  if (opts.Push) {
    if (auto pushed = pushBranch(post, opts, head, res); !pushed) return {res, pushed.error()};
  }
  return {res, loop_err};
}

}  // namespace zk::executor
