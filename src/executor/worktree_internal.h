// The pieces of a coding attempt, visible to the executor's tests: git with
// the hardened environment and without, the verification command, the
// rescue, and the checks of the pushed head.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executor/contain.h"
#include "executor/worktree.h"

namespace zk::executor {

// git in dir with the process environment: trimmed combined output.
base::WithError<std::string> git(const base::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& args);
// git in dir: trimmed standard output; a failure's text is followed by ": "
// and the trimmed error output when there is some.
base::WithError<std::string> gitOut(const base::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args);

// GIT_CONFIG_COUNT and its numbered key and value pairs, in order.
std::vector<std::string> configEnv(const std::vector<std::pair<std::string, std::string>>& pairs);
// The process environment without GIT_* names, then configEnv of: no hooks,
// no fsmonitor, and every filter driver configured for dir switched off.
base::Result<std::vector<std::string>> checkoutGitEnv(const base::Context& ctx, const std::string& dir);
// git in dir with checkoutGitEnv; not run when that cannot be built.
base::WithError<std::string> checkoutGit(const base::Context& ctx, const std::string& dir,
                                         const std::vector<std::string>& args);

// The system prompt of an attempt whose verification command is verify.
std::string systemPrompt(std::string_view verify);

// Nil unless PolicyMode is "strict" and the policy refuses command.
Error checkCommand(const TaskOptions& opts, const std::string& command);
// `bash -lc command` in dir, contained in sandbox with the command
// environment of the run tool: the whole combined output; an error on a
// non-zero exit or the time-out.
base::WithError<std::string> runShell(const base::Context& ctx, const std::string& dir, const std::string& command,
                                      std::chrono::nanoseconds timeout, const Sandbox& sandbox);
std::chrono::nanoseconds verifyBudget(std::chrono::nanoseconds post_loop, std::chrono::nanoseconds verify);

// The uncommitted work of worktree kept under refs/zelto/rescue/<branch>
// (an earlier rescue there moved to refs/zelto/rescue-prev/<branch>/<12
// hex>), pushed when origin exists; what was rescued, "" for nothing.
std::string rescueWork(const base::Context& ctx, const std::string& worktree, const std::string& repo,
                       const std::string& branch);

base::Result<std::string> pushedHead(const base::Context& ctx, const std::string& repo, const std::string& worktree,
                                     const std::string& branch);
base::Result<std::string> lsRemoteSHA(std::string_view output, std::string_view ref);
bool isObjectID(std::string_view s);

std::string mergeBase(const base::Context& ctx, const std::string& worktree, const std::string& ref);
std::string runDiffstat(const base::Context& ctx, const std::string& worktree, const std::string& start_head,
                        const std::string& fork_point);
std::string sanitizeBranch(std::string_view branch);
std::string firstLine(std::string_view text);

// --- the attempt's folder and git layout (attempt.cpp)

// A fresh folder for one attempt, <temp>/zelto-attempt-XXXXXX, mode 0700.
base::Result<std::string> makeAttemptDir();
// Whether path is such a folder of this user.
bool isAttemptDir(const std::string& path);
// Removes it whole, whatever modes a command left inside.
void removeAttemptDir(const std::string& dir);

// The git layout of an attempt's worktree, read once when it was made.
struct attemptGit {
  std::string common;  // the repository's common dir
  std::string gitDir;  // the worktree's own git dir
  std::string worktree;
  std::string branchRef;    // refs/heads/<branch>
  std::string startTip;     // where the branch was when the worktree was made
  std::string refStandIn;   // bound over the branch's ref directory
  std::string refLeaf;      // the branch's file in it
  std::string logStandIn;   // bound over that directory's reflogs
  std::string objects;      // bound over the object store
  std::vector<Bind> binds;  // for the attempt's sandboxes, in order
};
// Reads the layout of the linked worktree of repo on branch and prepares
// the stand-ins in attempt_dir.
base::Result<attemptGit> fixAttemptGit(const base::Context& ctx, const std::string& repo, const std::string& worktree,
                                       const std::string& branch, const std::string& attempt_dir);
// The main checkout's HEAD, configuration, alternates and refs as text, and
// which of them differ between two such texts ("" for none).
base::Result<std::string> checkoutState(const base::Context& ctx, const std::string& repo);
std::string checkoutChanges(std::string_view before, std::string_view after);
// The first path (relative) below the worktree's top named .git; "" for none.
base::Result<std::string> nestedGit(const std::string& worktree);
// Refuses a stand-in object store that holds anything but plain files and
// directories: a link would have git read whatever it points at with the
// runner's rights.
base::Result<> plainObjectStore(const attemptGit& g);
// git in repo with checkoutGitEnv, reading the objects the attempt's
// commands wrote besides the repository's own: standard output.
base::WithError<std::string> attemptObjectsGit(const base::Context& ctx, const std::string& repo, const attemptGit& g,
                                               const std::vector<std::string>& args,
                                               const std::string& stdin_text = "");
// The objects the attempt's commands wrote, into the repository through
// git's checks, and the branch moved to where they left it.
base::Result<> bringBack(const base::Context& ctx, const std::string& repo, const attemptGit& g);
// Worktrees of branch left in attempt folders (or at the legacy path) by an
// attempt that never ended, removed with their folders.
void removeStaleAttempts(const base::Context& ctx, const std::string& repo, const std::string& branch,
                         const std::string& legacy_path);

}  // namespace zk::executor
