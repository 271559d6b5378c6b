// The watch of a view's shown folders: what appears in one while a command
// runs is masked, and its subscribers told, the moment it appears rather
// than before the next command. A mount makes no inotify event: a change of
// this process's mount table makes the next look compare the folders at,
// above or below a mount point that changed. The host's other mounts (a
// container runtime's, an automounter's) cost a read of the table.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/view_guard.h"

namespace zk::contain {

namespace {

// What may make a folder's entries show something new: an entry made,
// moved in or given other modes or owners; the folder itself gone.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The mount table of this process's mount namespace, the host's as the
// runner sees it (a sandbox's own mounts are not in it): poll gives
// POLLPRI once for each change since the last poll of this descriptor.
int openMountTable() { return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); }

// Whether the mount table changed since fd was last polled.
bool mountsMoved(int fd) {
  struct pollfd p = {fd, POLLPRI, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
}

// A mount point as mountinfo writes it: space, tab, newline and backslash
// as \ooo.
std::string unescapeMountPoint(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The mount point of a mountinfo line: "<id> <parent> <major:minor> <root>
// <mount point> ..."; "" when it has none.
std::string mountPointOf(std::string_view line) {
  std::string_view rest = line;
  for (int field = 0; field < 4; ++field) {
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return "";
    rest.remove_prefix(sp + 1);
  }
  return unescapeMountPoint(rest.substr(0, rest.find(' ')));
}

// The mount table as it is now (mountLines).
Result<std::vector<std::string>> readMountTable() {
  auto table = base::ReadFile("/proc/self/mountinfo");
  if (!table) return base::Fail(table.error());
  return mountLines(*table);
}

std::string watchLimit() {
  auto text = base::ReadFile("/proc/sys/fs/inotify/max_user_watches");
  return text ? base::TrimSpace(*text) : "unknown";
}

}  // namespace

struct folderWatch {
  int fd = -1;                          // the inotify instance
  int stop = -1;                        // an eventfd that ends the thread
  int mounts = -1;                      // the mount table, polled by the thread to wake it
  int mountsNow = -1;                   // the mount table, polled (mu held) by the look that compares
  std::map<int, std::string> folders;   // watch descriptor -> folder
  std::set<std::string> changed;        // seen since the last read, not yet drained
  bool lost = false;                    // the kernel's queue overflowed: compare every folder
  std::vector<std::string> mountTable;  // as the last look read it (mountLines)
  std::thread thread;

  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void(const std::string&)>> subscribers;

  ~folderWatch() {
    if (stop >= 0) {
      const uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    for (int open : {fd, stop, mounts, mountsNow}) {
      if (open >= 0) ::close(open);
    }
  }

  // With rec's mu held: the folders of rec a change of the mount table
  // since its last look touched, to compare; every folder read again when
  // the table cannot be read.
  std::vector<std::string> mountsTouched(ScanRecord& rec) {
    // Its own descriptor, polled only here: the thread's poll of the other
    // cannot take the change from the look that must compare.
    if (!mountsMoved(mountsNow)) return {};
    auto table = readMountTable();
    if (!table) {
      for (auto& [path, stamp] : rec.folders) stamp.unsettled = true;
      lost = true;
      return {};
    }
    // Changes that came together are one difference of two tables.
    std::vector<std::string> compare;
    for (const auto& t : touchedByMounts(rec.folders, changedMountPoints(mountTable, *table))) {
      if (t.holds) rec.folders.at(t.path).unsettled = true;
      compare.push_back(t.path);
    }
    mountTable = std::move(*table);
    return compare;
  }

  // What the kernel queued, into changed (mu held, or the thread's own).
  void drain() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) {
          lost = true;
          continue;
        }
        auto it = folders.find(e->wd);
        if (it == folders.end()) continue;
        changed.insert(it->second);
        if ((e->mask & IN_IGNORED) != 0) folders.erase(it);
      }
    }
  }
};

ScanRecord::ScanRecord() = default;
ScanRecord::~ScanRecord() = default;

Result<> watchFolder(ScanRecord& rec, int fd, const std::string& path) {
  if (!rec.watch) return {};
  // Through the descriptor: the folder read, whatever is at its name now.
  const std::string self = base::Sprintf("/proc/self/fd/%d", fd);
  const int wd = ::inotify_add_watch(rec.watch->fd, self.c_str(), kWatchMask);
  if (wd < 0) {
    const int err = errno;
    return base::Fail(base::Errorf(
        "containment: the shown folder %s cannot be watched (%s; fs.inotify.max_user_watches is %s, and this view "
        "watches %d folders), so what appears in it while a command runs could reach that command: raise the bound "
        "or name smaller folders",
        path, std::strerror(err), watchLimit(), rec.watch->folders.size()));
  }
  rec.watch->folders[wd] = path;
  return {};
}

std::optional<std::vector<std::pair<std::string, size_t>>> watchedChanges(ScanRecord& rec) {
  if (!rec.watch) return std::nullopt;
  folderWatch& w = *rec.watch;
  w.drain();
  const std::vector<std::string> touched = w.mountsTouched(rec);
  if (w.lost) {
    w.lost = false;
    w.changed.clear();
    return std::nullopt;
  }
  std::set<std::string> read = std::move(w.changed);
  w.changed.clear();
  for (auto& [path, depth] : foldersMoved(rec, touched)) read.insert(std::move(path));
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& path : read) {
    auto at = rec.folders.find(path);
    if (at != rec.folders.end()) out.emplace_back(path, at->second.depth);
  }
  return out;
}

std::vector<std::string> mountLines(std::string_view table) {
  std::vector<std::string> lines;
  for (const auto& line : base::TextLines(table)) {
    if (!line.empty()) lines.emplace_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> changedMountPoints(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after) {
  // A whole line: a remount, a move or a mount stacked on another is a
  // line that differs, whatever field moved.
  std::vector<std::string> differ;
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(differ));
  std::set<std::string> points;
  for (const auto& line : differ) {
    if (std::string point = mountPointOf(line); point.starts_with('/')) points.insert(std::move(point));
  }
  return {points.begin(), points.end()};
}

std::vector<mountTouched> touchedByMounts(const std::map<std::string, folderStamp>& folders,
                                          const std::vector<std::string>& points) {
  std::map<std::string, bool> touched;  // path -> holds a point
  for (const auto& point : points) {
    if (!point.starts_with('/')) continue;
    // At it and below it: one range of the ordered folders.
    const std::string below = point == "/" ? point : point + "/";
    for (auto it = folders.lower_bound(below); it != folders.end() && it->first.starts_with(below); ++it) {
      touched.try_emplace(it->first, false);
    }
    if (folders.contains(point)) touched.try_emplace(point, false);
    // Above it: one folder a level.
    bool holder = true;
    for (std::string up = point; up != "/";) {
      up = base::DirPath(up);
      if (folders.contains(up)) touched[up] = touched[up] || holder;
      holder = false;
    }
  }
  std::vector<mountTouched> out;
  for (const auto& [path, holds] : touched) out.push_back({.path = path, .holds = holds});
  return out;
}

void notifyMasked(ScanRecord& rec, const std::string& what) {
  if (!rec.watch) return;
  for (const auto& [id, fn] : rec.watch->subscribers) fn(what);
}

ViewWatch::~ViewWatch() {
  if (!record_) return;
  // The last subscription ends the watch: its folders' watches are the
  // system's, bounded per user, and held only while an attempt runs.
  std::unique_ptr<folderWatch> ending;
  {
    const std::lock_guard lock(record_->mu);
    if (!record_->watch) return;
    record_->watch->subscribers.erase(id_);
    if (record_->watch->subscribers.empty()) ending = std::move(record_->watch);
  }
}

namespace {

// Reads again, the moment the kernel reports a change, what changed; tells
// the subscribers what that masked.
// w is handed over rather than read from rec: the watch may end (and rec
// let go of it) before this thread first runs; its destructor joins this.
void watchLoop(ScanRecord* rec, folderWatch* watch) {
  folderWatch& w = *watch;
  for (;;) {
    struct pollfd fds[3] = {{w.fd, POLLIN, 0}, {w.stop, POLLIN, 0}, {w.mounts, POLLPRI, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    std::unique_lock lock(rec->mu);
    // A look waiting for the lock goes first: its command waits on it, and
    // it does what this would (what is left is found below).
    rec->looked.wait(lock, [rec] { return rec->looking.load() == 0; });
    // Ended while this waited for the lock: the stop is read next.
    if (rec->watch.get() != &w) continue;
    auto refreshed = refreshRecord(base::Context::Background(), *rec);
    const std::string what = refreshed ? base::JoinStrings(*refreshed, ", ") : refreshed.error().Message();
    if (!what.empty()) notifyMasked(*rec, what);
  }
}

}  // namespace

Result<std::unique_ptr<ViewWatch>> WatchView(const std::shared_ptr<const View>& view,
                                             std::function<void(const std::string& masked)> on_masked) {
  if (!view || !view->Record) {
    return base::Fail(base::NewError("containment: a view made without a scan cannot be watched"));
  }
  const std::shared_ptr<ScanRecord>& rec = view->Record;
  {
    const std::lock_guard lock(rec->mu);
    if (rec->failed) return base::Fail(rec->failed);
    if (!rec->watch) {
      auto w = std::make_unique<folderWatch>();
      w->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      w->stop = ::eventfd(0, EFD_CLOEXEC);
      if (w->fd < 0 || w->stop < 0) {
        return base::Fail(base::Errorf(
            "containment: the shown folders cannot be watched (inotify: %s; fs.inotify.max_user_instances bounds "
            "them), so what appears in one while a command runs could reach that command",
            std::strerror(errno)));
      }
      w->mounts = openMountTable();
      w->mountsNow = openMountTable();
      // Read after both are open: a change after this read is a change
      // either descriptor reports.
      Result<std::vector<std::string>> table = base::Fail(Error());
      if (w->mounts < 0 || w->mountsNow < 0) {
        table = base::Fail(base::Errorf("/proc/self/mountinfo: %s", std::strerror(errno)));
      } else {
        table = readMountTable();
      }
      if (!table) {
        return base::Fail(base::Errorf(
            "containment: the mount table cannot be watched (%v), so what is mounted in a shown folder while a "
            "command runs could reach that command",
            table.error()));
      }
      // A mount made before the watch, since the folders were read: what
      // holds a mount point is read again with the rest below.
      for (const auto& t : touchedByMounts(rec->folders, changedMountPoints({}, *table))) {
        if (t.holds) rec->folders.at(t.path).unsettled = true;
      }
      w->mountTable = std::move(*table);
      rec->watch = std::move(w);
      // Every folder read so far, watched now; what changed before the
      // watch took it is read again below, as a refresh without one would.
      for (const auto& [path, stamp] : rec->folders) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        auto watched = watchFolder(*rec, fd, path);
        ::close(fd);
        if (!watched) {
          rec->failed = watched.error();
          rec->watch.reset();
          return base::Fail(rec->failed);
        }
      }
      rec->watch->lost = true;
      auto refreshed = refreshRecord(base::Context::Background(), *rec);
      if (!refreshed) return base::Fail(refreshed.error());
      rec->watch->thread = std::thread(watchLoop, rec.get(), rec->watch.get());
    }
    const uint64_t id = rec->watch->nextID++;
    rec->watch->subscribers[id] = std::move(on_masked);
    return std::make_unique<ViewWatch>(rec, id);
  }
}

}  // namespace zk::contain
