// What an attempt's processes hold on disk without a name: a file unlinked
// while open, or made with O_TMPFILE, holds its blocks for as long as a
// descriptor or a mapping keeps it, and no walk over names finds it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "contain/disk_usage.h"

namespace zk::contain {

namespace {

using fileKey = std::pair<dev_t, ino_t>;

// The measure of one round: what was found, by file.
struct heldWalk {
  std::set<dev_t> devices;
  std::map<fileKey, uint64_t> counted;  // blocks read through a descriptor or a mapping
  std::set<fileKey> unmeasured;         // mapped with no name left, its size unreadable
  std::set<pid_t> unreadable;
  size_t carriers = 0;  // sockets and rings the command's processes keep open
};

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a /proc/.../stat text says of a task: its state letter and its
// parent, the fields after the last ')' (the command's name may hold
// anything). False when it cannot be read (the task is gone).
bool readStat(const std::string& path, char& state, pid_t& parent) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char* close = std::strrchr(stat, ')');
  int ppid = -1;
  if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
  parent = ppid;
  return true;
}

pid_t parentOf(const char* pid) {
  char state = 0;
  pid_t parent = -1;
  if (!readStat(base::Sprintf("/proc/%s/stat", pid), state, parent)) return -1;
  return parent;
}

bool ended(char state) { return state == 'Z' || state == 'X'; }

// Whether the process read at task still runs: one that ended while it was
// read (its folder then reads as closed) kept nothing from this one.
bool stillLive(const std::string& task) {
  char state = 0;
  pid_t parent = -1;
  return readStat(task + "/stat", state, parent) && !ended(state);
}

// Where a process's descriptors and mappings are read: its own /proc
// folder, or, when its first thread has exited while others run (it then
// reads as a zombie and lists nothing), a live thread's. Empty for a
// process that has ended whole: a zombie holds no files, and its folder
// may read as closed to this user.
std::string liveTaskDir(pid_t pid) {
  const std::string dir = base::Sprintf("/proc/%d", pid);
  char state = 0;
  pid_t parent = -1;
  if (!readStat(dir + "/stat", state, parent)) return dir;  // gone, or unreadable: read as it is
  if (!ended(state)) return dir;
  DIR* tasks = ::opendir((dir + "/task").c_str());
  if (tasks == nullptr) return "";
  std::string live;
  while (struct dirent* e = ::readdir(tasks)) {
    if (!isDigits(e->d_name)) continue;
    // A thread's own /proc/<tid> folder shows the process through it,
    // its mapped files included.
    if (readStat(dir + "/task/" + e->d_name + "/stat", state, parent) && !ended(state)) {
      live = base::Sprintf("/proc/%s", e->d_name);
      break;
    }
  }
  ::closedir(tasks);
  return live;
}

// Every process below the shepherds, and the shepherds: a process that
// leaves its parent is handed to the shepherd (a subreaper) or to the
// sandbox's first process, so it stays below.
std::vector<pid_t> processesBelow(const std::vector<pid_t>& shepherds) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc"); proc != nullptr) {
    while (struct dirent* e = ::readdir(proc)) {
      if (!isDigits(e->d_name)) continue;
      if (const pid_t parent = parentOf(e->d_name); parent > 0) {
        children[parent].push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
      }
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found(shepherds.begin(), shepherds.end());
  std::set<pid_t> seen(found.begin(), found.end());
  for (size_t i = 0; i < found.size(); ++i) {
    auto it = children.find(found[i]);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (seen.insert(child).second) found.push_back(child);
    }
  }
  return found;
}

// st counted when it is a regular file with no name left on a measured
// file system.
bool addUnnamed(const struct stat& st, heldWalk& w) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 0 || !w.devices.contains(st.st_dev)) return false;
  w.counted[{st.st_dev, st.st_ino}] = static_cast<uint64_t>(st.st_blocks) * 512;
  return true;
}

// Whether an error reading a process's /proc files says that this user
// may not read them, rather than that the process is gone.
bool denied(int err) { return err == EACCES || err == EPERM; }

// Whether the descriptor at name in a /proc/<pid>/fd folder can keep other
// files open: a socket, or an io_uring instance.
bool carries(int fd_dir, const char* name, const struct stat& st) {
  if (S_ISSOCK(st.st_mode)) return true;
  char link[64];
  const ssize_t n = ::readlinkat(fd_dir, name, link, sizeof link);
  return n > 0 && std::string_view(link, static_cast<size_t>(n)) == "anon_inode:[io_uring]";
}

// The process's descriptors and executable; its own says whether it may be
// unreadable (a shepherd: this program's own fork, never dumpable).
void addOpen(pid_t pid, const std::string& task, heldWalk& w, bool ours) {
  const std::string dir = task + "/fd";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (denied(errno) && !ours && stillLive(task)) w.unreadable.insert(pid);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (!isDigits(e->d_name)) continue;
    // Followed: the file the descriptor holds, named or not.
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (!ours && carries(::dirfd(d), e->d_name, st)) ++w.carriers;
    addUnnamed(st, w);
  }
  ::closedir(d);
  struct stat st;
  if (::stat((task + "/exe").c_str(), &st) == 0) addUnnamed(st, w);
}

// The process's mappings of files with no name left.
void addMapped(pid_t pid, const std::string& task, heldWalk& w, bool ours) {
  FILE* maps = std::fopen((task + "/maps").c_str(), "re");
  if (maps == nullptr) {
    if (denied(errno) && !ours && stillLive(task)) w.unreadable.insert(pid);
    return;
  }
  char* line = nullptr;
  size_t cap = 0;
  constexpr std::string_view kDeleted = " (deleted)";
  while (::getline(&line, &cap, maps) > 0) {
    std::string_view text(line);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.ends_with(kDeleted)) continue;
    uint64_t start = 0, end = 0, offset = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %*s %" SCNx64 " %x:%x %llu", &start, &end, &offset, &major, &minor,
                    &inode) != 6) {
      continue;
    }
    const fileKey key{makedev(major, minor), static_cast<ino_t>(inode)};
    if (!w.devices.contains(key.first) || w.counted.contains(key)) continue;
    struct stat st;
    const std::string file = task + base::Sprintf("/map_files/%x-%x", start, end);
    if (::stat(file.c_str(), &st) == 0) {
      addUnnamed(st, w);
      continue;
    }
    // Only a privileged user may follow another process's mappings: what
    // the file holds cannot be told from the extent mapped (a page of it
    // may keep gigabytes), so it is not measured at all.
    if (errno != ENOENT) w.unmeasured.insert(key);
  }
  std::free(line);
  std::fclose(maps);
}

}  // namespace

void CommandTally::Add(pid_t shepherd) {
  std::lock_guard lock(mu_);
  shepherds_.push_back(shepherd);
}

void CommandTally::Remove(pid_t shepherd) {
  std::lock_guard lock(mu_);
  std::erase(shepherds_, shepherd);
}

HeldUsage CommandTally::HeldUnnamed(const std::vector<std::string>& trees) const {
  heldWalk w;
  for (const auto& tree : trees) {
    struct stat st;
    if (::lstat(tree.c_str(), &st) == 0) w.devices.insert(st.st_dev);
  }
  std::lock_guard lock(mu_);
  if (shepherds_.empty() || w.devices.empty()) return {};
  const std::vector<pid_t> below = processesBelow(shepherds_);
  auto ours = [&](pid_t pid) { return std::find(shepherds_.begin(), shepherds_.end(), pid) != shepherds_.end(); };
  // Every descriptor first: a mapped file another process keeps open is
  // measured through that.
  std::vector<std::pair<pid_t, std::string>> live;
  for (pid_t pid : below) {
    if (std::string task = liveTaskDir(pid); !task.empty()) live.emplace_back(pid, std::move(task));
  }
  for (const auto& [pid, task] : live) addOpen(pid, task, w, ours(pid));
  for (const auto& [pid, task] : live) addMapped(pid, task, w, ours(pid));
  HeldUsage held;
  held.Unreadable.assign(w.unreadable.begin(), w.unreadable.end());
  held.Carriers = w.carriers;
  for (const auto& [key, bytes] : w.counted) {
    held.Bytes += bytes;
    ++held.Files;
  }
  for (const auto& key : w.unmeasured) {
    if (!w.counted.contains(key)) ++held.Unmeasured;
  }
  return held;
}

}  // namespace zk::contain
