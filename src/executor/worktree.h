// One coding attempt on a project's checkout: refresh the base, check the
// attempt's branch out in a worktree with a git dir of the attempt's own
// (borrowing the checkout's objects), let a model work there through the
// tool loop, run the verification command contained, stage the result
// without backup and binary files and commit it on the right branch only
// (else rescue the uncommitted work under refs/zelto/rescue/<branch>) as one
// more contained command, take the new objects into the checkout through
// git's strict checks, push to origin and check that the remote holds the
// pushed commit. While its commands run, the disk its folders and their
// unnamed open files hold is watched against its bound, and the view is
// refreshed before each command. The attempt's folder and its worktree are
// removed on every way out. Nothing here knows the coordinator: "task" in the names below is
// the work an attempt is given (TaskOptions) and what it came to
// (TaskResult).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"
#include "executor/loop.h"
#include "executor/tools.h"
#include "llm/llm.h"

namespace zk::executor {

// Everything after the tool loop (verification, staging, commit, push and
// its check) gets this long when the options say nothing: a build and its
// tests plus a push over a slow link.
inline constexpr std::chrono::seconds kDefaultPostLoopTimeout{300};
// What the verification leaves of the post-loop bound for staging and push.
inline constexpr std::chrono::seconds kPostVerifyReserve{60};

// What an attempt is given.
struct TaskOptions {
  // "strict" makes the verification command subject to PolicyAllowed
  // (CommandAllowed's rule: an empty list allows every program).
  std::string PolicyMode;
  std::vector<std::string> PolicyAllowed;
  // Told when the strict policy refuses the verification command.
  std::function<void(const std::string& command, const std::string& reason)> OnPolicyRefusal;
  std::string RepoDir;  // required
  std::string Branch;   // required: created, or reused when it exists locally
  // The branch forks from it; empty: "main" with a remote, "HEAD" without.
  std::string StartRef;
  // Empty: zelto-wt-<Branch with "/", " " and ":" as "-"> inside the
  // attempt's own fresh folder, <temp>/zelto-attempt-XXXXXX.
  std::string WorktreeDir;
  std::string Task;           // required: the work asked for, the model's first user message
  std::string VerifyCmd;      // empty: nothing is verified
  std::string CommitMessage;  // empty: the first line of Task
  bool Push = false;
  int MaxIters = 0;
  int64_t MaxTokens = 0;
  // What the work is measured against (merge base, diffstat).
  std::string BaseRef;
  std::function<void(const ProgressReport&)> Progress;
  // 0: kDefaultPostLoopTimeout.
  std::chrono::nanoseconds PostLoopTimeout{0};
  // 0 or less: the post-loop bound less kPostVerifyReserve.
  std::chrono::nanoseconds VerifyTimeout{0};
  // An attempt that changes nothing is acceptable.
  bool AllowNoChange = false;
  // Files and directories of the worker the verification command must not
  // read (covered inside its sandbox).
  std::vector<std::string> Hidden;
  // What every command of the attempt sees of the host, made for it just
  // before (contain::MakeView), or contain::SystemView() named by a caller
  // without a seat; required.
  std::shared_ptr<const contain::View> View;
};

// What an attempt came to.
struct TaskResult {
  std::string Branch;
  // The verdict: the verification command ran and exited 0. Without one,
  // only an attempt that changed nothing where AllowNoChange lets it
  // passes; one that changed nothing where a change was required never does.
  bool Passed = false;
  bool Committed = false;
  bool Pushed = false;
  std::string PushError;
  std::string Diffstat;
  std::string VerifyOutput;
  bool NoChange = false;
  bool Verified = false;  // the verification command ran and exited 0
  bool Resumed = false;   // the branch existed locally and was checked out
  std::string StartHead;
  std::string PushedHead;
  std::string MergeBase;
  RunResult Run;
};

// The attempt. The result is filled as far as the attempt got, also beside
// an error. The tool loop's own error (turn limit, budget, provider,
// cancellation) does not stop the post-loop phase, which runs under a
// context that ctx's end does not reach; it is returned at the end unless a
// later step failed. An error proving that the remote does not hold the
// pushed commit wraps ErrPushedCommitUnreachable.
base::WithError<TaskResult> ExecuteTask(const base::Context& ctx, llm::ToolCaller& provider, const Registry& tools,
                                        TaskOptions opts);

// What the runner's git may take to check what an attempt hands back, and
// what one new object may inflate to. Forges refuse files over 100 MiB, so
// no change a model makes needs a bigger one; git checking a pack on one
// thread holds about twice its largest object besides its caches, which
// 1 GiB holds many times over, while a delta that claims gigabytes fails
// at the bound instead of taking the host's memory in the runner's name.
inline constexpr uint64_t kHandBackMaxObjectBytes = uint64_t{100} << 20;
inline constexpr uint64_t kHandBackGitMemory = uint64_t{1} << 30;
struct HandBackBounds {
  uint64_t Object = 0;  // bytes one new object may inflate to
  uint64_t Memory = 0;  // address space and memory of the runner's git
};
// The bounds in force (tests make them smaller through the environment).
HandBackBounds HandBackBoundsInForce();
// The start-up line that states them.
std::string HandBackLine();

// What an attempt's folder (its worktree and git dir, its private home and
// build cache) may hold on disk: what a check run's scratch may by default,
// room for a large checkout with its build outputs, while a command that
// would fill the host's disk ends its attempt instead. Measured by its
// allocated blocks as often as a check's scratch is.
inline constexpr uint64_t kAttemptMaxDiskBytes = uint64_t{4} << 30;
inline constexpr std::chrono::milliseconds kAttemptDiskPoll{10'000};
struct AttemptDiskBound {
  uint64_t Bytes = 0;
  std::chrono::milliseconds Poll{0};
};
// The bound in force (tests make it smaller through the environment).
AttemptDiskBound AttemptDiskBoundInForce();
// The start-up line that states it.
std::string AttemptDiskLine();

// The run policy of the model's run tool in a coding attempt: the programs
// a build, its tests and a little file handling need.
RunPolicy HardenedPolicy();

}  // namespace zk::executor
