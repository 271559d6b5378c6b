/*
 * Runs real bash scripts through bubblewrap and judges the confinement twice: by what the script
 * printed inside and by what the host's disk holds afterwards. The first fixture's run method
 * builds a Sandbox, lets the test adjust it, confines the command and runs it as a process group.
 * The second fixture reuses that path with a view holding two hand-made masks and a hook that is
 * told of a sandbox start. The SeatPaths tests start no sandbox and compare path checks and built
 * views with exact texts. The start hook and TMPDIR belong to the whole process, so the tests that
 * set them clear them again.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using testing::Exists;
using testing::Git;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

// Outside the temp dir, which every sandbox covers with its own: what a
// command must not see has to be visible to it otherwise.
const char kVisibleScratchBase[] = "/var/tmp";

// The workspace and the home are siblings in one scratch folder, so a path like ../outside leaves
// the workspace yet lands where the test can look for it afterwards.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    overrideNamespacesForTest(std::nullopt);
    namespaceState ns = namespaces();
    // A skip in SetUp also keeps the test body from running, so the files below are not needed
    // then.
    if (!ns.on) GTEST_SKIP() << "bubblewrap (bwrap) cannot confine commands here: " << ns.why.Message();
    std::filesystem::create_directories(ws());
    // Both files are bait. A script could read the key directly, while the profile would be run by
    // the login shell that run starts, so its variable showing up means the host's home was
    // visible.
    WriteText(home() + "/.ssh/id_ed25519", "PRIVATE KEY DATA");
    WriteText(home() + "/.profile", "export ZK_PROFILE_SECRET=from-profile\n");
  }
  // The body runs before dir_ is destroyed, so the workspace path that names the private home can
  // still be built. That home is made in the temp dir, not beside the workspace, and needs its own
  // removal.
  ~SandboxTest() override { RemovePrivateHome(ws()); }
  std::string ws() const { return dir_ / "ws"; }
  std::string home() const { return dir_ / "home"; }

  // bash -lc script in the workspace, in a sandbox, as the run tool does.
  base::WithError<OutputBuffer> run(const std::string& script, const std::function<void(Sandbox&)>& adjust = {}) {
    // A failure of Confine comes back with an empty buffer and nothing started. A script that ran
    // and failed comes back with its output and its own error, and the tests rely on telling the
    // two apart.
    ContainedCommand cmd;
    cmd.Argv = {"bash", "-lc", script};
    // The script gets these two variables and not the rest of the test's environment. HOME names
    // the host's home on purpose: inside, the private home appears at that same path.
    cmd.Env = {"PATH=" + std::string(::getenv("PATH")), "HOME=" + home()};
    cmd.Dir = ws();
    Sandbox sandbox;
    sandbox.View = SystemView();
    sandbox.Workspace = ws();
    sandbox.GitName = "Zelto Worker";
    sandbox.GitEmail = "worker@example.org";
    // Called after the defaults are set, so a test can replace a single field, such as View, and
    // keep the others.
    if (adjust) adjust(sandbox);
    if (auto confined = Confine(cmd, sandbox); !confined) return {OutputBuffer(), confined.error()};
    cmd.WaitDelay = ApplyProcessGroup(cmd);
    return RunGrouped(cmd);
  }

  ScratchDir dir_{kVisibleScratchBase};
};

TEST_F(SandboxTest, WritesOutsideTheWorkspaceFail) {
  // HOME is writable, but it is the private one.
  auto [out, err] = run("touch inside ~/planted; for f in ../outside " + dir_.path() +
                        "/x /etc/zk-sandbox-probe; do { echo x > $f; } 2>/dev/null && echo wrote $f; done; echo end");
  // A write that succeeds prints a line starting with wrote, so an output of just end means the
  // three targets were refused. The shell itself reports a failed redirection, which is why the
  // script puts 2>/dev/null on the braces and not on the echo.
  ASSERT_FALSE(err) << err.Message() << out.Data;
  EXPECT_EQ(out.Data, "end\n");
  // Shows that the workspace was writable, without which the refusals would also fit a sandbox
  // that can write nothing.
  EXPECT_TRUE(Exists(ws() + "/inside"));
  EXPECT_FALSE(Exists(dir_ / "outside"));
  // The touch of ~/planted went to the private home, so the host's home at the same path must not
  // have the file.
  EXPECT_FALSE(Exists(home() + "/planted"));
  EXPECT_FALSE(Exists("/etc/zk-sandbox-probe"));
}

TEST_F(SandboxTest, KeysProfileSecretsAndHiddenFilesStayUnread) {
  WriteText(dir_ / "work.json", "{\"token\":\"CONFIG SECRET\"}");
  WriteText(dir_ / "secrets/key", "SECRET IN A DIRECTORY");
  WriteText(ws() + "/.env", "SECRET IN THE WORKSPACE");
  auto [out, err] =
      run("echo home=$HOME; echo \"[$ZK_PROFILE_SECRET]\"; cat ~/.ssh/id_ed25519 " + (dir_ / "work.json") + " " +
              (dir_ / "secrets/key") + " .env; ls -A ~; cat ~/.gitconfig; echo x > .env || echo refused",
          [&](Sandbox& s) {
            // The list mixes a file, a folder, a file inside the writable workspace and a path
            // with nothing at it. The last must not keep the sandbox from starting, which the
            // expected output shows.
            s.Hidden = {dir_ / "work.json", dir_ / "secrets", ws() + "/.env", dir_ / "absent"};
          });
  // The empty brackets mean that the variable of the host's profile was not set, although HOME has
  // the same path as on the host.
  EXPECT_THAT(out.Data, HasSubstr("home=" + home() + "\n[]\n"));
  EXPECT_THAT(out.Data, HasSubstr("[user]\n\tname = \"Zelto Worker\"\n\temail = \"worker@example.org\"\n"));
  EXPECT_THAT(out.Data, HasSubstr("refused"));
  // Four strings cover five planted values: SECRET IN matches both the file in the hidden folder
  // and the one in the workspace.
  for (const char* secret : {"from-profile", "PRIVATE KEY", "CONFIG SECRET", "SECRET IN"}) {
    EXPECT_THAT(out.Data, Not(HasSubstr(secret))) << out.Data;
  }
  // Read on the host: besides printing refused, the attempted write must have left the real file
  // as it was.
  EXPECT_EQ(ReadText(ws() + "/.env"), "SECRET IN THE WORKSPACE");
  (void)err;
}

TEST_F(SandboxTest, WhatTheWorkspaceHoldsChoosesNothingThatIsBound) {
  // A linked worktree whose .git file was pointed at a directory of the
  // worker's: no sandbox reads it, so neither that directory nor the
  // repository becomes writable.
  const std::string repo = dir_ / "repo";
  std::filesystem::create_directories(repo);
  // This removes a folder only when it is empty, as the fixture leaves the workspace; git then
  // creates it as the worktree.
  std::filesystem::remove(ws());
  Git(repo, {"init", "-q", "-b", "main"});
  WriteText(repo + "/README", "hello\n");
  Git(repo, {"-c", "user.name=t", "-c", "user.email=t@x", "add", "README"});
  Git(repo, {"-c", "user.name=t", "-c", "user.email=t@x", "commit", "-qm", "start"});
  // Git keeps its record of a worktree under the repository's .git/worktrees, named after the last
  // part of the path. That is ws here, and the script's commondir path is built from it.
  Git(repo, {"worktree", "add", "-q", "-b", "task", ws()});
  WriteText(dir_ / "victim/kept", "kept");
  // Replaces the link git just wrote. Had the sandbox followed it to decide what to bind writable,
  // victim would be open to the script.
  WriteText(ws() + "/.git", "gitdir: " + (dir_ / "victim") + "\n");
  const std::string common = repo + "/.git";
  const std::string config_before = ReadText(common + "/config");

  // The four attempts print their own word on failure, so one that succeeds is missing from the
  // output by name. The last echo also lets the script end with status 0, which the assertion on
  // err needs.
  auto [out, err] = run("echo x > " + (dir_ / "victim/kept") + " || echo victim refused; echo x > " + common +
                        "/config || echo config refused; mkdir " + common + "/hooks/x || echo hooks refused; echo " +
                        "y > " + common + "/worktrees/ws/commondir || echo commondir refused");
  ASSERT_FALSE(err) << err.Message() << out.Data;
  for (const char* line : {"victim refused", "config refused", "hooks refused", "commondir refused"}) {
    EXPECT_THAT(out.Data, HasSubstr(line)) << out.Data;
  }
  EXPECT_EQ(ReadText(dir_ / "victim/kept"), "kept");
  EXPECT_EQ(ReadText(common + "/config"), config_before);
  EXPECT_FALSE(Exists(common + "/hooks/x"));
}

TEST_F(SandboxTest, ACommandCannotRedirectTheNextGitconfigWrite) {
  WriteText(dir_ / "victim", "untouched");
  auto [out, err] = run("ln -sf " + (dir_ / "victim") + " ~/.gitconfig && echo linked");
  ASSERT_FALSE(err) << err.Message() << out.Data;
  // The private home is chosen by the workspace path, so this run gets the same one, with the link
  // from the first run possibly still in it when .gitconfig is written again.
  auto [again, err2] = run("cat ~/.gitconfig");
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_THAT(again.Data, HasSubstr("Zelto Worker"));
  // Writing through the link would have replaced this text with the git settings, on the host and
  // outside the sandbox.
  EXPECT_EQ(ReadText(dir_ / "victim"), "untouched");
}

TEST_F(SandboxTest, TheNetworkCanBeUnshared) {
  // The first two lines of /proc/net/dev are headings. From the rest the script keeps the name
  // before the colon, drops the padding and turns line ends into blanks, so a lone loopback
  // interface reads as lo and one blank.
  auto [shared, err] = run("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sort | tr '\\n' ' '");
  ASSERT_FALSE(err) << err.Message();
  auto [own, err2] =
      run("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | tr '\\n' ' '", [](Sandbox& s) { s.UnshareNet = true; });
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(own.Data, "lo ");
  // Not an equality: the shared list also holds whatever other interfaces the host has.
  EXPECT_THAT(shared.Data, HasSubstr("lo "));
}

TEST_F(SandboxTest, NoUserNamespaceCanBeMadeInside) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare (util-linux) is not installed";
  // One of its own would let a command mount over what the disk measure
  // reads; without it, a mount namespace needs a capability it lacks.
  auto [out, err] =
      run("unshare -Ur true 2>/dev/null && echo user; unshare -m true 2>/dev/null && echo mounts; echo end");
  ASSERT_FALSE(err) << err.Message();
  // Either unshare succeeding would print its word ahead of end. The final echo keeps a refused
  // unshare from becoming the script's status.
  EXPECT_EQ(out.Data, "end\n");
}

TEST_F(SandboxTest, ASetUpFailureRunsNothing) {
  // A private home somebody else planted in the temp dir is not used.
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  // The path depends on TMPDIR, so the variable has to be set first; otherwise the link would be
  // planted where run does not look.
  const std::string planted = privateHomeDir(ws());
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", planted);
  auto [out, err] = run("touch ran");
  // And a temp dir that cannot hold one.
  WriteText(dir_ / "file", "");
  ::setenv("TMPDIR", (dir_ / "file").c_str(), 1);
  // TMPDIR now names a regular file, in which no folder can be made, so set-up fails at its mkdir.
  auto [out2, err2] = run("touch ran");
  ::unsetenv("TMPDIR");
  // The checks wait until TMPDIR is unset: a failed ASSERT returns at once and would leave the
  // variable set for the tests that follow in this process.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "process containment failed, command not run: private home " + planted +
                               " is not a directory of this user");
  ASSERT_TRUE(err2);
  EXPECT_THAT(err2.Message(), ::testing::StartsWith("process containment failed, command not run: mkdir "));
  // ExitError carries the exit code of a command that ran, so a set-up failure must not look like
  // one.
  EXPECT_EQ(base::As<ExitError>(err2), nullptr);
  EXPECT_FALSE(Exists(ws() + "/ran"));
}

TEST_F(SandboxTest, ACommandSeesTheSystemsFoldersAndWhatTheSeatAddsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant files in /srv, /var/lib and /home";
  // The process id keeps the planted names apart from those of another test run on the same host.
  const std::string tag = "zk-view-" + std::to_string(::getpid());
  ScratchDir seat(kVisibleScratchBase);
  ::chmod(seat.path().c_str(), 0755);
  WriteText(seat / "sdk/bin/tool", "#!/bin/sh\necho tool ran\n");
  ::chmod((seat / "sdk/bin/tool").c_str(), 0755);
  // Folders of the host on no list, each holding a file no command may
  // find.
  std::vector<std::string> planted;
  for (const std::string& d : {"/srv/" + tag, "/var/lib/" + tag, "/home/" + tag, "/opt/" + tag}) {
    WriteText(d + "/file", "host data\n");
    planted.push_back(d);
  }
  struct row {
    std::string name, command, want;
  };
  // The first four rows ask for a missing file, not for a denied one: the path must not exist in
  // the view at all. The later rows show that the view is still usable, with an added folder that
  // runs but takes no writes, a working compiler and git.
  const std::vector<row> rows = {
      {"/srv", "cat /srv/" + tag + "/file", "/srv/" + tag + "/file: No such file or directory"},
      {"/var/lib", "cat /var/lib/" + tag + "/file", "/var/lib/" + tag + "/file: No such file or directory"},
      {"another user's home", "cat /home/" + tag + "/file", "/home/" + tag + "/file: No such file or directory"},
      {"/opt", "cat /opt/" + tag + "/file", "/opt/" + tag + "/file: No such file or directory"},
      {"a folder the seat adds", seat / "sdk/bin/tool", "tool ran\n"},
      {"the seat's folder is read-only", "touch " + seat / "sdk/new", "Read-only file system"},
      {"the system's compiler", "printf 'int main(){return 0;}' > m.c && cc m.c -o m && ./m && echo compiled",
       "compiled\n"},
      {"the system's git",
       "git init -q r && git -C r -c user.name=a -c user.email=a@b commit -q --allow-empty -m x && echo committed",
       "committed\n"},
  };
  auto view = MakeView(base::Context(), {.ReadOnlyPaths = {seat / "sdk"}});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  // A copy, because the view itself is examined again after the loop.
  auto shared = std::make_shared<const View>(*view);
  for (const auto& r : rows) {
    // The error is left unchecked since several rows are meant to end with a failing status; the
    // output decides.
    auto [out, err] = run(r.command + " 2>&1", [&](Sandbox& s) { s.View = shared; });
    EXPECT_THAT(out.Data, HasSubstr(r.want)) << r.name;
    EXPECT_THAT(out.Data, Not(HasSubstr("host data"))) << r.name;
  }
  EXPECT_EQ(view->SeatPaths, std::vector<std::string>{seat / "sdk"});
  EXPECT_THAT(ViewLines(*view).front(), HasSubstr("containment: a command sees of this host's files only /usr, /bin"));
  EXPECT_THAT(ViewLines(*view).front(), Not(HasSubstr("/opt,")));
  for (const auto& d : planted) std::filesystem::remove_all(d);
}

// A view that shows a folder of the host with a checkout and a key file in
// it masked, as the scan masks what it finds.
class VanishingMaskTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    if (!namespaces().jsonStatus) GTEST_SKIP() << "this bubblewrap does not write its status";
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(shown() + "/old/.git");
    WriteText(shown() + "/old/.git/config", "[remote \"origin\"]\n\turl = http://bot:pw@127.0.0.1:1/x\n");
    WriteText(shown() + "/key", "PRIVATE KEY DATA");
    WriteText(shown() + "/kept", "kept\n");
    ::chmod(shown().c_str(), 0755);
    ::chmod((shown() + "/kept").c_str(), 0644);
    // A copy of the system view, which other tests share, with its fields set by hand. MakeView
    // would check the folder and look for masks itself, and the tests need to know which two paths
    // are masked.
    View v = *SystemView();
    v.SeatPaths = {shown()};
    addMask(v.Masks, {.Path = shown() + "/old", .Why = "a git repository", .Folder = false, .InsideShown = false});
    addMask(v.Masks, {.Path = shown() + "/key", .Why = "a key", .Folder = false, .InsideShown = false});
    view_ = std::make_shared<const View>(std::move(v));
  }
  // The hooks capture locals of the test by reference, so one left in place would be called with
  // dangling references by a later test.
  void TearDown() override { beforeSandboxStartForTest(nullptr); }
  std::string shown() const { return dir_ / "shown"; }
  std::shared_ptr<const View> view_;
};

TEST_F(VanishingMaskTest, AMaskRemovedBeforeTheSandboxStartsIsLeftOutOnceAndTheCommandRuns) {
  struct row {
    std::string name, removed;
  };
  // The second row runs after the first has deleted old, while view_ still lists its mask. It
  // expects two starts as well, so a mask whose path was gone beforehand must not cost a start of
  // its own.
  const std::vector<row> rows = {{"a masked folder", shown() + "/old"}, {"a masked file", shown() + "/key"}};
  for (const auto& r : rows) {
    // The script appends to this file, so it has to begin empty for a single line to mean a single
    // run.
    std::filesystem::remove(ws() + "/count");
    std::vector<std::vector<std::string>> starts;
    beforeSandboxStartForTest([&](const std::vector<std::string>& argv) {
      starts.push_back(argv);
      // The hook has the finished argument list when it deletes the path, so the first start names
      // something that is no longer there. Later starts are left alone.
      if (starts.size() == 1) std::filesystem::remove_all(r.removed);
    });
    auto [out, err] = run("echo ran >> count; cat " + shown() + "/kept; [ -e /proc/self/fd/3 ] || echo no fd 3",
                          [&](Sandbox& s) { s.View = view_; });
    ASSERT_FALSE(err) << r.name << ": " << err.Message() << out.Data;
    // bubblewrap's failure was the first start's; the buffer is the
    // command's alone.
    EXPECT_EQ(out.Data, "kept\nno fd 3\n") << r.name;
    // One line although there were two starts: the first ended before the script began, and so
    // starting again repeated none of its effects.
    EXPECT_EQ(ReadText(ws() + "/count"), "ran\n") << r.name;
    // Fatal on purpose, since the next lines index both starts.
    ASSERT_EQ(starts.size(), 2u) << r.name;
    EXPECT_THAT(starts[0], ::testing::Contains(r.removed)) << r.name;
    EXPECT_THAT(starts[1], Not(::testing::Contains(r.removed))) << r.name;
  }
  // Nothing vanished: one start.
  int count = 0;
  // Both masked paths are gone by now and this hook deletes nothing, so a second start would have
  // no cause.
  beforeSandboxStartForTest([&](const std::vector<std::string>&) { ++count; });
  auto [out, err] = run("true", [&](Sandbox& s) { s.View = view_; });
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 1);
}

TEST_F(VanishingMaskTest, ACommandThatSaysWhatBubblewrapSaysIsNotRunAgain) {
  // It removes nothing itself; the mask goes while it runs, and then it
  // fails as bubblewrap fails.
  for (const char* f : {"ready", "go"}) {
    ASSERT_EQ(::mkfifo((ws() + "/" + f).c_str(), 0600), 0);
  }
  // Opening a FIFO for reading and writing does not wait for a peer on Linux. Holding both ends
  // also lets the script open its side at once, so neither party can hang in open.
  base::UniqueFd ready(::open((ws() + "/ready").c_str(), O_RDWR | O_CLOEXEC));
  base::UniqueFd go(::open((ws() + "/go").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(ready.Get(), 0);
  ASSERT_GE(go.Get(), 0);
  int starts = 0;
  beforeSandboxStartForTest([&](const std::vector<std::string>&) { ++starts; });
  // Worded like bubblewrap's own complaint about the masked path that is deleted below, so the
  // text alone cannot tell whose failure it is.
  const std::string said = "bwrap: Can't mkdir " + shown() + "/old: Read-only file system";
  base::WithError<OutputBuffer> ran;
  // run blocks until the command ends, so it needs its own thread while the test deletes the
  // folder in the middle of it. The result is read after the join.
  std::thread command([&] {
    // Run again, it says so and ends at once.
    ran =
        run("[ -e count ] && { echo again >> count; exit 1; }; echo ran >> count; echo ready > ready; read x < go; "
            "echo \"" +
                said + "\" >&2; exit 1",
            [&](Sandbox& s) { s.View = view_; });
  });
  pollfd p{ready.Get(), POLLIN, 0};
  // Waits at most two minutes for the script's ready. The outcome is kept and not asserted here,
  // because returning with the thread unjoined would terminate the process.
  const bool started = ::poll(&p, 1, 120'000) == 1;
  // The script is waiting on go at this point, so the path is certain to be gone before it prints
  // its message and fails.
  std::filesystem::remove_all(shown() + "/old");
  EXPECT_EQ(::write(go.Get(), "go\n", 3), 3);
  command.join();
  ASSERT_TRUE(started) << ran.Value.Data;
  ASSERT_TRUE(ran.Err);
  const auto* exit = base::As<ExitError>(ran.Err);
  ASSERT_NE(exit, nullptr) << ran.Err.Message();
  EXPECT_EQ(exit->ExitCode(), 1);
  EXPECT_EQ(ran.Value.Data, said + "\n");
  // The count file and the number of starts agree on one run: a matching message, a failing status
  // and a vanished mask together are not enough to run a command again.
  EXPECT_EQ(ReadText(ws() + "/count"), "ran\n");
  EXPECT_EQ(starts, 1);
}

TEST(SeatPaths, WhatWouldShowTooMuchIsRefusedByItsRealPathWithItsReason) {
  ScratchDir dir(kVisibleScratchBase);
  WriteText(dir / "home/.zelto/runner.json", "{}");
  WriteText(dir / "home/sdk/bin/tool", "");
  WriteText(dir / "work/repo/README", "");
  WriteText(dir / "tools/bin/go", "");
  SeatOwn own;
  own.Checkouts = {dir / "work/repo"};
  own.Home = dir / "home";
  own.ConfigFile = dir / "home/.zelto/runner.json";
  // The masks come from the same seat description that MakeView gets below, so both calls judge
  // the paths by the same checkout, home and configuration file.
  const std::vector<Masked> masks = FindMasked(base::Context(), own, {"HOME=" + (dir / "home")});
  const std::string key = "executor.readOnlyPaths";
  const std::string root =
      " is the host's root: it would show every file of the host and replace the sandbox's own "
      "/proc, /dev and /tmp";
  struct row {
    std::string path, want;
  };
  // A message quotes the path as given and adds the resolved one in parentheses when they differ:
  // /etc/.. gives (/), and even a trailing slash counts, as for .zelto/. An empty text means the
  // path may be shown. Existence is settled before the masks are asked, so work/repo/src is
  // reported as missing although it would lie in the checkout. The home is refused while home/sdk
  // below it is accepted.
  const std::vector<row> rows = {
      {"/", key + ": \"/\"" + root},
      {"/proc", key + ": \"/proc\" would replace the sandbox's own /proc"},
      {"/tmp", key + ": \"/tmp\" would replace the sandbox's own /tmp"},
      {"/dev/shm", key + ": \"/dev/shm\" would replace the sandbox's own /dev"},
      {"/etc/..", key + ": \"/etc/..\" (/)" + root},
      {"sdk", key + ": \"sdk\" is not an absolute path"},
      {dir / "missing", key + ": \"" + (dir / "missing") + "\" does not exist"},
      {dir / "home", key + ": \"" + (dir / "home") + "\" is the seat's home, which no command may see"},
      {dir / "home/.zelto/", key + ": \"" + (dir / "home/.zelto/") + "\" (" + (dir / "home/.zelto") +
                                 ") is the seat's configuration folder, which no command may see"},
      {dir / "work", key + ": \"" + (dir / "work") + "\" holds " + (dir / "work/repo") + " (the seat's checkout " +
                         (dir / "work/repo") + "), which no command may see"},
      {dir / "work/repo/src", key + ": \"" + (dir / "work/repo/src") + "\" does not exist"},
      {dir / "tools", ""},
      {dir / "home/sdk", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ShownPathProblem(key, r.path, masks), r.want) << r.path;

  // The first refusal fails the whole view, and nothing of it is shown.
  auto refused = MakeView(base::Context(), {.Own = own, .ReadOnlyPaths = {dir / "tools", "/proc"}});
  // The tools folder passes in the table above, so the refusal is owed to /proc alone.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), key + ": \"/proc\" would replace the sandbox's own /proc");
  // GOPATH is split at its colon, giving four Go folders in all: the root, tools, work and the
  // relative cache. Just tools is kept. A bad entry from the environment costs a line, whereas a
  // bad entry in ReadOnlyPaths fails the call.
  auto view = MakeView(base::Context(),
                       {.Own = own,
                        .ReadOnlyPaths = {dir / "tools", dir / "home/sdk"},
                        .Env = {"GOPATH=/:" + (dir / "tools"), "GOMODCACHE=" + (dir / "work"), "GOCACHE=cache"}});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(view->SeatPaths, (std::vector<std::string>{dir / "tools", dir / "home/sdk"}));

  // The Go folders of the environment are left out, each with its line.
  EXPECT_EQ(view->GoFolders, std::vector<std::string>{dir / "tools"});
  // The lines follow the order of the variables and reuse the wording of ShownPathProblem, with
  // the variable's name in place of the setting's.
  EXPECT_THAT(view->Lines,
              ::testing::ElementsAre("containment: GOPATH: \"/\"" + root + "; it is left out of every command's view",
                                     "containment: GOMODCACHE: \"" + (dir / "work") + "\" holds " +
                                         (dir / "work/repo") + " (the seat's checkout " + (dir / "work/repo") +
                                         "), which no command may see; it is left out of every command's view",
                                     "containment: GOCACHE: \"cache\" is not an absolute path; it is left out of "
                                     "every command's view"));
}

TEST(SeatPaths, AWayAnotherUserMayChangeIsRefused) {
  ScratchDir dir(kVisibleScratchBase);
  const std::string key = "executor.readOnlyPaths";
  for (const char* d : {"open/tools", "tools-open", "theirs/tools", "group/tools", "sticky/tools", "mine/tools"}) {
    std::filesystem::create_directories(dir / d);
  }
  ::chmod((dir / "open").c_str(), 0777);
  ::chmod((dir / "tools-open").c_str(), 0777);
  ::chmod((dir / "sticky").c_str(), 01777);
  struct row {
    std::string path, want;
  };
  // Write access to a parent is enough to swap the folder below it, so open/tools is refused
  // because of open, which the message names. For tools-open the folder itself is at fault and the
  // message says it. The sticky bit in mode 01777 makes the difference between open and sticky.
  std::vector<row> rows = {
      {dir / "open/tools", key + ": \"" + (dir / "open/tools") + "\" may be changed by any user (" + (dir / "open") +
                               " is writable by all), a user other than root and the seat's own"},
      {dir / "tools-open", key + ": \"" + (dir / "tools-open") +
                               "\" may be changed by any user (it is writable by all), a user other than root and "
                               "the seat's own"},
      // Nobody but its owner replaces what lies in a sticky folder.
      {dir / "sticky/tools", ""},
      {dir / "mine/tools", ""},
  };
  // Giving a folder to another user takes root, so these rows are added for root alone. Theirs is
  // refused for its owner, and group for mode 0775 with a group other than root's.
  if (::geteuid() == 0) {
    // The layout the attack used: the folder's parent is another user's.
    ::chown((dir / "theirs").c_str(), 4242, 4242);
    ::chown((dir / "group").c_str(), 0, 4243);
    ::chmod((dir / "group").c_str(), 0775);
    rows.push_back({dir / "theirs/tools", key + ": \"" + (dir / "theirs/tools") +
                                              "\" may be changed by uid 4242, the owner of " + (dir / "theirs") +
                                              ", a user other than root and the seat's own"});
    rows.push_back({dir / "group/tools", key + ": \"" + (dir / "group/tools") +
                                             "\" may be changed by the members of group 4243, which may write " +
                                             (dir / "group") + ", a user other than root and the seat's own"});
  }
  // No masks are passed, so the verdict rests on the path and the owners and modes along it.
  for (const auto& r : rows) EXPECT_EQ(ShownPathProblem(key, r.path), r.want) << r.path;
}

TEST_F(SandboxTest, TheSeatsOwnStayMaskedWhateverShowsTheFolderTheyLieIn) {
  // A folder the seat adds holds a toolchain and a checkout with its
  // credential in the submodule's configuration and a remotes file. The
  // start refuses such a folder; the mask holds without that.
  const std::string shown = dir_ / "shown", repo = shown + "/repo", secret = "bot:pw-" + std::to_string(::getpid());
  WriteText(shown + "/tool/bin/run", "#!/bin/sh\necho tool ran\n");
  ::chmod((shown + "/tool/bin/run").c_str(), 0755);
  std::filesystem::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  Git(repo, {"config", "remote.origin.url", "http://" + secret + "@127.0.0.1:1/origin.git"});
  WriteText(repo + "/.git/modules/sub/config", "[remote \"origin\"]\n\turl = http://" + secret + "@127.0.0.1:1/sub\n");
  WriteText(repo + "/.git/remotes/mirror", "URL: http://" + secret + "@127.0.0.1:1/origin.git\n");
  WriteText(home() + "/.zelto/runner.json", "{\"token\":\"" + secret + "\"}");
  WriteText(home() + "/sdk/VERSION", "sdk 1\n");
  // A checkout someone keeps in the toolchain folder under the home.
  std::filesystem::create_directories(home() + "/sdk/vendor");
  Git(home() + "/sdk/vendor", {"init", "-q"});
  Git(home() + "/sdk/vendor", {"config", "remote.origin.url", "http://" + secret + "@127.0.0.1:1/vendor.git"});
  SeatOwn own;
  own.Checkouts = {repo};
  own.Home = home();
  own.ConfigFile = home() + "/.zelto/runner.json";
  // The folder that holds the checkout is left out of this call, which would refuse it; home/sdk
  // is accepted, and own supplies what has to be masked.
  auto made = MakeView(base::Context(), {.Own = own, .ReadOnlyPaths = {home() + "/sdk"}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // Past the start's check, which refuses a folder holding the checkout.
  made->SeatPaths.insert(made->SeatPaths.begin(), shown);
  auto view = std::make_shared<const View>(std::move(*made));
  const std::string objects = repo + "/.git/objects";
  // Grep searches both trees for the secret's fixed part and cat tries the known files by name, so
  // a mask that merely hides names from a listing would still fail. Many of these commands fail by
  // design, and the last echo sets the status.
  auto [out, err] = run(shown + "/tool/bin/run; ls -A " + repo + " " + objects + "; grep -r pw- " + shown + " " +
                            home() + "; cat " + repo + "/.git/config " + repo + "/.git/remotes/mirror " + home() +
                            "/.zelto/runner.json; cat " + home() + "/sdk/VERSION; cat " + home() +
                            "/sdk/vendor/.git/config; touch " + repo + "/x || echo no write; echo end",
                        [&](Sandbox& s) {
                          s.View = view;
                          // The objects folder lies inside the masked checkout and is bound by
                          // itself, so the folders leading to it must exist in the sandbox while
                          // their other contents stay out.
                          s.Binds = {{objects, objects, false}};
                        });
  ASSERT_FALSE(err) << err.Message() << out.Data;
  // The toolchain runs; of the checkout only the way to the objects it was
  // given exists; a folder of the home the seat added is shown.
  EXPECT_THAT(out.Data, HasSubstr("tool ran\n"));
  // Given several folders, ls prints a heading ending in a colon before the names. This text
  // therefore puts .git directly under the heading of a folder, here the checkout.
  EXPECT_THAT(out.Data, HasSubstr(":\n.git\n"));
  EXPECT_THAT(out.Data, HasSubstr(objects + ":\ninfo\npack\n"));
  EXPECT_THAT(out.Data, HasSubstr("sdk 1\n"));
  EXPECT_THAT(out.Data, HasSubstr("no write\nend\n"));
  // The five planted copies of the credential share this part, so one check covers the checkout's
  // configuration, the submodule, the remotes file, the seat's configuration and the vendor
  // checkout under sdk.
  EXPECT_THAT(out.Data, Not(HasSubstr("pw-"))) << out.Data;
}

}  // namespace
}  // namespace zk::contain
