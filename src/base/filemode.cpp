#include "base/filemode.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zk::base {

std::string FileModeString(mode_t mode) {
  std::string out;
  // In the order of "dalTLDpSugct?"; the append, exclusive, temporary and
  // irregular letters (a l T ?) have no stat counterpart here.
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRWX[i] : '-';
  return out;
}

namespace {

// The password entry of uid, copied out of the buffer it was read into.
struct userEntry {
  std::string name;
  gid_t gid = 0;
};

bool lookUpUser(uid_t uid, userEntry& out) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  out.name = pw.pw_name;
  out.gid = pw.pw_gid;
  return true;
}

// Whether gid is the owner's private group: nobody else is in it.
bool ownersPrivateGroup(const struct stat& st) {
  userEntry owner;
  if (!lookUpUser(st.st_uid, owner) || owner.gid != st.st_gid) return false;
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (owner.name != gr.gr_name) return false;
  for (char** m = gr.gr_mem; m && *m; ++m) {
    if (owner.name != *m) return false;
  }
  return true;
}

bool othersMay(const struct stat& st, mode_t group_bit, mode_t other_bit) {
  if (st.st_mode & other_bit) return true;
  return (st.st_mode & group_bit) && !ownersPrivateGroup(st);
}

}  // namespace

bool OthersMayWrite(const struct stat& st) { return othersMay(st, S_IWGRP, S_IWOTH); }

bool OthersMayRead(const struct stat& st) { return othersMay(st, S_IRGRP, S_IROTH); }

std::string UserName(uid_t uid) {
  userEntry u;
  if (lookUpUser(uid, u)) return u.name;
  return "uid " + std::to_string(uid);
}

}  // namespace zk::base
