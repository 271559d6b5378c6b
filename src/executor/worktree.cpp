// The coding attempt: base refresh, worktree, tool loop, verification,
// staging, commit, push and the check of the pushed head.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "executor/contain.h"
#include "executor/credentials.h"
#include "executor/credentials_internal.h"
#include "executor/errors.h"
#include "executor/executor_internal.h"
#include "executor/worktree_internal.h"
#include "wire/branch.h"

namespace zk::executor {

namespace {

// What a failed verification leaves in the log: its end holds the failure.
constexpr size_t kVerifyLogTail = 4096;

// Files never committed: an editor's or patch tool's leftovers.
bool leftoverFile(std::string_view path) {
  return path.ends_with(".bak") || path.ends_with(".orig") || path.ends_with(".rej");
}

// Removes the worktree and the attempt's folder (its private home, build
// cache and git stand-ins with it) when the attempt returns, whatever
// cancelled what by then.
struct attemptRemoval {
  std::string repo, path, dir;
  bool added = false;
  ~attemptRemoval() {
    if (added) (void)checkoutGit(base::Context::Background(), repo, {"worktree", "remove", "--force", path});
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
  ContainedCommand cmd;
  cmd.ctx = tctx;
  cmd.Argv = {"bash", "-lc", command};
  // The command runs the model's code: it gets what the run tool's commands
  // get, never the worker's tokens and keys.
  cmd.Env = minimalEnv();
  cmd.Dir = dir;
  cmd.Sandbox = sandbox;
  cmd.WaitDelay = ApplyProcessGroup(cmd);
  auto [out, err] = RunGrouped(cmd);
  const bool timed_out = base::Is(tctx.Err(), base::ErrDeadlineExceeded());
  cancel();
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

// Worktree: the branch of an earlier attempt checked out again, or a new
// one at the fork point. Once added, the removal takes it away on return.
base::Result<> openWorktree(const base::Context& ctx, const TaskOptions& opts, const std::string& fork,
                            const std::string& legacy_path, attemptRemoval& removal, TaskResult& res) {
  const std::string& repo = opts.RepoDir;
  const std::string& path = removal.path;
  (void)git(ctx, repo, {"worktree", "prune"});
  const bool resumed = !git(ctx, repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + opts.Branch}).Err;
  base::WithError<std::string> added;
  if (resumed) {
    removeStaleAttempts(ctx, repo, opts.Branch, legacy_path);
    (void)checkoutGit(ctx, repo, {"worktree", "remove", "--force", path});
    added = checkoutGit(ctx, repo, {"worktree", "add", path, opts.Branch});
  } else {
    added = checkoutGit(ctx, repo, {"worktree", "add", "-b", opts.Branch, path, fork});
  }
  if (added.Err) return base::Fail(base::Errorf("worktree add: %w: %s", added.Err, added.Value));
  removal.added = true;
  res.Branch = opts.Branch;
  res.Resumed = resumed;
  if (auto [head, err] = gitOut(ctx, path, {"rev-parse", "HEAD"}); !err) res.StartHead = head;
  return {};
}

Sandbox worktreeSandbox(const std::string& path, const std::string& attempt_dir, const attemptGit& layout,
                        const CredentialCover& cover) {
  Sandbox sandbox;
  sandbox.Workspace = path;
  sandbox.Home = attempt_dir + "/home";
  sandbox.Binds = layout.binds;
  // Over the repository's own binds: the sanitised configuration is what
  // its git reads.
  sandbox.Binds.insert(sandbox.Binds.end(), cover.Copies.begin(), cover.Copies.end());
  sandbox.Hidden = cover.Files;
  sandbox.BuildCache = attempt_dir + "/cache/go-build";
  return sandbox;
}

// The trees an attempt's commands write: its folder, the worktree (which
// the caller may have placed elsewhere) and the worktree's git dir.
std::vector<std::string> attemptTrees(const std::string& attempt_dir, const attemptGit& layout) {
  std::vector<std::string> trees = {attempt_dir, layout.gitDir};
  if (!within(attempt_dir, layout.worktree)) trees.push_back(layout.worktree);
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

base::Result<> takeAttempt(const std::string& attempt_dir, const attemptGit& layout) {
  for (const auto& d : attemptTrees(attempt_dir, layout)) {
    if (auto taken = TakeFromCommands(d); !taken) return taken;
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
Error checkOrigin(const base::Context& post, const std::string& repo, const attemptGit& g, const originWatch& before,
                  const std::string& branch) {
  auto after = originBranches(post, repo);
  Error e;
  if (!after) {
    e = base::Errorf(
        "ExecuteTask: read the origin's branches after the attempt's commands: %w; nothing of the attempt is pushed",
        after.error());
  } else if (auto moved = attemptsMoves(post, repo, g, before, *after, branch); !moved) {
    e = base::Errorf(
        "ExecuteTask: tell whether the attempt's commands moved the origin's branches (%s): %w; nothing of the "
        "attempt is pushed",
        movedBranches(before.branches, *after, branch), moved.error());
  } else if (!moved->empty()) {
    e = base::Errorf(
        "ExecuteTask: branches of the origin moved while the attempt's commands ran (%s); a command may have "
        "pushed with the seat's credential, so nothing of the attempt is pushed",
        describeMoves(*moved));
  }
  if (e) base::Logf("%v", e);
  return e;
}

// Staging without leftovers and binaries; true when something is staged.
Result<bool> stageWork(const base::Context& post, const std::string& path) {
  if (auto [out, err] = checkoutGit(post, path, {"add", "-A"}); err) {
    return Fail(base::Errorf("git add: %w", err));
  }
  if (auto [numstat, err] = gitOut(post, path, {"diff", "--cached", "--numstat"}); !err) {
    for (const auto& line : textLines(numstat)) {
      std::vector<std::string> fields;
      size_t start = 0;
      while (fields.size() < 2) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
      }
      if (fields.size() != 2) continue;
      fields.push_back(line.substr(start));
      const bool binary = fields[0] == "-" && fields[1] == "-";
      if (binary || leftoverFile(fields[2])) (void)git(post, path, {"reset", "-q", "--", fields[2]});
    }
  }
  return !base::TrimSpace(git(post, path, {"diff", "--cached", "--stat"}).Value).empty();
}

// Refuses to commit onto another branch than the task's, rescuing the
// uncommitted work.
Error checkBranch(const base::Context& post, const std::string& path, const std::string& repo,
                  const std::string& branch) {
  auto [current, err] = git(post, path, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (err) return base::Errorf("cannot determine current branch before commit: %w: %s", err, current);
  if (current == branch) return Error();
  std::string rescued = rescueWork(post, path, repo, branch);
  if (!rescued.empty()) {
    return base::Errorf(
        "branch mismatch: expected %q but worktree is on %q \u2014 refusing to commit onto the wrong branch; the "
        "uncommitted work was rescued to %s (forge #107)",
        branch, current, rescued);
  }
  return base::Errorf(
      "branch mismatch: expected %q but worktree is on %q \u2014 refusing to commit onto the wrong branch (forge "
      "#107)",
      branch, current);
}

base::Result<> commitStaged(const base::Context& post, const TaskOptions& opts, const std::string& path,
                            TaskResult& res) {
  if (Error e = checkBranch(post, path, opts.RepoDir, opts.Branch)) return base::Fail(e);
  const std::string message = opts.CommitMessage.empty() ? firstLine(opts.Task) : opts.CommitMessage;
  if (auto [out, err] = git(post, path, {"commit", "-q", "-m", message}); err) {
    return base::Fail(base::Errorf("git commit: %w: %s", err, out));
  }
  res.Committed = true;
  return {};
}

void describeCommits(const base::Context& post, const std::string& path, const baseRefs& b, TaskResult& res) {
  res.Diffstat = runDiffstat(post, path, res.StartHead, b.fork);
  res.MergeBase = mergeBase(post, path, b.merge_ref);
}

// An attempt that left HEAD where it started: acceptable only when the
// task allows no change.
void settleNoChange(const base::Context& post, const TaskOptions& opts, const std::string& path, const baseRefs& b,
                    TaskResult& res) {
  res.MergeBase = mergeBase(post, path, b.merge_ref);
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
base::Result<> pushBranch(const base::Context& post, const TaskOptions& opts, const std::string& path,
                          TaskResult& res) {
  const std::string& repo = opts.RepoDir;
  if (auto [url, no_remote] = git(post, repo, {"remote", "get-url", "origin"}); no_remote) return {};
  auto [out, err] = git(post, repo, {"push", "origin", opts.Branch});
  if (err) {
    res.PushError = out;
    return {};
  }
  res.Pushed = true;
  auto head = pushedHead(post, repo, path, opts.Branch);
  if (!head) return base::Fail(head.error());
  res.PushedHead = *head;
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
  attemptRemoval removal{repo, path, *attempt_dir};
  if (auto opened = openWorktree(ctx, opts, refs->fork, legacy_path, removal, res); !opened) {
    return {res, opened.error()};
  }

  // What every command of the attempt is confined to, fixed now, before
  // the model has written anything.
  auto layout = fixAttemptGit(ctx, repo, path, opts.Branch, *attempt_dir);
  if (!layout) return {res, base::Errorf("ExecuteTask: attempt sandbox: %w", layout.error())};
  auto cover = CoverCredentials(ctx, repo, *attempt_dir + "/git/cover");
  if (!cover) return {res, base::Errorf("ExecuteTask: hide the checkout's credentials: %w", cover.error())};
  Sandbox sandbox = worktreeSandbox(path, *attempt_dir, *layout, *cover);
  auto before = checkoutState(ctx, repo);
  if (!before) return {res, base::Errorf("ExecuteTask: read the checkout's state: %w", before.error())};
  std::optional<originWatch> origin_before;
  if (refs->remote) {
    auto watch = watchOrigin(ctx, repo, refs->bases);
    if (!watch) return {res, base::Errorf("ExecuteTask: read the origin's branches: %w", watch.error())};
    origin_before = std::move(*watch);
  }
  // The commands' user gets the attempt's folder and the worktree's git dir
  // for as long as commands run; this process's git reads them only after.
  if (auto given = giveAttempt(*attempt_dir, *layout); !given) {
    return {res, base::Errorf("ExecuteTask: attempt folder: %w", given.error())};
  }

  // Tool loop; its error waits for the end.
  auto [run, loop_err] = Run(withSandbox(ctx, sandbox), provider, tools, loopOptions(opts, path));
  res.Run = std::move(run);

  // Post-loop: an operator's cancel of the task does not stop it.
  const std::chrono::nanoseconds post_bound = opts.PostLoopTimeout > std::chrono::nanoseconds::zero()
                                                  ? opts.PostLoopTimeout
                                                  : std::chrono::nanoseconds(kDefaultPostLoopTimeout);
  auto [post, cancel_post] = base::WithTimeout(base::Context::Background(), post_bound);
  const base::ScopeGuard cancel_guard([cancel_post] { cancel_post(); });

  Error refused = verifyWork(post, opts, path, sandbox, post_bound, res);
  if (auto taken = takeAttempt(*attempt_dir, *layout); !taken) {
    return {res, base::Errorf("ExecuteTask: take the attempt's folder back: %w", taken.error())};
  }
  if (Error e = checkEscapes(post, repo, *before, path)) return {res, e};
  if (origin_before) {
    if (Error e = checkOrigin(post, repo, *layout, *origin_before, opts.Branch)) return {res, e};
  }
  if (auto brought = bringBack(post, repo, *layout); !brought) {
    return {res, base::Errorf("ExecuteTask: bring the attempt's commits into %s: %w", repo, brought.error())};
  }
  if (refused) return {res, refused};

  auto staged = stageWork(post, path);
  if (!staged) return {res, staged.error()};
  if (*staged) {
    if (auto committed = commitStaged(post, opts, path, res); !committed) return {res, committed.error()};
    describeCommits(post, path, *refs, res);
  } else {
    auto [head, err] = gitOut(post, path, {"rev-parse", "HEAD"});
    if (head == res.StartHead) {
      settleNoChange(post, opts, path, *refs, res);
      return {res, loop_err};
    }
    // The model committed by itself through the run tool.
    res.Committed = true;
    describeCommits(post, path, *refs, res);
    if (Error e = checkBranch(post, path, repo, opts.Branch)) return {res, e};
  }

  if (opts.Push) {
    if (auto pushed = pushBranch(post, opts, path, res); !pushed) return {res, pushed.error()};
  }
  return {res, loop_err};
}

}  // namespace zk::executor
