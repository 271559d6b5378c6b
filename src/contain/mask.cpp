// What no command ever sees of the seat's own, whatever shows the folder it
// lies in, and the check of the folders a seat or its environment adds to
// the view.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/credentials.h"
#include "contain/credentials_internal.h"

namespace zk::contain {

namespace {

std::mutex maskedMu;
std::vector<Masked> maskedList;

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

// git in dir as the runner's own git sees it: standard output, trimmed.
std::string gitAnswer(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  if (ctx.Err()) return "";
  base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Dir = dir;
  o.Stop = ctx.stop_token();
  auto r = base::RunProgram(o);
  if (!r || !r->Ok()) return "";
  return base::TrimSpace(r->Stdout);
}

}  // namespace

std::vector<Masked> FindMasked(const base::Context& ctx, const SeatOwn& own) {
  std::vector<Masked> list;
  auto add = [&](const std::string& path, std::string why, bool inside_shown = false) {
    if (!path.starts_with("/")) return;
    const std::string real = realOrClean(path);
    // Never a folder that is or holds the root or a system folder: that
    // would take every build's tools away (the file in it is masked instead,
    // by the caller).
    if (real == "/") return;
    for (const auto& s : kSystemPaths) {
      if (base::Within(real, s.Path)) return;
    }
    for (const auto& m : list) {
      if (m.Path == real) return;
    }
    list.push_back({real, std::move(why), isDir(real), inside_shown});
  };
  for (const auto& checkout : own.Checkouts) {
    if (!checkout.starts_with("/")) continue;
    add(checkout, "the seat's checkout " + checkout);
    // The working tree and git dirs git itself finds from it: a .git file
    // and a commondir may name folders anywhere.
    add(gitAnswer(ctx, checkout, {"rev-parse", "--show-toplevel"}), "the working tree of the checkout " + checkout);
    for (const char* which : {"--git-dir", "--git-common-dir"}) {
      add(gitAnswer(ctx, checkout, {"rev-parse", "--path-format=absolute", which}),
          "the git dir of the checkout " + checkout);
    }
    const std::string home = own.Home;
    auto get = [&](const char* key) { return gitAnswer(ctx, checkout, {"config", "--get", key}); };
    for (const auto& f : keyFiles(get("core.sshCommand"), get("user.signingKey"), home)) {
      add(f, "a key file the checkout " + checkout + " names");
    }
    if (auto cover = CoverCredentials(ctx, checkout, "")) {
      for (const auto& f : cover->Files) add(f, "a credential file the checkout " + checkout + " names");
    }
  }
  // A toolchain kept under the home may be shown: the home around it stays
  // masked.
  add(own.Home, "the seat's home", true);
  if (own.ConfigFile.starts_with("/")) {
    const std::string file = realOrClean(own.ConfigFile);
    const size_t before = list.size();
    add(base::DirPath(file), "the seat's configuration folder");
    if (list.size() == before) add(file, "the seat's configuration file");
  }
  add(base::TempDirectory(), "the runner's temp folder, which holds every attempt's folder");
  for (const auto& s : own.Scratch) add(s, "the folder the seat's checks work in");
  return list;
}

void SetMasked(std::vector<Masked> list) {
  std::lock_guard lock(maskedMu);
  maskedList = std::move(list);
}

std::vector<Masked> MaskedPaths() {
  std::lock_guard lock(maskedMu);
  return maskedList;
}

std::string MaskLine() {
  std::vector<std::string> items;
  for (const auto& m : MaskedPaths()) items.push_back(base::Sprintf("%s (%s)", m.Path, m.Why));
  if (items.empty()) return "containment: nothing of the seat's own is masked";
  return "containment: never shown to a command, whatever shows the folder it lies in (an empty read-only folder or "
         "/dev/null over it): " +
         base::JoinStrings(items, ", ");
}

bool masked(const std::string& path) {
  const std::string real = realOrClean(path);
  for (const auto& m : MaskedPaths()) {
    if (base::Within(m.Path, real)) return true;
  }
  return false;
}

std::string ShownPathProblem(std::string_view key, const std::string& path) {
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
  for (const auto& m : MaskedPaths()) {
    if (real == m.Path) return base::Sprintf("%s: %s is %s, which no command may see", key, named, m.Why);
    if (base::Within(real, m.Path)) {
      return base::Sprintf("%s: %s holds %s (%s), which no command may see", key, named, m.Path, m.Why);
    }
    if (base::Within(m.Path, real) && !m.InsideShown) {
      return base::Sprintf("%s: %s lies in %s (%s), which no command may see", key, named, m.Path, m.Why);
    }
  }
  return "";
}

std::vector<std::string> GoFolders(const std::vector<std::string>& env) {
  std::vector<std::string> dirs;
  auto value = [&](std::string_view name) {
    std::string v;
    for (const auto& e : env) {
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') v = e.substr(name.size() + 1);
    }
    return v;
  };
  std::string gopath = value("GOPATH");
  for (size_t at = 0; at <= gopath.size();) {
    size_t colon = gopath.find(':', at);
    if (colon == std::string::npos) colon = gopath.size();
    if (colon > at) dirs.push_back("GOPATH=" + gopath.substr(at, colon - at));
    at = colon + 1;
  }
  for (const char* name : {"GOMODCACHE", "GOCACHE"}) {
    if (std::string v = value(name); !v.empty()) dirs.push_back(std::string(name) + "=" + v);
  }
  return dirs;
}

std::vector<std::string> GoFolderLines(const std::vector<std::string>& env) {
  std::vector<std::string> lines;
  for (const auto& entry : GoFolders(env)) {
    const size_t eq = entry.find('=');
    if (std::string why = ShownPathProblem(entry.substr(0, eq), entry.substr(eq + 1)); !why.empty()) {
      lines.push_back("containment: " + why + "; it is left out of every command's view");
    }
  }
  return lines;
}

std::vector<std::string> addMasks(std::vector<std::string>& a, const std::vector<std::string>& shown,
                                  const std::vector<std::string>& own, SandboxReach& reach) {
  std::vector<std::string> covered;
  for (const auto& m : MaskedPaths()) {
    bool seen = false;
    for (const auto& s : shown) seen = seen || (s.starts_with("/") && base::Within(s, m.Path));
    if (!seen) continue;
    struct stat st;
    if (::lstat(m.Path.c_str(), &st) != 0) continue;
    for (auto& r : reach.Before(m.Path)) a.push_back(std::move(r));
    if (!S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--ro-bind", "/dev/null", m.Path});
      reach.Mounted(m.Path, "/dev/null");
      continue;
    }
    a.insert(a.end(), {"--size", std::to_string(kMaskBytes), "--tmpfs", m.Path});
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
        a.insert(a.end(), {"--perms", "0755", "--dir", step});
        reach.Mounted(step, "");
      }
    }
    a.insert(a.end(), {"--remount-ro", m.Path});
    covered.push_back(m.Path);
  }
  return covered;
}

}  // namespace zk::contain
