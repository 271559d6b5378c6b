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

// Group bits count unless the group is the owner's private one (root's
// own group, "root", has no other member); a user or group the machine does
// not know is nobody's private group.
TEST(OthersMay, GroupBitsCountUnlessTheGroupIsTheOwnersOwn) {
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool write, read;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {0, 0, S_IFREG | 0600, false, false},
      {0, 0, S_IFREG | 0640, false, false},
      {0, 0, S_IFREG | 0660, false, false},
      {0, 0, S_IFREG | 0644, false, true},
      {0, 0, S_IFREG | 0602, true, false},
      {0, 0, S_IFDIR | 0755, false, true},
      {0, 0, S_IFDIR | 0775, false, true},
      {0, 0, S_IFDIR | S_ISVTX | 0777, true, true},
      {0, 4242, S_IFREG | 0640, false, true},
      {0, 4242, S_IFREG | 0620, true, false},
      {4242, 4242, S_IFREG | 0660, true, true},
      {4242, 4242, S_IFREG | 0600, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    st.st_mode = c.mode;
    EXPECT_EQ(OthersMayWrite(st), c.write) << c.uid << ":" << c.gid << " " << FileModeString(c.mode);
    EXPECT_EQ(OthersMayRead(st), c.read) << c.uid << ":" << c.gid << " " << FileModeString(c.mode);
  }
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(UserName(4242), "uid 4242");
}

}  // namespace
}  // namespace zk::base
