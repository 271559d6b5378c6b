#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/scope.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"
#include "contain/isolation.h"
#include "contain/run_guard.h"
#include "contain/view_fixture_test.h"
#include "contain/view_guard.h"

namespace zk::contain {
namespace {

using testing::Git;
using ::testing::HasSubstr;
using testing::MaskedWhy;
using testing::ScratchDir;
using testing::Told;
using testing::WriteText;

// Outside the temp dir, which every sandbox covers with its own.
const char kGuardedBase[] = "/var/tmp";

class ViewGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    WriteText(shown() + "/README", "readme\n");
    std::filesystem::create_directories(dir_ / "outside");
  }
  std::string shown() const { return dir_ / "shown"; }
  // A checkout with a credential in its URL, made outside the shown folder.
  std::string checkout(const std::string& name) {
    const std::string repo = dir_ / ("outside/" + name);
    std::filesystem::create_directories(repo);
    Git(repo, {"init", "-q"});
    Git(repo, {"config", "remote.origin.url", "http://bot:pw-" + name + "@127.0.0.1:1/o.git"});
    return repo;
  }
  std::shared_ptr<const View> view() {
    auto made = MakeView(base::Context(), {.ReadOnlyPaths = {shown()}});
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? std::make_shared<const View>(std::move(*made)) : nullptr;
  }
  ScratchDir dir_{kGuardedBase};
};

// A run whose body only says what it was given: the view it is made with,
// and whether its context had ended by the time it was done.
struct given {
  std::shared_ptr<const View> view;
  bool ended = false;
};
Result<std::string> runOnce(const std::shared_ptr<ViewGuard>& guard, const std::shared_ptr<const View>& v, given& g,
                            const std::function<void(const base::Context&)>& during = {}) {
  return RunGuarded(base::Context(), guard, v, "found after",
                    [&](const base::Context& c, const std::shared_ptr<const View>& view) {
                      g.view = view;
                      if (during) during(c);
                      g.ended = static_cast<bool>(c.Err());
                    });
}

// A mount makes no inotify event: the mount table's change makes the next
// look compare the folders at, above and below the mount point that
// changed, and read again the one holding it.
TEST_F(ViewGuardTest, ABindMountMadeAfterTheWatchBeganIsMaskedOnTheNextLook) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the bind mounts this test needs";
  // Commands that run as this process's user: a file only it may read is
  // masked, so a file bound over a file shows.
  overrideNamespacesForTest(base::NewError("off for this test"));
  const base::ScopeGuard namespaces_back([] { overrideNamespacesForTest(std::nullopt); });
  struct row {
    std::string name;
    std::string source;  // bound over dest
    std::string dest;    // made before the view
    std::string found;   // what must be masked after the mount
    std::string why;
  };
  std::filesystem::create_directories(shown() + "/slot");
  std::filesystem::create_directories(shown() + "/deep/er/slot");
  WriteText(shown() + "/files/notes", "open\n");
  ::chmod((shown() + "/files/notes").c_str(), 0644);
  const std::string closed = dir_ / "outside/closed";
  WriteText(closed, "closed\n");
  ::chmod(closed.c_str(), 0600);
  const std::string plain = checkout("plain"), deep = checkout("deep");
  const std::string repo = "a git repository found in a shown folder";
  const std::vector<row> rows = {
      {"a checkout bound over an empty folder", plain, shown() + "/slot", shown() + "/slot/.git/config", repo},
      {"a checkout bound over a folder deep in", deep, shown() + "/deep/er/slot", shown() + "/deep/er/slot/.git/config",
       repo},
      {"a closed file bound over an open one", closed, shown() + "/files/notes", shown() + "/files/notes",
       "a file or folder the commands' user may read and others may not"},
  };
  const auto v = view();
  ASSERT_NE(v, nullptr);
  Told appeared;
  auto guard = ViewGuard::Watch(v, [&](const std::string& what) { appeared.Add(what); });
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();
  std::vector<std::string> mounted;
  const base::ScopeGuard unmount([&] {
    for (const auto& m : mounted) ::umount2(m.c_str(), MNT_DETACH);
  });
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    given before;
    ASSERT_TRUE(runOnce(*guard, v, before).has_value());
    EXPECT_EQ(MaskedWhy(before.view->Masks, r.found), "");
    if (::mount(r.source.c_str(), r.dest.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "a bind mount cannot be made here: " << std::strerror(errno);
    }
    mounted.push_back(r.dest);
    // Between runs: the next one's view masks it, and nothing is ended.
    given next;
    auto said = runOnce(*guard, v, next);
    ASSERT_TRUE(said.has_value()) << said.error().Message();
    EXPECT_THAT(MaskedWhy(next.view->Masks, r.found), HasSubstr(r.why));
    EXPECT_EQ(*said, "");
    EXPECT_FALSE(next.ended);
  }
  EXPECT_EQ(appeared.Count(), 0u) << appeared.Wait(0);

  // While a run runs: it is ended, told what, without a look of its own.
  std::filesystem::create_directories(shown() + "/during");
  const std::string late = checkout("during");
  given during;
  auto said = runOnce(*guard, v, during, [&](const base::Context&) {
    ASSERT_EQ(::mount(late.c_str(), (shown() + "/during").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounted.push_back(shown() + "/during");
    EXPECT_THAT(appeared.Wait(0), HasSubstr(shown() + "/during"));
  });
  ASSERT_TRUE(said.has_value()) << said.error().Message();
  EXPECT_TRUE(during.ended);
  EXPECT_THAT(*said, HasSubstr(shown() + "/during"));
}

// The guard over runs in turn: what appears between two is masked in the
// next and ends nothing; what appears while one runs ends that one, and the
// look after it says so even unwatched.
TEST_F(ViewGuardTest, WhatAppearsWhileARunRunsEndsItAndBetweenRunsIsMasked) {
  const auto v = view();
  ASSERT_NE(v, nullptr);
  Told appeared;
  auto guard = ViewGuard::Watch(v, [&](const std::string& what) { appeared.Add(what); });
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();
  const auto moveIn = [&](const std::string& name) {
    std::filesystem::rename(checkout(name), shown() + "/" + name);
    return shown() + "/" + name;
  };

  const std::string between = moveIn("between");
  given first;
  auto said = runOnce(*guard, v, first);
  ASSERT_TRUE(said.has_value()) << said.error().Message();
  EXPECT_THAT(MaskedWhy(first.view->Masks, between), HasSubstr("a git repository"));
  EXPECT_EQ(*said, "");

  given second;
  std::string during;
  said = runOnce(*guard, v, second, [&](const base::Context&) {
    during = moveIn("during");
    EXPECT_THAT(appeared.Wait(0), HasSubstr(during));
  });
  ASSERT_TRUE(said.has_value());
  EXPECT_TRUE(second.ended);
  EXPECT_THAT(*said, HasSubstr(during));
  EXPECT_EQ(appeared.Count(), 1u);

  // Unwatched, only the look after finds it; its run's text says so.
  said = RunGuarded(base::Context(), nullptr, v, "found after the run",
                    [&](const base::Context&, const std::shared_ptr<const View>&) { moveIn("unwatched"); });
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(*said, "found after the run");
}

// A look that fails runs nothing: a view whose scan cannot be brought up
// to date fails closed.
TEST_F(ViewGuardTest, ALookThatFailsRunsNothing) {
  const auto v = view();
  ASSERT_NE(v, nullptr);
  v->Record->failed = base::NewError("the scan failed");
  bool ran = false;
  auto said = RunGuarded(base::Context(), nullptr, v, "found after",
                         [&](const base::Context&, const std::shared_ptr<const View>&) { ran = true; });
  ASSERT_FALSE(said.has_value());
  EXPECT_THAT(said.error().Message(), HasSubstr("the scan failed"));
  EXPECT_FALSE(ran);
}

// A bounded run made under the guard ends once, by the guard's reason:
// what appeared while it ran, not the runner's stop its context's end
// would read as.
TEST_F(ViewGuardTest, ABoundedRunTheWatchEndsIsEndedForWhatAppeared) {
  const auto v = view();
  ASSERT_NE(v, nullptr);
  auto guard = ViewGuard::Watch(v);
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();
  const std::string log = dir_ / "log", moved = shown() + "/during";
  BoundedOutcome o;
  auto said = RunGuarded(
      base::Context(), *guard, v, "found after",
      EndedBody([&](const base::Context& c, const std::shared_ptr<const View>&, const std::shared_ptr<RunEnd>& end) {
        // Moved in once the command has started, as it runs.
        std::jthread mover([&](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto text = base::ReadFile(log);
            if (text && text->find("started") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          std::filesystem::rename(checkout("during"), moved);
        });
        o = RunBoundedBareForTest(c, {.Argv = {"sh", "-c", "echo started; exec sleep 120"},
                                      .Env = {"PATH=/usr/bin:/bin"},
                                      .Dir = dir_.path(),
                                      .LogPath = log,
                                      .Measured = dir_ / "outside",
                                      .ScratchLimit = int64_t{1} << 40,
                                      .Isolation = std::nullopt,
                                      .End = end});
      }));
  ASSERT_TRUE(said.has_value()) << said.error().Message();
  EXPECT_THAT(*said, HasSubstr(moved));
  EXPECT_EQ(o.Ended, EndReason::Appeared);
  EXPECT_FALSE(o.ExitCode.has_value());
}

// What a change of the mount table touches, from two tables: a line that
// differs, whatever field of it moved, names its mount point.
TEST(MountTable, ChangedMountPointsAreThoseOfTheLinesThatDiffer) {
  const std::string proc = "22 1 0:20 / /proc rw,nosuid - proc proc rw";
  const std::string root = "23 1 8:1 / / rw - ext4 /dev/sda1 rw";
  const std::string a = "24 23 0:21 / /s/a rw - tmpfs none rw";
  const std::string table = proc + "\n" + root + "\n" + a + "\n";
  struct row {
    std::string name, after;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"nothing changed", table, {}},
      {"the same lines in another order", a + "\n" + proc + "\n" + root + "\n", {}},
      {"a mount added", table + "30 23 0:40 / /var/lib/x rw - tmpfs none rw\n", {"/var/lib/x"}},
      {"a mount removed", proc + "\n" + root + "\n", {"/s/a"}},
      {"a remount", proc + "\n" + root + "\n24 23 0:21 / /s/a ro - tmpfs none ro\n", {"/s/a"}},
      {"a mount stacked on another", table + "31 24 0:41 / /s/a rw - tmpfs none rw\n", {"/s/a"}},
      {"a mount moved", proc + "\n" + root + "\n24 23 0:21 / /s/b rw - tmpfs none rw\n", {"/s/a", "/s/b"}},
      {"a point the table escapes",
       table + "32 23 0:42 / /s/with\\040space\\011tab rw - tmpfs none rw\n",
       {"/s/with space\ttab"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(changedMountPoints(mountLines(table), mountLines(r.after)), r.want);
  }
}

// Which recorded folders a changed mount point touches: the one at it,
// those above it (the one holding it read again) and those below it; a
// mount anywhere else touches none.
TEST(MountTable, AChangedMountTouchesTheRecordedFoldersAtAboveAndBelowIt) {
  std::map<std::string, folderStamp> folders;
  for (const char* f : {"/s", "/s/a", "/s/a/b", "/s/a/b/c", "/s/a-b", "/s/ab", "/t"}) folders[f] = {};
  struct row {
    std::string name;
    std::vector<std::string> points;
    std::vector<mountTouched> want;
  };
  const std::vector<row> rows = {
      {"far from every folder", {"/var/lib/docker/overlay2/x/merged", "/tmp/zk/loop"}, {}},
      {"a folder mounted over", {"/s/a/b"}, {{"/s", false}, {"/s/a", true}, {"/s/a/b", false}, {"/s/a/b/c", false}}},
      {"a file bound over a file", {"/s/a/notes"}, {{"/s", false}, {"/s/a", true}}},
      {"a name that only begins like a folder's", {"/s/a-b"}, {{"/s", true}, {"/s/a-b", false}}},
      {"above every folder",
       {"/"},
       {{"/s", false},
        {"/s/a", false},
        {"/s/a-b", false},
        {"/s/a/b", false},
        {"/s/a/b/c", false},
        {"/s/ab", false},
        {"/t", false}}},
      {"a shown folder's own",
       {"/s"},
       {{"/s", false}, {"/s/a", false}, {"/s/a-b", false}, {"/s/a/b", false}, {"/s/a/b/c", false}, {"/s/ab", false}}},
      {"several at once", {"/t/mnt", "/s/ab"}, {{"/s", true}, {"/s/ab", false}, {"/t", true}}},
      {"no path", {"", "relative/x"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(touchedByMounts(folders, r.points), r.want);
  }
}

}  // namespace
}  // namespace zk::contain
