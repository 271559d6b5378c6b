#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/scope.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/credentials_internal.h"
#include "contain/fixture_test.h"
#include "contain/isolation.h"

namespace zk::contain {
namespace {

using testing::Git;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;
using testing::WriteText;

// A folder the seat names holding another checkout and the git
// configuration the seat's git reads as the system's: a URL rewrite with a
// password, an extra header, and an include whose file holds a header too.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacesOn()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(ws());
    std::filesystem::create_directories(scratch());
    std::filesystem::create_directories(shown() + "/old");
    Git(shown() + "/old", {"init", "-q"});
    WriteText(shown() + "/kept", "kept\n");
    WriteText(config(),
              "[url \"http://bot:pw-rewrite@127.0.0.1:1/\"]\n\tinsteadOf = http://127.0.0.1:1/\n"
              "[http \"http://127.0.0.1:1/\"]\n\textraHeader = Authorization: Basic pw-header\n"
              "[include]\n\tpath = creds.inc\n[core]\n\tabbrev = 12\n");
    WriteText(shown() + "/creds.inc", "[http]\n\textraHeader = Authorization: Bearer pw-included\n");
    // The runner's git reads it as the system's.
    auto view = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}, .Env = {"GIT_CONFIG_SYSTEM=" + config()}});
    ASSERT_TRUE(view.has_value()) << view.error().Message();
    view_ = std::make_shared<const View>(std::move(*view));
  }
  void TearDown() override { beforeSandboxStartForTest(nullptr); }
  std::string shown() const { return dir_ / "shown"; }
  std::string config() const { return shown() + "/gitconfig"; }
  std::string ws() const { return dir_ / "ws"; }
  std::string scratch() const { return dir_ / "scratch"; }

  Result<Launch> commandOf() const {
    Sandbox s;
    s.View = view_;
    s.Workspace = ws();
    s.Home = dir_ / "private-home";
    return commandLaunch(s, {"HOME=" + (dir_ / "home"), "PATH=/usr/bin:/bin"}, ws(), namespaces());
  }
  // script run as a command of view in the workspace, with hidden
  // covered: what it wrote, and its error.
  std::string commandRun(const std::shared_ptr<const View>& view, const std::string& script,
                         const std::vector<std::string>& hidden = {}) const {
    ContainedCommand cmd;
    cmd.Argv = {"sh", "-c", script};
    cmd.Env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home")};
    cmd.Dir = ws();
    Sandbox sandbox;
    sandbox.View = view;
    sandbox.Workspace = ws();
    sandbox.Home = dir_ / "private-home";
    sandbox.Hidden = hidden;
    if (auto confined = Confine(cmd, sandbox); !confined) return confined.error().Message();
    auto [out, err] = RunGrouped(cmd);
    return out.Data + (err ? err.Message() : "");
  }
  Result<Launch> checkOf() const {
    IsolationPlan plan;
    plan.View = view_;
    plan.Writable = {scratch()};
    plan.Dir = scratch();
    return IsolationLaunch(plan);
  }

  ScratchDir dir_{"/var/tmp"};
  std::shared_ptr<const View> view_;
};

// m as every launch lays it: a copy of the system's git configuration is
// each launch's own, made when the host was prepared for it.
Mount laid(const Launch& l, Mount m) {
  if (l.CopiesHeld && base::Within(*l.CopiesHeld, m.Source)) m.Source = "(this launch's own)";
  return m;
}

std::vector<Mount> only(const Launch& l, Mount::Role role) {
  std::vector<Mount> out;
  for (const auto& m : l.Mounts) {
    if (m.For == role) out.push_back(laid(l, m));
  }
  return out;
}

TEST_F(LaunchTest, ACommandACheckAndAReadOfOneViewGetTheSameMasksAndCopies) {
  // The view holds a copy of each file with a credential, none with a secret
  // (the machine's own /etc/gitconfig among them where it holds one).
  std::vector<Bind> own;
  for (const auto& c : view_->Copies) {
    if (c.Dest.starts_with(dir_.path())) own.push_back(c);
  }
  ASSERT_EQ(own.size(), 2u);
  for (const auto& c : own) EXPECT_THAT(testing::ReadText(c.Source), Not(HasSubstr("pw-"))) << c.Dest;
  EXPECT_EQ(own[0].Dest, config());
  EXPECT_THAT(testing::ReadText(own[0].Source), HasSubstr("abbrev = \"12\""));
  EXPECT_THAT(testing::ReadText(own[0].Source), Not(HasSubstr("insteadof")));

  const std::string folder = dir_ / "read";
  std::filesystem::create_directories(folder);
  auto bind = [](const std::string& path) {
    return Mount{.What = Mount::Kind::Bind, .For = Mount::Role::Given, .Source = path, .Dest = path};
  };
  struct row {
    std::string name;
    std::function<Result<Launch>()> make;
    std::vector<Mount> given;
    std::string dir;
  };
  const std::vector<row> rows = {
      {"a command",
       [&] { return commandOf(); },
       {{.What = Mount::Kind::Bind, .For = Mount::Role::Given, .Source = dir_ / "private-home", .Dest = dir_ / "home"},
        bind(ws())},
       ws()},
      {"a check run", [&] { return checkOf(); }, {bind(scratch())}, scratch()},
      {"a read", [&] { return readLaunch(view_, folder, {}); }, {bind(folder)}, folder},
  };
  std::vector<Mount> masks, copies;
  std::vector<std::string> covered;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = r.make();
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    if (masks.empty()) {
      masks = only(*l, Mount::Role::Mask);
      copies = only(*l, Mount::Role::Copy);
      covered = l->Masks;
    }
    EXPECT_EQ(only(*l, Mount::Role::Mask), masks);
    EXPECT_EQ(only(*l, Mount::Role::Copy), copies);
    EXPECT_EQ(l->Masks, covered);
    // What differs is what each is given.
    EXPECT_EQ(only(*l, Mount::Role::Given), r.given);
    EXPECT_EQ(l->Dir, r.dir);
  }
  EXPECT_THAT(covered, ::testing::Contains(shown() + "/old"));
  std::vector<std::string> copied;
  for (const auto& c : copies) copied.push_back(c.Dest);
  EXPECT_THAT(copied, ::testing::IsSupersetOf({config(), shown() + "/creds.inc"}));

  // Without a view nothing is launched.
  IsolationPlan plan;
  plan.Writable = {scratch()};
  EXPECT_FALSE(IsolationLaunch(plan).has_value());
  Sandbox bare;
  bare.Workspace = ws();
  auto none = commandLaunch(bare, {}, ws(), namespaces());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), HasSubstr("no view of the host"));
}

// Every path under root, with its kind.
std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(e.path().string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The builder reads the host only: the copies of the system's git
// configuration a launch names are made, with its private home, by the
// step that prepares the host, and a plan that step did not see is refused.
TEST_F(LaunchTest, TheBuilderMakesNothingOnTheHostAndNamesWhatThePrepareStepMade) {
  struct stat st;
  if (::stat(kSystemGitConfig, &st) != 0 || !S_ISREG(st.st_mode)) {
    GTEST_SKIP() << kSystemGitConfig << " is no file here to copy";
  }
  const testing::ScopedEnv tmp("TMPDIR", dir_ / "tmp");
  std::filesystem::create_directories(dir_ / "tmp");
  Sandbox s;
  s.View = view_;
  s.Workspace = ws();
  s.Home = dir_ / "private-home";
  auto plan = commandPlan(s, {"HOME=" + (dir_ / "home"), "PATH=/usr/bin:/bin"}, ws());
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  const std::vector<std::string> untouched = treeOf(dir_.path());
  auto refused = buildLaunch(namespaces(), *plan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("the host was not prepared for the launch"));
  EXPECT_EQ(treeOf(dir_.path()), untouched);

  ASSERT_TRUE(prepareHost(*plan).has_value());
  ASSERT_FALSE(plan->systemCopies.empty());
  EXPECT_EQ(plan->systemCopies.front().Dest, realOrClean(kSystemGitConfig));
  ASSERT_TRUE(plan->systemCopiesHeld);
  EXPECT_TRUE(base::Within(dir_ / "tmp", *plan->systemCopiesHeld));
  const std::vector<std::string> prepared = treeOf(dir_.path());
  auto l = buildLaunch(namespaces(), *plan);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(treeOf(dir_.path()), prepared);
  EXPECT_EQ(l->CopiesHeld, plan->systemCopiesHeld);
  const Mount copy = {.What = Mount::Kind::ReadOnlyBind,
                      .For = Mount::Role::Copy,
                      .Source = plan->systemCopies.front().Source,
                      .Dest = plan->systemCopies.front().Dest};
  EXPECT_THAT(l->Mounts, ::testing::Contains(copy));
}

// What every launch covers whoever it is for: the runtime covers, masks,
// copies and hidden paths, in the order laid.
std::vector<Mount> covers(const Launch& l) {
  std::vector<Mount> out;
  for (const auto& m : l.Mounts) {
    if (m.For == Mount::Role::Runtime || m.For == Mount::Role::Mask || m.For == Mount::Role::Copy ||
        m.For == Mount::Role::Hidden) {
      out.push_back(laid(l, m));
    }
  }
  return out;
}

TEST_F(LaunchTest, ACommandACheckAndAReadEnterByOneWayWithTheSameCoversAndNoHostInputOutsideTheView) {
  if (Error why = ProbeIsolation()) GTEST_SKIP() << "no check isolation here: " << why.Message();
  // The runner's own environment names one runtime directory and agent
  // socket, the view's settings others: only the settings' are covered.
  for (const char* d : {"env-runtime", "view-runtime"}) std::filesystem::create_directories(dir_ / d);
  WriteText(dir_ / "env-agent", "");
  WriteText(dir_ / "view-agent", "");
  const char* kept_xdg = ::getenv("XDG_RUNTIME_DIR");
  const char* kept_sock = ::getenv("SSH_AUTH_SOCK");
  const std::string xdg = kept_xdg == nullptr ? "" : kept_xdg, sock = kept_sock == nullptr ? "" : kept_sock;
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "env-runtime").c_str(), 1);
  ::setenv("SSH_AUTH_SOCK", (dir_ / "env-agent").c_str(), 1);
  const base::ScopeGuard restore([&] {
    for (const auto& [name, value] : {std::pair{"XDG_RUNTIME_DIR", xdg}, std::pair{"SSH_AUTH_SOCK", sock}}) {
      if (value.empty()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value.c_str(), 1);
      }
    }
  });
  WriteText(shown() + "/secret.txt", "pw-hidden-file\n");
  WriteText(shown() + "/private/key", "pw-hidden-folder\n");
  auto made =
      MakeView(base::Context(),
               {.ReadOnlyPaths = {shown()},
                .Env = {"XDG_RUNTIME_DIR=" + (dir_ / "view-runtime"), "SSH_AUTH_SOCK=" + (dir_ / "view-agent")}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const auto view = std::make_shared<const View>(std::move(*made));
  const std::vector<std::string> hidden = {shown() + "/secret.txt", shown() + "/private"};
  const std::string script = "cat " + shown() + "/secret.txt " + shown() + "/private/key " + shown() + "/kept";

  struct row {
    std::string name;
    LaunchKind kind;
    std::function<std::string()> run;  // what it read
  };
  const std::vector<row> rows = {
      {"a command", LaunchKind::Command, [&] { return commandRun(view, script, hidden); }},
      {"a check", LaunchKind::Check,
       [&] {
         IsolationPlan plan;
         plan.View = view;
         plan.Writable = {scratch()};
         plan.Dir = scratch();
         plan.Hidden = hidden;
         auto l = IsolationLaunch(plan);
         if (!l) return l.error().Message();
         BoundedOutcome o = RunBounded(base::Context(), {.Argv = {"sh", "-c", script},
                                                         .Env = {"PATH=/usr/bin:/bin"},
                                                         .Dir = scratch(),
                                                         .LogPath = scratch() + "/log",
                                                         .Bound = std::chrono::seconds(60),
                                                         .Measured = scratch(),
                                                         .ScratchLimit = int64_t{1} << 30,
                                                         .Isolation = *l});
         return o.Log;
       }},
      {"a read", LaunchKind::Read,
       [&] {
         std::string all;
         for (const std::string& path : {shown() + "/secret.txt", shown() + "/private/key", shown() + "/kept"}) {
           auto got = ReadAsCommand(base::Context(), view, path,
                                    {.Bytes = 4096, .Time = std::chrono::seconds(30), .ToFd = -1, .Hidden = hidden});
           if (got) all += got->Content;
         }
         return all;
       }},
  };
  std::vector<Mount> first;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Launch> seen;
    onLaunchForTest([&](const Launch& l) { seen.push_back(l); });
    const std::string read = r.run();
    onLaunchForTest(nullptr);
    // Every start went through the one entry, with a launch of its kind.
    ASSERT_FALSE(seen.empty());
    for (const auto& l : seen) EXPECT_EQ(l.For, r.kind);
    const std::vector<Mount> c = covers(seen.front());
    if (first.empty()) first = c;
    EXPECT_EQ(c, first);
    // The hidden paths are read-only covers laid last.
    ASSERT_GE(seen.front().Mounts.size(), 3u);
    const auto& last = seen.front().Mounts;
    EXPECT_EQ(last.back().For, Mount::Role::Hidden);
    EXPECT_EQ(last.back().What, Mount::Kind::RemountReadOnly);
    EXPECT_EQ(last.back().Dest, shown() + "/private");
    EXPECT_EQ(last[last.size() - 2].Dest, shown() + "/private");
    EXPECT_EQ(last[last.size() - 2].Size, kMaskBytes);
    EXPECT_EQ(last[last.size() - 3].Dest, shown() + "/secret.txt");
    EXPECT_EQ(last[last.size() - 3].Source, "/dev/null");
    EXPECT_THAT(read, Not(HasSubstr("pw-hidden")));
    EXPECT_THAT(read, HasSubstr("kept\n"));
  }
  std::vector<std::string> runtime;
  for (const auto& m : first) {
    if (m.For == Mount::Role::Runtime) runtime.push_back(m.Dest);
  }
  EXPECT_THAT(runtime, ::testing::IsSupersetOf({dir_ / "view-runtime", dir_ / "view-agent"}));
  EXPECT_THAT(runtime, Not(::testing::Contains(dir_ / "env-runtime")));
  EXPECT_THAT(runtime, Not(::testing::Contains(dir_ / "env-agent")));
}

TEST_F(LaunchTest, EachReadsTheSanitisedCopyAndStartsAgainWithoutAMaskThatVanished) {
  if (!namespaces().jsonStatus) GTEST_SKIP() << "this bubblewrap does not write its status";
  if (Error why = ProbeIsolation()) GTEST_SKIP() << "no check isolation here: " << why.Message();
  const std::string script = "cat " + config() + " " + shown() + "/creds.inc " + shown() + "/kept";
  struct row {
    std::string name;
    std::function<std::string()> run;  // what it read
    int starts;                        // one start again after the first: a read reads three times
  };
  const std::vector<row> rows = {
      {"a command", [&] { return commandRun(view_, script); }, 2},
      {"a check run",
       [&] {
         auto l = checkOf();
         if (!l) return l.error().Message();
         const std::string log = scratch() + "/log";
         std::filesystem::remove(log);
         BoundedOutcome o = RunBounded(base::Context(), {.Argv = {"sh", "-c", script},
                                                         .Env = {"PATH=/usr/bin:/bin"},
                                                         .Dir = scratch(),
                                                         .LogPath = log,
                                                         .Bound = std::chrono::seconds(60),
                                                         .Measured = scratch(),
                                                         .ScratchLimit = int64_t{1} << 30,
                                                         .Isolation = *l});
         return o.Log + (o.NotIsolated ? "not isolated" : "") + (o.StartErr ? o.StartErr.Message() : "");
       },
       2},
      {"a read",
       [&] {
         std::string all;
         for (const std::string& path : {config(), shown() + "/creds.inc", shown() + "/kept"}) {
           auto got = ReadAsCommand(base::Context(), view_, path,
                                    {.Bytes = 4096, .Time = std::chrono::seconds(30), .ToFd = -1, .Hidden = {}});
           all += got ? got->Content : got.error().Message();
         }
         return all;
       },
       4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The checkout the view masks goes before bubblewrap mounts over it.
    const std::string old = dir_ / "old-kept";
    int starts = 0;
    beforeSandboxStartForTest([&](const std::vector<std::string>&) {
      if (++starts == 1) std::filesystem::rename(shown() + "/old", old);
    });
    const std::string read = r.run();
    beforeSandboxStartForTest(nullptr);
    std::filesystem::rename(old, shown() + "/old");
    EXPECT_EQ(starts, r.starts) << read;
    EXPECT_THAT(read, Not(HasSubstr("pw-")));
    EXPECT_THAT(read, HasSubstr("abbrev = \"12\""));
    EXPECT_THAT(read, Not(HasSubstr("insteadof")));
    EXPECT_THAT(read, HasSubstr("path = \"creds.inc\""));
    EXPECT_THAT(read, HasSubstr("kept\n"));
  }
}

}  // namespace
}  // namespace zk::contain
