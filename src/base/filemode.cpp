#include "base/filemode.h"

#include <sys/stat.h>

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

}  // namespace zk::base
