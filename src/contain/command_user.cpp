// The user a root runner's commands run as, and handing the folders they
// work in to that user and back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "contain/contain.h"
#include "contain/contain_internal.h"

namespace zk::contain {

namespace {

// One folder of the walk: its identity, and the names in it not yet seen.
struct walkLevel {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  size_t next = 0;
  size_t pathLen = 0;  // of the walk's path before this folder's name was added
};

// The names in the folder open at dir (which stays open).
Result<std::vector<std::string>> namesIn(int dir, const std::string& path) {
  const int copy = ::dup(dir);
  if (copy < 0) return base::Fail(base::MakePathError("open", path, errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return base::Fail(base::MakePathError("open", path, errno));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// The tree below the open folder dir given to uid:gid, however deep: one
// folder open at a time, the way back up by "..", checked to be the folder
// the walk came down from. A tree a command made decides nothing about
// whether its hand-over can be done, only what is handed over.
Error chownBelow(int dir, const std::string& top, uid_t uid, gid_t gid) {
  std::string path = top;
  std::vector<walkLevel> levels;
  auto enter = [&](int fd) -> Error {
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::MakePathError("stat", path, errno);
    auto names = namesIn(fd, path);
    if (!names) return names.error();
    levels.push_back({.dev = st.st_dev, .ino = st.st_ino, .names = std::move(*names), .next = 0, .pathLen = 0});
    return Error();
  };
  if (Error e = enter(dir)) {
    ::close(dir);
    return e;
  }
  Error err;
  while (!levels.empty()) {
    walkLevel& at = levels.back();
    if (at.next == at.names.size()) {
      const size_t back_to = at.pathLen;
      levels.pop_back();
      if (levels.empty()) break;
      const int up = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != levels.back().dev || st.st_ino != levels.back().ino) {
        if (up >= 0) ::close(up);
        if (!err) err = base::Errorf("%s: moved while it was handed over", path);
        break;
      }
      ::close(dir);
      dir = up;
      path.resize(back_to);
      continue;
    }
    const std::string name = at.names[at.next++];
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A file linked from elsewhere is someone else's too: left as it is.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) continue;
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 &&
        !err) {
      err = base::MakePathError("chown", path + "/" + name, errno);
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;  // replaced meanwhile: not followed
    const size_t len = path.size();
    path += "/" + name;
    if (Error e = enter(sub)) {
      ::close(sub);
      path.resize(len);
      if (!err) err = e;
      continue;
    }
    levels.back().pathLen = len;
    ::close(dir);
    dir = sub;
  }
  ::close(dir);
  return err;
}

// Whether uid (whose group is gid, and no other) may pass through st.
bool passable(const struct stat& st, uid_t uid, gid_t gid) {
  if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == gid) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

}  // namespace

std::optional<uid_t> CommandUser() {
  if (namespaces().dropRoot.empty()) return std::nullopt;
  return static_cast<uid_t>(kCommandUID);
}

Result<> chownTree(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::MakePathError("lstat", path, errno));
  if ((st.st_uid != uid || st.st_gid != gid) && ::lchown(path.c_str(), uid, gid) != 0) {
    return base::Fail(base::MakePathError("chown", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::Fail(base::MakePathError("open", path, errno));
  if (Error err = chownBelow(dir, path, uid, gid)) return base::Fail(err);
  return {};
}

Result<> GiveToCommands(const std::string& path) {
  auto user = CommandUser();
  if (!user) return {};
  return chownTree(path, *user, static_cast<gid_t>(*user));
}

Result<> TakeFromCommands(const std::string& path) {
  if (!CommandUser()) return {};
  return chownTree(path, ::geteuid(), ::getegid());
}

std::vector<std::string> SandboxCommandPrefix() { return namespaces().dropRoot; }

SandboxReach::SandboxReach(const View& view) : on_(CommandUser().has_value()) {
  // The root is bubblewrap's own, with the system's folders bound in it.
  mounts_ = {{"/", ""}};
  for (const auto& p : kSystemPaths) mounts_.push_back({p.Path, p.Path});
  for (const auto& p : {"/tmp", "/run", "/var/run"}) mounts_.push_back({p, ""});
  for (const auto* list : {&view.SeatPaths, &view.GoFolders}) {
    for (const auto& p : *list) mounts_.push_back({p, p});
  }
}

void SandboxReach::Mounted(const std::string& dest, const std::string& source) {
  if (!on_ || !dest.starts_with("/")) return;
  const std::string path = base::CleanPath(dest);
  mounts_.push_back({path, source});
  std::erase_if(made_, [&](const std::string& m) { return base::Within(path, m); });
}

std::vector<Mount> SandboxReach::Before(const std::string& dest) {
  std::vector<Mount> args;
  if (!on_ || !dest.starts_with("/")) return args;
  const uid_t user = kCommandUID;
  const std::string path = base::CleanPath(dest);
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string above = path.substr(0, at);
    // What is at `above` now: the latest mount over it, at it or above.
    const mount* over = nullptr;
    for (const auto& m : mounts_) {
      if (base::Within(m.dest, above)) over = &m;
    }
    if (over == nullptr) break;
    if (std::find(made_.begin(), made_.end(), above) != made_.end()) continue;
    if (over->dest == above && over->source.empty()) continue;  // a tmpfs of its own: open
    struct stat st;
    const std::string host = over->dest == "/" ? above : over->source + above.substr(over->dest.size());
    const bool exists = !over->source.empty() && ::stat(host.c_str(), &st) == 0;
    if (!exists) {
      // bubblewrap would make it, root's and closed (0700): made passable.
      args.push_back({.What = Mount::Kind::Dir, .For = Mount::Role::Reach, .Source = "", .Dest = above, .Perms = 0755});
      made_.push_back(above);
    } else if (!passable(st, user, static_cast<gid_t>(user))) {
      // A folder the user cannot pass (a 0700 one of root's): an empty one
      // over it, in which the way to dest is made.
      args.push_back(
          {.What = Mount::Kind::Tmpfs, .For = Mount::Role::Reach, .Source = "", .Dest = above, .Perms = 0755});
      mounts_.push_back({above, ""});
    }
  }
  return args;
}

}  // namespace zk::contain
