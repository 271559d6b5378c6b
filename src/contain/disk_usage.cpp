// The walk that measures what a folder holds on disk.
#include "contain/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/path.h"

namespace zk::contain {

namespace {

// The walk of one tree, on the device its root is on.
struct usageWalk {
  dev_t device;
  size_t maxEntries;
  size_t maxDepth;
  DiskUsage use;
};

bool walkOver(const usageWalk& w) { return w.use.Entries > w.maxEntries || w.use.TooDeep || !w.use.Unseen.empty(); }

void unseen(usageWalk& w, const std::string& path, int err) {
  if (!w.use.Unseen.empty()) return;
  w.use.Unseen = path;
  w.use.UnseenErr = err;
}

// The folder name in parent (st, as read without following it) opened for
// the walk. A folder of this user closed to it (a command that runs as it
// closed it after filling it) is opened for the walk, opened_up said, and
// closed again by putBack once its entries are read: nothing hides bytes
// from the measure. Root reads every folder as it is.
int openFolder(int parent, const char* name, const struct stat& st, bool& opened_up) {
  opened_up = false;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const mode_t mode = st.st_mode & 07777;
  const bool closed = fd < 0 ? errno == EACCES : (mode & S_IXUSR) == 0;
  if (!closed || st.st_uid != ::geteuid() || ::geteuid() == 0) return fd;
  const int err = errno;
  // Never through a link: a command that swaps one in after the stat
  // would have this user's mode change land on whatever it names.
  if (::fchmodat(parent, name, mode | S_IRUSR | S_IXUSR, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = err;
    return fd;
  }
  opened_up = true;
  if (fd >= 0) ::close(fd);
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The mode a command gave its folder, once the walk is done with it.
void putBack(int parent, const char* name, const struct stat& st) {
  ::fchmodat(parent, name, st.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
}

// Adds what is below the folder at path, open at dir (taken). An entry
// gone between its listing and its stat held nothing; one that cannot be
// read stops the walk as Unseen.
void addBelow(int dir, const std::string& path, size_t depth, usageWalk& w) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    unseen(w, path, errno);
    ::close(dir);
    return;
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) unseen(w, path, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++w.use.Entries > w.maxEntries) break;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      unseen(w, path + "/" + e->d_name, errno);
      break;
    }
    // Another file system mounted inside is not what the folder's users wrote.
    if (st.st_dev != w.device) continue;
    w.use.Bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth >= w.maxDepth) {
      w.use.TooDeep = true;
      break;
    }
    bool opened_up = false;
    const int sub = openFolder(::dirfd(d), e->d_name, st, opened_up);
    const int err = errno;
    if (sub >= 0) addBelow(sub, path + "/" + e->d_name, depth + 1, w);
    if (opened_up) putBack(::dirfd(d), e->d_name, st);
    if (sub < 0 && err != ENOENT) unseen(w, path + "/" + e->d_name, err);
    if (walkOver(w)) break;
  }
  ::closedir(d);
}

}  // namespace

DiskUsage MeasureDisk(const std::vector<std::string>& trees, size_t max_entries, size_t max_depth) {
  DiskUsage total;
  for (const auto& tree : trees) {
    const std::string parent = base::DirPath(tree), name = base::BasePath(tree);
    const int up = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (up < 0 || ::fstatat(up, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      if (up >= 0) ::close(up);
      continue;
    }
    usageWalk w{st.st_dev, max_entries - std::min(max_entries, total.Entries), max_depth, {}};
    w.use.Bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    bool opened_up = false;
    const int dir = openFolder(up, name.c_str(), st, opened_up);
    const int err = errno;
    if (dir >= 0) addBelow(dir, tree, 1, w);
    if (opened_up) putBack(up, name.c_str(), st);
    if (dir < 0 && err != ENOENT) unseen(w, tree, err);
    ::close(up);
    total.Bytes += w.use.Bytes;
    total.Entries += w.use.Entries;
    total.TooDeep = total.TooDeep || w.use.TooDeep;
    if (total.Unseen.empty()) {
      total.Unseen = w.use.Unseen;
      total.UnseenErr = w.use.UnseenErr;
    }
    if (total.Entries > max_entries || total.TooDeep || !total.Unseen.empty()) break;
  }
  return total;
}

}  // namespace zk::contain
