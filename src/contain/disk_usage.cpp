// The walk that measures what a folder holds on disk.
#include "contain/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace zk::contain {

namespace {

// The walk of one tree, on the device its root is on.
struct usageWalk {
  dev_t device;
  size_t maxEntries;
  size_t maxDepth;
  DiskUsage use;
};

bool walkOver(const usageWalk& w) { return w.use.Entries > w.maxEntries || w.use.TooDeep; }

// Adds what is below the folder open at dir. A folder a command closed to
// this user (the commands' own, when they run as it) is opened for the
// read and closed again: nothing hides bytes from the measure.
void addBelow(int dir, size_t depth, usageWalk& w) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++w.use.Entries > w.maxEntries) break;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Another file system mounted inside is not what the folder's users wrote.
    if (st.st_dev != w.device) continue;
    w.use.Bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth >= w.maxDepth) {
      w.use.TooDeep = true;
      break;
    }
    int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && errno == EACCES && st.st_uid == ::geteuid()) {
      // Never through a link: a command that swaps one in after the stat
      // would have this user's mode change land on whatever it names.
      const mode_t mode = st.st_mode & 07777;
      if (::fchmodat(::dirfd(d), e->d_name, mode | 0500, AT_SYMLINK_NOFOLLOW) == 0) {
        sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::fchmodat(::dirfd(d), e->d_name, mode, AT_SYMLINK_NOFOLLOW);
      }
    }
    if (sub >= 0) addBelow(sub, depth + 1, w);
    if (walkOver(w)) break;
  }
  ::closedir(d);
}

}  // namespace

DiskUsage MeasureDisk(const std::vector<std::string>& trees, size_t max_entries, size_t max_depth) {
  DiskUsage total;
  for (const auto& tree : trees) {
    struct stat st;
    if (::lstat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    usageWalk w{st.st_dev, max_entries - std::min(max_entries, total.Entries), max_depth, {}};
    w.use.Bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    const int dir = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) addBelow(dir, 1, w);
    total.Bytes += w.use.Bytes;
    total.Entries += w.use.Entries;
    total.TooDeep = total.TooDeep || w.use.TooDeep;
    if (total.Entries > max_entries || total.TooDeep) break;
  }
  return total;
}

}  // namespace zk::contain
