#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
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

// One key a row: whether a copy keeps it, and what the view's judgement
// says of it; a kept key is no credential and every other one is.
TEST(SanitizedConfig, KeepsOnlyKeysKnownToHoldNoSecretAndRunNoProgram) {
  struct row {
    std::string section, subsection, name, value;
    std::string kind;  // "" : kept
  };
  const std::string unlisted(kUnlistedKind);
  const std::vector<row> rows = {
      {"core", "", "abbrev", "12", ""},
      {"core", "", "autocrlf", "input", ""},
      {"core", "", "excludesFile", "/etc/git/ignore", ""},
      {"core", "", "askPass", "/bin/echo " + kSecret, "a password program"},
      {"core", "", "sshCommand", "ssh -i /k/" + kSecret, unlisted},
      {"core", "", "fsmonitor", "/usr/bin/" + kSecret, unlisted},
      {"core", "", "hooksPath", "/hooks/" + kSecret, unlisted},
      {"core", "", "editor", "vi " + kSecret, unlisted},
      {"core", "", "pager", "less " + kSecret, unlisted},
      {"core", "", "gitProxy", "/bin/proxy " + kSecret, unlisted},
      {"core", "", "alternateRefsCommand", "/bin/refs " + kSecret, unlisted},
      {"core", "", "worktree", "/w/" + kSecret, unlisted},
      {"core", "x", "abbrev", kSecret, unlisted},
      {"core", "", "someLaterCommand", kSecret, unlisted},
      {"user", "", "name", "Seat", ""},
      {"user", "", "email", "seat@example.org", ""},
      {"user", "", "signingKey", "/k/" + kSecret, unlisted},
      {"init", "", "defaultBranch", "main", ""},
      {"init", "", "templateDir", "/t/" + kSecret, unlisted},
      {"safe", "", "directory", "*", ""},
      {"color", "", "ui", "auto", ""},
      {"color", "diff", "meta", "blue", ""},
      {"color", "bot:" + kSecret + "@proxy.example", "x", "blue", unlisted},
      {"color", "", "later", kSecret, unlisted},
      {"diff", "", "algorithm", "histogram", ""},
      {"diff", "", "external", "/bin/" + kSecret, unlisted},
      {"diff", "", "tool", kSecret, unlisted},
      {"diff", "drv", "xfuncname", "^sub ", ""},
      {"diff", "drv", "textconv", "/bin/" + kSecret, unlisted},
      {"diff", "drv", "command", "/bin/" + kSecret, unlisted},
      {"diff", "drv", "algorithm", kSecret, unlisted},
      {"merge", "", "conflictStyle", "zdiff3", ""},
      {"merge", "", "tool", kSecret, unlisted},
      {"merge", "", "verifySignatures", "true", unlisted},
      {"merge", "drv", "name", "a union of lines", ""},
      {"merge", "drv", "driver", "/bin/" + kSecret + " %O %A %B", unlisted},
      {"include", "", "path", "extra.inc", ""},
      {"includeIf", "onbranch:main", "path", "main.inc", ""},
      {"http", "", "proxy", "bot:" + kSecret + "@proxy.example:3128", "a proxy's password"},
      {"http", "", "proxy", "proxy.example:3128", unlisted},
      {"http", "https://forge.example/", "proxy", "bot:" + kSecret + "@proxy.example:3128", "a proxy's password"},
      {"remote", "origin", "proxy", "bot:" + kSecret + "@proxy.example", "a proxy's password"},
      {"remote", "origin", "url", "https://forge.example/o.git", unlisted},
      {"remote", "origin", "pushurl", "https://bot:" + kSecret + "@forge.example/o.git", "userinfo in a URL"},
      {"url", "https://bot:" + kSecret + "@forge.example/", "insteadOf", "https://forge.example/", "userinfo in a URL"},
      {"imap", "", "pass", kSecret, "a mail password"},
      {"imap", "", "tunnel", "/bin/" + kSecret, unlisted},
      {"sendemail", "", "smtpPass", kSecret, "a mail password"},
      {"credential", "", "helper", "store --file=/etc/" + kSecret, "a credential helper setting"},
      {"http", "", "extraHeader", "Authorization: Basic " + kSecret, "an extra header"},
      {"pack", "", "threads", "2", unlisted},
  };
  ScratchDir dir;
  std::string text;
  std::vector<std::string> want;
  for (const auto& r : rows) {
    // A section of its own each, so that git lists them in the rows' order.
    text += "[" + r.section + (r.subsection.empty() ? "" : " \"" + r.subsection + "\"") + "]\n\t" + r.name + " = " +
            GitQuote(r.value) + "\n";
    if (r.kind.empty()) {
      want.push_back(base::ToLower(r.section) + "." + r.subsection + (r.subsection.empty() ? "" : ".") +
                     base::ToLower(r.name) + "=" + r.value);
    }
  }
  WriteText(dir / "config", text);
  const std::vector<configEntry> entries =
      parseConfigList(configGit("/", {"config", "--file", dir / "config", "-z", "--list"}), false);
  ASSERT_EQ(entries.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(credentialKind(entries[i]), rows[i].kind) << entries[i].key;
    EXPECT_EQ(keptKey(entries[i].key), rows[i].kind.empty()) << entries[i].key;
  }
  size_t left = 0;
  const std::string copy = sanitizedConfig(entries, &left);
  EXPECT_THAT(copy, Not(HasSubstr(kSecret)));
  EXPECT_EQ(left, rows.size() - want.size());
  WriteText(dir / "copy", copy);
  EXPECT_EQ(entriesOf(dir / "copy"), want) << copy;
}

TEST(SanitizedConfig, WhatItKeepsGitReadsBackAsWritten) {
  struct row {
    std::string name, config;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"quotes, backslashes and a boolean without a value",
       "[user]\n\tname = \"A \\\"q\\\" \\\\ b\"\n[core]\n\tlogAllRefUpdates\n[include]\n\tpath = ../shared.inc\n",
       {"user.name=A \"q\" \\ b", "core.logallrefupdates", "include.path=../shared.inc"}},
      {"userinfo in an include's condition",
       "[includeIf \"hasconfig:remote.*.url:https://bot:" + kSecret + "@forge.example/**\"]\n\tpath = f.inc\n",
       {"includeif.hasconfig:remote.*.url:https://forge.example/**.path=f.inc"}},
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
  WriteText(shown + "/nested.inc", "[url \"http://bot:" + kSecret +
                                       "@h/\"]\n\tinsteadOf = http://h/\n[http]\n\tproxy = bot:" + kSecret +
                                       "@proxy.example:3128\n[color]\n\tui = never\n");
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
    // How many entries each copy leaves out, the system's first.
    std::vector<size_t> left;
  };
  const std::vector<std::string> creds = {"core.abbrev=11", "include.path=" + shown + "/nested.inc"};
  const std::vector<std::string> nested = {"color.ui=never"};
  const std::vector<row> rows = {
      {"a credential of its own",
       "[http]\n\textraHeader = X: " + kSecret + "\n[core]\n\tabbrev = 12\n",
       {},
       {"core.abbrev=12"},
       {},
       {1}},
      {"a proxy's password without a scheme, a remote's proxy and a mail password",
       "[http]\n\tproxy = bot:" + kSecret + "@proxy.example:3128\n[remote \"origin\"]\n\tproxy = bot:" + kSecret +
           "@proxy.example\n[imap]\n\tpass = " + kSecret + "\n[safe]\n\tdirectory = *\n",
       {},
       {"safe.directory=*"},
       {},
       {3}},
      {"an include of a file not there yet",
       "[include]\n\tpath = later.inc\n[core]\n\tabbrev = 12\n",
       {},
       {"core.abbrev=12"},
       {},
       {1}},
      {"a relative include, and the one in it",
       "[include]\n\tpath = creds.inc\n",
       {},
       {"include.path=" + shown + "/creds.inc"},
       {{shown + "/creds.inc", creds}, {shown + "/nested.inc", nested}},
       {0, 1, 2}},
      {"a conditional include",
       "[includeIf \"onbranch:main\"]\n\tpath = " + shown + "/nested.inc\n",
       {},
       {"includeif.onbranch:main.path=" + shown + "/nested.inc"},
       {{shown + "/nested.inc", nested}},
       {0, 2}},
      {"an include of a file no launch shows",
       "[include]\n\tpath = " + (dir / "outside/out.inc") + "\n\tpath = ~/.gitconfig\n",
       {},
       {},
       {},
       {2}},
      {"an include of a file this launch hides",
       "[include]\n\tpath = creds.inc\n",
       {shown + "/creds.inc"},
       {},
       {},
       {1}},
      {"more than a configuration holds", std::string(size_t{1} << 20, '#') + "\n", {}, {}, {}, {0}},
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
    std::vector<size_t> left;
    for (size_t i = 0; i < copies->leftOut.size(); ++i) {
      EXPECT_EQ(copies->leftOut[i].first, copies->binds[i].Dest);
      left.push_back(copies->leftOut[i].second);
    }
    EXPECT_EQ(left, r.left);
    // The log says how many, never what.
    const std::string line = leftOutLine(*copies);
    EXPECT_THAT(line, Not(HasSubstr(kSecret)));
    for (const auto& [file, n] : copies->leftOut) {
      if (n > 0) {
        EXPECT_THAT(line, HasSubstr(base::Sprintf("%d of %s", n, file)));
      }
    }
    if (std::all_of(left.begin(), left.end(), [](size_t n) { return n == 0; })) {
      EXPECT_EQ(line, "");
    }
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
                                        "\n[core]\n\tabbrev = 9\n");
    // A proxy's password without a scheme, and a file of safe keys alone.
    configGit(repo_, {"config", "--add", "include.path", dir_ / "proxy.inc"});
    WriteText(dir_ / "proxy.inc", "[http]\n\tproxy = bot:" + kSecret + "@127.0.0.1:3128\n");
    configGit(repo_, {"config", "--add", "include.path", dir_ / "safe.inc"});
    WriteText(dir_ / "safe.inc", "[color]\n\tui = auto\n[user]\n\tname = Seat\n");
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
  ASSERT_EQ(copies.size(), 4u);
  ASSERT_TRUE(copies.contains(repo_ + "/.git/config"));
  ASSERT_TRUE(copies.contains(dir_ / "headers.inc"));
  ASSERT_TRUE(copies.contains(dir_ / "branch.inc"));
  ASSERT_TRUE(copies.contains(dir_ / "proxy.inc"));
  for (const auto& [dest, text] : copies) EXPECT_THAT(text, Not(HasSubstr(kSecret))) << dest;
  EXPECT_THAT(copies[repo_ + "/.git/config"], HasSubstr("logallrefupdates = \"true\""));
  EXPECT_THAT(copies[repo_ + "/.git/config"], Not(HasSubstr("url =")));
  EXPECT_THAT(copies[dir_ / "headers.inc"], HasSubstr("abbrev = \"9\""));
  EXPECT_THAT(ownFiles(*cover), ElementsAre(dir_ / "store"));
  const std::string found = base::JoinStrings(cover->Found, "\n");
  EXPECT_THAT(found, HasSubstr("remote.origin.url (userinfo in a URL"));
  EXPECT_THAT(found, HasSubstr("extraheader (an extra header, in " + (dir_ / "headers.inc")));
  EXPECT_THAT(found, HasSubstr("http.proxy (a proxy's password, in " + (dir_ / "proxy.inc")));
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
