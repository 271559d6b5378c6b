/*
 * Runs git as a child process under a filtered copy of this process's environment. runGitAt joins
 * the prefix and the arguments into one command line and takes its environment from gitProcessEnv,
 * which feeds the raw environ entries through gitEnv; gitEnv asks gitEnvAllow about each GIT_
 * name.
 */
#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/task/git_internal.h"

extern char** environ;

namespace zk::cli {

const std::set<std::string, std::less<>>& gitEnvAllow() {
  static const std::set<std::string, std::less<>> allow = {
      "GIT_EXEC_PATH",   "GIT_CONFIG_NOSYSTEM", "GIT_AUTHOR_NAME",     "GIT_AUTHOR_EMAIL",
      "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME",  "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE",
  };
  return allow;
}

std::vector<std::string> gitEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    std::string name = entry.substr(0, entry.find('='));
    // The upper-cased copy serves the comparison only and the entry goes out as written:
    // git_dir=/x is dropped, git_author_name=Ann passes unchanged.
    for (char& ch : name) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    if (name.starts_with("GIT_") && !gitEnvAllow().contains(name)) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> gitProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return gitEnv(env);
}

base::Result<std::string> runGitAt(const base::Context& ctx, const std::vector<std::string>& prefix,
                                   const std::vector<std::string>& args) {
  base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), prefix.begin(), prefix.end());
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.InheritEnv = false;
  o.Env = gitProcessEnv();
  o.Stop = ctx.stop_token();
  // The error text names args without prefix, so the directory git ran against does not show in
  // it.
  const std::string joined = base::JoinStrings(args, " ");
  auto ran = base::RunProgram(o);
  if (!ran) return base::Fail(base::Errorf("git %s: %v: %s", joined, ran.error(), ""));
  if (!ran->Ok()) return base::Fail(base::Errorf("git %s: %v: %s", joined, ran->Err(), base::TrimSpace(ran->Stderr)));
  return base::TrimSpace(ran->Stdout);
}

}  // namespace zk::cli
