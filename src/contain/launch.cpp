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
// runtime directory and the agent socket the view's settings name when
// they live elsewhere.
void coverRuntime(const View& view, std::vector<Mount>& a) {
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
  if (outside_covers(view.RuntimeDir) && isDir(view.RuntimeDir)) {
    a.push_back(mountOf(K::Tmpfs, r, "", base::CleanPath(view.RuntimeDir), -1, kRunCoverBytes));
    a.push_back(mountOf(K::RemountReadOnly, r, "", base::CleanPath(view.RuntimeDir)));
  }
  if (outside_covers(view.AgentSocket)) {
    struct stat st;
    if (::lstat(view.AgentSocket.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      a.push_back(mountOf(K::ReadOnlyBind, r, "/dev/null", base::CleanPath(view.AgentSocket)));
    }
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
  // No user namespace inside: one would let a command mount over files so
  // that only a mount holds them, out of the disk measure's sight.
  if (user_namespace) flags.insert(flags.end(), {"--unshare-user", "--disable-userns"});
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
  // bubblewrap's /dev is a tmpfs as large as the host's memory allows,
  // writable by a command that is the user mounting it: only /dev/shm stays
  // writable, bounded (and closed to another user, as bubblewrap makes it).
  a.push_back(mountOf(K::Tmpfs, r, "", "/dev/shm", -1, kSandboxShmBytes));
  a.push_back(mountOf(K::RemountReadOnly, r, "", "/dev"));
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

std::vector<std::string> shownOrGiven(const launchPlan& plan) {
  std::vector<std::string> out;
  for (const auto& g : plan.given) out.push_back(base::CleanPath(g.Dest));
  for (const auto& p : plan.shown) {
    if (!p.empty()) out.push_back(base::CleanPath(p));
  }
  return out;
}

Result<Launch> buildLaunch(const namespaceState& ns, const launchPlan& plan) {
  if (!plan.view) return base::Fail(base::NewError("no view of the host (a seat's, or the system's named)"));
  const View& view = *plan.view;
  if (!ns.on) return base::Fail(base::Errorf("no sandbox to run it in (%v)", ns.why));
  // Without its own copies the system's git configuration would be shown
  // as it is.
  if (!plan.prepared) return base::Fail(base::NewError("the host was not prepared for the launch"));
  // A folder shown whole that the view's scan did not read could show
  // anything: refused.
  for (const auto& d : plan.shown) {
    if (d.empty() || ::access(d.c_str(), F_OK) != 0 || masked(view.Masks, d)) continue;
    const std::string real = realOrClean(d);
    if (std::none_of(view.Scanned.begin(), view.Scanned.end(),
                     [&](const std::string& sc) { return base::Within(sc, real); })) {
      return base::Fail(base::Errorf("%s would be shown without the view's scan having read it", real));
    }
  }
  Launch l;
  l.For = plan.kind;
  l.Flags = namespaceFlags(ns.userNamespace, !ns.dropRoot.empty());
  if (plan.unshareNet) l.Flags.push_back("--unshare-net");
  // The order is the roles': the system's folders and /run covered, the
  // shown folders with the masks over what they show, what the launch is
  // given, the copies over the configurations it shows, and what it hides
  // last, over all of it.
  l.Mounts = baseMounts(!ns.dropRoot.empty());
  coverRuntime(view, l.Mounts);
  SandboxReach reach(view);
  auto mount = [&](Mount m) {
    append(l.Mounts, reach.Before(m.Dest));
    reach.Mounted(m.Dest, m.What == Mount::Kind::Tmpfs ? "" : m.Source);
    l.Mounts.push_back(std::move(m));
  };
  std::vector<std::string> given;
  for (const auto& g : plan.given) given.push_back(base::CleanPath(g.Dest));

  // Shown: the seat's folders (and Go folders), then the launch's own.
  std::vector<std::string> shown = view.System, later;
  std::vector<std::string> added = view.SeatPaths;
  if (plan.goFolders) added.insert(added.end(), view.GoFolders.begin(), view.GoFolders.end());
  added.insert(added.end(), plan.shown.begin(), plan.shown.end());
  for (const auto& p : added) {
    struct stat st;
    if (p.empty() || ::stat(p.c_str(), &st) != 0) continue;
    // One inside a masked folder (a toolchain under the home) goes after
    // the masks, and what the scan found in it is masked after it.
    if (masked(view.Masks, p)) {
      later.push_back(p);
      continue;
    }
    mount(mountOf(Mount::Kind::ReadOnlyBind, Mount::Role::Shown, p, p));
    shown.push_back(p);
  }
  std::vector<std::string> inner = given;
  inner.insert(inner.end(), later.begin(), later.end());
  addMasks(view, l, shown, inner, reach);
  for (const auto& p : later) mount(mountOf(Mount::Kind::ReadOnlyBind, Mount::Role::Shown, p, p));
  addMasks(view, l, later, given, reach);

  // Given, in the order given; a seat's folder inside one (a toolchain in
  // the home a command is given) is shown again over it, masked again.
  for (const auto& g : plan.given) {
    const std::string dest = base::CleanPath(g.Dest);
    mount(mountOf(g.Writable ? Mount::Kind::Bind : Mount::Kind::ReadOnlyBind, Mount::Role::Given, g.Source, dest));
    std::vector<std::string> over;
    for (const auto& p : view.SeatPaths) {
      if (p == dest || !(base::Within(dest, p) || base::Within(realOrClean(dest), p))) continue;
      mount(mountOf(Mount::Kind::ReadOnlyBind, Mount::Role::Shown, p, p));
      over.push_back(p);
    }
    addMasks(view, l, over, given, reach);
  }
  const std::vector<std::string> uncovered = shownOrGiven(plan);
  l.CopiesHeld = plan.systemCopiesHeld;
  addCopies(l, view, plan.systemCopies, uncovered, plan.hidden, reach);

  // Hidden, last: an empty read-only folder or /dev/null over each, and
  // what the launch shows or is given inside one laid again over it.
  for (const auto& h : plan.hidden) {
    if (!h.starts_with("/") || base::CleanPath(h) == "/") continue;
    const std::string path = base::CleanPath(h);
    // Inside a masked folder it is covered already, unless the launch was
    // given or shown what holds it.
    if (masked(view.Masks, path) &&
        std::none_of(uncovered.begin(), uncovered.end(), [&](const std::string& o) { return base::Within(o, path); })) {
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      mount(mountOf(Mount::Kind::ReadOnlyBind, Mount::Role::Hidden, "/dev/null", path));
      continue;
    }
    mount(mountOf(Mount::Kind::Tmpfs, Mount::Role::Hidden, "", path, -1, kMaskBytes));
    std::vector<Mount> again;
    for (const auto& u : uncovered) {
      const std::string& dest = u;
      if (dest == path || !base::Within(path, dest)) continue;
      for (size_t at = path.size() + 1; at <= dest.size(); ++at) {
        if (at != dest.size() && dest[at] != '/') continue;
        mount(mountOf(Mount::Kind::Dir, Mount::Role::Hidden, "", dest.substr(0, at), 0755));
      }
      for (const auto& m : l.Mounts) {
        if ((m.For == Mount::Role::Given || m.For == Mount::Role::Shown) && m.Dest == dest) again.push_back(m);
      }
    }
    l.Mounts.push_back(mountOf(Mount::Kind::RemountReadOnly, Mount::Role::Hidden, "", path));
    for (auto& m : again) mount(std::move(m));
  }
  l.Dir = plan.dir;
  l.Inner = plan.inner;
  return l;
}

void addCopies(Launch& launch, const View& view, const std::vector<Bind>& own, const std::vector<std::string>& given,
               const std::vector<std::string>& hidden, SandboxReach& reach) {
  auto within_any = [](const std::vector<std::string>& roots, const std::string& path) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
      return r.starts_with("/") && base::Within(base::CleanPath(r), path);
    });
  };
  auto lay = [&](const Bind& c) {
    struct stat st;
    if (::lstat(c.Dest.c_str(), &st) != 0 || ::lstat(c.Source.c_str(), &st) != 0) return;
    append(launch.Mounts, reach.Before(c.Dest));
    launch.Mounts.push_back(mountOf(Mount::Kind::ReadOnlyBind, Mount::Role::Copy, c.Source, c.Dest));
    reach.Mounted(c.Dest, c.Source);
  };
  for (const auto& c : view.Copies) {
    // Only where the launch shows the file: the view's folders, or what
    // the caller gives (a check's checkout), never a covered one.
    if (!InView(view, c.Dest) && !within_any(given, c.Dest)) continue;
    if (within_any(hidden, c.Dest)) continue;
    if (std::any_of(own.begin(), own.end(), [&](const Bind& o) { return o.Dest == c.Dest; })) continue;
    lay(c);
  }
  for (const auto& c : own) lay(c);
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
