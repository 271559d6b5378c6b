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
#include <mutex>
#include <string>
#include <vector>

#include "base/path.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"
#include "contain/run_guard.h"
#include "contain/view_fixture_test.h"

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

// A mount makes no inotify event: the mount table's change makes the next
// look compare every folder (and read again those holding a mount point).
TEST_F(ViewGuardTest, ABindMountMadeAfterTheWatchBeganIsMaskedOnTheNextLook) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the bind mounts this test needs";
  struct row {
    std::string name;
    std::string source;  // bound over dest
    std::string dest;    // made before the view, empty
    std::string found;   // what must be masked after the mount
  };
  std::filesystem::create_directories(shown() + "/slot");
  std::filesystem::create_directories(shown() + "/deep/er/slot");
  const std::string plain = checkout("plain"), deep = checkout("deep");
  const std::vector<row> rows = {
      {"a checkout bound over an empty folder", plain, shown() + "/slot", shown() + "/slot/.git/config"},
      {"a checkout bound over a folder deep in", deep, shown() + "/deep/er/slot",
       shown() + "/deep/er/slot/.git/config"},
  };
  const auto v = view();
  ASSERT_NE(v, nullptr);
  Told appeared;
  auto guard = ViewGuard::Watch(v, [&](const std::string& what) { appeared.Add(what); });
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();
  std::vector<std::string> mounted;
  const auto unmount = [&] {
    for (const auto& m : mounted) ::umount2(m.c_str(), MNT_DETACH);
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto before = GuardedRun::Begin(base::Context(), *guard, v);
    ASSERT_TRUE(before.has_value()) << before.error().Message();
    (void)before->After(base::Context(), "found after");
    if (::mount(r.source.c_str(), r.dest.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      const int err = errno;
      unmount();
      GTEST_SKIP() << "a bind mount cannot be made here: " << std::strerror(err);
    }
    mounted.push_back(r.dest);
    // Between runs: the next one's view masks it, and nothing is ended.
    auto next = GuardedRun::Begin(base::Context(), *guard, v);
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_THAT(MaskedWhy(next->Current()->Masks, r.found), HasSubstr("a git repository found in a shown folder"));
    EXPECT_EQ(next->After(base::Context(), "found after"), "");
    EXPECT_FALSE(next->RunContext().Err());
  }
  EXPECT_EQ(appeared.Count(), 0u) << appeared.Wait(0);

  // While a run runs: it is ended, told what, without a look of its own.
  std::filesystem::create_directories(shown() + "/during");
  auto during = GuardedRun::Begin(base::Context(), *guard, v);
  ASSERT_TRUE(during.has_value()) << during.error().Message();
  const std::string late = checkout("during");
  ASSERT_EQ(::mount(late.c_str(), (shown() + "/during").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  mounted.push_back(shown() + "/during");
  EXPECT_THAT(appeared.Wait(0), HasSubstr(shown() + "/during"));
  EXPECT_TRUE(during->RunContext().Err());
  EXPECT_THAT(during->After(base::Context(), "found after"), HasSubstr(shown() + "/during"));
  unmount();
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
  auto first = GuardedRun::Begin(base::Context(), *guard, v);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_THAT(MaskedWhy(first->Current()->Masks, between), HasSubstr("a git repository"));
  EXPECT_EQ(first->After(base::Context(), "found after"), "");

  auto second = GuardedRun::Begin(base::Context(), *guard, v);
  ASSERT_TRUE(second.has_value());
  const std::string during = moveIn("during");
  EXPECT_THAT(appeared.Wait(0), HasSubstr(during));
  EXPECT_TRUE(second->RunContext().Err());
  EXPECT_THAT(second->After(base::Context(), "found after"), HasSubstr(during));
  EXPECT_EQ(appeared.Count(), 1u);

  // Unwatched, only the look after finds it; its run's text says so.
  auto unwatched = GuardedRun::Begin(base::Context(), nullptr, v);
  ASSERT_TRUE(unwatched.has_value());
  moveIn("unwatched");
  EXPECT_EQ(unwatched->After(base::Context(), "found after the run"), "found after the run");
}

}  // namespace
}  // namespace zk::contain
