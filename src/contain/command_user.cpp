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

// Folders nested deeper than this are not walked (and the hand-over
// fails): a tree a command made must not exhaust the runner's stack.
constexpr int kMaxTreeDepth = 512;

Error chownBelow(int dir, const std::string& path, uid_t uid, gid_t gid, int depth) {
  if (depth > kMaxTreeDepth) return base::Errorf("%s: folders nested deeper than %d", path, kMaxTreeDepth);
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return base::MakePathError("open", path, errno);
  }
  Error err;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A file linked from elsewhere is someone else's too: left as it is.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) continue;
    if ((st.st_uid != uid || st.st_gid != gid) &&
        ::fchownat(::dirfd(d), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && !err) {
      err = base::MakePathError("chown", path + "/" + name, errno);
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;  // replaced meanwhile: not followed
    if (Error e2 = chownBelow(sub, path + "/" + name, uid, gid, depth + 1); e2 && !err) err = e2;
  }
  ::closedir(d);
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
  if (Error err = chownBelow(dir, path, uid, gid, 1)) return base::Fail(err);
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
