#include "contain/disk_usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "contain/fixture_test.h"

namespace zk::contain {
namespace {

using testing::ScratchDir;
using testing::WriteText;

uint64_t allocated(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

TEST(DiskUsage, WhatTheMeasureCounts) {
  ScratchDir dir;
  const std::string top = dir / "top";
  std::filesystem::create_directories(top + "/a/b");
  WriteText(top + "/a/b/data", std::string(1 << 20, 'x'));
  // A link to a file outside counts the link, not what it names.
  WriteText(dir / "outside", std::string(4 << 20, 'o'));
  std::filesystem::create_symlink(dir / "outside", top + "/link");
  // A sparse file counts what it holds, not its size.
  const std::string sparse = top + "/sparse";
  WriteText(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);
  const uint64_t want = allocated(top) + allocated(top + "/a") + allocated(top + "/a/b") +
                        allocated(top + "/a/b/data") + allocated(top + "/link") + allocated(sparse);
  EXPECT_LT(allocated(sparse), uint64_t{1} << 20);
  DiskUsage use = MeasureDisk({top}, 100, 8);
  EXPECT_EQ(use.Bytes, want);
  EXPECT_EQ(use.Entries, 5u);
  EXPECT_FALSE(use.TooDeep);
  // Two trees add up; a missing one adds nothing.
  EXPECT_EQ(MeasureDisk({top, dir / "none", top + "/a"}, 100, 8).Bytes,
            want + allocated(top + "/a") + allocated(top + "/a/b") + allocated(top + "/a/b/data"));
  // Past the measure's own bounds.
  EXPECT_GT(MeasureDisk({top}, 2, 8).Entries, 2u);
  EXPECT_FALSE(MeasureDisk({top}, 100, 3).TooDeep);
  EXPECT_TRUE(MeasureDisk({top}, 100, 2).TooDeep);
}

}  // namespace
}  // namespace zk::contain
