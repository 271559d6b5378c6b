// How the command line runs git: only an allowed few GIT_ variables of the
// client's environment reach it, and its failures carry its own words.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zk::cli {

// The GIT_ variables a child git inherits; every other GIT_ name (a
// repository or work tree override, say) is dropped.
const std::set<std::string, std::less<>>& gitEnvAllow();

// The NAME=value entries that pass, in their order: an entry whose name,
// upper-cased, begins with "GIT_" passes only when gitEnvAllow holds it.
std::vector<std::string> gitEnv(const std::vector<std::string>& env);

// This process's environment through gitEnv.
std::vector<std::string> gitProcessEnv();

// git with prefix (-C <dir>, or --git-dir=<dir>) and then args, bound to
// ctx; the trimmed standard output, or "git %s: %v: %s" (args joined, the
// process error, the trimmed standard error).
base::Result<std::string> runGitAt(const base::Context& ctx, const std::vector<std::string>& prefix,
                                   const std::vector<std::string>& args);

}  // namespace zk::cli
