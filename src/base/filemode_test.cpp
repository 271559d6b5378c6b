#include "base/filemode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace zk::base {
namespace {

TEST(FileModeString, TypeLettersThenPermissions) {
  struct modeCase {
    mode_t mode;
    std::string want;
  };
  // clang-format off
  const std::vector<modeCase> cases = {
      {S_IFREG | 0644,           "-rw-r--r--"},
      {S_IFREG | 0,              "----------"},
      {S_IFDIR | 0755,           "drwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFIFO | 0600,           "prw-------"},
      {S_IFSOCK | 0755,          "Srwxr-xr-x"},
      {S_IFCHR | 0666,           "Dcrw-rw-rw-"},
      {S_IFBLK | 0660,           "Drw-rw----"},
      {S_IFLNK | 0777,           "Lrwxrwxrwx"},
      {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
  };
  // clang-format on
  for (const modeCase& c : cases) EXPECT_EQ(FileModeString(c.mode), c.want) << std::oct << c.mode;
}

}  // namespace
}  // namespace zk::base
