// The pieces of a coding attempt, visible to the executor's tests: git with
// the hardened environment and without, the verification command, the
// rescue, and the checks of the pushed head.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"
#include "contain/disk_guard.h"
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

// --- the attempt's disk bound

// How the disk guard's texts name the attempt on branch, bounded by bound.
contain::DiskSubject attemptDiskSubject(const std::string& branch, const AttemptDiskBound& bound);

// The system prompt of an attempt whose verification command is verify.
std::string systemPrompt(std::string_view verify);

// Nil unless PolicyMode is "strict" and the policy refuses command.
Error checkCommand(const TaskOptions& opts, const std::string& command);
// `bash -lc command` in dir, contained in sandbox with the command
// environment of the run tool: the whole combined output; an error on a
// non-zero exit or the time-out.
base::WithError<std::string> runShell(const base::Context& ctx, const std::string& dir, const std::string& command,
                                      std::chrono::nanoseconds timeout, const contain::Sandbox& sandbox);
std::chrono::nanoseconds verifyBudget(std::chrono::nanoseconds post_loop, std::chrono::nanoseconds verify);

// What the attempt's last step hands back: the branch its worktree is on,
// the commit its work ends at, whether that step committed, the stash of
// the uncommitted work when the worktree is on another branch, the
// untracked files it could not take; or why the tree was refused.
struct handedBack {
  std::string branch, head, stash;
  bool committed = false;
  std::vector<std::string> untracked;
  std::string refused;  // not empty: what was found, nothing taken
};
// The uncommitted work handed back as a stash, kept under refs/zelto/rescue/<branch>
// (an earlier rescue there moved to refs/zelto/rescue-prev/<branch>/<12
// hex>), pushed when origin exists; what was rescued, "" for nothing.
std::string rescueWork(const base::Context& ctx, const std::string& repo, const std::string& branch,
                       const handedBack& back);

// The id the origin holds for branch, checked against local (the commit
// pushed).
base::Result<std::string> pushedHead(const base::Context& ctx, const std::string& repo, const std::string& local,
                                     const std::string& branch);
base::Result<std::string> lsRemoteSHA(std::string_view output, std::string_view ref);
bool isObjectID(std::string_view s);

// In repo, about the commit head.
std::string mergeBase(const base::Context& ctx, const std::string& repo, const std::string& ref,
                      const std::string& head);
std::string runDiffstat(const base::Context& ctx, const std::string& repo, const std::string& start_head,
                        const std::string& fork_point, const std::string& head);
std::string sanitizeBranch(std::string_view branch);
std::string firstLine(std::string_view text);

// --- the attempt's folder and repository (attempt.cpp), its hand-back (hand_back.cpp)

// A fresh folder for one attempt, <temp>/zelto-attempt-XXXXXX, mode 0700.
base::Result<std::string> makeAttemptDir();
// Whether path is such a folder of this user.
bool isAttemptDir(const std::string& path);
// Removes it whole, whatever modes a command left inside.
void removeAttemptDir(const std::string& dir);

// Where an attempt starts: its worktree (made here, must not exist), the
// branch and the commit it starts at, the origin's bases it is measured
// against (name and commit), and the identity it commits with.
struct attemptStart {
  std::string worktree, branch, commit;
  std::vector<std::pair<std::string, std::string>> bases;
  std::string name, email;
};
// The attempt's own repository: the worktree with a git dir this process
// made at <worktree>/.git, borrowing the checkout's objects.
struct attemptGit {
  std::string common;  // the checkout's common git dir
  std::string worktree;
  std::string gitDir;
  std::string branchRef;             // refs/heads/<branch>
  std::string startTip;              // the commit the attempt starts at
  std::vector<std::string> stores;   // object stores borrowed, read-only
  std::vector<contain::Bind> binds;  // for the attempt's sandboxes
};
base::Result<attemptGit> makeAttemptGit(const base::Context& ctx, const std::string& repo, const attemptStart& start);
// The main checkout's HEAD, configuration, alternates and refs as text, and
// which of them differ between two such texts ("" for none).
base::Result<std::string> checkoutState(const base::Context& ctx, const std::string& repo);
std::string checkoutChanges(std::string_view before, std::string_view after);
// The first path (relative) below the worktree's top named .git; "" for none.
base::Result<std::string> nestedGit(const std::string& worktree);
// Removes path and everything below it without following a link.
Error removeTreeNoFollow(const std::string& path);

// Everything git does on the attempt's tree after its last command, as one
// more bounded command of the attempt in its sandbox (without the
// network): staging without leftovers and binaries, the commit with
// message, and a pack of the new objects; the pack is checked with git's
// strict object checks into repo, which no command touched.
base::Result<handedBack> handBack(const base::Context& ctx, const std::string& repo, const attemptGit& g,
                                  const contain::Sandbox& sandbox, const std::string& branch,
                                  const std::string& message, const attemptStart& start);
// What a handed-back tree's refusal is shown as; the error names the attempt.
Error refusedTree(const std::string& branch, const std::string& what);

// Worktrees of branch left in attempt folders (or at the legacy path) by an
// attempt that never ended, removed with their folders.
void removeStaleAttempts(const base::Context& ctx, const std::string& repo, const std::string& branch,
                         const std::string& legacy_path);

// --- the origin guard (origin_guard.cpp)

// The origin's refs as the runner's own git sees them, to object ids: a
// branch by its name (refs/heads/ left out), any other ref by its full name.
base::Result<std::map<std::string, std::string>> originRefs(const base::Context& ctx, const std::string& repo);
// One branch that differs between two such maps; "" for a missing side.
struct branchMove {
  std::string name, from, to;
};
// The branches other than own that differ, in name order.
std::vector<branchMove> branchMoves(const std::map<std::string, std::string>& before,
                                    const std::map<std::string, std::string>& after, const std::string& own);
// One "<name> <old> -> <new>" a move ("(none)" for a missing side), joined
// by ", ".
std::string describeMoves(const std::vector<branchMove>& moves);
// describeMoves of branchMoves; "" when none moved.
std::string movedBranches(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after, const std::string& own);

// What an attempt's end compares the origin with: its refs before the
// loop, every commit the repository's refs and the origin's refs named
// then, and the base branches (which may neither vanish nor go back).
struct originWatch {
  std::map<std::string, std::string> refs;
  std::vector<std::string> known;
  std::vector<std::string> kept;
};
base::Result<originWatch> watchOrigin(const base::Context& ctx, const std::string& repo, std::vector<std::string> kept);
// The moves between w and after that the attempt's commands may have made
// with the seat's credential: a branch that moved or appeared at a commit
// the attempt made (in the repository once handed back, reachable from
// nothing known before the loop), a base branch taken back to an older
// commit, a vanished branch that is a base or not of the provisional form,
// and any change of a ref that is no branch (the forge's pull request refs
// and the seats' rescues aside). Another seat's move points at a commit
// this repository never had.
base::Result<std::vector<branchMove>> attemptsMoves(const base::Context& ctx, const std::string& repo,
                                                    const originWatch& w,
                                                    const std::map<std::string, std::string>& after,
                                                    const std::string& own);

}  // namespace zk::executor
