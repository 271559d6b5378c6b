// What a coding attempt fixes before its first command and checks after its
// last: its own folder, the git layout its sandboxes bind (read once, when
// the worktree is made, so that nothing the workspace holds later decides
// what is bound), the state of the operator's checkout, and the way its
// commits come back into the repository.
//
// A command may commit on the attempt's branch, but the repository stays
// read-only to it: it sees writable stand-ins over the three places a
// commit on the branch writes to (the branch's ref directory, its reflog
// directory, the object store, whose real content it reads through an
// alternate), and its worktree's own git dir. After the last command the
// runner brings the new objects in through git's own checks and moves the
// branch, and nothing else, to where the command left it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// A loose ref file holds an object id or a symbolic ref; anything longer is
// not copied into the stand-in.
constexpr off_t kMaxRefFileBytes = 4096;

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

// Loose refs under from copied to to: regular files and directories only.
base::Result<> copyRefTree(const std::string& from, const std::string& to) {
  if (auto made = base::MkdirAll(to, 0700); !made) return base::Fail(made.error());
  DIR* d = ::opendir(from.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::Fail(base::MakePathError("open", from, errno));
  }
  Error err;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const std::string src = from + "/" + name, dest = to + "/" + name;
    if (::lstat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto copied = copyRefTree(src, dest); !copied) err = copied.error();
    } else if (S_ISREG(st.st_mode) && st.st_size <= kMaxRefFileBytes) {
      auto text = base::ReadFile(src);
      if (text) {
        auto wrote = base::WriteFileMode(dest, *text, 0600);
        if (!wrote) err = wrote.error();
      }
    }
    if (err) break;
  }
  ::closedir(d);
  if (err) return base::Fail(err);
  return {};
}

// Makes every directory under path (itself included) searchable and
// writable by its owner, so that whatever a command left can be removed.
void openModes(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 0700) != 0700) ::chmod(path.c_str(), (st.st_mode & 07777) | 0700);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") openModes(path + "/" + name);
  }
  ::closedir(d);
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

Result<std::string> makeAttemptDir() { return base::MakeTempDir(base::TempDirectory(), "zelto-attempt-"); }

bool isAttemptDir(const std::string& path) {
  const std::string name = base::BasePath(path);
  if (!name.starts_with("zelto-attempt-") || realPath(base::DirPath(path)) != realPath(base::TempDirectory()))
    return false;
  struct stat st;
  // An attempt that never ended may have left it with the commands' user.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == ::geteuid() || st.st_uid == commandUser().value_or(::geteuid()));
}

void removeAttemptDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec) return;
  openModes(dir);
  std::filesystem::remove_all(dir, ec);
}

Result<attemptGit> fixAttemptGit(const base::Context& ctx, const std::string& repo, const std::string& worktree,
                                 const std::string& branch, const std::string& attempt_dir) {
  attemptGit g;
  auto common = gitPath(ctx, repo, "--git-common-dir");
  if (!common) return base::Fail(common.error());
  auto git_dir = gitPath(ctx, worktree, "--git-dir");
  if (!git_dir) return base::Fail(git_dir.error());
  g.common = *common;
  g.gitDir = *git_dir;
  g.worktree = worktree;
  if (base::DirPath(g.gitDir) != g.common + "/worktrees") {
    return base::Fail(base::Errorf("the worktree's git dir %s is not one of %s", g.gitDir, g.common));
  }
  struct stat st;
  const std::string git_file = worktree + "/.git";
  if (::lstat(git_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("%s is not a linked worktree's .git file", git_file));
  }
  g.branchRef = "refs/heads/" + branch;
  if (auto [tip, err] = gitOut(ctx, repo, {"rev-parse", "--verify", "--quiet", g.branchRef + "^{commit}"}); !err) {
    g.startTip = tip;
  }

  const std::string ref_dir = base::DirPath(g.branchRef);
  g.refLeaf = base::BasePath(g.branchRef);
  g.refStandIn = attempt_dir + "/git/refs";
  g.logStandIn = attempt_dir + "/git/logs";
  g.objects = attempt_dir + "/git/objects";
  const std::string base_view = attempt_dir + "/git/base";
  for (const auto& d :
       {g.common + "/" + ref_dir, g.common + "/logs/" + ref_dir, g.logStandIn, g.objects + "/info", base_view}) {
    if (auto made = base::MkdirAll(d, 0755); !made) return base::Fail(made.error());
  }
  if (auto copied = copyRefTree(g.common + "/" + ref_dir, g.refStandIn); !copied) return base::Fail(copied.error());
  // The real objects through an alternate at the base view, and the real
  // store's own alternates after it.
  std::string alternates = base_view + "\n";
  if (auto real = base::ReadFile(g.common + "/objects/info/alternates")) {
    for (auto line : base::Fields(*real)) {
      std::string entry(line);
      if (entry.starts_with("#")) continue;
      alternates += (entry.starts_with("/") ? entry : base::CleanPath(g.common + "/objects/" + entry)) + "\n";
    }
  }
  if (auto w = base::WriteFileMode(g.objects + "/info/alternates", alternates, 0644); !w) return base::Fail(w.error());
  // Read by git when the repository asks for it; here, never of a command's
  // making.
  const std::string worktree_config = g.gitDir + "/config.worktree";
  if (::access(worktree_config.c_str(), F_OK) != 0) {
    if (auto w = base::WriteFileMode(worktree_config, "", 0644); !w) return base::Fail(w.error());
  }

  g.binds = {
      {g.common, g.common, false},
      {g.gitDir, g.gitDir, true},
      {g.gitDir + "/commondir", g.gitDir + "/commondir", false},
      {g.gitDir + "/gitdir", g.gitDir + "/gitdir", false},
      {worktree_config, worktree_config, false},
      {git_file, git_file, false},
      {g.refStandIn, g.common + "/" + ref_dir, true},
      {g.logStandIn, g.common + "/logs/" + ref_dir, true},
      {g.objects, g.common + "/objects", true},
      {g.objects + "/info", g.common + "/objects/info", false},
      {g.common + "/objects", base_view, false},
  };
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

base::Result<> plainObjectStore(const attemptGit& g) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(g.objects, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto kind = it->symlink_status(ec).type();
    if (kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::directory) {
      return base::Fail(base::Errorf("the attempt's object store holds %s, which is neither a file nor a directory",
                                     it->path().string()));
    }
  }
  if (ec) return base::Fail(base::Errorf("walk %s: %s", g.objects, ec.message()));
  return {};
}

base::WithError<std::string> attemptObjectsGit(const base::Context& ctx, const std::string& repo, const attemptGit& g,
                                               const std::vector<std::string>& args, const std::string& stdin_text) {
  auto env = checkoutGitEnv(ctx, repo);
  if (!env) return {"", env.error()};
  env->push_back("GIT_OBJECT_DIRECTORY=" + g.objects);
  env->push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + g.common + "/objects");
  return runGit(ctx, repo, args, std::move(*env),
                stdin_text.empty() ? std::nullopt : std::optional<std::string>(stdin_text));
}

base::Result<> bringBack(const base::Context& ctx, const std::string& repo, const attemptGit& g) {
  if (auto plain = plainObjectStore(g); !plain) return base::Fail(plain.error());
  ::unlink((g.objects + "/info/alternates").c_str());

  auto hardened = checkoutGitEnv(ctx, repo);
  if (!hardened) return base::Fail(hardened.error());
  auto with = [&](std::initializer_list<std::string> extra) {
    std::vector<std::string> env = *hardened;
    env.insert(env.end(), extra);
    return env;
  };
  const std::string own = "GIT_OBJECT_DIRECTORY=" + g.objects;
  auto [ids, list_err] =
      runGit(ctx, repo, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}, with({own}));
  if (list_err) return base::Fail(list_err);
  if (!base::TrimSpace(ids).empty()) {
    const std::string pack_base = base::DirPath(g.objects) + "/bring";
    auto [hash, pack_err] = runGit(ctx, repo, {"pack-objects", "-q", pack_base},
                                   with({own, "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + g.common + "/objects"}), ids);
    if (pack_err) return base::Fail(pack_err);
    const std::string pack = pack_base + "-" + base::TrimSpace(hash) + ".pack";
    // Every object hashed again and checked, its links included, as a
    // fetch checks what a remote sends.
    if (auto [out, err] = runGit(ctx, repo, {"unpack-objects", "-q", "--strict"}, *hardened, std::nullopt, pack); err) {
      return base::Fail(err);
    }
  }

  // Only a plain, small file is read: a command may have left a pipe or a
  // link there.
  const std::string ref_file = g.refStandIn + "/" + g.refLeaf;
  struct stat st;
  if (::lstat(ref_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRefFileBytes) {
    return {};  // removed or replaced in the stand-in: the branch stays where it is
  }
  auto text = base::ReadFile(ref_file);
  if (!text) return {};
  const std::string tip = base::TrimSpace(*text);
  if (!isObjectID(tip) || tip == g.startTip) return {};
  if (auto [out, err] = runGit(ctx, repo, {"update-ref", g.branchRef, tip, g.startTip}, *hardened); err)
    return base::Fail(err);
  return {};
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
