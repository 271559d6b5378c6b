// Confining a command's files with bubblewrap: the probe, the private home
// and the bind set.
#include <pwd.h>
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
#include "contain/contain_internal.h"
#include "contain/credentials_internal.h"

namespace zk::contain {

namespace {

// The probe starts one sandbox around `cat`; a machine that needs longer
// than this cannot start one per command either.
constexpr std::chrono::seconds kProbeTimeout{10};
// setpriv, run by bubblewrap as root with CAP_SETUID and CAP_SETGID alone:
// the command becomes kCommandUID with no group of root's, no capability
// and no way to gain one by exec (a setuid program included).
std::vector<std::string> dropRootArgs(const std::string& setpriv) {
  const std::string id = std::to_string(kCommandUID);
  return {setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=-all", "--no-new-privs", "--"};
}

// The capability sets a /proc/<pid>/status text shows are all empty.
bool capabilitiesDropped(std::string_view status) {
  int seen = 0;
  for (std::string_view set : {"CapPrm:", "CapEff:", "CapAmb:"}) {
    size_t at = status.find(set);
    if (at == std::string_view::npos) return false;
    std::string_view value = status.substr(at + set.size());
    value = value.substr(0, value.find('\n'));
    std::string hex = base::TrimSpace(value);
    if (hex.empty() || hex.find_first_not_of('0') != std::string::npos) return false;
    ++seen;
  }
  return seen == 3;
}

// One sandbox around `cat /proc/self/status`: it must start, and what it
// runs must hold no capability (and, dropping root, be kCommandUID).
Error tryNamespaces(const std::string& bwrap, const std::string& cat, bool user_namespace,
                    const std::vector<std::string>& drop = {}) {
  base::RunOptions o;
  Launch probe;
  probe.Flags = namespaceFlags(user_namespace, !drop.empty());
  probe.Mounts = baseMounts(!drop.empty());
  o.Argv = launchArgs(bwrap, probe, -1, drop, {cat, "/proc/self/status"});
  o.MergeStderr = true;
  o.Timeout = kProbeTimeout;
  auto r = base::RunProgram(o);
  if (!r) return r.error();
  if (!r->Ok()) return base::Errorf("%s: %v: %s", bwrap, r->Err(), base::TrimSpace(r->Stdout));
  if (!capabilitiesDropped(r->Stdout)) return base::Errorf("%s: the sandbox kept capabilities", bwrap);
  if (!drop.empty()) {
    const std::string id = std::to_string(kCommandUID);
    if (r->Stdout.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n") == std::string::npos) {
      return base::Errorf("%s: the command did not become uid %s", drop.front(), id);
    }
  }
  return Error();
}

// Root's commands as kCommandUID: a uid nobody on this host has, and
// setpriv inside a sandbox without a user namespace (in one, only the ids
// it maps exist).
Error tryDropRoot(const std::string& bwrap, const std::string& cat, std::vector<std::string>& drop) {
  if (struct passwd* pw = ::getpwuid(kCommandUID); pw != nullptr) {
    return base::Errorf("uid %d is the host's user %s", kCommandUID, pw->pw_name);
  }
  auto setpriv = base::LookPath("setpriv");
  if (!setpriv) return setpriv.error();
  std::vector<std::string> args = dropRootArgs(*setpriv);
  if (Error e = tryNamespaces(bwrap, cat, false, args)) return e;
  drop = std::move(args);
  return Error();
}

// Whether bwrap names --json-status-fd in its help.
bool takesJsonStatus(const std::string& bwrap) {
  base::RunOptions o;
  o.Argv = {bwrap, "--help"};
  o.MergeStderr = true;
  o.Timeout = kProbeTimeout;
  auto r = base::RunProgram(o);
  return r && r->Ok() && r->Stdout.find("--json-status-fd") != std::string::npos;
}

namespaceState probe() {
  namespaceState st;
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) {
    st.why = bwrap.error();
    return st;
  }
  auto cat = base::LookPath("cat");
  if (!cat) {
    st.why = cat.error();
    return st;
  }
  st.jsonStatus = takesJsonStatus(*bwrap);
  if (::geteuid() == 0) {
    st.rootStays = tryDropRoot(*bwrap, *cat, st.dropRoot);
    if (!st.rootStays) {
      st.on = true;
      st.bwrap = *bwrap;
      return st;
    }
  }
  Error with_user = tryNamespaces(*bwrap, *cat, true);
  if (!with_user) {
    st.on = true;
    st.userNamespace = true;
    st.bwrap = *bwrap;
    return st;
  }
  if (::geteuid() == 0) {
    if (Error without = tryNamespaces(*bwrap, *cat, false); !without) {
      st.on = true;
      st.bwrap = *bwrap;
      st.noUserNamespace = with_user;
      return st;
    }
  }
  st.why = with_user;
  return st;
}

// Guards forcedOff: a test forces the sandbox off while checks read it.
std::mutex overrideMu;
std::optional<Error> forcedOff;

// Creates the private home (or checks the one there: a directory of this
// user, not a link someone else planted in the shared temp dir) and writes
// its .gitconfig afresh, replacing whatever a command left, a link included.
Result<> preparePrivateHome(const std::string& dir, const std::string& git_name, const std::string& git_email) {
  const uid_t owner = CommandUser().value_or(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::Fail(base::MakePathError("mkdir", dir, errno));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::MakePathError("lstat", dir, errno));
    if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != owner)) {
      return base::Fail(base::Errorf("private home %s is not a directory of this user", dir));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::MakePathError("chmod", dir, errno));
  }
  if (owner != ::geteuid() && ::lchown(dir.c_str(), owner, owner) != 0) {
    return base::Fail(base::MakePathError("chown", dir, errno));
  }
  std::string config;
  if (!git_name.empty() || !git_email.empty()) {
    config = "[user]\n";
    if (!git_name.empty()) config += "\tname = " + GitQuote(git_name) + "\n";
    if (!git_email.empty()) config += "\temail = " + GitQuote(git_email) + "\n";
  }
  return base::WriteFileAtomic(dir + "/.gitconfig", config, 0644);
}

// Every launch makes its copies afresh, so the line is logged when what
// they leave out changes, not once a command.
void logLeftOut(const std::string& line) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard lock(mu);
  if (line == last) return;
  last = line;
  if (!line.empty()) base::Log(line);
}

}  // namespace

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);  // the last entry wins, as in a program's environment
    }
  }
  return value;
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

// A git configuration value in double quotes, so that nothing in it reads
// as syntax.
std::string GitQuote(std::string_view v) {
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

namespaceState namespaces() {
  {
    std::lock_guard lock(overrideMu);
    if (forcedOff)
      return namespaceState{.on = false,
                            .userNamespace = false,
                            .bwrap = "",
                            .why = *forcedOff,
                            .noUserNamespace = Error(),
                            .dropRoot = {},
                            .rootStays = Error(),
                            .jsonStatus = false};
  }
  static const namespaceState probed = [] {
    namespaceState st = probe();
    if (st.on && !st.dropRoot.empty()) {
      base::Logf(
          "containment: namespaces on (%s; every capability dropped; commands run as uid %d, not root; no new user "
          "namespaces: a seccomp filter on CLONE_NEWUSER)",
          st.bwrap, kCommandUID);
    } else if (st.on && st.rootStays) {
      // Root without capabilities still owns root's files: not contained.
      base::Logf(
          "containment: namespaces partial (%s; %s, every capability dropped, but commands run as root and can "
          "read the host's root-only files: %v; no new user namespaces: %s)",
          st.bwrap, st.userNamespace ? "a user namespace" : "no user namespace", st.rootStays,
          st.userNamespace ? "bubblewrap's --disable-userns" : "a seccomp filter on CLONE_NEWUSER");
    } else if (st.on && st.userNamespace) {
      base::Logf(
          "containment: namespaces on (%s; a user namespace, every capability dropped; no new user namespaces: "
          "bubblewrap's --disable-userns)",
          st.bwrap);
    } else if (st.on) {
      base::Logf(
          "containment: namespaces on (%s; no user namespace: %v; every capability dropped; no new user namespaces: a "
          "seccomp filter on CLONE_NEWUSER)",
          st.bwrap, st.noUserNamespace);
    } else {
      base::Logf("containment: namespaces off (%v); commands are contained as a process tree only", st.why);
    }
    return st;
  }();
  return probed;
}

bool NamespacesOn() { return namespaces().on; }

void overrideNamespacesForTest(std::optional<Error> off) {
  std::lock_guard lock(overrideMu);
  forcedOff = std::move(off);
}

std::string privateHomeDir(const std::string& workspace) {
  return base::TempDirectory() + "/zelto-home-" + base::Sha256Hex(realOrClean(workspace)).substr(0, 16);
}

void RemovePrivateHome(const std::string& workspace) {
  const std::string dir = privateHomeDir(workspace);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid != ::geteuid() && st.st_uid != CommandUser().value_or(::geteuid())) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Result<> prepareHost(launchPlan& plan) {
  const hostPrep& prep = plan.prep;
  const std::optional<uid_t> user = CommandUser();
  // What the command writes is its user's.
  for (const auto& tree : prep.giveTrees) {
    struct stat st;
    if (!user || ::lstat(tree.c_str(), &st) != 0 || st.st_uid == *user) continue;
    if (auto given = GiveToCommands(tree); !given) return given;
  }
  // What is inside was made by the commands: only the top is handed over.
  for (const auto& top : prep.giveTops) {
    if (auto made = base::MkdirAll(top, 0700); !made) return made;
    if (user && ::lchown(top.c_str(), *user, *user) != 0) return base::Fail(base::MakePathError("chown", top, errno));
  }
  if (!prep.privateHome.empty()) {
    if (auto made = preparePrivateHome(prep.privateHome, prep.gitName, prep.gitEmail); !made) return made;
  }
  // Without a view the builder refuses the plan.
  if (plan.view) {
    auto system = systemConfigCopies(kSystemGitConfig, *plan.view, shownOrGiven(plan), plan.hidden);
    if (!system) return base::Fail(base::Errorf("a sanitised copy of %s: %w", kSystemGitConfig, system.error()));
    logLeftOut(leftOutLine(*system));
    plan.systemCopies = std::move(system->binds);
    plan.systemCopiesHeld = std::move(system->held);
  }
  plan.prepared = true;
  return {};
}

Result<launchPlan> commandPlan(const Sandbox& sandbox, const std::vector<std::string>& env, const std::string& dir) {
  if (sandbox.Workspace.empty()) return base::Fail(base::NewError("sandbox: no workspace"));
  // A process-wide view is named by its caller, never taken for a seat's.
  if (!sandbox.View)
    return base::Fail(base::NewError("sandbox: no view of the host (a seat's, or the system's named)"));
  const std::string workspace = realOrClean(sandbox.Workspace);
  if (!isDir(workspace)) return base::Fail(base::MakePathError("stat", workspace, ENOTDIR));

  launchPlan p;
  p.kind = LaunchKind::Command;
  p.view = sandbox.View;
  p.unshareNet = sandbox.UnshareNet;
  // The operator's Go folders: modules read, never written.
  p.goFolders = true;
  p.dir = dir;
  const std::string home = envValue(env, "HOME");
  const std::string gocache = envValue(env, "GOCACHE");
  // HOME keeps its value, but what is there is a private directory: no
  // dotfile, key or login script of the worker's.
  if (home.starts_with("/") && base::CleanPath(home) != "/") {
    p.prep.privateHome = sandbox.Home.empty() ? privateHomeDir(workspace) : sandbox.Home;
    p.prep.gitName = sandbox.GitName.empty() ? sandbox.View->GitName : sandbox.GitName;
    p.prep.gitEmail = sandbox.GitEmail.empty() ? sandbox.View->GitEmail : sandbox.GitEmail;
    p.given.push_back({.Source = p.prep.privateHome, .Dest = base::CleanPath(home), .Writable = true});
  }
  p.given.push_back({.Source = workspace, .Dest = workspace, .Writable = true});
  p.prep.giveTrees.push_back(workspace);
  for (const auto& b : sandbox.Binds) {
    p.given.push_back(b);
    if (b.Writable) p.prep.giveTrees.push_back(b.Source);
  }
  // The build cache, whose entries later builds trust, is the sandbox's
  // own.
  if (!sandbox.BuildCache.empty() && gocache.starts_with("/") && base::CleanPath(gocache) != "/") {
    p.prep.giveTops.push_back(sandbox.BuildCache);
    p.given.push_back({.Source = sandbox.BuildCache, .Dest = base::CleanPath(gocache), .Writable = true});
  }
  for (const auto& hidden : sandbox.Hidden) {
    if (hidden.starts_with("/")) p.hidden.push_back(base::CleanPath(hidden));
  }
  return p;
}

Result<Launch> commandLaunch(const Sandbox& sandbox, const std::vector<std::string>& env, const std::string& dir,
                             const namespaceState& ns) {
  auto plan = commandPlan(sandbox, env, dir);
  if (!plan) return base::Fail(plan.error());
  if (auto ready = prepareHost(*plan); !ready) return base::Fail(ready.error());
  return buildLaunch(ns, *plan);
}

}  // namespace zk::contain
