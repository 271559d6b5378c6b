#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/credentials_internal.h"
#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using testing::Git;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;
using testing::WriteText;

// Outside the temp dir, which every sandbox covers with its own.
const char kShownBase[] = "/var/tmp";

void executable(const std::string& path, const std::string& text) {
  WriteText(path, text);
  ::chmod(path.c_str(), 0755);
}

// Why path is masked in masks ("" when it is not).
std::string maskedFor(const std::vector<Masked>& masks, const std::string& path) {
  for (const auto& m : masks) {
    if (base::Within(m.Path, path)) return m.Why;
  }
  return "";
}

// A folder a seat names, holding what someone else keeps there: a second
// checkout with its credential in its URL, a bare repository, a worktree
// whose git dir lies outside, the password program and keys a checkout's
// configuration names, a toolchain and an ordinary file.
class ViewScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(shown() + "/reviewer/repo");
    Git(shown() + "/reviewer/repo", {"init", "-q", "-b", "main"});
    Git(shown() + "/reviewer/repo", {"config", "remote.origin.url", "http://bot:pw-x@127.0.0.1:1/o.git"});
    Git(shown() + "/reviewer/repo", {"config", "core.askPass", shown() + "/bin/git-askpass"});
    Git(shown() + "/reviewer/repo",
        {"config", "core.sshCommand",
         "ssh -o IdentityFile=" + shown() + "/keys/a -oIdentityFile=" + shown() + "/keys/b -o 'IdentityFile " +
             shown() + "/keys/c' -F " + shown() + "/ssh_config"});
    Git(shown() + "/reviewer/repo", {"config", "credential.helper", shown() + "/bin/helper --x"});
    std::filesystem::create_directories(shown() + "/mirror.git");
    Git(shown() + "/mirror.git", {"init", "-q", "--bare"});
    std::filesystem::create_directories(dir_ / "elsewhere");
    Git(shown() + "/reviewer/repo",
        {"-c", "user.name=a", "-c", "user.email=a@b", "commit", "-q", "--allow-empty", "-m", "x"});
    Git(shown() + "/reviewer/repo", {"worktree", "add", "-q", dir_ / "elsewhere/wt"});
    std::filesystem::rename(dir_ / "elsewhere/wt", shown() + "/linked");
    executable(shown() + "/bin/git-askpass", "#!/bin/sh\necho pw-askpass\n");
    executable(shown() + "/bin/helper", "#!/bin/sh\necho password=pw-helper\n");
    executable(shown() + "/bin/env-askpass", "#!/bin/sh\necho pw-env\n");
    for (const char* k : {"a", "b", "c", "d", "env"}) WriteText(shown() + "/keys/" + k, "pw-key");
    WriteText(shown() + "/ssh_config", "Host *\n  IdentityFile " + shown() + "/keys/d\n");
    executable(shown() + "/tool/bin/run", "#!/bin/sh\necho tool ran\n");
    WriteText(shown() + "/README", "readme\n");
  }
  std::string shown() const { return dir_ / "shown"; }
  std::vector<std::string> env() const {
    return {"GIT_ASKPASS=" + shown() + "/bin/env-askpass", "GIT_SSH_COMMAND=ssh -i " + shown() + "/keys/env"};
  }

  ScratchDir dir_{kShownBase};
};

TEST_F(ViewScan, EveryRepositoryAndTheFilesItNamesInAShownFolderAreMasked) {
  auto view = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}, .Env = env()});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  const std::string found = "a git repository found in a shown folder (";
  struct row {
    std::string path, why;  // why "": shown
  };
  const std::vector<row> rows = {
      {shown() + "/reviewer/repo/.git/config", found + shown() + "/reviewer/repo)"},
      {shown() + "/reviewer/repo", found + shown() + "/reviewer/repo)"},
      {shown() + "/mirror.git/HEAD", found + shown() + "/mirror.git)"},
      {shown() + "/linked", found + shown() + "/linked)"},
      {shown() + "/bin/git-askpass", "a key or credential file the repository " + shown() + "/reviewer/repo names"},
      {shown() + "/bin/helper", "a key or credential file the repository " + shown() + "/reviewer/repo names"},
      {shown() + "/keys/a", "a key or credential file the repository " + shown() + "/reviewer/repo names"},
      {shown() + "/keys/b", "a key or credential file the repository " + shown() + "/reviewer/repo names"},
      {shown() + "/keys/c", "a key or credential file the repository " + shown() + "/reviewer/repo names"},
      {shown() + "/keys/d", "a key or credential file the repository " + shown() + "/reviewer/repo names"},
      {shown() + "/ssh_config", "a key or credential file the repository " + shown() + "/reviewer/repo names"},
      {shown() + "/bin/env-askpass", "a password or key file the runner's environment names"},
      {shown() + "/keys/env", "a password or key file the runner's environment names"},
      {shown() + "/tool/bin/run", ""},
      {shown() + "/README", ""},
      {shown(), ""},
  };
  for (const auto& r : rows) EXPECT_EQ(maskedFor(view->Masks, r.path), r.why) << r.path;
  EXPECT_EQ(view->Counts.Repositories, 3u);
  // Besides what the host's own git configuration names.
  auto host = MakeView(base::Context(), {});
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  EXPECT_THAT(ViewCountLine(*view), HasSubstr(base::Sprintf(", 3 git repositories found in shown folders, %d key, "
                                                            "password or credential files named, ",
                                                            9 + host->Counts.Secrets)));
  EXPECT_THAT(view->Scanned, ::testing::Contains(shown()));
}

TEST_F(ViewScan, ACheckoutMadeAfterAViewIsMaskedInTheNext) {
  auto before = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}});
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  std::filesystem::create_directories(shown() + "/later");
  Git(shown() + "/later", {"init", "-q"});
  EXPECT_EQ(maskedFor(before->Masks, shown() + "/later"), "");
  auto after = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}});
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_NE(maskedFor(after->Masks, shown() + "/later"), "");
}

TEST_F(ViewScan, TheCommandsUsersClosedFilesAreMaskedAndTheBoundsFailClosed) {
  // The coordinator's data folder beside the seat, of the same user.
  WriteText(shown() + "/data/secret.key", "pw-data");
  WriteText(shown() + "/data/zelto.db", "pw-db");
  ::chmod((shown() + "/data/secret.key").c_str(), 0600);
  ::chmod((shown() + "/data").c_str(), 0700);
  WriteText(shown() + "/own.key", "pw-own");
  ::chmod((shown() + "/own.key").c_str(), 0600);
  WriteText(shown() + "/deep/a/b/c/file", "deep");
  scanOptions opts;
  opts.privateUID = ::geteuid();
  std::vector<Masked> masks;
  ViewCounts counts;
  ASSERT_TRUE(scanShown(base::Context(), {shown()}, opts, masks, counts).has_value());
  const std::string closed = "a file or folder of the commands' user that others may not read";
  EXPECT_EQ(maskedFor(masks, shown() + "/data/secret.key"), closed);
  EXPECT_EQ(maskedFor(masks, shown() + "/own.key"), closed);
  EXPECT_EQ(maskedFor(masks, shown() + "/README"), "");
  EXPECT_EQ(maskedFor(masks, shown() + "/tool/bin/run"), "");
  EXPECT_EQ(counts.Private, 2u);

  // Deeper than the scan reads: masked unread.
  opts.maxDepth = 2;
  masks.clear();
  ASSERT_TRUE(scanShown(base::Context(), {shown()}, opts, masks, counts).has_value());
  EXPECT_EQ(maskedFor(masks, shown() + "/deep/a/b/c/file"), "deeper than the 2 folders the scan reads");
  EXPECT_EQ(maskedFor(masks, shown() + "/deep/a"), "");

  // More entries than the bound: no view at all.
  opts = scanOptions{};
  opts.maxEntries = 5;
  masks.clear();
  auto over = scanShown(base::Context(), {shown()}, opts, masks, counts);
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error().Message(), HasSubstr("the scan read more than 5 entries (at "));
  opts = scanOptions{};
  opts.maxRepositories = 2;
  over = scanShown(base::Context(), {shown()}, opts, masks, counts);
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error().Message(), HasSubstr("the scan found more than 2 git repositories"));
}

TEST_F(ViewScan, ACommandSeesNoneOfItAndTheToolchainRuns) {
  if (!NamespacesOn()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  auto view = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}, .Env = env()});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  const std::string ws = dir_ / "ws";
  std::filesystem::create_directories(ws);
  ContainedCommand cmd;
  cmd.Argv = {"bash", "-c",
              shown() + "/tool/bin/run; ls -laR " + shown() + "; grep -rs pw- " + shown() + "; for f in " + shown() +
                  "/bin/*; do $f; done; cat " + shown() + "/reviewer/repo/.git/config; echo end"};
  cmd.Env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home")};
  cmd.Dir = ws;
  cmd.Sandbox.emplace();
  cmd.Sandbox->View = std::make_shared<const View>(std::move(*view));
  cmd.Sandbox->Workspace = ws;
  cmd.WaitDelay = ApplyProcessGroup(cmd);
  auto [out, err] = RunGrouped(cmd);
  RemovePrivateHome(ws);
  EXPECT_THAT(out.Data, HasSubstr("tool ran\n"));
  EXPECT_THAT(out.Data, HasSubstr("\nend\n"));
  EXPECT_THAT(out.Data, Not(HasSubstr("pw-"))) << out.Data;
  (void)err;
}

TEST(SSHKeyFiles, EveryWaySSHTakesAnIdentity) {
  ScratchDir dir(kShownBase);
  WriteText(dir / "config", "Host x\n  IdentityFile /k/from-config\n  identityfile=\"/k/quoted config\"\n");
  struct row {
    std::string command;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"ssh -i /k/a", {"/k/a"}},
      {"ssh -i/k/a", {"/k/a"}},
      {"ssh -o IdentityFile=/k/a", {"/k/a"}},
      {"ssh -oIdentityFile=/k/a", {"/k/a"}},
      {"ssh -o 'IdentityFile /k/a'", {"/k/a"}},
      {"ssh -o \"IdentityFile='/k/a b'\"", {"/k/a b"}},
      {"ssh -o IdentityFile /k/a", {"/k/a"}},
      {"ssh -o identityfile=~/k", {"/h/k"}},
      {"ssh -o IdentitiesOnly=yes -o BatchMode=yes", {}},
      {"ssh -o IdentityFile=none -i %d/.ssh/id", {}},
      {"ssh -F " + (dir / "config"), {dir / "config", "/k/from-config", "/k/quoted config"}},
      {"ssh -F" + (dir / "config") + " -i /k/a", {"/k/a", dir / "config", "/k/from-config", "/k/quoted config"}},
  };
  for (const auto& r : rows) EXPECT_EQ(sshKeyFiles(r.command, "/h"), r.want) << r.command;
}

TEST(SecretFiles, WhatAConfigurationAndTheEnvironmentNameForAPassword) {
  struct row {
    std::string key, value;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"core.askpass", "/opt/x/git-askpass", {"/opt/x/git-askpass"}},
      {"core.askpass", "~/bin/askpass --quiet", {"/h/bin/askpass"}},
      {"credential.helper", "/opt/x/helper get", {"/opt/x/helper"}},
      {"credential.helper", "!f() { echo password=x; }; f", {}},
      {"credential.helper", "store --file=/s/creds", {"/s/creds"}},
      {"core.sshcommand", "ssh -o IdentityFile=/k/a", {"/k/a"}},
      {"user.signingkey", "/k/sign", {"/k/sign"}},
      {"http.https://x.sslkey", "/k/client.key", {"/k/client.key"}},
      {"remote.origin.url", "/srv/repo.git", {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(namedSecretFiles({.origin = "", .key = r.key, .value = r.value}, "/h", ""), r.want) << r.key;
  }
  EXPECT_EQ(envSecretFiles({"GIT_ASKPASS=/a/askpass", "SSH_ASKPASS=/a/ssh-askpass", "GIT_SSH_COMMAND=ssh -i /k/e",
                            "PATH=/usr/bin"},
                           "/h"),
            (std::vector<std::string>{"/a/askpass", "/a/ssh-askpass", "/k/e"}));
}

}  // namespace
}  // namespace zk::contain
