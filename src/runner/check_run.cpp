// One check, run so that the code under check cannot reach the network, see
// the worker's home, configuration or environment, run git hooks, change
// its tree unnoticed before it starts, or outlive its bounds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/contain.h"
#include "contain/run_guard.h"
#include "runner/check_internal.h"
#include "runner/config_internal.h"

namespace zk::runner {

namespace {

// What of a toolchain must stay visible when the home around it is hidden:
// its installation (the directory above "bin"), else its own directory.
std::string toolchainRoot(const std::string& path, const std::string& home) {
  // For /opt/go/bin/go the root is /opt/go, and for /opt/tool/run it is /opt/tool. The two tests
  // against the home then narrow the answer, first to the executable's directory and then to the
  // file itself, so that showing the toolchain does not undo the hiding of the home. With an empty
  // home neither test applies.
  std::string dir = base::DirPath(path);
  std::string root = base::BasePath(dir) == "bin" ? base::DirPath(dir) : dir;
  if (!home.empty() && base::Within(root, home)) root = dir;
  if (!home.empty() && base::Within(root, home)) root = path;
  return root;
}

}  // namespace

// ---- the block's derived values ----

int64_t cpuBudget(const seat::CheckConfig& c) {
  // A budget below 1 means half the machine's threads, and at least one: 8 threads give 4 and 1
  // gives 1. hardware_concurrency may return 0 when the count is not known, which also ends as 1.
  if (c.CPUBudget >= 1) return c.CPUBudget;
  return std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()) / 2);
}
int64_t minFreeBytes(const seat::CheckConfig& c) {
  // Zero stands for "not set" and gives 5 GiB, so a limit of exactly zero cannot be configured.
  // Fractions work: 0.5 gives 536870912 bytes.
  return c.MinFreeGB == 0 ? int64_t{5} << 30 : static_cast<int64_t>(c.MinFreeGB * kGiBytes);
}
int64_t maxScratchBytes(const seat::CheckConfig& c) {
  // As with the free space, zero means the default, here 4 GiB.
  return c.MaxScratchGB == 0 ? int64_t{4} << 30 : static_cast<int64_t>(c.MaxScratchGB * kGiBytes);
}
std::string checkBuildCache(const std::string& check_dir, const std::string& toolchain) {
  // For the check folder c03 and the toolchain sys this is c03/gocache/sys. Being inside the
  // check's folder, it is covered by that folder's write permission and by its removal.
  return base::JoinPath({check_dir, "gocache", toolchain});
}

Result<int64_t> freeSpace(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return base::Fail(base::MakePathError("statvfs", dir, errno));
  // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize: 1000
  // blocks of 4096 give 4096000 bytes. Both are widened before the product is taken.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// ---- isolated git ----

base::Result<> isolatedGit(const base::Context& ctx, const std::string& repo, const std::vector<std::string>& args) {
  // Each call gets a new home, so no settings or credentials kept in the worker's home are picked
  // up and nothing git writes there reaches a later call. The guard below removes it on each way
  // out.
  auto home = base::MakeTempDir(base::TempDirectory(), "zelto-check-githome-");
  if (!home) return base::Fail(home.error());
  const base::ScopeGuard on_exit([dir = *home] { base::RemoveTree(dir); });
  const std::string first = args.empty() ? "" : args.front();
  // Only a first argument of exactly "fetch" gets the longer bound, so the subcommand must come
  // first in args.
  const std::chrono::seconds bound = first == "fetch" ? kCheckFetchTimeout : kCheckGitTimeout;
  // The bound is laid over the caller's context, so a stop of the runner ends git as well.
  auto [bctx, cancel] = base::WithTimeout(ctx, bound);
  const base::ScopeGuard cancel_on_exit([&cancel] { cancel(); });

  contain::ContainedCommand cmd;
  cmd.ctx = bctx;
  // Options given with -c outrank the repository's own configuration. Hooks are looked for under
  // /dev/null, where none can exist, and no file system monitor program is started. -C needs repo
  // to exist already, which is why fetchBySHA makes the folder before init.
  cmd.Argv = {"git", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", repo};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  // PATH is taken from the worker so that git can be found. With prompts off, a source that wants
  // a password makes git fail instead of waiting for an answer until the bound.
  cmd.Env = {"PATH=" + std::string(path != nullptr ? path : ""),
             "HOME=" + *home,
             "GIT_CONFIG_NOSYSTEM=1",
             "GIT_CONFIG_GLOBAL=/dev/null",
             "GIT_TERMINAL_PROMPT=0",
             "LC_ALL=C"};
  cmd.WaitDelay = contain::ApplyProcessGroup(cmd);
  auto [out, err] = contain::RunGrouped(cmd);
  // Looked at before the command's own error, because a git ended by the deadline also comes back
  // as an error and would otherwise be reported as an ordinary failure.
  if (base::Is(bctx.Err(), base::ErrDeadlineExceeded())) {
    return base::Fail(base::Errorf("git %s: no answer within %s", first, base::FormatDuration(bound)));
  }
  if (err) return base::Fail(base::Errorf("git %s: %v: %s", first, err, base::TrimSpace(out.Data)));
  return {};
}

base::Result<> fetchBySHA(const base::Context& ctx, const std::string& repo, const std::string& source,
                          const std::string& base_sha, const std::string& head_sha) {
  if (auto made = base::MkdirAll(repo, 0700); !made) return base::Fail(made.error());
  if (auto res = isolatedGit(ctx, repo, {"init", "--quiet", "--bare"}); !res) return res;
  // A root runner's checks run as another user, who reads it (git in a
  // check, a build that stamps its version); its task folder keeps it
  // from everybody else.
  if (!contain::SandboxCommandPrefix().empty() && ::chmod(repo.c_str(), 0755) != 0) {
    return base::Fail(base::MakePathError("chmod", repo, errno));
  }
  // The source is named directly, so no remote is configured, and without refspec targets, tags or
  // FETCH_HEAD the commits get no name here. Later steps reach them by their SHA alone.
  return isolatedGit(ctx, repo, {"fetch", "--quiet", "--no-tags", "--no-write-fetch-head", source, base_sha, head_sha});
}

Result<checkWorktree> makeCheckWorktree(const base::Context& ctx, const std::string& repo, const std::string& task_dir,
                                        const std::string& head_sha, int position) {
  checkWorktree w;
  // Position 3 gives c03, holding wt, home and tmp. Positions must differ within a task, or two
  // checks would share a folder.
  w.dir = base::JoinPath({task_dir, base::Sprintf("c%02d", position)});
  w.wt = base::JoinPath({w.dir, "wt"});
  w.home = base::JoinPath({w.dir, "home"});
  w.tmp = base::JoinPath({w.dir, "tmp"});
  // Making home and tmp also makes the check's folder above them. The wt folder is left to git,
  // which creates it when it adds the worktree.
  for (const auto* d : {&w.home, &w.tmp}) {
    if (auto made = base::MkdirAll(*d, 0700); !made) return base::Fail(base::Errorf("scratch: %w", made.error()));
  }
  if (auto added = isolatedGit(ctx, repo, {"worktree", "add", "--quiet", "--detach", w.wt, head_sha}); !added) {
    return base::Fail(base::Errorf("worktree: %w", added.error()));
  }
  // Taken right after the checkout, before any command of this check has run. runOneCheck computes
  // it again just before the launch and compares.
  auto digest = treeDigest(w.wt);
  if (!digest) return base::Fail(base::Errorf("worktree digest: %w", digest.error()));
  w.digest = *digest;
  return w;
}

namespace {

// Adds one entry to the hash and, for a directory, everything below it, the parent always before
// its children. An entry starts with its quoted path and octal mode, so a name with a newline in
// it cannot pass for a second entry. A 3-byte hello.txt of mode 0644 enters as "hello.txt" 100644
// 3, followed by its bytes.
base::Result<> digestEntry(base::Sha256& h, const std::string& root, const std::string& rel) {
  const std::string path = rel == "." ? root : root + "/" + rel;
  struct stat st;
  // lstat describes a link itself, so a link is hashed as a link and the walk stays inside the
  // tree.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::MakePathError("lstat", path, errno));
  const std::string head = base::Quote(rel) + " " + base::Sprintf("%o", static_cast<unsigned>(st.st_mode));
  if (S_ISREG(st.st_mode)) {
    // Past 1 GiB a file enters by path, mode and size without being read, which bounds the time
    // one file can take.
    if (st.st_size > kDigestFileBound) {
      h.Update(head + " " + std::to_string(st.st_size) + " over bound\n");
      return {};
    }
    h.Update(head + " " + std::to_string(st.st_size) + "\n");
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::MakePathError("open", path, errno));
    char buf[65536];
    // Exactly the size written in the header is read, so the header and the bytes agree. A file
    // that has become shorter is an error rather than a digest of half its content.
    int64_t left = st.st_size;
    Error err;
    while (left > 0) {
      const ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? base::MakePathError("read", path, errno) : base::Errorf("read %s: file shrank", path);
        break;
      }
      h.Update(std::string_view(buf, static_cast<size_t>(n)));
      left -= n;
    }
    ::close(fd);
    if (err) return base::Fail(err);
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    // readlink does not end the target with a NUL, so its length must come from n.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return base::Fail(base::MakePathError("readlink", path, errno));
    h.Update(head + " " + base::Quote(std::string_view(target, static_cast<size_t>(n))) + "\n");
    return {};
  }
  h.Update(head + "\n");
  // Sockets, pipes and devices count by path and mode alone. They are not opened, since opening a
  // pipe could block.
  if (!S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Fail(base::MakePathError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before the loop and saved after it, before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return base::Fail(base::MakePathError("readdir", path, read_errno));
  // The order readdir gives is unspecified. Without the sort, two equal trees could get different
  // digests.
  std::sort(names.begin(), names.end());
  // The directory is already closed here, so the number of open descriptors does not grow with the
  // depth of the tree.
  for (const auto& name : names) {
    if (auto res = digestEntry(h, root, rel == "." ? name : rel + "/" + name); !res) return res;
  }
  return {};
}

}  // namespace

Result<std::string> treeDigest(const std::string& dir) {
  base::Sha256 h;
  if (auto res = digestEntry(h, dir, "."); !res) return base::Fail(res.error());
  return h.HexFinal();
}

// ---- one check ----

std::string defaultToolchain(const seat::CheckConfig& c, const std::vector<std::string>& gate_toolchains) {
  // The gate's order decides: with gate toolchains b, a and a block that has a and c, the answer
  // is a. If none match, the block's first name is used, and an empty block gives "", which
  // runOneCheck then reports as not installed.
  for (const auto& t : gate_toolchains) {
    if (c.Toolchains.contains(t)) return t;
  }
  return c.Toolchains.empty() ? "" : c.Toolchains.begin()->first;
}

std::vector<std::string> checkEnv(const seat::CheckConfig& c, const std::string& toolchain,
                                  const std::string& toolchain_path, const checkWorktree& w) {
  const std::string mod = seat::ModCache(c).value_or("");
  const std::string cpus = std::to_string(cpuBudget(c));
  // Nothing is inherited from the worker. With GOPROXY off, Go can use only modules already in the
  // module cache; GOTOOLCHAIN=local stops it from switching to another toolchain, and
  // -mod=readonly stops it from editing go.mod. The GIT_CONFIG_COUNT entries turn off hooks for a
  // git that the check itself starts. The CPU budget bounds both Go's parallel build steps and the
  // threads running Go code in each process.
  return {
      "PATH=" + base::DirPath(toolchain_path) + ":/usr/local/bin:/usr/bin:/bin",
      "HOME=" + w.home,
      "TMPDIR=" + w.tmp,
      "GOCACHE=" + checkBuildCache(w.dir, toolchain),
      "GOMODCACHE=" + mod,
      "GOPROXY=off",
      "GOSUMDB=off",
      "GOTOOLCHAIN=local",
      "GOFLAGS=-mod=readonly -p=" + cpus,
      "GOMAXPROCS=" + cpus,
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_CONFIG_COUNT=1",
      "GIT_CONFIG_KEY_0=core.hooksPath",
      "GIT_CONFIG_VALUE_0=/dev/null",
      "LC_ALL=C",
  };
}

// The steps go from cheap to costly: find the toolchain, compare the tree, build the isolation,
// then run under the watch. Each early return leaves a state and a reason in result, and none of
// them adds a log.
void runOneCheck(const base::Context& ctx, const oneCheck& check, wire::CheckResult& result, checkLogs& logs) {
  const seat::CheckConfig& c = check.config;
  const checkHost& host = check.host;
  const checkSpec& spec = check.spec;
  const checkWorktree& w = check.worktree;
  // Removes the worktree, build cache, home and log file together, on early returns too. What must
  // outlive the check has to be in result or logs by then.
  const base::ScopeGuard on_exit([dir = w.dir] { base::RemoveTree(dir); });
  const std::string toolchain = spec.toolchain.empty() ? defaultToolchain(c, check.gateToolchains) : spec.toolchain;
  result.Toolchain = toolchain;
  auto path = c.Toolchains.find(toolchain);
  // A value that tests true from ToolchainResolves is a failure, so both halves of this condition
  // mean the toolchain cannot be used.
  if (path == c.Toolchains.end() || seat::ToolchainResolves(path->second)) {
    result.State = "error";
    result.Reason = "toolchain " + toolchain + " is not installed on this runner";
    return;
  }
  result.Command = checkCommand(spec.item);
  // A digest that can no longer be computed counts as a change: the check does not run on a tree
  // that cannot be shown to be the one checked out.
  if (auto now = treeDigest(w.wt); !now || *now != w.digest) {
    result.State = "error";
    result.Reason = "not run: its worktree changed after it was made";
    return;
  }

  // Nothing of the check runs where its isolation cannot be built: its
  // result says why, and so does the log.
  auto not_run = [&](const std::string& why) {
    result.State = "error";
    result.Reason = "not run: " + why;
    base::Logf("check %s: %s", spec.id, result.Reason);
  };
  contain::IsolationPlan plan;
  plan.Hidden = {host.home, host.configPath};
  // The order is relied on below: entries 0 and 1, the toolchain root and the module cache, are
  // passed on to the view's settings by index. The module cache is "" when none resolves.
  plan.ReadOnly = {toolchainRoot(path->second, host.home), seat::ModCache(c).value_or(""), check.repo};
  // Made now: a checkout that appeared in a shown folder since the last
  // check is masked in this one.
  contain::ViewSettings settings = host.view;
  settings.Extra = {plan.ReadOnly[0], plan.ReadOnly[1]};
  auto view = contain::MakeView(ctx, settings);
  if (!view) return not_run(view.error().Message());
  plan.View = std::make_shared<const contain::View>(std::move(*view));
  // Its build cache is its own, made empty in its folder and handed over
  // with it.
  if (auto made = base::MkdirAll(checkBuildCache(w.dir, toolchain), 0700); !made) {
    return not_run("its build cache could not be made: " + made.error().Message());
  }
  // The one writable folder holds everything the check has to write: its worktree, home, temporary
  // files, build cache and log.
  plan.Writable = {w.dir};
  plan.Dir = w.wt;
  // A shown folder is the host's own while the check runs: the moment
  // something no command may see appears in one, the check is ended, and
  // what it printed may hold it. Its launch is made from the view as the
  // watch's first look left it.
  auto guard = contain::ViewGuard::Watch(plan.View);
  if (!guard) return not_run("its shown folders could not be watched: " + guard.error().Message());
  // The body handed to the guard returns nothing, so its two results come out through these
  // captured variables.
  Error unbuilt;
  contain::BoundedOutcome o;
  // One end for the run: what the watch finds, the scratch guard, the
  // bound and the runner's stop each end it through the same, and the
  // first reason is the one recorded.
  const auto check_run = [&](const base::Context& run_ctx, const std::shared_ptr<const contain::View>& view,
                             const std::shared_ptr<contain::RunEnd>& end) {
    // The launch must use the view handed in here, not the one made above, because the watch's
    // first look may have changed what has to be masked.
    plan.View = view;
    auto isolation = contain::IsolationLaunch(plan);
    if (!isolation) {
      // The command is not started in this case. The error is kept and turned into a result once
      // the guard has returned.
      unbuilt = isolation.error();
      return;
    }
    // nice lowers the check's priority so that it yields to other work on the machine. The scratch
    // limit measures the whole task folder, so the fetched repository counts towards it along with
    // this check's files.
    o = contain::RunBounded(run_ctx, {.Argv = {"nice", "-n", "10", "sh", "-c", result.Command},
                                      .Env = checkEnv(c, toolchain, path->second, w),
                                      .Dir = w.wt,
                                      .LogPath = base::JoinPath({w.dir, "log"}),
                                      .Bound = config::Timeout(spec.item),
                                      .Measured = check.taskDir,
                                      .ScratchLimit = maxScratchBytes(c),
                                      .Isolation = std::move(*isolation),
                                      .End = end});
  };
  auto appeared = contain::RunGuarded(ctx, *guard, plan.View, "found after it ended", contain::EndedBody(check_run));
  if (!appeared) return not_run("its shown folders could not be watched: " + appeared.error().Message());
  if (unbuilt) return not_run("its isolation could not be built: " + unbuilt.Message());
  // This comes before fillCheckResult because that call would store the log and its tail.
  // Returning here keeps the output out of the report; only the wall time is taken from the run.
  if (!appeared->empty()) {
    result.State = "error";
    result.Reason = "ended: " + contain::AppearedWhileItRan(*appeared) + "; its log is withheld";
    result.WallMs = std::chrono::duration_cast<std::chrono::milliseconds>(o.Wall).count();
    base::Logf("check %s: %s", spec.id, result.Reason);
    return;
  }
  fillCheckResult(result, o, logs);
  // These prefixes are the ones fillCheckResult writes, so the texts must change together. An
  // ordinary failure or timeout is the code's own result and is not put in the runner's log.
  if (result.Reason.starts_with("not run: ") || result.Reason.starts_with("could not start: ")) {
    base::Logf("check %s: %s", spec.id, result.Reason);
  }
}

// The order of the cases sets which reason wins. A failed start comes first, then the reason the
// run was ended, then missing isolation; the exit code counts only when none of these holds.
void fillCheckResult(wire::CheckResult& result, const contain::BoundedOutcome& o, checkLogs& logs) {
  result.WallMs = std::chrono::duration_cast<std::chrono::milliseconds>(o.Wall).count();
  result.CPUMs = o.CPUMs;
  result.MaxRSSKb = o.MaxRSSKiB;
  result.ExitCode.reset();
  result.Reason.clear();
  if (o.StartErr) {
    result.State = "error";
    result.Reason = "could not start: " + o.StartErr.Message();
  } else if (o.Ended == contain::EndReason::Disk) {
    result.State = "error";
    result.Reason = "scratch over budget";
  } else if (o.Ended == contain::EndReason::TimedOut) {
    result.State = "timeout";
    // The number comes from the result itself, so TimeoutS must have been filled in before the
    // run.
    result.Reason = base::Sprintf("exceeded its %ds bound", result.TimeoutS);
  } else if (o.Ended != contain::EndReason::None) {
    // Disk and timeout are handled above, so whatever other reason ended the run is reported as
    // the runner stopping.
    result.State = "error";
    result.Reason = "runner stopping";
  } else if (o.NotIsolated) {
    result.State = "error";
    result.Reason = "not run: isolation could not be established";
  } else {
    // A run without an exit code is not equal to 0, so it counts as a failure and is reported as
    // -1.
    result.State = o.ExitCode == 0 ? "pass" : "fail";
    result.ExitCode = o.ExitCode.value_or(-1);
  }
  result.LogRef.reset();
  // A check ended by its disk verdict may have written what it hid there:
  // its log is withheld, as an attempt's output is.
  if (o.Ended == contain::EndReason::Disk) {
    result.LogBytes = 0;
    result.LogSHA256.clear();
    result.LogTail.clear();
    return;
  }
  result.LogBytes = static_cast<int64_t>(o.Log.size());
  // The size and hash cover the whole log, while the tail keeps its last 4096 bytes: a 5000-byte
  // log is cut from offset 904.
  result.LogSHA256 = base::Sha256Hex(o.Log);
  result.LogTail = o.Log.size() > kCheckLogTail ? o.Log.substr(o.Log.size() - kCheckLogTail) : o.Log;
  // An empty log gets no reference, so a report names only logs that have an entry in the map.
  if (!o.Log.empty()) {
    std::string ref = newLogRef();
    logs[ref] = o.Log;
    result.LogRef = std::move(ref);
  }
}

// Eight random bytes give a reference of 16 hex digits. getrandom may return fewer bytes than
// asked for or be interrupted, so the loop goes on until the buffer is full.
std::string newLogRef() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // No secure randomness: nothing may be named by a guessable reference.
    if (n < 0) std::abort();
    got += static_cast<size_t>(n);
  }
  return base::LowerHex(b, sizeof b);
}

}  // namespace zk::runner
