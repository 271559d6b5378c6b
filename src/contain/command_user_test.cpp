// A root runner's commands as a user of their own, and the memory bound of
// a command's processes together: the hand-over of a tree, and the bound's
// cgroup and size. What such a command can reach through the run tool is
// the executor's run tool test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/format.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"
#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;
using testing::WriteText;

uid_t ownerOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(CommandMemory, TheBoundIsTheConstantOrTheRunnersShare) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    uint64_t host, cgroup, want;
  };
  const Case cases[] = {
      {64 * GiB, 0, kCommandMaxMemory},                 // a big host: the constant
      {8 * GiB, 0, 6 * GiB},                            // a small host: its share
      {64 * GiB, 2 * GiB, GiB * 3 / 2},                 // a limited cgroup: its share
      {2 * GiB, 16 * GiB, GiB * 3 / 2},                 // the smaller of the two
      {0, 0, kCommandMaxMemory},                        // nothing known
      {~uint64_t{0}, ~uint64_t{0}, kCommandMaxMemory},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandMemoryBound(c.host, c.cgroup), c.want) << c.host << " " << c.cgroup;
  }
}

TEST(CommandMemory, TheCgroupLimitIsTheSmallestOnTheWayUp) {
  ScratchDir dir;
  // cgroup2: every level may limit; "max" does not.
  WriteText(dir / "memory.max", "max\n");
  WriteText(dir / "a/memory.max", "3221225472\n");
  WriteText(dir / "a/b/memory.max", "max\n");
  EXPECT_EQ(cgroupMemoryLimit({dir / "a/b", true, dir.path()}), uint64_t{3} << 30);
  EXPECT_EQ(cgroupMemoryLimit({dir.path(), true, dir.path()}), 0u);
  // v1 says the limit in force itself; its "none" is a huge number.
  WriteText(dir / "v1/memory.stat", "cache 0\nhierarchical_memory_limit 2147483648\nrss 0\n");
  EXPECT_EQ(cgroupMemoryLimit({dir / "v1", false, dir.path()}), uint64_t{2} << 30);
  WriteText(dir / "v1/memory.stat", "hierarchical_memory_limit 9223372036854771712\n");
  EXPECT_EQ(cgroupMemoryLimit({dir / "v1", false, dir.path()}), 0u);
  // Numbers too long to be held inside a string object are read whole.
  WriteText(dir / "v1/memory.stat", "hierarchical_memory_limit 1152921504606846976\n");
  EXPECT_EQ(cgroupMemoryLimit({dir / "v1", false, dir.path()}), uint64_t{1} << 60);
  WriteText(dir / "a/memory.max", "1152921504606846976\n");
  EXPECT_EQ(cgroupMemoryLimit({dir / "a/b", true, dir.path()}), uint64_t{1} << 60);
}

TEST(CommandMemory, AShareTooSmallForAnyCommandIsNotApplied) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;
  struct Case {
    const char* limit;  // the v1 cgroup's hierarchical_memory_limit
    bool on;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"9223372036854771712", true, kCommandMaxMemory},  // no limit
      {"2147483648", true, GiB * 3 / 2},                 // its share
      {"8192", false, 0},                                // a few pages: every command would fail
      {"89478485", false, 0},                            // just under the floor's worth
      {"89478486", true, kCommandMinMemory},             // at the floor
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    WriteText(dir / "memory.stat", std::string("cache 0\nhierarchical_memory_limit ") + c.limit + "\n");
    WriteText(dir / "memory.memsw.limit_in_bytes", "9223372036854771712\n");
    const memoryBoundState st = memoryBoundUnder({dir.path(), false, dir.path()}, 64 * GiB);
    EXPECT_EQ(st.on, c.on) << c.limit;
    EXPECT_EQ(st.bytes, c.bytes) << c.limit;
    if (c.on) {
      EXPECT_EQ(st.parent.dir, dir.path());
      EXPECT_EQ(st.limitFile, "memory.limit_in_bytes");
      EXPECT_EQ(st.swapText, std::to_string(c.bytes)) << "no swap beyond the bound";
    } else {
      EXPECT_THAT(st.why.Message(), HasSubstr(base::Sprintf("under the %d MiB", kCommandMinMemory / MiB))) << c.limit;
    }
  }
}

TEST(CommandMemory, ABoundedCommandRunsInACgroupOfItsOwnAtTheBound) {
  const memoryBoundState& memory = memoryBound();
  if (!memory.on) GTEST_SKIP() << "no memory cgroup can be made here: " << memory.why.Message();
  // The command reads its own cgroup's limit while it runs.
  const std::string mount = memory.parent.mount;
  const std::string script = memory.parent.unified
                                 ? "cat \"" + mount + "$(sed -n 's/^0:://p' /proc/self/cgroup)/memory.max\""
                                 : "cat \"" + mount +
                                       "$(sed -n 's/^[0-9]*:[^:]*memory[^:]*://p' /proc/self/cgroup)"
                                       "/memory.limit_in_bytes\"";
  ContainedCommand cmd;
  cmd.Argv = {"/bin/sh", "-c", script};
  cmd.Env = {"PATH=/usr/bin:/bin"};
  cmd.Bounded = true;
  auto [out, err] = RunGrouped(cmd);
  ASSERT_FALSE(err) << err.Message() << ": " << out.Data;
  EXPECT_EQ(out.Data, std::to_string(memory.bytes) + "\n");
}

TEST(CommandUser, TheTreeHandedOverIsThatTreeAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root hands trees to another user";
  ScratchDir dir;
  const uid_t user = kCommandUID;
  WriteText(dir / "outside/file", "x");
  WriteText(dir / "tree/a/b/c", "x");
  WriteText(dir / "tree/linked", "x");
  std::filesystem::create_hard_link(dir / "tree/linked", dir / "outside/linked");
  std::filesystem::create_symlink(dir / "outside", dir / "tree/a/to-dir");
  std::filesystem::create_symlink(dir / "outside/file", dir / "tree/to-file");
  ASSERT_TRUE(chownTree(dir / "tree", user, user).has_value());
  for (const char* p : {"tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/a/to-dir", "tree/to-file"}) {
    EXPECT_EQ(ownerOf(dir / p), user) << p;
  }
  // Nothing reached through a link, nor a file linked from elsewhere.
  for (const char* p : {"outside", "outside/file", "tree/linked"}) EXPECT_EQ(ownerOf(dir / p), 0u) << p;
  ASSERT_TRUE(chownTree(dir / "tree", 0, 0).has_value());
  EXPECT_EQ(ownerOf(dir / "tree/a/b/c"), 0u);

  // However deep a command nested its folders, the hand-over is whole,
  // and what lies beside the deep branch is reached after it.
  std::string deep = dir / "tree/deep";
  for (int i = 0; i < 600; ++i) deep += "/d";
  WriteText(deep + "/bottom", "x");
  WriteText(dir / "tree/zz-after", "x");
  auto given = chownTree(dir / "tree", user, user);
  ASSERT_TRUE(given.has_value()) << given.error().Message();
  for (const std::string& p : {deep + "/bottom", deep, dir / "tree/deep/d", dir / "tree/zz-after"}) {
    EXPECT_EQ(ownerOf(p), user) << p;
  }
}

}  // namespace
}  // namespace zk::contain
