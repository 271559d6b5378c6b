#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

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
#include "contain/view_fixture_test.h"

namespace zk::contain {
namespace {

using testing::Git;
using ::testing::HasSubstr;
using testing::MaskedWhy;
using ::testing::Not;
using testing::ScratchDir;
using testing::Told;
using testing::WriteText;

// Outside the temp dir, which every sandbox covers with its own.
const char kShownBase[] = "/var/tmp";

void executable(const std::string& path, const std::string& text) {
  WriteText(path, text);
  ::chmod(path.c_str(), 0755);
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
  // A change after a view was made, and the path that must be masked after it.
  struct appearance {
    std::string name;
    std::function<void()> change;
    std::string found;
  };
  // A clone deep in the shown folder and a tree holding a checkout moved
  // in, their folders made now.
  std::vector<appearance> appearances() {
    std::filesystem::create_directories(shown() + "/a/b");
    std::filesystem::create_directories(dir_ / "elsewhere/deep/er");
    return {{"a clone in a folder deep in the shown one",
             [this] {
               std::filesystem::create_directories(shown() + "/a/b/clone");
               Git(shown() + "/a/b/clone", {"init", "-q"});
             },
             shown() + "/a/b/clone"},
            {"a tree holding a checkout moved in",
             [this] {
               Git(dir_ / "elsewhere/deep/er", {"init", "-q"});
               std::filesystem::rename(dir_ / "elsewhere/deep", shown() + "/a/moved");
             },
             shown() + "/a/moved/er"}};
  }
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
  for (const auto& r : rows) EXPECT_EQ(MaskedWhy(view->Masks, r.path), r.why) << r.path;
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
  EXPECT_EQ(MaskedWhy(before->Masks, shown() + "/later"), "");
  auto after = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}});
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_NE(MaskedWhy(after->Masks, shown() + "/later"), "");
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
  const std::string closed = "a file or folder the commands' user may read and others may not";
  EXPECT_EQ(MaskedWhy(masks, shown() + "/data/secret.key"), closed);
  EXPECT_EQ(MaskedWhy(masks, shown() + "/own.key"), closed);
  EXPECT_EQ(MaskedWhy(masks, shown() + "/README"), "");
  EXPECT_EQ(MaskedWhy(masks, shown() + "/tool/bin/run"), "");
  EXPECT_EQ(counts.Private, 2u);

  // Deeper than the scan reads: masked unread.
  opts.maxDepth = 2;
  masks.clear();
  ASSERT_TRUE(scanShown(base::Context(), {shown()}, opts, masks, counts).has_value());
  EXPECT_EQ(MaskedWhy(masks, shown() + "/deep/a/b/c/file"), "deeper than the 2 folders the scan reads");
  EXPECT_EQ(MaskedWhy(masks, shown() + "/deep/a"), "");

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
  Sandbox sandbox;
  sandbox.View = std::make_shared<const View>(std::move(*view));
  sandbox.Workspace = ws;
  ASSERT_TRUE(Confine(cmd, sandbox));
  cmd.WaitDelay = ApplyProcessGroup(cmd);
  auto [out, err] = RunGrouped(cmd);
  RemovePrivateHome(ws);
  EXPECT_THAT(out.Data, HasSubstr("tool ran\n"));
  EXPECT_THAT(out.Data, HasSubstr("\nend\n"));
  EXPECT_THAT(out.Data, Not(HasSubstr("pw-"))) << out.Data;
  (void)err;
}

// A second local user's, as an unprivileged seat runs.
constexpr uid_t kSeatUser = 4242;

// What run says when this process runs as uid (its own group, no other),
// in a child that takes the user on.
std::string asUser(uid_t uid, const std::function<std::string()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "could not become the seat's user";
    if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) out = run();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// The masks the scan of folder gives as that user, privateUID that user.
std::vector<Masked> scanAs(uid_t uid, const std::string& folder) {
  const std::string out = asUser(uid, [&] {
    scanOptions opts;
    opts.privateUID = uid;
    std::vector<Masked> masks;
    ViewCounts counts;
    if (auto r = scanShown(base::Context(), {folder}, opts, masks, counts); !r) return r.error().Message();
    std::string lines;
    for (const auto& m : masks) lines += m.Path + "\t" + m.Why + "\n";
    return lines;
  });
  std::vector<Masked> masks;
  for (auto line : base::TextLines(out)) {
    const size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string_view::npos) << out;
    if (tab == std::string_view::npos) break;
    masks.push_back({.Path = std::string(line.substr(0, tab)), .Why = std::string(line.substr(tab + 1))});
  }
  return masks;
}

// Grants uid read on path by an ACL entry (user, group and others as the
// mode says): false where the file system takes no ACL.
bool grantRead(const std::string& path, uint32_t uid) {
  struct entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    entry e[5];
  } acl;
  acl.e[0] = {0x01, 6, 0xffffffff};  // owner rw
  acl.e[1] = {0x02, 4, uid};         // the user, r
  acl.e[2] = {0x04, 0, 0xffffffff};  // group none
  acl.e[3] = {0x10, 4, 0xffffffff};  // mask r
  acl.e[4] = {0x20, 0, 0xffffffff};  // others none
  return ::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

TEST_F(ViewScan, WhatTheSeatsUserMayReadAndOthersMayNotOrTheScanCannotListIsMasked) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can scan as a second user";
  auto put = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    if (!Exists(path)) WriteText(path, "pw-" + path + "\n");
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  std::filesystem::create_directories(shown() + "/vault/reviewer/repo");
  std::filesystem::create_directories(shown() + "/groupdir");
  std::filesystem::create_directories(shown() + "/nolist");
  put(shown() + "/vault", 0, 0, 0711);
  put(shown() + "/nolist", kSeatUser, kSeatUser, 0300);
  put(shown() + "/group.secret", 0, kSeatUser, 0640);
  put(shown() + "/groupdir", 0, kSeatUser, 0750);
  put(shown() + "/own.secret", kSeatUser, kSeatUser, 0600);
  put(shown() + "/theirs.secret", 4243, 4243, 0640);
  put(shown() + "/open", 0, kSeatUser, 0644);
  put(shown() + "/acl.secret", 0, 0, 0600);
  const bool acl = grantRead(shown() + "/acl.secret", kSeatUser);
  const std::string readable = "a file or folder the commands' user may read and others may not";
  struct row {
    std::string path, why;  // why "": shown
  };
  const std::vector<row> rows = {
      {shown() + "/vault/reviewer/repo", std::string(kUnreadWhy) + " (Permission denied)"},
      {shown() + "/nolist", readable},
      {shown() + "/group.secret", readable},
      {shown() + "/groupdir", readable},
      {shown() + "/own.secret", readable},
      {shown() + "/acl.secret", acl ? readable : ""},
      {shown() + "/theirs.secret", ""},
      {shown() + "/open", ""},
      {shown() + "/README", ""},
      {shown() + "/tool/bin/run", ""},
  };
  const std::vector<Masked> masks = scanAs(kSeatUser, shown());
  for (const auto& r : rows) EXPECT_EQ(MaskedWhy(masks, r.path), r.why) << r.path;

  // A seat that names such a folder does not start.
  EXPECT_EQ(asUser(kSeatUser,
                   [&] {
                     auto view = MakeView(base::Context(), {.ReadOnlyPaths = {shown() + "/vault"}});
                     return view ? std::string("made") : view.error().Message();
                   }),
            "executor.readOnlyPaths: \"" + shown() + "/vault\" is " + std::string(kUnreadWhy) +
                " (Permission denied), which no command may see");
}

TEST_F(ViewScan, AFoundRepositorysConfigurationIsReadThroughItsIncludesAndLinks) {
  // Another seat's checkouts: one whose configuration includes files beside
  // it (one by a condition that holds nowhere), one whose configuration is
  // a link to a file beside it.
  const std::string theirs = shown() + "/vault/reviewer";
  std::filesystem::create_directories(theirs + "/repo");
  Git(theirs + "/repo", {"init", "-q"});
  Git(theirs + "/repo", {"config", "include.path", "../../credentials.inc"});
  Git(theirs + "/repo", {"config", "includeIf.gitdir:/nowhere/.path", theirs + "/conditional.inc"});
  Git(theirs + "/repo", {"config", "--add", "include.path", "../../plain.inc"});
  WriteText(theirs + "/credentials.inc",
            "[remote \"origin\"]\n\turl = http://bot:pw-inc@127.0.0.1:1/o.git\n[include]\n\tpath = nested.inc\n");
  WriteText(theirs + "/nested.inc", "[http]\n\textraHeader = Authorization: Basic pw-nested\n");
  WriteText(theirs + "/conditional.inc", "[credential]\n\thelper = store --file=" + theirs + "/store\n");
  WriteText(theirs + "/store", "http://bot:pw-store@127.0.0.1\n");
  WriteText(theirs + "/plain.inc", "[core]\n\tautocrlf = false\n");
  std::filesystem::create_directories(theirs + "/linked");
  Git(theirs + "/linked", {"init", "-q"});
  WriteText(
      theirs + "/linked.config",
      "[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n\turl = http://bot:pw-link@127.0.0.1:1/o.git\n");
  std::filesystem::remove(theirs + "/linked/.git/config");
  std::filesystem::create_symlink("../../linked.config", theirs + "/linked/.git/config");
  // A link to a pipe is never opened.
  ASSERT_EQ(::mkfifo((theirs + "/pipe").c_str(), 0644), 0);
  Git(theirs + "/linked", {"config", "--file", theirs + "/linked.config", "include.path", theirs + "/pipe"});

  auto view = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  const std::string named = "a key or credential file the repository ";
  struct row {
    std::string path, why;  // why "": shown
  };
  const std::vector<row> rows = {
      {theirs + "/credentials.inc", named + theirs + "/repo names"},
      {theirs + "/nested.inc", named + theirs + "/repo names"},
      {theirs + "/conditional.inc", named + theirs + "/repo names"},
      {theirs + "/store", named + theirs + "/repo names"},
      {theirs + "/linked.config", named + theirs + "/linked names"},
      {theirs + "/plain.inc", ""},
      {theirs + "/pipe", ""},
      {shown() + "/README", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(MaskedWhy(view->Masks, r.path), r.why) << r.path;
}

TEST_F(ViewScan, ACheckoutMadeInAShownFolderAfterTheViewIsMaskedBeforeTheNextCommand) {
  std::vector<appearance> rows = appearances();
  auto made = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const auto view = std::make_shared<const View>(std::move(*made));
  // As if every folder had been read long after its last change: only a
  // change of its stamp reads it again.
  auto settle = [&] {
    for (auto& [path, stamp] : view->Record->folders) stamp.unsettled = false;
  };
  settle();
  auto same = RefreshView(base::Context(), view);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(same->get(), view.get()) << "nothing changed, yet the view was made again";

  rows.push_back({"a checkout made in the tick its folder was read in",
                  [&] {
                    // The folder's stamp as if read after the change: the same change
                    // time, and only the tick rule reads it again.
                    std::filesystem::create_directories(shown() + "/tick");
                    Git(shown() + "/tick", {"init", "-q"});
                    struct stat st;
                    ASSERT_EQ(::lstat(shown().c_str(), &st), 0);
                    auto& stamp = view->Record->folders.at(shown());
                    stamp.ctime = st.st_ctim;
                    stamp.unsettled = true;
                  },
                  shown() + "/tick"});
  std::shared_ptr<const View> last = view;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    settle();
    r.change();
    EXPECT_EQ(MaskedWhy(last->Masks, r.found), "");
    auto fresh = RefreshView(base::Context(), view);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
    EXPECT_EQ(MaskedWhy((*fresh)->Masks, r.found), "a git repository found in a shown folder (" + r.found + ")");
    // The view the attempt began with gives the same on its next refresh.
    auto again = RefreshView(base::Context(), view);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->Masks.size(), (*fresh)->Masks.size());
    last = *fresh;
  }
  EXPECT_EQ(last->Counts.Repositories, view->Counts.Repositories + rows.size());
}

TEST_F(ViewScan, AWatchedViewMasksWhatAppearsTheMomentItAppears) {
  std::vector<appearance> rows = appearances();
  auto made = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const auto view = std::make_shared<const View>(std::move(*made));
  Told told;
  auto watch = WatchView(view, [&](const std::string& what) { told.Add(what); });
  ASSERT_TRUE(watch.has_value()) << watch.error().Message();

  // An ordinary file first: what follows is the first call.
  WriteText(shown() + "/a/notes.txt", "notes\n");
  rows.push_back({"a clone in folders made after the watch began",
                  [&] {
                    std::filesystem::create_directories(shown() + "/later/x/repo");
                    Git(shown() + "/later/x/repo", {"init", "-q"});
                  },
                  shown() + "/later/x/repo"});
  for (size_t i = 0; i < rows.size(); ++i) {
    const appearance& r = rows[i];
    SCOPED_TRACE(r.name);
    r.change();
    // Told without a refresh of anyone's.
    EXPECT_THAT(told.Wait(i), HasSubstr(r.found + " (a git repository found in a shown folder (" + r.found + "))"));
    auto fresh = RefreshView(base::Context(), view);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
    EXPECT_EQ(MaskedWhy((*fresh)->Masks, r.found), "a git repository found in a shown folder (" + r.found + ")");
  }
  // A subscription that ended is told nothing more.
  watch->reset();
  std::filesystem::create_directories(shown() + "/after");
  Git(shown() + "/after", {"init", "-q"});
  auto fresh = RefreshView(base::Context(), view);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(MaskedWhy((*fresh)->Masks, shown() + "/after"),
            "a git repository found in a shown folder (" + shown() + "/after)");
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
