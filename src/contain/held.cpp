// What an attempt's processes hold on disk without a name: a file unlinked
// while open, or made with O_TMPFILE, holds its blocks for as long as a
// descriptor or a mapping keeps it, and no walk over names finds it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "contain/contain_internal.h"
#include "contain/disk_usage.h"
#include "contain/hold_internal.h"

namespace zk::contain {

namespace {

using fileKey = std::pair<dev_t, ino_t>;

// A process or thread as a listing sees it: its id and when it started (an
// id used again is another one).
struct taskKey {
  pid_t id = 0;
  uint64_t start = 0;
  auto operator<=>(const taskKey&) const = default;
};

// A process of the tree and its threads, as one listing found them.
struct listedProcess {
  taskKey process;
  std::vector<taskKey> threads;  // live ones
};

// The measure of one round: what was found, by file.
struct heldWalk {
  std::set<dev_t> devices;
  std::map<fileKey, uint64_t> counted;  // blocks read through a descriptor or a mapping
  std::set<fileKey> unmeasured;         // mapped with no name left, its size unreadable
  std::set<pid_t> unreadable;
  size_t carriers = 0;  // sockets and rings the command's processes keep open
};

pid_t idOf(const char* name) { return static_cast<pid_t>(std::strtol(name, nullptr, 10)); }

// Whether the task read at dir still runs: one that ended while it was
// read (its folder then reads as closed) kept nothing from this one.
bool stillLive(const std::string& dir) {
  taskStat st;
  return readStat(dir + "/stat", st) && !ended(st);
}

// The live threads of process pid (its first one too, while it runs).
std::vector<taskKey> liveThreads(pid_t pid) {
  std::vector<taskKey> threads;
  const std::string dir = base::Sprintf("/proc/%d/task", pid);
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return threads;
  while (struct dirent* e = ::readdir(tasks)) {
    if (!isDigits(e->d_name)) continue;
    taskStat st;
    // A thread that ended holds nothing; the first one of a process whose
    // other threads run reads as a zombie and lists nothing.
    if (readStat(dir + "/" + e->d_name + "/stat", st) && !ended(st)) {
      threads.push_back({idOf(e->d_name), st.start});
    }
  }
  ::closedir(tasks);
  std::sort(threads.begin(), threads.end());
  return threads;
}

// Every process below the shepherds, and the shepherds, with their live
// threads: a process that leaves its parent is handed to the shepherd (a
// subreaper) or to the sandbox's first process, so it stays below.
std::vector<listedProcess> treeBelow(const std::vector<pid_t>& shepherds) {
  std::unordered_map<pid_t, std::vector<taskKey>> children;
  std::unordered_map<pid_t, uint64_t> starts;
  if (DIR* proc = ::opendir("/proc"); proc != nullptr) {
    while (struct dirent* e = ::readdir(proc)) {
      if (!isDigits(e->d_name)) continue;
      taskStat st;
      if (!readStat(base::Sprintf("/proc/%s/stat", e->d_name), st)) continue;
      const pid_t pid = idOf(e->d_name);
      starts[pid] = st.start;
      if (st.parent > 0) children[st.parent].push_back({pid, st.start});
    }
    ::closedir(proc);
  }
  std::vector<taskKey> found;
  for (pid_t s : shepherds) found.push_back({s, starts[s]});
  std::set<pid_t> seen(shepherds.begin(), shepherds.end());
  for (size_t i = 0; i < found.size(); ++i) {
    auto it = children.find(found[i].id);
    if (it == children.end()) continue;
    for (const taskKey& child : it->second) {
      if (seen.insert(child.id).second) found.push_back(child);
    }
  }
  std::vector<listedProcess> tree;
  tree.reserve(found.size());
  for (const taskKey& p : found) tree.push_back({p, liveThreads(p.id)});
  return tree;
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

// The descriptor table of the thread whose /proc folder is task (a thread
// that called unshare(CLONE_FILES) has one of its own); false when it
// could not be read. Its own says whether the process may be unreadable
// (a shepherd: this program's own fork, never dumpable).
bool addTable(pid_t pid, const std::string& task, heldWalk& w, bool ours) {
  const std::string dir = task + "/fd";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (denied(errno) && !ours && stillLive(task)) w.unreadable.insert(pid);
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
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
  return true;
}

// Whether threads a and b share one descriptor table; false when that
// cannot be told (the table is read again: its files count once anyway).
bool sameTable(pid_t a, pid_t b) { return ::syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0) == 0; }

// Every descriptor table of the process (those its threads share read
// once) and its executable; the folder its mappings are read through, ""
// for none. Each thread is compared with the first table read and the last
// one: threads share their process's table unless they unshared it, so a
// thread of its own is read, never skipped.
std::string addOpen(const listedProcess& p, heldWalk& w, bool ours) {
  std::string mapsDir;
  pid_t first = 0, last = 0;
  for (const taskKey& t : p.threads) {
    if (first != 0 && (sameTable(first, t.id) || (last != first && sameTable(last, t.id)))) continue;
    // A thread's own /proc/<tid> folder shows its table, and the process
    // through it (its mapped files included) while its first thread is a
    // zombie.
    const std::string task = base::Sprintf("/proc/%d", t.id);
    if (!addTable(p.process.id, task, w, ours)) continue;
    if (first == 0) {
      first = t.id;
      mapsDir = task;
      struct stat st;
      if (::stat((task + "/exe").c_str(), &st) == 0) addUnnamed(st, w);
    }
    last = t.id;
  }
  return mapsDir;
}

// The process's mappings of files with no name left, read at task.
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

void CommandTally::Add(pid_t shepherd, FreezerCgroup freezer) {
  std::lock_guard lock(mu_);
  commands_.push_back({shepherd, std::move(freezer)});
}

void CommandTally::Remove(pid_t shepherd) {
  std::lock_guard lock(mu_);
  std::erase_if(commands_, [shepherd](const listed& c) { return c.shepherd == shepherd; });
}

HeldUsage CommandTally::HeldUnnamed(const std::vector<std::string>& trees, const std::function<void()>& look) const {
  heldWalk w;
  for (const auto& tree : trees) {
    struct stat st;
    if (::lstat(tree.c_str(), &st) == 0) w.devices.insert(st.st_dev);
  }
  std::lock_guard lock(mu_);
  if (commands_.empty() || w.devices.empty()) {
    if (look) look();
    return {};
  }
  std::vector<pid_t> shepherds;
  std::vector<FreezerCgroup> freezers;
  for (const auto& c : commands_) {
    shepherds.push_back(c.shepherd);
    freezers.push_back(c.freezer);
  }
  auto ours = [&](pid_t pid) { return std::find(shepherds.begin(), shepherds.end(), pid) != shepherds.end(); };

  HeldUsage held;
  // One still picture for the look and the read, let go on every way out:
  // frozen in the commands' cgroups, else stopped by signal.
  std::optional<cgroupFreeze> frozen(std::in_place, freezers);
  std::optional<stoppedTree> stopped;
  held.Frozen = frozen->Whole();
  if (!held.Frozen) {
    frozen.reset();
    stopped.emplace(shepherds);
    held.Stopped = stopped->Whole();
    held.Unsteady = !held.Stopped;
  }
  if (look) look();
  // Every descriptor first: a mapped file another process keeps open is
  // measured through that.
  std::map<pid_t, std::string> mapped;
  for (const auto& p : treeBelow(shepherds)) {
    if (std::string dir = addOpen(p, w, ours(p.process.id)); !dir.empty()) mapped[p.process.id] = std::move(dir);
  }
  for (const auto& [pid, dir] : mapped) addMapped(pid, dir, w, ours(pid));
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
