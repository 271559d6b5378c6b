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
#include "executor/worktree.h"

namespace zk::executor {

// git in dir with the process environment: trimmed combined output.
std::pair<std::string, Error> git(const base::Context& ctx, const std::string& dir,
                                  const std::vector<std::string>& args);
// git in dir: trimmed standard output; a failure's text is followed by ": "
// and the trimmed error output when there is some.
std::pair<std::string, Error> gitOut(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& args);

// GIT_CONFIG_COUNT and its numbered key and value pairs, in order.
std::vector<std::string> configEnv(const std::vector<std::pair<std::string, std::string>>& pairs);
// The process environment without GIT_* names, then configEnv of: no hooks,
// no fsmonitor, and every filter driver configured for dir switched off.
base::Result<std::vector<std::string>> checkoutGitEnv(const base::Context& ctx, const std::string& dir);
// git in dir with checkoutGitEnv; not run when that cannot be built.
std::pair<std::string, Error> checkoutGit(const base::Context& ctx, const std::string& dir,
                                          const std::vector<std::string>& args);

// The system prompt of an attempt whose verification command is verify.
std::string systemPrompt(std::string_view verify);

// Nil unless PolicyMode is "strict" and the policy refuses command.
Error checkCommand(const TaskOptions& opts, const std::string& command);
// `bash -lc command` in dir, contained and sandboxed with the command
// environment of the run tool, hidden paths covered: the whole combined
// output; an error on a non-zero exit or the time-out.
std::pair<std::string, Error> runShell(const base::Context& ctx, const std::string& dir, const std::string& command,
                                       std::chrono::nanoseconds timeout, const std::vector<std::string>& hidden);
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

}  // namespace zk::executor
