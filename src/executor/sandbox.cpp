// Confining a command's files with bubblewrap: the probe, the private home
// and the bind set.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "executor/executor_internal.h"

namespace zk::executor {

namespace {

// The probe starts one sandbox around `true`; a machine that needs longer
// than this cannot start one per command either.
constexpr std::chrono::seconds kProbeTimeout{10};

// The namespaces every sandbox gets. A user namespace only when not root:
// root needs none, and many containers that run as root refuse one.
std::vector<std::string> namespaceFlags() {
  std::vector<std::string> flags = {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts"};
  if (::geteuid() != 0) flags.push_back("--unshare-user");
  return flags;
}

const std::vector<std::string> kBaseBinds = {"--ro-bind", "/",     "/",       "--dev", "/dev",
                                             "--proc",    "/proc", "--tmpfs", "/tmp"};

namespaceState probe() {
  namespaceState st;
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) {
    st.why = bwrap.error();
    return st;
  }
  auto truth = base::LookPath("true");
  if (!truth) {
    st.why = truth.error();
    return st;
  }
  base::RunOptions o;
  o.Argv = {*bwrap};
  for (auto& f : namespaceFlags()) o.Argv.push_back(f);
  o.Argv.insert(o.Argv.end(), kBaseBinds.begin(), kBaseBinds.end());
  o.Argv.push_back("--");
  o.Argv.push_back(*truth);
  o.MergeStderr = true;
  o.Timeout = kProbeTimeout;
  auto r = base::RunProgram(o);
  if (!r) {
    st.why = r.error();
  } else if (!r->Ok()) {
    st.why = base::Errorf("%s: %v: %s", *bwrap, r->Err(), base::TrimSpace(r->out));
  } else {
    st.on = true;
    st.bwrap = *bwrap;
  }
  return st;
}

std::mutex overrideMu;
std::optional<Error> forcedOff;

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);  // the last entry wins, as in a program's environment
    }
  }
  return value;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::string realOrClean(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return base::CleanPath(path);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The worker's own git identity, read outside the sandbox.
std::string gitConfig(const std::string& key) {
  base::RunOptions o;
  o.Argv = {"git", "config", "--get", key};
  o.Dir = "/";
  auto r = base::RunProgram(o);
  if (!r || !r->Ok()) return "";
  return base::TrimSpace(r->out);
}

// A git configuration value in double quotes, so that nothing in it reads
// as syntax.
std::string gitQuote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

// Creates the private home (or checks the one there: a directory of this
// user, not a link someone else planted in the shared temp dir) and writes
// its .gitconfig afresh, replacing whatever a command left, a link included.
Result<> preparePrivateHome(const std::string& dir, const Sandbox& sandbox) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::Fail(base::MakePathError("mkdir", dir, errno));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::MakePathError("lstat", dir, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return base::Fail(base::Errorf("private home %s is not a directory of this user", dir));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::MakePathError("chmod", dir, errno));
  }
  std::string name = sandbox.GitName.empty() ? gitConfig("user.name") : sandbox.GitName;
  std::string email = sandbox.GitEmail.empty() ? gitConfig("user.email") : sandbox.GitEmail;
  std::string config;
  if (!name.empty() || !email.empty()) {
    config = "[user]\n";
    if (!name.empty()) config += "\tname = " + gitQuote(name) + "\n";
    if (!email.empty()) config += "\temail = " + gitQuote(email) + "\n";
  }
  return base::WriteFileAtomic(dir + "/.gitconfig", config, 0644);
}

struct gitDirs {
  std::string gitFile;    // a linked worktree's .git file; empty for a repository
  std::string gitDir;     // the worktree's own git dir
  std::string commonDir;  // where objects, refs, config and hooks live
};

// The git dirs of a workspace at the top of a repository or linked worktree.
std::optional<gitDirs> findGitDirs(const std::string& workspace) {
  const std::string dot_git = workspace + "/.git";
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  gitDirs dirs;
  if (S_ISDIR(st.st_mode)) {
    dirs.gitDir = dirs.commonDir = dot_git;
    return dirs;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::ReadFile(dot_git);
  if (!text) return std::nullopt;
  std::string line = base::TrimSpace(*text);
  if (!line.starts_with("gitdir:")) return std::nullopt;
  std::string gd = base::TrimSpace(std::string_view(line).substr(7));
  dirs.gitFile = dot_git;
  dirs.gitDir = realOrClean(gd.starts_with("/") ? gd : workspace + "/" + gd);
  dirs.commonDir = dirs.gitDir;
  if (auto common = base::ReadFile(dirs.gitDir + "/commondir")) {
    std::string c = base::TrimSpace(*common);
    if (!c.empty()) dirs.commonDir = realOrClean(c.starts_with("/") ? c : dirs.gitDir + "/" + c);
  }
  return dirs;
}

}  // namespace

namespaceState namespaces() {
  {
    std::lock_guard lock(overrideMu);
    if (forcedOff) return namespaceState{.on = false, .bwrap = "", .why = *forcedOff};
  }
  static const namespaceState probed = [] {
    namespaceState st = probe();
    if (st.on) {
      base::Logf("containment: namespaces on (%s)", st.bwrap);
    } else {
      base::Logf("containment: namespaces off (%v); commands are contained as a process tree only", st.why);
    }
    return st;
  }();
  return probed;
}

void overrideNamespaces(std::optional<Error> off) {
  std::lock_guard lock(overrideMu);
  forcedOff = std::move(off);
}

std::string privateHomeDir(const std::string& workspace) {
  return tempDir() + "/zelto-home-" + base::Sha256Hex(realOrClean(workspace)).substr(0, 16);
}

void RemovePrivateHome(const std::string& workspace) {
  const std::string dir = privateHomeDir(workspace);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Result<std::vector<std::string>> sandboxArgs(const Sandbox& sandbox, const std::vector<std::string>& env,
                                             const std::string& dir, const std::string& bwrap) {
  if (sandbox.Workspace.empty()) return base::Fail(base::NewError("sandbox: no workspace"));
  const std::string workspace = realOrClean(sandbox.Workspace);
  if (!isDir(workspace)) return base::Fail(base::MakePathError("stat", workspace, ENOTDIR));

  std::vector<std::string> a = {bwrap};
  for (auto& f : namespaceFlags()) a.push_back(f);
  if (sandbox.UnshareNet) a.push_back("--unshare-net");
  a.insert(a.end(), kBaseBinds.begin(), kBaseBinds.end());
  auto bind = [&a](std::string_view how, const std::string& src, const std::string& dest) {
    a.insert(a.end(), {std::string(how), src, dest});
  };

  // HOME keeps its value, but what is there is a private directory: no
  // dotfile, key or login script of the worker's.
  const std::string home = envValue(env, "HOME");
  const bool home_covered = home.starts_with("/") && base::CleanPath(home) != "/";
  if (home_covered) {
    const std::string private_home = privateHomeDir(workspace);
    if (auto r = preparePrivateHome(private_home, sandbox); !r) return base::Fail(r.error());
    bind("--bind", private_home, base::CleanPath(home));
  }

  bind("--bind", workspace, workspace);
  if (auto git = findGitDirs(workspace)) {
    // The runner's own git runs in the workspace after the command: nothing
    // it reads as configuration or runs as a hook may be planted here.
    if (!git->gitFile.empty()) bind("--ro-bind", git->gitFile, git->gitFile);
    const std::string& common = git->commonDir;
    for (const char* sub : {"/hooks", "/info"}) {
      if (auto r = base::MkdirAll(common + sub, 0755); !r) return base::Fail(r.error());
    }
    if (::access((common + "/config").c_str(), F_OK) != 0) {
      if (auto r = base::WriteFileMode(common + "/config", "", 0644); !r) return base::Fail(r.error());
    }
    bind("--bind", common, common);
    for (const char* sub : {"/config", "/hooks", "/info"}) bind("--ro-bind", common + sub, common + sub);
    // Where a linked worktree finds the common dir, so that it cannot be
    // pointed at a directory of the command's making.
    if (git->gitDir != common && ::access((git->gitDir + "/commondir").c_str(), F_OK) == 0) {
      bind("--ro-bind", git->gitDir + "/commondir", git->gitDir + "/commondir");
    }
  }

  // The operator's Go caches, shared with the worker's own builds.
  std::vector<std::string> go_dirs;
  for (auto part : base::Fields([&] {
         std::string gopath = envValue(env, "GOPATH");
         std::replace(gopath.begin(), gopath.end(), ':', ' ');
         return gopath;
       }())) {
    go_dirs.emplace_back(part);
  }
  go_dirs.push_back(envValue(env, "GOCACHE"));
  go_dirs.push_back(envValue(env, "GOMODCACHE"));
  for (const auto& d : go_dirs) {
    if (d.starts_with("/") && isDir(d)) bind("--bind", realOrClean(d), realOrClean(d));
  }

  for (const auto& hidden : sandbox.Hidden) {
    if (!hidden.starts_with("/")) continue;
    const std::string path = base::CleanPath(hidden);
    if (home_covered && within(base::CleanPath(home), path)) continue;  // not there anyway
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--tmpfs", path, "--remount-ro", path});
    } else {
      bind("--ro-bind", "/dev/null", path);
    }
  }

  if (!dir.empty()) a.insert(a.end(), {"--chdir", dir});
  return a;
}

}  // namespace zk::executor
