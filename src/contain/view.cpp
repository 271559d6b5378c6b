// What a command sees of the host, as one value: the seat's paths checked,
// the Go folders checked, and every shown folder scanned for what no
// command may see in it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/credentials_internal.h"

namespace zk::contain {

namespace {

// The sandbox's own folders: what shows one of them, or shows from inside
// one, replaces or bypasses what every sandbox makes there.
struct ownFolder {
  const char* path;
  const char* what;
};
constexpr ownFolder kSandboxOwn[] = {
    {"/proc", "would replace the sandbox's own /proc"},
    {"/dev", "would replace the sandbox's own /dev"},
    {"/tmp", "would replace the sandbox's own /tmp"},
    {"/run", "would replace the sandbox's own /run"},
    {"/sys", "would show the host's /sys"},
};

// How often the scan looks at its clock and the context.
constexpr size_t kScanClockEvery = 4096;

std::string userName(uid_t uid) {
  if (struct passwd* pw = ::getpwuid(uid); pw != nullptr) return base::Sprintf("uid %d (%s)", uid, pw->pw_name);
  return base::Sprintf("uid %d", uid);
}

std::string groupName(gid_t gid) {
  if (struct group* gr = ::getgrgid(gid); gr != nullptr) return base::Sprintf("group %d (%s)", gid, gr->gr_name);
  return base::Sprintf("group %d", gid);
}

// The git dir a .git file names ("gitdir: <path>", relative to where it
// lies); "" when it names none.
std::string gitFileTarget(const std::string& dotgit) {
  const std::string text = base::TrimSpace(readAtMost(dotgit, PATH_MAX + 16));
  if (!text.starts_with("gitdir:")) return "";
  std::string target = base::TrimSpace(text.substr(7));
  if (target.empty()) return "";
  if (!target.starts_with("/")) target = base::DirPath(dotgit) + "/" + target;
  return base::CleanPath(target);
}

// The common dir a git dir's commondir file names; "" when none.
std::string commonDir(const std::string& gitdir) {
  std::string target = base::TrimSpace(readAtMost(gitdir + "/commondir", PATH_MAX));
  if (target.empty()) return "";
  if (!target.starts_with("/")) target = gitdir + "/" + target;
  return base::CleanPath(target);
}

// How long before a folder is read a change of it may land in the same
// tick of its change time as one made while it is read: file systems keep
// change times to a clock tick (a few ms), some to seconds.
constexpr std::chrono::seconds kChangeTick{2};

bool sameFolder(const folderStamp& a, const struct stat& st) { return a.dev == st.st_dev && a.ino == st.st_ino; }

bool unchanged(const folderStamp& a, const struct stat& st) {
  return sameFolder(a, st) && a.ctime.tv_sec == st.st_ctim.tv_sec && a.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// Whether others than the commands' user lack some of the reach it has to
// the entry st at name in dir: read for a file, read or search for a
// folder, by owner, group or ACL as the kernel decides.
bool closedButToCommands(int dir, const char* name, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return false;
  const bool folder = S_ISDIR(st.st_mode);
  if ((st.st_mode & S_IROTH) == 0 && ::faccessat(dir, name, R_OK, AT_EACCESS) == 0) return true;
  return folder && (st.st_mode & S_IXOTH) == 0 && ::faccessat(dir, name, X_OK, AT_EACCESS) == 0;
}

// Walks the shown folders depth first without following a link. Given a
// record, it stamps each folder it reads whole; refreshing, it reads a
// recorded folder again only when its stamp moved.
class scanner {
 public:
  scanner(const base::Context& ctx, const scanOptions& opts, std::vector<Masked>& masks, ViewCounts& counts,
          ScanRecord* record, bool refreshing, size_t found = 0)
      : ctx_(ctx),
        opts_(opts),
        masks_(masks),
        counts_(counts),
        record_(record),
        refreshing_(refreshing),
        start_(std::chrono::steady_clock::now()),
        found_(found) {}

  Result<> folder(const std::string& root, size_t depth = 0) {
    struct entry {
      std::string path;
      size_t depth;
    };
    std::vector<entry> stack = {{root, depth}};
    while (!stack.empty()) {
      entry at = std::move(stack.back());
      stack.pop_back();
      if (auto r = readFolder(at.path, at.depth, stack); !r) return r;
    }
    return {};
  }

  size_t found() const { return found_; }

 private:
  // The scan's paths are real already: no link is followed. A folder shown
  // inside a masked one (a toolchain under the home) is read like any.
  bool covered(const std::string& path) const {
    return std::any_of(masks_.begin(), masks_.end(),
                       [&](const Masked& m) { return !m.InsideShown && base::Within(m.Path, path); });
  }

  // A folder whose entries are not all known: what a command reaches in
  // it by name could be anything.
  void unread(const std::string& path, int err) {
    if (addMask(masks_, {.Path = path,
                         .Why = base::Sprintf("%s (%s)", kUnreadWhy, std::strerror(err)),
                         .Folder = true,
                         .InsideShown = false})) {
      ++counts_.Unread;
    }
    if (record_ != nullptr) record_->folders.erase(path);
  }

  template <class Stack>
  Result<> readFolder(const std::string& path, size_t depth, Stack& stack) {
    if (covered(path)) return {};
    // What the runner cannot read, its commands (its user or one with less)
    // cannot either; what it may pass through but not list, they may.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Gone, or a link put in its place: nothing is shown through it.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) unread(path, errno);
      return {};
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      unread(path, err);
      return {};
    }
    const base::ScopeGuard close_dir([d] { ::closedir(d); });
    struct stat self;
    if (::fstat(fd, &self) != 0) {
      unread(path, errno);
      return {};
    }
    // Watched before it is read: whatever appears from now on is seen.
    if (record_ != nullptr) {
      if (auto watched = watchFolder(*record_, fd, path); !watched) return watched;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    bool dotgit = false, head = false, objects = false, refs = false;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          unread(path, errno);
          return {};
        }
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++counts_.Entries > opts_.maxEntries) {
        return base::Fail(base::Errorf("the scan read more than %d entries (at %s)", opts_.maxEntries, path));
      }
      if (counts_.Entries % kScanClockEvery == 0) {
        if (Error e2 = over(path)) return base::Fail(e2);
      }
      dotgit = dotgit || name == ".git";
      head = head || name == "HEAD";
      objects = objects || name == "objects";
      refs = refs || name == "refs";
      names.emplace_back(std::string(name), e->d_type);
    }
    stamp(path, depth, self);
    if (dotgit) {
      const std::string dot = path + "/.git";
      struct stat st;
      std::string gitdir = dot;
      if (::lstat(dot.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (std::string target = gitFileTarget(dot); !target.empty()) gitdir = target;
      }
      if (auto r = repository(path, gitdir, dot); !r) return r;
      // A checkout the size of a system folder (/etc under etckeeper) keeps
      // its files shown, its git dir masked.
      if (covered(path)) return {};
    } else if (head && objects && refs) {
      if (auto r = repository("", path, ""); !r) return r;
      return {};
    }
    for (const auto& [name, type] : names) {
      if (name == ".git") continue;
      const std::string child = path == "/" ? "/" + name : path + "/" + name;
      bool dir = type == DT_DIR;
      if (opts_.privateUID || type == DT_UNKNOWN || (refreshing_ && type == DT_DIR)) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        dir = S_ISDIR(st.st_mode);
        if (opts_.privateUID && closedButToCommands(fd, name.c_str(), st)) {
          if (addMask(masks_, {.Path = child,
                               .Why = "a file or folder the commands' user may read and others may not",
                               .Folder = dir,
                               .InsideShown = false})) {
            ++counts_.Private;
          }
          continue;
        }
        // Refreshing, a folder read before is compared on its own.
        if (dir && refreshing_ && record_ != nullptr) {
          auto at = record_->folders.find(child);
          if (at != record_->folders.end() && sameFolder(at->second, st)) continue;
        }
      }
      if (!dir) continue;
      if (depth + 1 > opts_.maxDepth) {
        if (addMask(masks_, {.Path = child,
                             .Why = base::Sprintf("deeper than the %d folders the scan reads", opts_.maxDepth),
                             .Folder = true,
                             .InsideShown = false})) {
          ++counts_.TooDeep;
        }
        continue;
      }
      stack.push_back({child, depth + 1});
    }
    return {};
  }

  void stamp(const std::string& path, size_t depth, const struct stat& st) {
    if (record_ == nullptr) return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool unsettled = now.tv_sec - st.st_ctim.tv_sec <= kChangeTick.count();
    record_->folders[path] = {
        .dev = st.st_dev, .ino = st.st_ino, .ctime = st.st_ctim, .depth = depth, .unsettled = unsettled};
  }

  Result<> repository(const std::string& tree, const std::string& gitdir, const std::string& dotgit) {
    if (++found_ > opts_.maxRepositories) {
      return base::Fail(base::Errorf("the scan found more than %d git repositories (the last at %s)",
                                     opts_.maxRepositories, tree.empty() ? gitdir : tree));
    }
    const std::string where = tree.empty() ? gitdir : tree;
    const std::string why = "a git repository found in a shown folder (" + where + ")";
    bool any = false;
    if (!tree.empty()) any = addMask(masks_, {.Path = tree, .Why = why, .Folder = true, .InsideShown = false}) || any;
    if (!dotgit.empty())
      any = addMask(masks_, {.Path = dotgit, .Why = why, .Folder = false, .InsideShown = false}) || any;
    any = addMask(masks_, {.Path = gitdir, .Why = why, .Folder = true, .InsideShown = false}) || any;
    if (std::string common = commonDir(gitdir); !common.empty()) {
      any = addMask(masks_, {.Path = common, .Why = why, .Folder = true, .InsideShown = false}) || any;
    }
    if (any) ++counts_.Repositories;
    for (const auto& f : foundRepositorySecrets(ctx_, gitdir, opts_.home)) {
      if (::access(f.c_str(), F_OK) != 0) continue;
      if (addMask(masks_, {.Path = f,
                           .Why = "a key or credential file the repository " + where + " names",
                           .Folder = false,
                           .InsideShown = false})) {
        ++counts_.Secrets;
      }
    }
    return {};
  }

  Error over(const std::string& at) {
    if (Error e = ctx_.Err()) return e;
    if (std::chrono::steady_clock::now() - start_ > opts_.maxTime) {
      return base::Errorf("the scan took longer than %s (at %s)", base::FormatDuration(opts_.maxTime), at);
    }
    return Error();
  }

  const base::Context& ctx_;
  const scanOptions& opts_;
  std::vector<Masked>& masks_;
  ViewCounts& counts_;
  ScanRecord* record_;
  bool refreshing_;
  std::chrono::steady_clock::time_point start_;
  size_t found_;
};

// Why the folder at path may not be listed whole by this process ("" when
// it may, or is no folder).
std::string unlistable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR || errno == ENOENT ? "" : std::strerror(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::strerror(err);
  }
  const base::ScopeGuard close_dir([d] { ::closedir(d); });
  for (;;) {
    errno = 0;
    if (::readdir(d) != nullptr) continue;
    return errno == 0 ? "" : std::strerror(errno);
  }
}

// The Go folders of env that may be shown, real; the others' lines.
void goFolders(const std::vector<std::string>& env, const std::vector<Masked>& masks, View& view) {
  for (const auto& entry : GoFolders(env)) {
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq), dir = entry.substr(eq + 1);
    if (std::string why = ShownPathProblem(name, dir, masks); !why.empty()) {
      view.Lines.push_back("containment: " + why + "; it is left out of every command's view");
      continue;
    }
    const std::string real = realOrClean(dir);
    if (isDir(real) && std::find(view.GoFolders.begin(), view.GoFolders.end(), real) == view.GoFolders.end()) {
      view.GoFolders.push_back(real);
    }
  }
}

}  // namespace

std::string othersMayChange(const std::string& real) {
  const uid_t self = ::geteuid();
  std::vector<std::string> parts = {"/"};
  for (size_t at = 1; at <= real.size(); ++at) {
    if (at == real.size() || real[at] == '/') parts.push_back(real.substr(0, at));
  }
  for (const auto& p : parts) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::string named = p == real ? "it" : p;
    if (st.st_uid != 0 && st.st_uid != self) return base::Sprintf("%s, the owner of %s", userName(st.st_uid), named);
    // A sticky folder's entries are changed only by their owners.
    const bool sticky = (st.st_mode & S_ISVTX) != 0 && p != real;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky) return base::Sprintf("any user (%s is writable by all)", named);
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !sticky) {
      return base::Sprintf("the members of %s, which may write %s", groupName(st.st_gid), named);
    }
  }
  return "";
}

std::string ShownPathProblem(std::string_view key, const std::string& path, const std::vector<Masked>& masks) {
  if (!path.starts_with("/")) return base::Sprintf("%s: %q is not an absolute path", key, path);
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return base::Sprintf("%s: %q does not exist", key, path);
    return base::Sprintf("%s: %q cannot be resolved: %s", key, path, std::strerror(errno));
  }
  const std::string real = buf;
  const std::string named = real == path ? base::Sprintf("%q", path) : base::Sprintf("%q (%s)", path, real);
  if (real == "/") {
    return base::Sprintf(
        "%s: %s is the host's root: it would show every file of the host and replace the "
        "sandbox's own /proc, /dev and /tmp",
        key, named);
  }
  for (const auto& o : kSandboxOwn) {
    if (base::Within(o.path, real) || base::Within(real, o.path)) return base::Sprintf("%s: %s %s", key, named, o.what);
  }
  for (const auto& m : masks) {
    if (real == m.Path) return base::Sprintf("%s: %s is %s, which no command may see", key, named, m.Why);
    // A file of the seat's own in it (a key, a password program) is masked
    // there; a folder (a checkout, the home) would be the seat's to show.
    if (m.Folder && base::Within(real, m.Path)) {
      return base::Sprintf("%s: %s holds %s (%s), which no command may see", key, named, m.Path, m.Why);
    }
    if (base::Within(m.Path, real) && !m.InsideShown) {
      return base::Sprintf("%s: %s lies in %s (%s), which no command may see", key, named, m.Path, m.Why);
    }
  }
  // Bound by its name for every command: whoever may change a part of the
  // way could put anything there between the check and the bind.
  if (std::string who = othersMayChange(real); !who.empty()) {
    return base::Sprintf("%s: %s may be changed by %s, a user other than root and the seat's own", key, named, who);
  }
  return "";
}

std::vector<std::string> GoFolders(const std::vector<std::string>& env) {
  std::vector<std::string> dirs;
  std::string gopath = envValue(env, "GOPATH");
  for (size_t at = 0; at <= gopath.size();) {
    size_t colon = gopath.find(':', at);
    if (colon == std::string::npos) colon = gopath.size();
    if (colon > at) dirs.push_back("GOPATH=" + gopath.substr(at, colon - at));
    at = colon + 1;
  }
  for (const char* name : {"GOMODCACHE", "GOCACHE"}) {
    if (std::string v = envValue(env, name); !v.empty()) dirs.push_back(std::string(name) + "=" + v);
  }
  return dirs;
}

Result<> scanShown(const base::Context& ctx, const std::vector<std::string>& folders, const scanOptions& opts,
                   std::vector<Masked>& masks, ViewCounts& counts, ScanRecord* record) {
  const auto start = std::chrono::steady_clock::now();
  scanner scan(ctx, opts, masks, counts, record, false);
  for (const auto& f : folders) {
    if (auto r = scan.folder(f); !r) return r;
  }
  if (record != nullptr) record->found = scan.found();
  counts.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {};
}

namespace {

// The worker's git identity as its git reads it in the settings'
// environment ("" when none is set).
std::string workerIdentity(const std::vector<std::string>& env, const char* key) {
  base::RunOptions o;
  o.Argv = {"git", "config", "--get", key};
  o.Dir = "/";
  o.InheritEnv = false;
  o.Env = env;
  if (envValue(env, "PATH").empty()) o.Env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  auto r = base::RunProgram(o);
  if (!r || !r->Ok()) return "";
  return base::TrimSpace(r->Stdout);
}

}  // namespace

View unscannedSystemView() {
  View view;
  for (const auto& p : kSystemPaths) {
    struct stat st;
    if (::lstat(p.Path, &st) == 0 && S_ISDIR(st.st_mode)) view.System.emplace_back(p.Path);
  }
  return view;
}

Result<View> MakeView(const base::Context& ctx, const ViewSettings& settings) {
  View view = unscannedSystemView();
  view.Key = settings.Key;
  view.Env = settings.Env;
  view.Masks = FindMasked(ctx, settings.Own, settings.Env);
  view.Counts.Own = view.Masks.size();
  if (auto covered = coverSeat(ctx, settings.Own.Checkouts, settings.Env, view); !covered)
    return base::Fail(covered.error());
  for (const auto& p : settings.ReadOnlyPaths) {
    if (std::string why = ShownPathProblem(settings.Key, p, view.Masks); !why.empty()) {
      return base::Fail(base::NewError(why));
    }
    const std::string real = realOrClean(p);
    if (std::string why = unlistable(real); !why.empty()) {
      return base::Fail(base::Errorf("%s: %q is %s (%s), which no command may see", settings.Key, p, kUnreadWhy, why));
    }
    view.SeatPaths.push_back(real);
  }
  goFolders(settings.Env, view.Masks, view);
  view.RuntimeDir = envValue(settings.Env, "XDG_RUNTIME_DIR");
  view.AgentSocket = envValue(settings.Env, "SSH_AUTH_SOCK");
  view.GitName = workerIdentity(settings.Env, "user.name");
  view.GitEmail = workerIdentity(settings.Env, "user.email");
  const std::string home = settings.Own.Home.empty() ? envValue(settings.Env, "HOME") : settings.Own.Home;
  for (const auto& f : envSecretFiles(settings.Env, home)) {
    if (::access(f.c_str(), F_OK) != 0) continue;
    if (addMask(view.Masks, {.Path = f,
                             .Why = "a password or key file the runner's environment names",
                             .Folder = false,
                             .InsideShown = false})) {
      ++view.Counts.Secrets;
    }
  }
  // Every folder a command may be shown, each read once.
  std::vector<std::string> all = view.System;
  all.insert(all.end(), view.SeatPaths.begin(), view.SeatPaths.end());
  all.insert(all.end(), view.GoFolders.begin(), view.GoFolders.end());
  for (const auto& e : settings.Extra) {
    if (e.starts_with("/") && isDir(e)) all.push_back(realOrClean(e));
  }
  for (const auto& f : all) {
    const bool inside =
        std::any_of(view.Scanned.begin(), view.Scanned.end(), [&](const std::string& s) { return base::Within(s, f); });
    if (!inside) view.Scanned.push_back(f);
  }
  std::erase_if(view.Scanned, [&](const std::string& f) {
    return std::any_of(view.Scanned.begin(), view.Scanned.end(),
                       [&](const std::string& s) { return s != f && base::Within(s, f); });
  });
  scanOptions opts;
  // Commands that run as the runner's user read what it may: its closed
  // files are masked. Commands of a root runner run as a user who owns
  // nothing.
  if (!CommandUser()) opts.privateUID = ::geteuid();
  opts.home = home;
  auto record = std::make_shared<ScanRecord>();
  record->opts = opts;
  if (auto scanned = scanShown(ctx, view.Scanned, opts, view.Masks, view.Counts, record.get()); !scanned) {
    return base::Fail(base::Errorf(
        "containment: %v; what the scan did not read could show a checkout or a private file, so no command runs "
        "with this view: name smaller folders in %s",
        scanned.error(), settings.Key));
  }
  if (view.Masks.size() > kMaxMasks) {
    return base::Fail(base::Errorf(
        "containment: the view would need %d masks, more than the %d a sandbox takes; no command runs with it",
        view.Masks.size(), kMaxMasks));
  }
  record->masks = view.Masks;
  record->counts = view.Counts;
  view.Record = std::move(record);
  return view;
}

namespace {

// Whether a recorded folder must be read again (foldersMoved); one gone
// is forgotten, its entry erased.
bool folderMoved(ScanRecord& rec, std::map<std::string, folderStamp>::iterator at) {
  struct stat st;
  // Gone, or a link in its place: nothing is shown through it.
  if (::lstat(at->first.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    rec.folders.erase(at);
    return false;
  }
  return at->second.unsettled || !unchanged(at->second, st);
}

// foldersMoved of every recorded folder.
std::vector<std::pair<std::string, size_t>> statChanges(ScanRecord& rec) {
  std::vector<std::pair<std::string, size_t>> changed;
  for (auto it = rec.folders.begin(); it != rec.folders.end();) {
    const auto at = it++;
    if (folderMoved(rec, at)) changed.emplace_back(at->first, at->second.depth);
  }
  return changed;
}

Result<std::vector<std::string>> readChanged(const base::Context& ctx, ScanRecord& rec) {
  std::vector<std::pair<std::string, size_t>> changed;
  if (auto seen = watchedChanges(rec)) {
    changed = std::move(*seen);
  } else {
    changed = statChanges(rec);
  }
  if (changed.empty()) return std::vector<std::string>{};
  std::unordered_set<std::string> before;
  for (const auto& m : rec.masks) before.insert(m.Path);
  ViewCounts counts;
  scanner scan(ctx, rec.opts, rec.masks, counts, &rec, true, rec.found);
  for (const auto& [path, depth] : changed) {
    if (auto r = scan.folder(path, depth); !r) {
      return base::Fail(base::Errorf(
          "containment: %v; what the scan did not read again could show a checkout or a private file, so no "
          "command runs with this view",
          r.error()));
    }
  }
  rec.found = scan.found();
  for (auto [have, added] : {std::pair{&rec.counts.Repositories, counts.Repositories},
                             {&rec.counts.Secrets, counts.Secrets},
                             {&rec.counts.Private, counts.Private},
                             {&rec.counts.TooDeep, counts.TooDeep},
                             {&rec.counts.Unread, counts.Unread}}) {
    if (added > 0) rec.generation++;
    *have += added;
  }
  std::vector<std::string> added;
  for (const auto& m : rec.masks) {
    if (!before.contains(m.Path)) added.push_back(base::Sprintf("%s (%s)", m.Path, m.Why));
  }
  if (!added.empty()) {
    base::Logf("containment: %d shown folders changed since they were read; masked for every command from now on: %s",
               changed.size(), base::JoinStrings(added, ", "));
  }
  if (rec.masks.size() > kMaxMasks) {
    return base::Fail(base::Errorf(
        "containment: the view would need %d masks, more than the %d a sandbox takes; no command runs with it",
        rec.masks.size(), kMaxMasks));
  }
  return added;
}

}  // namespace

std::vector<std::pair<std::string, size_t>> foldersMoved(ScanRecord& rec, const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, size_t>> changed;
  for (const auto& path : paths) {
    const auto at = rec.folders.find(path);
    if (at != rec.folders.end() && folderMoved(rec, at)) changed.emplace_back(at->first, at->second.depth);
  }
  return changed;
}

Result<std::vector<std::string>> refreshRecord(const base::Context& ctx, ScanRecord& rec) {
  if (rec.failed) return base::Fail(rec.failed);
  auto refreshed = readChanged(ctx, rec);
  if (!refreshed) rec.failed = refreshed.error();
  return refreshed;
}

Result<std::shared_ptr<const View>> RefreshView(const base::Context& ctx, const std::shared_ptr<const View>& view) {
  if (!view || !view->Record) return view;
  ScanRecord& rec = *view->Record;
  std::shared_ptr<const View> result = view;
  std::vector<std::string> added;
  {
    rec.looking.fetch_add(1);
    std::unique_lock lock(rec.mu);
    rec.looking.fetch_sub(1);
    const base::ScopeGuard done([&] {
      lock.unlock();
      rec.looked.notify_all();
    });
    auto refreshed = refreshRecord(ctx, rec);
    if (!refreshed) {
      notifyMasked(rec, refreshed.error().Message());
      return base::Fail(refreshed.error());
    }
    added = std::move(*refreshed);
    if (!added.empty()) notifyMasked(rec, base::JoinStrings(added, ", "));
    if (view->Generation != rec.generation) {
      auto fresh = std::make_shared<View>(*view);
      fresh->Masks = rec.masks;
      fresh->Counts = rec.counts;
      fresh->Generation = rec.generation;
      result = std::move(fresh);
    }
  }
  return result;
}

std::shared_ptr<const View> SystemView() {
  static const std::shared_ptr<const View> system = [] {
    // Of this process's environment, only what every launch covers and
    // what names the worker's git identity.
    ViewSettings settings;
    for (const char* name : {"XDG_RUNTIME_DIR", "SSH_AUTH_SOCK", "HOME", "XDG_CONFIG_HOME", "PATH"}) {
      if (const char* v = std::getenv(name)) settings.Env.push_back(std::string(name) + "=" + v);
    }
    auto made = MakeView(base::Context(), settings);
    // Unscannable system folders show nothing of the host.
    if (!made) return std::make_shared<const View>();
    return std::make_shared<const View>(std::move(*made));
  }();
  return system;
}

bool InView(const View& view, const std::string& path) {
  if (!path.starts_with("/") || masked(view.Masks, path)) return false;
  const std::string clean = base::CleanPath(path);
  for (const auto* list : {&view.System, &view.SeatPaths, &view.GoFolders}) {
    for (const auto& p : *list) {
      if (base::Within(p, clean)) return true;
    }
  }
  return false;
}

std::vector<std::string> ViewLines(const View& view) {
  std::vector<std::string> lines;
  std::vector<std::string> system;
  for (const auto& p : kSystemPaths) {
    struct stat st;
    if (::lstat(p.Path, &st) == 0) system.emplace_back(p.Path);
  }
  std::string line = base::Sprintf(
      "containment: a command sees of this host's files only %s (read-only; a toolchain under /opt or elsewhere is "
      "named in %s), its attempt's worktree and folder, a private home and /tmp",
      base::JoinStrings(system, ", "), view.Key);
  if (!view.SeatPaths.empty()) {
    line += base::Sprintf(", and read-only as this seat adds them: %s", base::JoinStrings(view.SeatPaths, ", "));
  }
  if (!view.GoFolders.empty()) line += base::Sprintf("; the Go folders %s", base::JoinStrings(view.GoFolders, ", "));
  lines.push_back(line);
  std::vector<std::string> items;
  for (const auto& m : view.Masks) items.push_back(base::Sprintf("%s (%s)", m.Path, m.Why));
  if (items.empty()) {
    lines.push_back("containment: nothing is masked");
  } else {
    lines.push_back(
        "containment: never shown to a command, whatever shows the folder it lies in (an empty read-only folder or "
        "/dev/null over it): " +
        base::JoinStrings(items, ", "));
  }
  lines.push_back(ViewCountLine(view));
  for (const auto& l : view.Lines) lines.push_back(l);
  return lines;
}

std::string ViewCountLine(const View& view) {
  const ViewCounts& c = view.Counts;
  std::string line = base::Sprintf(
      "containment: masked %d: %d of the seat's own, %d git repositories found in shown folders, %d key, password "
      "or credential files named, %d files and folders the commands' user may read and others may not, %d folders "
      "the scan may not read whole, %d folders deeper than the scan reads; the scan of %s read %d entries in %d ms "
      "(again before each attempt and check run; before each command, the folders changed since)",
      view.Masks.size(), c.Own, c.Repositories, c.Secrets, c.Private, c.Unread, c.TooDeep,
      base::JoinStrings(view.Scanned, ", "), c.Entries, c.Took.count());
  std::vector<std::string> unread;
  for (const auto& m : view.Masks) {
    if (m.Why.starts_with(kUnreadWhy)) unread.push_back(m.Path);
  }
  constexpr size_t kNamed = 16;
  if (unread.size() > kNamed) {
    const size_t more = unread.size() - kNamed;
    unread.resize(kNamed);
    unread.push_back(base::Sprintf("and %d more", more));
  }
  if (!unread.empty()) line += "; not read whole, so masked: " + base::JoinStrings(unread, ", ");
  return line;
}

}  // namespace zk::contain
