// Real git repositories for the command line's tests: made in a test's
// home, committed with a fixed identity and no system configuration.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace zk::cli::testing {

// git in dir; fails the test on a non-zero exit. The trimmed output.
inline std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  base::RunOptions o;
  o.Argv = {"git", "-C", dir};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Env = {"GIT_CONFIG_NOSYSTEM=1",
           "GIT_AUTHOR_NAME=Test",
           "GIT_AUTHOR_EMAIL=test@example.com",
           "GIT_COMMITTER_NAME=Test",
           "GIT_COMMITTER_EMAIL=test@example.com",
           "GIT_AUTHOR_DATE=1700000000 +0000",
           "GIT_COMMITTER_DATE=1700000000 +0000"};
  auto r = base::RunProgram(o);
  if (!r) {
    ADD_FAILURE() << "git " << base::JoinStrings(args, " ") << ": " << r.error().Message();
    return "";
  }
  EXPECT_EQ(r->ExitCode, 0) << "git " << base::JoinStrings(args, " ") << ": " << r->Stderr;
  return base::TrimSpace(r->Stdout);
}

// A new repository at dir with one commit on main.
inline void InitRepo(const std::string& dir, bool bare = false) {
  std::filesystem::create_directories(dir);
  if (bare) {
    Git(dir, {"init", "-q", "--bare", "-b", "main"});
    return;
  }
  Git(dir, {"init", "-q", "-b", "main"});
  std::ofstream(dir + "/README") << "base\n";
  Git(dir, {"add", "README"});
  Git(dir, {"commit", "-q", "-m", "base"});
}

// A commit of file with text on the current branch; its id.
inline std::string Commit(const std::string& dir, const std::string& file, const std::string& text) {
  std::ofstream(dir + "/" + file) << text;
  Git(dir, {"add", file});
  Git(dir, {"commit", "-q", "-m", "change " + file});
  return Git(dir, {"rev-parse", "HEAD"});
}

}  // namespace zk::cli::testing
