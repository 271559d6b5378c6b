#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/credentials.h"
#include "contain/credentials_internal.h"
#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ReadText;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteText;

const std::string kSecret = "s3cr3t-9f1c";

std::string configGit(const std::string& dir, const std::vector<std::string>& args) {
  base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Dir = dir;
  auto r = base::RunProgram(o);
  EXPECT_TRUE(r && r->Ok()) << base::JoinStrings(args, " ") << ": " << (r ? r->Stderr : r.error().Message());
  return r ? r->Stdout : "";
}

// A file's entries as git reads them: "key=value" (a bare key for a
// boolean without value).
std::vector<std::string> entriesOf(const std::string& file) {
  std::vector<std::string> out;
  for (const auto& e : parseConfigList(configGit("/", {"config", "--file", file, "-z", "--list"}), false)) {
    out.push_back(e.value ? e.key + "=" + *e.value : e.key);
  }
  return out;
}

TEST(SanitizedConfig, KeepsWhatGitNeedsAndNoCredentialInAnyForm) {
  struct row {
    std::string name, config;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"userinfo in the remote's URLs",
       "[remote \"origin\"]\n\turl = http://bot:" + kSecret + "@127.0.0.1:8080/o.git\n\tpushurl = https://x-token:" +
           kSecret + "@forge.example/a/b\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       {"remote.origin.url=http://127.0.0.1:8080/o.git", "remote.origin.pushurl=https://forge.example/a/b",
        "remote.origin.fetch=+refs/heads/*:refs/remotes/origin/*"}},
      {"a password with quotes and blanks, which git takes up to the first / ? or #",
       "[remote \"origin\"]\n\turl = \"http://bot:it's \\\"" + kSecret + "\\\"\t@127.0.0.1:8080/o.git\"\n",
       {"remote.origin.url=http://127.0.0.1:8080/o.git"}},
      {"a user name alone",
       "[remote \"origin\"]\n\turl = https://" + kSecret + "@forge.example/o.git\n",
       {"remote.origin.url=https://forge.example/o.git"}},
      {"extra headers, scoped or not",
       "[http \"http://127.0.0.1:8080/\"]\n\textraHeader = Authorization: Basic " + kSecret +
           "\n\tsslVerify = false\n[http]\n\textraheader = X-Token: " + kSecret + "\n",
       {"http.http://127.0.0.1:8080/.sslverify=false"}},
      {"credential helpers and their settings",
       "[credential]\n\thelper = store --file=/etc/" + kSecret +
           "\n[credential \"https://forge.example\"]\n\tusername = " + kSecret +
           "\n\thelper = !f() { echo password=" + kSecret + "; }; f\n",
       {}},
      {"userinfo in a rewritten URL's subsection",
       "[url \"https://bot:" + kSecret + "@forge.example/\"]\n\tinsteadOf = https://forge.example/\n",
       {"url.https://forge.example/.insteadof=https://forge.example/"}},
      {"files and programs that hold a secret",
       "[http]\n\tcookieFile = /etc/" + kSecret + "\n\tsslKey = /k\n\tsslCert = /c\n[core]\n\taskPass = /bin/echo " +
           kSecret + "\n\tbare = false\n[sendemail]\n\tsmtpPass = " + kSecret + "\n",
       {"core.bare=false"}},
      {"values git must read back as written",
       "[user]\n\tname = \"A \\\"q\\\" \\\\ b\"\n[core]\n\tlogAllRefUpdates\n[branch \"co/x y\"]\n\tremote = origin\n"
       "[include]\n\tpath = ../shared.inc\n",
       {"user.name=A \"q\" \\ b", "core.logallrefupdates", "branch.co/x y.remote=origin",
        "include.path=../shared.inc"}},
  };
  ScratchDir dir;
  for (const auto& r : rows) {
    WriteText(dir / "config", r.config);
    const std::string copy =
        sanitizedConfig(parseConfigList(configGit("/", {"config", "--file", dir / "config", "-z", "--list"}), false));
    EXPECT_THAT(copy, Not(HasSubstr(kSecret))) << r.name;
    WriteText(dir / "copy", copy);
    EXPECT_EQ(entriesOf(dir / "copy"), r.want) << r.name << "\n" << copy;
  }
}

TEST(HelperFiles, NamesTheStoreOrSocketAndAdmitsWhatItCannotSee) {
  struct row {
    std::string helper;
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<row> rows = {
      {"store --file=/srv/creds", std::vector<std::string>{"/srv/creds"}},
      {"store --file /srv/creds", std::vector<std::string>{"/srv/creds"}},
      {"/usr/lib/git-core/git-credential-store --file=~/c", std::vector<std::string>{"/h/c"}},
      {"store", std::vector<std::string>{"/h/.git-credentials", "/x/git/credentials"}},
      {"cache --socket /run/s", std::vector<std::string>{"/run/s"}},
      {"", std::vector<std::string>{}},
      {"!f() { echo password=x; }; f", std::nullopt},
      {"osxkeychain", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(helperFiles(r.helper, "/h", "/x"), r.want) << r.helper;
}

// The system's configuration as one launch reads it: a sanitised copy made
// there and then, whose includes name only sanitised copies bound where the
// launch shows their files, and none of a file that is not there to copy.
TEST(SystemConfigCopies, EachIncludeNamesASanitisedCopyOrIsDropped) {
  ScratchDir dir("/var/tmp");
  const std::string shown = dir / "shown", system = shown + "/gitconfig";
  WriteText(shown + "/creds.inc",
            "[http]\n\textraHeader = X: " + kSecret + "\n[core]\n\tabbrev = 11\n[include]\n\tpath = nested.inc\n");
  WriteText(shown + "/nested.inc", "[url \"http://bot:" + kSecret + "@h/\"]\n\tinsteadOf = http://h/\n");
  WriteText(dir / "outside/out.inc", "[http]\n\textraHeader = X: " + kSecret + "\n");
  auto made = MakeView(base::Context(), {.ReadOnlyPaths = {shown}, .Env = {"HOME=" + (dir / "home")}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const View& view = *made;

  struct row {
    std::string name, text;
    std::vector<std::string> hidden;
    // The copy's entries, and each further copy's by the file it stands for.
    std::vector<std::string> want;
    std::map<std::string, std::vector<std::string>> includes;
  };
  const std::vector<std::string> creds = {"core.abbrev=11", "include.path=" + shown + "/nested.inc"};
  const std::vector<std::string> nested = {"url.http://h/.insteadof=http://h/"};
  const std::vector<row> rows = {
      {"a credential of its own",
       "[http]\n\textraHeader = X: " + kSecret + "\n[core]\n\tabbrev = 12\n",
       {},
       {"core.abbrev=12"},
       {}},
      {"an include of a file not there yet",
       "[include]\n\tpath = later.inc\n[core]\n\tabbrev = 12\n",
       {},
       {"core.abbrev=12"},
       {}},
      {"a relative include, and the one in it",
       "[include]\n\tpath = creds.inc\n",
       {},
       {"include.path=" + shown + "/creds.inc"},
       {{shown + "/creds.inc", creds}, {shown + "/nested.inc", nested}}},
      {"a conditional include",
       "[includeIf \"onbranch:main\"]\n\tpath = " + shown + "/nested.inc\n",
       {},
       {"includeif.onbranch:main.path=" + shown + "/nested.inc"},
       {{shown + "/nested.inc", nested}}},
      {"an include of a file no launch shows",
       "[include]\n\tpath = " + (dir / "outside/out.inc") + "\n\tpath = ~/.gitconfig\n",
       {},
       {},
       {}},
      {"an include of a file this launch hides", "[include]\n\tpath = creds.inc\n", {shown + "/creds.inc"}, {}, {}},
      {"more than a configuration holds", std::string(size_t{1} << 20, '#') + "\n", {}, {}, {}},
  };
  WriteText(dir / "home/.gitconfig", "[http]\n\textraHeader = X: " + kSecret + "\n");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WriteText(system, r.text);
    auto copies = systemConfigCopies(system, view, {}, r.hidden);
    ASSERT_TRUE(copies.has_value()) << copies.error().Message();
    ASSERT_EQ(copies->binds.size(), 1 + r.includes.size());
    EXPECT_EQ(copies->binds[0].Dest, system);
    EXPECT_EQ(entriesOf(copies->binds[0].Source), r.want);
    std::map<std::string, std::vector<std::string>> includes;
    for (size_t i = 1; i < copies->binds.size(); ++i) {
      includes[copies->binds[i].Dest] = entriesOf(copies->binds[i].Source);
    }
    EXPECT_EQ(includes, r.includes);
    for (const auto& b : copies->binds) {
      EXPECT_FALSE(b.Writable);
      EXPECT_THAT(ReadText(b.Source), Not(HasSubstr(kSecret))) << b.Dest;
    }
    // The copies go with the launch that holds them.
    const std::string folder = *copies->held;
    copies->held.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
  }

  // A file other users may not read gets a copy they may not read either;
  // one they may, a copy they may.
  for (const mode_t mode : {0600, 0644}) {
    WriteText(system, "[core]\n\tabbrev = 12\n");
    ASSERT_EQ(::chmod(system.c_str(), mode), 0);
    auto copies = systemConfigCopies(system, view, {}, {});
    ASSERT_TRUE(copies.has_value()) << copies.error().Message();
    ASSERT_EQ(copies->binds.size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(copies->binds[0].Source.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }

  // A file the launch does not show needs no copy.
  WriteText(dir / "outside/gitconfig", "[http]\n\textraHeader = X: " + kSecret + "\n");
  auto none = systemConfigCopies(dir / "outside/gitconfig", view, {}, {});
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_THAT(none->binds, IsEmpty());
}

// A checkout under /var/tmp (a sandbox covers /tmp anyway) whose push
// credential is spread over every form: its URL, an included file's extra
// header and a store file outside the home.
class CoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "repo";
    configGit(dir_.path(), {"init", "-q", "-b", "main", repo_});
    configGit(repo_, {"remote", "add", "origin", "http://bot:" + kSecret + "@127.0.0.1:9/o.git"});
    configGit(repo_, {"config", "credential.helper", "store --file=" + (dir_ / "store")});
    configGit(repo_, {"config", "include.path", dir_ / "headers.inc"});
    WriteText(dir_ / "headers.inc", "[http \"http://127.0.0.1:9/\"]\n\textraHeader = Authorization: Basic " + kSecret +
                                        "\n[pack]\n\tthreads = 2\n");
    WriteText(dir_ / "store", "http://bot:" + kSecret + "@127.0.0.1%3a9\n");
    // Included only on the task branches a command's worktree is on, and
    // named relative to the including file.
    configGit(repo_, {"config", "includeIf.onbranch:co/**.path", "../../branch.inc"});
    WriteText(dir_ / "branch.inc", "[remote \"origin\"]\n\tpushurl = http://bot:" + kSecret + "@127.0.0.1:9/o.git\n");
  }
  // The files the cover names of this test's, not the machine's own.
  std::vector<std::string> ownFiles(const CredentialCover& cover) const {
    std::vector<std::string> out;
    for (const auto& f : cover.Files) {
      if (f.starts_with(dir_.path())) out.push_back(f);
    }
    return out;
  }
  ScratchDir dir_{"/var/tmp"};
  // The runner's environment, as the view's settings hand it over.
  std::vector<std::string> env_ = {"HOME=" + (dir_ / "home")};
  std::string repo_;
};

TEST_F(CoverTest, CopiesEveryConfigurationThatNamesOneAndCoversTheStore) {
  auto cover = CoverCredentials(base::Context::Background(), repo_, dir_ / "copies", env_);
  ASSERT_TRUE(cover) << cover.error().Message();
  std::map<std::string, std::string> copies;
  for (const auto& b : cover->Copies) {
    EXPECT_FALSE(b.Writable);
    // The machine's own system file is covered too, by its name.
    if (b.Dest.starts_with(dir_.path())) copies[b.Dest] = ReadText(b.Source);
  }
  ASSERT_EQ(copies.size(), 3u);
  ASSERT_TRUE(copies.contains(repo_ + "/.git/config"));
  ASSERT_TRUE(copies.contains(dir_ / "headers.inc"));
  ASSERT_TRUE(copies.contains(dir_ / "branch.inc"));
  for (const auto& [dest, text] : copies) EXPECT_THAT(text, Not(HasSubstr(kSecret))) << dest;
  EXPECT_THAT(copies[repo_ + "/.git/config"], HasSubstr("url = \"http://127.0.0.1:9/o.git\""));
  EXPECT_THAT(copies[dir_ / "headers.inc"], HasSubstr("threads = \"2\""));
  EXPECT_THAT(ownFiles(*cover), ElementsAre(dir_ / "store"));
  const std::string found = base::JoinStrings(cover->Found, "\n");
  EXPECT_THAT(found, HasSubstr("remote.origin.url (userinfo in a URL"));
  EXPECT_THAT(found, HasSubstr("extraheader (an extra header, in " + (dir_ / "headers.inc")));
  EXPECT_THAT(found, Not(HasSubstr(kSecret)));

  // The originals are the runner's: untouched.
  EXPECT_THAT(ReadText(repo_ + "/.git/config"), HasSubstr(kSecret));
}

// Whatever the runner was started with, the listing reads the checkout's
// configuration as a command's git does, and the files the runner's
// environment gives its own git in place of the system's or the global one
// are covered by name.
TEST_F(CoverTest, TheRunnersEnvironmentTurnsNoScopeOffAndPointsNoneElsewhere) {
  WriteText(dir_ / "elsewhere/system", "[http]\n\textraHeader = X: " + kSecret + "\n");
  WriteText(dir_ / "elsewhere/global.inc", "[url \"http://bot:" + kSecret + "@h/\"]\n\tinsteadOf = http://h/\n");
  WriteText(dir_ / "home/.gitconfig", "[include]\n\tpath = " + (dir_ / "elsewhere/global.inc") + "\n");
  configGit(dir_.path(), {"init", "-q", "-b", "main", dir_ / "other"});
  struct row {
    std::string name;
    std::vector<std::string> env;  // the runner's own and the view's settings'
    std::vector<std::string> copied;
  };
  const std::vector<row> rows = {
      {"the system's file turned off", {"GIT_CONFIG_NOSYSTEM=1"}, {dir_ / "elsewhere/global.inc"}},
      {"the system's file elsewhere",
       {"GIT_CONFIG_SYSTEM=" + (dir_ / "elsewhere/system")},
       {dir_ / "elsewhere/system", dir_ / "elsewhere/global.inc"}},
      {"the global file turned off", {"GIT_CONFIG_GLOBAL=/dev/null"}, {dir_ / "elsewhere/global.inc"}},
      {"another repository's git dir", {"GIT_DIR=" + (dir_ / "other/.git")}, {dir_ / "elsewhere/global.inc"}},
  };
  auto plain = CoverCredentials(base::Context::Background(), repo_, "", env_);
  ASSERT_TRUE(plain) << plain.error().Message();
  const bool system_holds =
      std::any_of(plain->Copies.begin(), plain->Copies.end(), [](const Bind& b) { return b.Dest == kSystemGitConfig; });
  for (const auto& r : rows) {
    std::vector<std::unique_ptr<ScopedEnv>> set;
    std::vector<std::string> env = env_;
    for (const auto& e : r.env) {
      const size_t eq = e.find('=');
      set.push_back(std::make_unique<ScopedEnv>(e.substr(0, eq), e.substr(eq + 1)));
      env.push_back(e);
    }
    auto cover = CoverCredentials(base::Context::Background(), repo_, dir_ / ("copies-" + r.name), env);
    ASSERT_TRUE(cover) << r.name << ": " << cover.error().Message();
    std::vector<std::string> dests;
    for (const auto& b : cover->Copies) dests.push_back(b.Dest);
    // The checkout's own are there whatever the environment says.
    EXPECT_THAT(dests, ::testing::IsSupersetOf({repo_ + "/.git/config", dir_ / "headers.inc"})) << r.name;
    for (const auto& want : r.copied) EXPECT_THAT(dests, ::testing::Contains(want)) << r.name;
    // Where the machine's system file holds a credential (a cloud SDK's
    // helper), it is covered whatever the environment says.
    if (system_holds) {
      EXPECT_THAT(dests, ::testing::Contains(std::string(kSystemGitConfig))) << r.name;
    }
    for (const auto& b : cover->Copies) EXPECT_THAT(ReadText(b.Source), Not(HasSubstr(kSecret))) << r.name;
  }
}

TEST_F(CoverTest, WhatTheHomeHoldsIsLeftToTheSandboxsOwnHome) {
  configGit(repo_, {"config", "credential.helper", "store"});
  WriteText(dir_ / "home/.git-credentials", "http://bot:" + kSecret + "@127.0.0.1%3a9\n");
  WriteText(dir_ / "home/.gitconfig", "[http]\n\textraHeader = X: " + kSecret + "\n");
  auto cover = CoverCredentials(base::Context::Background(), repo_, dir_ / "copies", env_);
  ASSERT_TRUE(cover) << cover.error().Message();
  EXPECT_THAT(ownFiles(*cover), IsEmpty());
  for (const auto& b : cover->Copies) EXPECT_THAT(b.Dest, Not(HasSubstr(dir_ / "home"))) << b.Dest;
}

TEST_F(CoverTest, TheStartLineSaysWhenACommandCouldStillReachTheCredential) {
  struct row {
    std::string name, helper;
    bool namespaces_off;
    std::string want;  // "" for no line
  };
  const std::vector<row> rows = {
      {"a store behind namespaces", "store --file=" + (dir_ / "store"), false, ""},
      {"namespaces off", "store --file=" + (dir_ / "store"), true, "they run without namespaces (bwrap is missing)"},
      {"a helper program", "!f() { echo password=" + kSecret + "; }; f", false,
       "the credential helper \"(an inline shell command)\""},
  };
  for (const auto& r : rows) {
    configGit(repo_, {"config", "credential.helper", r.helper});
    if (r.namespaces_off) overrideNamespacesForTest(base::NewError("bwrap is missing"));
    View view;
    view.Env = env_;
    const std::string line = CredentialReach(base::Context::Background(), repo_, view);
    overrideNamespacesForTest(std::nullopt);
    if (r.want.empty()) {
      if (namespaces().on) {
        EXPECT_EQ(line, "") << r.name;
      }
      continue;
    }
    EXPECT_THAT(line, HasSubstr(r.want)) << r.name;
    EXPECT_THAT(line, HasSubstr("`store --file=<path>`")) << r.name;
    EXPECT_THAT(line, Not(HasSubstr(kSecret))) << r.name;
  }
}

TEST_F(CoverTest, TheStartLineNamesAKeyFileASandboxStillShows) {
  // A key under a folder the seat adds is in every command's sight; one in
  // a folder no sandbox shows is not.
  WriteText(dir_ / "shown/deploy", kSecret);
  WriteText(dir_ / "hidden/deploy", kSecret);
  View view;
  view.SeatPaths = {dir_ / "shown"};
  view.Env = env_;
  struct row {
    std::string name, key, value, want;  // want "" for no line
  };
  const std::vector<row> rows = {
      {"an ssh key shown", "core.sshCommand", "ssh -o BatchMode=yes -i " + (dir_ / "shown/deploy"),
       dir_ / "shown/deploy"},
      {"an ssh key glued to -i", "core.sshCommand", "ssh -i" + (dir_ / "shown/deploy"), dir_ / "shown/deploy"},
      {"an ssh key as an option", "core.sshCommand", "ssh -o IdentityFile=" + (dir_ / "shown/deploy"),
       dir_ / "shown/deploy"},
      {"a signing key shown", "user.signingKey", dir_ / "shown/deploy", dir_ / "shown/deploy"},
      {"an ssh key out of sight", "core.sshCommand", "ssh -i " + (dir_ / "hidden/deploy"), ""},
      {"a key under the home", "core.sshCommand", "ssh -i ~/.ssh/id", ""},
      {"a literal signing key", "user.signingKey", "ssh-ed25519 AAAAC3Nza", ""},
  };
  for (const auto& r : rows) {
    configGit(repo_, {"config", r.key, r.value});
    const std::string line = KeyFilesInReach(base::Context::Background(), repo_, view);
    configGit(repo_, {"config", "--unset", r.key});
    if (r.want.empty()) {
      EXPECT_EQ(line, "") << r.name;
      continue;
    }
    EXPECT_THAT(line, HasSubstr("credentials: commands can read the key files " + r.want + " that " + repo_)) << r.name;
    EXPECT_THAT(line, Not(HasSubstr(kSecret))) << r.name;
  }
}

}  // namespace
}  // namespace zk::contain
