// Bundle delivery: the pure helpers, the header check on crafted files, and
// the receiving side against this build's coordinator with bundles git made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "cli/client.h"
#include "cli/gitrepo_test.h"
#include "cli/routes_reports.h"
#include "cli/routes_tasks.h"
#include "cli/routes_workers.h"
#include "cli/task/bundle_internal.h"
#include "cli/task/git_internal.h"
#include "client/realcoord_test.h"
#include "mail/env_test.h"

namespace zk::cli {
namespace {

using testing::Commit;
using testing::Git;
using ::testing::HasSubstr;
using testing::InitRepo;

// Checks the parts beneath the bundle command one by one: the environment filter, the keys in a
// result line, the pack and head checks, and the git runner. The first two work on plain strings;
// the others run git in a repository that BundleGit sets up for each test. No coordinator is
// started. The checks return an Error that is false on success, and base::Is with errBundleInvalid
// tells a bad bundle from a fault of the receiving machine.
const base::Context bundleCtx;

// Names are matched without regard to case: git_dir and Git_Work_Tree are dropped,
// git_author_email stays. GITX passes because it lacks the GIT_ prefix. What passes keeps its
// order and spelling.
TEST(GitEnv, OnlyTheAllowedGitVariablesPass) {
  const std::vector<std::string> in = {
      "PATH=/usr/bin",
      "GIT_DIR=/elsewhere",
      "git_dir=/lower",
      "GIT_AUTHOR_NAME=A",
      "Git_Work_Tree=/w",
      "GIT_COMMITTER_DATE=1 +0000",
      "GIT_EXEC_PATH=/x",
      "GIT_CONFIG_NOSYSTEM=1",
      "GITX=keeps",
      "HOME=/h",
      "GIT_SSH_COMMAND=evil",
      "git_author_email=e@x",
      "GIT_TERMINAL_PROMPT=1",
  };
  const std::vector<std::string> want = {
      "PATH=/usr/bin", "GIT_AUTHOR_NAME=A", "GIT_COMMITTER_DATE=1 +0000", "GIT_EXEC_PATH=/x", "GIT_CONFIG_NOSYSTEM=1",
      "GITX=keeps",    "HOME=/h",           "git_author_email=e@x",
  };
  EXPECT_EQ(gitEnv(in), want);
  // Pins the size of the allow list, because a name added to it would not show in the filtering
  // above.
  EXPECT_EQ(gitEnvAllow().size(), 8u);
}

TEST(BundleKeys, AppendedToTheFirstLineAndReadBack) {
  struct row {
    std::string ref, want;
  };
  // The keys go before the first newline, so notes below stay as they were. An empty ref still
  // gets the separating space, hence the leading blank in the last row.
  const row rows[] = {
      {"branch=fix/a", "branch=fix/a bundle=F tip=T"},
      {"branch=fix/a no-branch\n\nnote here\n", "branch=fix/a no-branch bundle=F tip=T\n\nnote here\n"},
      {"", " bundle=F tip=T"},
  };
  for (const auto& r : rows) EXPECT_EQ(withBundleKeys(r.ref, "F", "T"), r.want) << r.ref;

  // A field is split at its first '=', so bundle=x=y gives "x=y". no-branch has no '=' and is
  // skipped, tip=2 replaces tip=1, and the second line is not read.
  auto keys = machineKeys("branch=a bundle=x=y tip=1 no-branch tip=2\nbranch=ignored");
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"branch", "a"}, {"bundle", "x=y"}, {"tip", "2"}}));
  EXPECT_TRUE(machineKeys("just words\nbranch=b").empty());

  EXPECT_TRUE(isFileID("0123456789abcdef"));
  // Upper case, 15 digits, 17 digits, a path and an empty string: both the length and the alphabet
  // must match exactly.
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "../../tokens/x1", ""}) {
    EXPECT_FALSE(isFileID(bad)) << bad;
  }
}

class BundleGit : public mail::testing::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    repo_ = home_ + "/repo";
    InitRepo(repo_);
  }
  std::string repo_;
};

// The header rules on files git made and on crafted ones; no pack is ever
// read into memory, so a header too long to end is refused at 1 MiB.
TEST_F(BundleGit, PackCheckReadsOnlyTheHeader) {
  Git(repo_, {"checkout", "-q", "-b", "fix/b"});
  const std::string base = Git(repo_, {"rev-parse", "main"});
  Commit(repo_, "b.txt", "b\n");
  const std::string full = home_ + "/full.bundle";
  const std::string v3 = home_ + "/v3.bundle";
  const std::string range = home_ + "/range.bundle";
  Git(repo_, {"bundle", "create", "-q", full, "refs/heads/fix/b"});
  Git(repo_, {"bundle", "create", "-q", "--version=3", v3, "refs/heads/fix/b"});
  Git(repo_, {"bundle", "create", "-q", range, base + "..fix/b"});
  const std::string v3_text = base::ReadFile(v3).value_or("");
  // Makes sure git really wrote a capability line, or the v3 row below would not test that such a
  // line is accepted.
  ASSERT_THAT(v3_text, ::testing::StartsWith("# v3 git bundle\n@object-format=sha1\n"));

  const std::string pack = base::ReadFile(full).value_or("");
  // The header ends at the first blank line, so everything past it is the pack. Crafted headers
  // are joined to this good pack, which leaves the header as the only thing wrong.
  const std::string after_header = pack.substr(pack.find("\n\n") + 2);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(home_ + "/" + name, std::ios::binary) << text;
    return home_ + "/" + name;
  };
  struct row {
    std::string name, path, want;  // want "" accepts
  };
  // The late prerequisite shows that the scan goes on past the refs. In the long file the first
  // line takes 16 bytes and the filler 1048576, so the blank line starts at 1048592, beyond the
  // limit. The cut file ends in a single newline and has no blank line. The junk file has a valid
  // header, so its refusal comes from index-pack.
  const std::vector<row> rows = {
      {"full v2", full, ""},
      {"v3 with a capability line", v3, ""},
      {"made from a range", range, "the bundle has prerequisites; only a full bundle is accepted"},
      {"a prerequisite after a ref",
       write("late.bundle", "# v2 git bundle\n" + base + " refs/heads/x\n-" + base + "\n\n" + after_header),
       "the bundle has prerequisites"},
      {"not a bundle", write("text.bundle", "hello\n\n"), "not a v2 or v3 git bundle"},
      {"v4", write("v4.bundle", "# v4 git bundle\n\n" + after_header), "not a v2 or v3 git bundle"},
      {"header past 1 MiB",
       write("long.bundle", "# v2 git bundle\n" + std::string(kBundleHeaderMax, 'r') + "\n\n" + after_header),
       "the bundle header has no end"},
      {"header without its end", write("cut.bundle", "# v2 git bundle\n" + base + " refs/heads/x\n"),
       "the bundle header has no end"},
      {"a pack that is not one", write("junk.bundle", "# v2 git bundle\n" + base + " refs/heads/x\n\nPACKjunk"),
       "index-pack --strict refused the pack"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::Error err = checkBundlePack(bundleCtx, repo_, r.path);
    if (r.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(r.want));
    EXPECT_TRUE(base::Is(err, errBundleInvalid()));
  }
  // A receiving fault is not the bundle's.
  base::Error missing = checkBundlePack(bundleCtx, home_ + "/not-a-repo", full);
  ASSERT_TRUE(missing);
  // full was accepted above, so only the absent repository can fail here, and the error must not
  // wrap the sentinel.
  EXPECT_FALSE(base::Is(missing, errBundleInvalid())) << missing.Message();
}

TEST_F(BundleGit, HeadCheckWantsExactlyTheClaimedHead) {
  Git(repo_, {"checkout", "-q", "-b", "fix/b"});
  const std::string tip = Commit(repo_, "b.txt", "b\n");
  const std::string main_tip = Git(repo_, {"rev-parse", "main"});
  const std::string one = home_ + "/one.bundle";
  const std::string two = home_ + "/two.bundle";
  Git(repo_, {"bundle", "create", "-q", one, "refs/heads/fix/b"});
  // two.bundle carries the right head at the right commit plus main, and is still refused: an
  // extra head is as bad as a wrong one.
  Git(repo_, {"bundle", "create", "-q", two, "refs/heads/fix/b", "refs/heads/main"});
  EXPECT_FALSE(checkBundleHead(bundleCtx, repo_, one, "fix/b", tip));
  // main_tip is a real commit of this repository, so the refusal comes from comparing heads, not
  // from an unknown object.
  base::Error other = checkBundleHead(bundleCtx, repo_, one, "fix/b", main_tip);
  ASSERT_TRUE(other);
  EXPECT_EQ(other.Message(), "bundle missing/invalid: the bundle's heads are \"" + tip +
                                 " refs/heads/fix/b\", want exactly \"" + main_tip + " refs/heads/fix/b\"");
  base::Error both = checkBundleHead(bundleCtx, repo_, two, "fix/b", tip);
  ASSERT_TRUE(both);
  EXPECT_TRUE(base::Is(both, errBundleInvalid()));
  std::ofstream(home_ + "/bad.bundle") << "not a bundle\n";
  // Text that is no bundle fails in git bundle verify, so the message has that prefix instead of a
  // list of heads.
  base::Error bad = checkBundleHead(bundleCtx, repo_, home_ + "/bad.bundle", "fix/b", tip);
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.Message(), ::testing::StartsWith("bundle missing/invalid: verify failed: git bundle verify -q "));
}

TEST_F(BundleGit, RunGitAtReportsArgumentsStatusAndStandardError) {
  auto ok = runGitAt(bundleCtx, {"-C", repo_}, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "main");
  auto bad = runGitAt(bundleCtx, {"-C", repo_}, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(bad);
  // The message names the command without the leading -C option, so it does not depend on where
  // the repository lies.
  EXPECT_EQ(bad.error().Message(),
            "git rev-parse --verify no-such-ref: exit status 128: fatal: Needed a single revision");
  // GIT_DIR in the client's environment never redirects git.
  setenv("GIT_DIR", (home_ + "/elsewhere").c_str(), 1);
  auto still = runGitAt(bundleCtx, {"-C", repo_}, {"rev-parse", "--abbrev-ref", "HEAD"});
  // Unset before the assertions, so a failure cannot leave GIT_DIR set for later tests. It names a
  // directory that was not created, so git would fail if the variable reached it.
  unsetenv("GIT_DIR");
  ASSERT_TRUE(still) << still.error().Message();
  EXPECT_EQ(*still, "main");
}

}  // namespace
}  // namespace zk::cli
