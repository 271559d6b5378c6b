// The launch as data: the view's part every sandbox starts with, the
// copies that close it, and the one place it becomes bubblewrap's
// arguments.
#include "contain/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.h"
#include "contain/contain_internal.h"

namespace zk::contain {

namespace {

// /run is covered by an empty, read-only tmpfs: it never holds more than
// the mount points of what is bound back into it.
constexpr uint64_t kRunCoverBytes = 64 * 1024;

Mount mountOf(Mount::Kind what, Mount::Role role, std::string source, std::string dest, int perms = -1,
              uint64_t size = 0) {
  return {
      .What = what, .For = role, .Source = std::move(source), .Dest = std::move(dest), .Perms = perms, .Size = size};
}

void append(std::vector<Mount>& to, std::vector<Mount> more) {
  for (auto& m : more) to.push_back(std::move(m));
}

// Covers /run (agent, bus and daemon sockets, the runtime directories of
// every user) with an empty read-only tmpfs, bringing back only the file
// name resolution reads when /etc/resolv.conf points into it; covers the
// runtime directory and the agent socket this process was given when they
// live elsewhere.
void coverRuntime(std::vector<Mount>& a) {
  using K = Mount::Kind;
  constexpr Mount::Role r = Mount::Role::Runtime;
  std::vector<std::string> covered;
  for (const char* dir : {"/run", "/var/run"}) {
    struct stat st;
    if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      a.push_back(mountOf(K::Tmpfs, r, "", dir, -1, kRunCoverBytes));
      covered.emplace_back(dir);
    }
  }
  const std::string resolv = realOrClean("/etc/resolv.conf");
  for (const auto& dir : covered) {
    if (resolv != "/etc/resolv.conf" && base::Within(dir, resolv) && resolv != dir) {
      a.push_back(mountOf(K::ReadOnlyBind, r, resolv, resolv));
    }
  }
  for (const auto& dir : covered) a.push_back(mountOf(K::RemountReadOnly, r, "", dir));
  auto outside_covers = [&](const std::string& path) {
    if (!path.starts_with("/") || base::CleanPath(path) == "/") return false;
    for (const auto& dir : covered) {
      if (base::Within(dir, base::CleanPath(path))) return false;
    }
    return !base::Within("/tmp", base::CleanPath(path));
  };
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && outside_covers(xdg) && isDir(xdg)) {
    a.push_back(mountOf(K::Tmpfs, r, "", base::CleanPath(xdg)));
    a.push_back(mountOf(K::RemountReadOnly, r, "", base::CleanPath(xdg)));
  }
  if (const char* sock = std::getenv("SSH_AUTH_SOCK"); sock != nullptr && outside_covers(sock)) {
    struct stat st;
    if (::lstat(sock, &st) == 0 && !S_ISDIR(st.st_mode)) a.push_back(mountOf(K::ReadOnlyBind, r, "/dev/null", sock));
  }
}

void renderMount(const Mount& m, std::vector<std::string>& a) {
  if (m.Perms >= 0) {
    char perms[16];
    std::snprintf(perms, sizeof perms, "%04o", static_cast<unsigned>(m.Perms));
    a.insert(a.end(), {"--perms", perms});
  }
  if (m.Size > 0) a.insert(a.end(), {"--size", std::to_string(m.Size)});
  switch (m.What) {
    case Mount::Kind::Bind:
      a.insert(a.end(), {"--bind", m.Source, m.Dest});
      break;
    case Mount::Kind::ReadOnlyBind:
      a.insert(a.end(), {"--ro-bind", m.Source, m.Dest});
      break;
    case Mount::Kind::Tmpfs:
      a.insert(a.end(), {"--tmpfs", m.Dest});
      break;
    case Mount::Kind::Dir:
      a.insert(a.end(), {"--dir", m.Dest});
      break;
    case Mount::Kind::Symlink:
      a.insert(a.end(), {"--symlink", m.Source, m.Dest});
      break;
    case Mount::Kind::Dev:
      a.insert(a.end(), {"--dev", m.Dest});
      break;
    case Mount::Kind::Proc:
      a.insert(a.end(), {"--proc", m.Dest});
      break;
    case Mount::Kind::RemountReadOnly:
      a.insert(a.end(), {"--remount-ro", m.Dest});
      break;
  }
}

}  // namespace

std::vector<std::string> namespaceFlags(bool user_namespace, bool drop_root) {
  std::vector<std::string> flags = {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts"};
  if (user_namespace) flags.push_back("--unshare-user");
  flags.insert(flags.end(), {"--cap-drop", "ALL"});
  if (drop_root) {
    flags.insert(flags.end(),
                 {"--cap-add", "CAP_DAC_READ_SEARCH", "--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID"});
  }
  return flags;
}

std::vector<Mount> baseMounts(bool drop_root) {
  using K = Mount::Kind;
  constexpr Mount::Role r = Mount::Role::System;
  std::vector<Mount> a;
  for (const auto& p : kSystemPaths) {
    struct stat st;
    if (::lstat(p.Path, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(p.Path, target, sizeof target - 1);
      if (n <= 0) continue;
      a.push_back(mountOf(K::Symlink, r, std::string(target, static_cast<size_t>(n)), p.Path));
    } else if (S_ISDIR(st.st_mode)) {
      a.push_back(mountOf(K::ReadOnlyBind, r, p.Path, p.Path));
    }
  }
  a.push_back(mountOf(K::Dev, r, "", "/dev"));
  a.push_back(mountOf(K::Proc, r, "", "/proc"));
  // /tmp is everybody's, as on the host, when the command is not the user
  // that mounts it.
  a.push_back(mountOf(K::Tmpfs, r, "", "/tmp", drop_root ? 01777 : -1, kSandboxTmpBytes));
  return a;
}

void addMasks(const View& view, Launch& launch, const std::vector<std::string>& shown,
              const std::vector<std::string>& own, SandboxReach& reach) {
  using K = Mount::Kind;
  constexpr Mount::Role r = Mount::Role::Mask;
  std::vector<Mount>& a = launch.Mounts;
  for (const auto& m : view.Masks) {
    bool seen = false;
    for (const auto& s : shown) seen = seen || (s.starts_with("/") && base::Within(s, m.Path));
    if (!seen) continue;
    struct stat st;
    if (::lstat(m.Path.c_str(), &st) != 0) continue;
    append(a, reach.Before(m.Path));
    launch.Masks.push_back(m.Path);
    if (!S_ISDIR(st.st_mode)) {
      a.push_back(mountOf(K::ReadOnlyBind, r, "/dev/null", m.Path));
      reach.Mounted(m.Path, "/dev/null");
      continue;
    }
    a.push_back(mountOf(K::Tmpfs, r, "", m.Path, -1, kMaskBytes));
    reach.Mounted(m.Path, "");
    // The way to what the command is given inside is made before the
    // folder turns read-only.
    for (const auto& o : own) {
      if (!o.starts_with("/") || o == m.Path || !base::Within(m.Path, o)) continue;
      const std::string dest = base::CleanPath(o);
      const std::string target = isDir(dest) ? dest : base::DirPath(dest);
      for (size_t at = m.Path.size() + 1; at <= target.size(); ++at) {
        if (at != target.size() && target[at] != '/') continue;
        const std::string step = target.substr(0, at);
        a.push_back(mountOf(K::Dir, r, "", step, 0755));
        reach.Mounted(step, "");
      }
    }
    a.push_back(mountOf(K::RemountReadOnly, r, "", m.Path));
  }
}

Launch viewLaunch(const namespaceState& ns, const View& view, bool unshare_net, const std::vector<std::string>& own,
                  bool go_folders) {
  Launch l;
  l.Flags = namespaceFlags(ns.userNamespace, !ns.dropRoot.empty());
  if (unshare_net) l.Flags.push_back("--unshare-net");
  l.Mounts = baseMounts(!ns.dropRoot.empty());
  coverRuntime(l.Mounts);
  std::vector<std::string> shown = view.System;
  // The folders above a seat's are made passable for the commands' user,
  // as those above any bind are.
  SandboxReach reach(view);
  std::vector<std::string> later, inner = own;
  std::vector<std::string> added = view.SeatPaths;
  if (go_folders) added.insert(added.end(), view.GoFolders.begin(), view.GoFolders.end());
  for (const auto& p : added) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    if (masked(view.Masks, p)) {
      later.push_back(p);
      inner.push_back(p);
      continue;
    }
    append(l.Mounts, reach.Before(p));
    l.Mounts.push_back(mountOf(Mount::Kind::ReadOnlyBind, Mount::Role::Shown, p, p));
    shown.push_back(p);
  }
  addMasks(view, l, shown, inner, reach);
  // A seat's folder inside a masked one (a toolchain under the home) is
  // bound after the masks, and what the scan found in it masked after it.
  for (const auto& p : later) {
    append(l.Mounts, reach.Before(p));
    l.Mounts.push_back(mountOf(Mount::Kind::ReadOnlyBind, Mount::Role::Shown, p, p));
  }
  addMasks(view, l, later, own, reach);
  return l;
}

void addCopies(Launch& launch, const View& view, const std::vector<std::string>& given,
               const std::vector<std::string>& hidden, SandboxReach& reach) {
  auto within_any = [](const std::vector<std::string>& roots, const std::string& path) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
      return r.starts_with("/") && base::Within(base::CleanPath(r), path);
    });
  };
  for (const auto& c : view.Copies) {
    // Only where the launch shows the file: the view's folders, or what
    // the caller gives (a check's checkout), never a covered one.
    if (!InView(view, c.Dest) && !within_any(given, c.Dest)) continue;
    if (within_any(hidden, c.Dest)) continue;
    struct stat st;
    if (::lstat(c.Dest.c_str(), &st) != 0 || ::lstat(c.Source.c_str(), &st) != 0) continue;
    append(launch.Mounts, reach.Before(c.Dest));
    launch.Mounts.push_back(mountOf(Mount::Kind::ReadOnlyBind, Mount::Role::Copy, c.Source, c.Dest));
    reach.Mounted(c.Dest, c.Source);
  }
}

std::vector<std::string> launchArgs(const std::string& bwrap, const Launch& launch, int status_fd,
                                    const std::vector<std::string>& drop_root,
                                    const std::vector<std::string>& command) {
  std::vector<std::string> a = {bwrap};
  // bubblewrap closes it before the command starts: the command's
  // descriptors stay the ones it was given.
  if (status_fd >= 0) a.insert(a.end(), {"--json-status-fd", std::to_string(status_fd)});
  a.insert(a.end(), launch.Flags.begin(), launch.Flags.end());
  for (const auto& m : launch.Mounts) renderMount(m, a);
  if (!launch.Dir.empty()) a.insert(a.end(), {"--chdir", launch.Dir});
  a.push_back("--");
  a.insert(a.end(), drop_root.begin(), drop_root.end());
  a.insert(a.end(), launch.Inner.begin(), launch.Inner.end());
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

Launch Launch::Without(const std::string& path) const {
  Launch l = *this;
  std::erase_if(l.Mounts, [&](const Mount& m) { return m.For == Mount::Role::Mask && base::Within(path, m.Dest); });
  std::erase(l.Masks, path);
  return l;
}

}  // namespace zk::contain
