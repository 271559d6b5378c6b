// What a coding attempt fixes before its first command and checks after its
// last: its own folder, the git dir its commands work in, the state of the
// operator's checkout, and the removal of what the commands left.
//
// The attempt's git dir is made here, never a view of the operator's: HEAD,
// the branch and its bases, a configuration with named keys only (format,
// identity) and the checkout's object stores as read-only alternates. No
// remote, credential, include, hook or other file of the operator's git dir
// is in a command's reach, whatever form or place the operator gave them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "executor/executor_internal.h"
#include "executor/worktree_internal.h"

namespace zk::executor {

namespace {

// Alternates of alternates: git itself follows five levels; a store that
// names more than this many is not a checkout's.
constexpr size_t kMaxObjectStores = 16;

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return base::CleanPath(path);
}

Result<std::string> readOptional(const std::string& path) {
  auto text = base::ReadFile(path);
  if (text) return *text;
  if (base::Is(text.error(), base::ErrNotExist())) return std::string("(absent)");
  return base::Fail(text.error());
}

// Removes what is below the folder open at dir, then nothing else: links
// are removed, never followed; folders a command closed are opened first.
Error removeBelow(int dir) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return base::MakePathError("fdopendir", "", errno);
  }
  Error err;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 0700) != 0700) ::fchmodat(::dirfd(d), name.c_str(), (st.st_mode & 07777) | 0700, 0);
      const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        if (Error e = removeBelow(sub); e && !err) err = e;
      }
      if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && !err) {
        err = base::MakePathError("rmdir", name, errno);
      }
    } else if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0 && !err) {
      err = base::MakePathError("unlink", name, errno);
    }
  }
  ::closedir(d);
  return err;
}

// git as the runner runs it in a tree it made itself: nothing of the
// system's, the user's or the environment's configuration.
std::vector<std::string> isolatedGitEnv() {
  std::vector<std::string> env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0",
                                  "LC_ALL=C", "HOME=/nonexistent"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  for (auto& e : configEnv({{"core.hooksPath", "/dev/null"}, {"core.fsmonitor", "false"}})) env.push_back(e);
  return env;
}

base::WithError<std::string> runGit(const base::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args, std::vector<std::string> env,
                                    std::optional<std::string> stdin_text = std::nullopt,
                                    const std::string& stdin_file = "") {
  if (Error over = ctx.Err()) return {"", over};
  base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.Dir = dir;
  o.InheritEnv = false;
  o.Env = std::move(env);
  o.StdinText = std::move(stdin_text);
  o.StdinFile = stdin_file;
  o.Stop = ctx.stop_token();
  auto r = base::RunProgram(o);
  if (!r) return {"", r.error()};
  if (!r->Ok()) {
    return {r->Stdout, base::Errorf("git %s: %v: %s", args.front(), r->Err(), base::TrimSpace(r->Stderr))};
  }
  return {r->Stdout, Error()};
}

// The git dir of a checkout, or its common dir.
Result<std::string> gitPath(const base::Context& ctx, const std::string& dir, const char* which) {
  auto [out, err] = gitOut(ctx, dir, {"rev-parse", "--path-format=absolute", which});
  if (err) return base::Fail(err);
  if (out.empty()) return base::Fail(base::Errorf("git rev-parse %s in %s: no answer", which, dir));
  return realPath(out);
}

}  // namespace

Error removeTreeNoFollow(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : base::MakePathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return base::MakePathError("unlink", path, errno);
    return Error();
  }
  if ((st.st_mode & 0700) != 0700) ::chmod(path.c_str(), (st.st_mode & 07777) | 0700);
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::MakePathError("open", path, errno);
  Error err = removeBelow(dir);
  if (::rmdir(path.c_str()) != 0 && !err) err = base::MakePathError("rmdir", path, errno);
  return err;
}

Result<std::string> makeAttemptDir() { return base::MakeTempDir(base::TempDirectory(), "zelto-attempt-"); }

bool isAttemptDir(const std::string& path) {
  const std::string name = base::BasePath(path);
  if (!name.starts_with("zelto-attempt-") || realPath(base::DirPath(path)) != realPath(base::TempDirectory()))
    return false;
  struct stat st;
  // An attempt that never ended may have left it with the commands' user.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == ::geteuid() || st.st_uid == CommandUser().value_or(::geteuid()));
}

void removeAttemptDir(const std::string& dir) {
  if (dir.empty()) return;
  (void)removeTreeNoFollow(dir);
}

Result<attemptGit> makeAttemptGit(const base::Context& ctx, const std::string& repo, const attemptStart& start) {
  attemptGit g;
  auto common = gitPath(ctx, repo, "--git-common-dir");
  if (!common) return base::Fail(common.error());
  g.common = *common;
  g.worktree = start.worktree;
  g.gitDir = start.worktree + "/.git";
  g.branchRef = "refs/heads/" + start.branch;
  g.startTip = start.commit;
  if (!isObjectID(g.startTip)) return base::Fail(base::Errorf("the start commit %q is not an object id", g.startTip));

  // The checkout's object store and the stores it borrows from, read-only:
  // the attempt's own git dir borrows them all.
  std::vector<std::string> pending = {realPath(g.common + "/objects")};
  while (!pending.empty() && g.stores.size() < kMaxObjectStores) {
    const std::string store = pending.front();
    pending.erase(pending.begin());
    if (std::find(g.stores.begin(), g.stores.end(), store) != g.stores.end()) continue;
    g.stores.push_back(store);
    auto listed = base::ReadFile(store + "/info/alternates");
    if (!listed) continue;
    for (auto line : base::Fields(*listed)) {
      std::string entry(line);
      if (entry.starts_with("#")) continue;
      pending.push_back(realPath(entry.starts_with("/") ? entry : store + "/" + entry));
    }
  }
  auto [format, format_err] = gitOut(ctx, repo, {"rev-parse", "--show-object-format"});
  if (format_err) return base::Fail(format_err);

  for (const auto& d : {g.gitDir + "/objects/info", g.gitDir + "/objects/pack", g.gitDir + "/refs/tags",
                        base::DirPath(g.gitDir + "/" + g.branchRef)}) {
    if (auto made = base::MkdirAll(d, 0755); !made) return base::Fail(made.error());
  }
  std::string config = "[core]\n\trepositoryformatversion = " + std::string(format == "sha1" ? "0" : "1") +
                       "\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n";
  if (format != "sha1") config += "[extensions]\n\tobjectformat = " + GitQuote(format) + "\n";
  if (!start.name.empty() || !start.email.empty()) {
    config += "[user]\n";
    if (!start.name.empty()) config += "\tname = " + GitQuote(start.name) + "\n";
    if (!start.email.empty()) config += "\temail = " + GitQuote(start.email) + "\n";
  }
  std::vector<std::pair<std::string, std::string>> files = {
      {"HEAD", "ref: " + g.branchRef + "\n"},
      {g.branchRef, g.startTip + "\n"},
      {"config", config},
      {"objects/info/alternates", base::JoinStrings(g.stores, "\n") + "\n"},
  };
  for (const auto& [name, id] : start.bases) {
    if (!isObjectID(id)) continue;
    const std::string ref = "refs/remotes/origin/" + name;
    if (auto made = base::MkdirAll(base::DirPath(g.gitDir + "/" + ref), 0755); !made) return base::Fail(made.error());
    files.emplace_back(ref, id + "\n");
  }
  for (const auto& [name, text] : files) {
    if (auto w = base::WriteFileMode(g.gitDir + "/" + name, text, 0644); !w) return base::Fail(w.error());
  }
  // Checked out by this process before any command has been in the folder:
  // no configuration but the one just written, no hook, no filter.
  if (auto [out, err] = runGit(ctx, g.worktree, {"reset", "-q", "--hard", g.startTip}, isolatedGitEnv()); err) {
    return base::Fail(err);
  }
  for (const auto& store : g.stores) g.binds.push_back(Bind{store, store, false});
  return g;
}

Result<std::string> checkoutState(const base::Context& ctx, const std::string& repo) {
  auto git_dir = gitPath(ctx, repo, "--git-dir");
  if (!git_dir) return base::Fail(git_dir.error());
  auto common = gitPath(ctx, repo, "--git-common-dir");
  if (!common) return base::Fail(common.error());
  std::string state;
  const std::pair<const char*, std::string> files[] = {
      {"HEAD", *git_dir + "/HEAD"},
      {"config", *common + "/config"},
      {"objects/info/alternates", *common + "/objects/info/alternates"}};
  for (const auto& [name, path] : files) {
    auto text = readOptional(path);
    if (!text) return base::Fail(text.error());
    state += base::Sprintf("%s %s\n", name, base::Quote(*text));
  }
  auto [refs, err] = gitOut(ctx, repo, {"for-each-ref", "--format=%(refname) %(objectname) %(symref)"});
  if (err) return base::Fail(err);
  return state + refs + "\n";
}

std::string checkoutChanges(std::string_view before, std::string_view after) {
  auto byName = [](std::string_view text) {
    std::map<std::string, std::string> m;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      size_t sp = line.find(' ');
      if (!line.empty()) m[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    return m;
  };
  auto was = byName(before), now = byName(after);
  std::vector<std::string> changed;
  for (const auto& [name, value] : now) {
    auto it = was.find(name);
    if (it == was.end()) {
      changed.push_back(name + " (new)");
    } else if (it->second != value) {
      changed.push_back(name);
    }
  }
  for (const auto& [name, value] : was) {
    if (!now.contains(name)) changed.push_back(name + " (gone)");
  }
  return base::JoinStrings(changed, ", ");
}

Result<std::string> nestedGit(const std::string& worktree) {
  std::vector<std::string> dirs = {worktree};
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return base::Fail(base::MakePathError("open", dir, errno));
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      if (name == ".git" && dir != worktree) {
        ::closedir(d);
        return path.substr(worktree.size() + 1);
      }
      struct stat st;
      if (name != ".git" && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(path);
    }
    ::closedir(d);
  }
  return std::string();
}

void removeStaleAttempts(const base::Context& ctx, const std::string& repo, const std::string& branch,
                         const std::string& legacy_path) {
  auto [list, err] = gitOut(ctx, repo, {"worktree", "list", "--porcelain"});
  if (err) return;
  std::string path;
  size_t at = 0;
  while (at <= list.size()) {
    size_t nl = list.find('\n', at);
    std::string line = list.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.starts_with("worktree ")) path = line.substr(9);
    if (line == "branch refs/heads/" + branch && !path.empty()) {
      const std::string parent = base::DirPath(path);
      if (isAttemptDir(parent)) {
        (void)checkoutGit(ctx, repo, {"worktree", "remove", "--force", path});
        removeAttemptDir(parent);
      } else if (path == legacy_path) {
        (void)checkoutGit(ctx, repo, {"worktree", "remove", "--force", path});
      }
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
}

}  // namespace zk::executor
