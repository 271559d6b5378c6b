// One check, run so that the code under check cannot reach the network, see
// the worker's home, configuration or environment, run git hooks, change
// its tree unnoticed before it starts, or outlive its bounds.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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
#include "base/text.h"
#include "executor/contain.h"
#include "runner/check_internal.h"
#include "runner/config_internal.h"

namespace zk::runner {

namespace {

// Inside the namespaces: the marker goes to descriptor 3 only when the
// network lists nothing but loopback; then the descriptor is closed, so the
// check cannot write it, and the check itself takes over the process.
constexpr std::string_view kIsolationStub =
    "n=0; ok=0\n"
    "while IFS= read -r line; do\n"
    "  n=$((n+1)); [ \"$n\" -le 2 ] && continue\n"
    "  name=${line%%:*}; name=${name##* }\n"
    "  if [ \"$name\" = lo ]; then ok=1; else ok=0; break; fi\n"
    "done < /proc/net/dev\n"
    "[ \"$ok\" = 1 ] && printf 'zelto-check-isolated\\n' >&3\n"
    "exec 3>&-\n"
    "exec \"$@\"\n";

// The probe is one sandbox start: a machine that takes longer cannot run
// checks either.
constexpr std::chrono::seconds kProbeBound{20};

Error unsupportedBecause(const Error& why) { return base::Errorf("%w: %v", errCheckIsolationUnsupported(), why); }

std::string tempDirectory() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// A fresh directory named prefix plus a unique suffix, mode 0700.
Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) {
  std::string tmpl = base::JoinPath({parent, prefix + "XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::MakePathError("mkdtemp", tmpl, errno));
  return tmpl;
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool underOrAt(const std::string& path, const std::string& root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// What of a toolchain must stay visible when the home around it is hidden:
// its installation (the directory above "bin"), else its own directory.
std::string toolchainRoot(const std::string& path, const std::string& home) {
  std::string dir = base::DirPath(path);
  std::string root = base::BasePath(dir) == "bin" ? base::DirPath(dir) : dir;
  if (!home.empty() && underOrAt(home, root)) root = dir;
  if (!home.empty() && underOrAt(home, root)) root = path;
  return root;
}

}  // namespace

// ---- the block's derived values ----

int64_t cpuBudget(const CheckConfig& c) {
  if (c.CPUBudget >= 1) return c.CPUBudget;
  return std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()) / 2);
}
int64_t minFreeBytes(const CheckConfig& c) {
  return c.MinFreeGB == 0 ? int64_t{5} << 30 : static_cast<int64_t>(c.MinFreeGB * kGiBytes);
}
int64_t maxScratchBytes(const CheckConfig& c) {
  return c.MaxScratchGB == 0 ? int64_t{4} << 30 : static_cast<int64_t>(c.MaxScratchGB * kGiBytes);
}
std::string checkBuildCache(const std::string& task_dir, const std::string& toolchain) {
  return base::JoinPath({task_dir, "gocache", toolchain});
}

// ---- isolation ----

Result<std::vector<std::string>> isolationLauncher(const isolationPlan& plan) {
  // The executor's sandbox: its namespaces with every capability dropped,
  // its bounded /tmp and covered runtime directories, and no network.
  auto prefix = executor::SandboxPrefix(true);
  if (!prefix) return base::Fail(unsupportedBecause(prefix.error()));
  std::vector<std::string> a = std::move(*prefix);
  for (const auto& h : plan.hidden) {
    struct stat st;
    if (h.empty() || h == "/" || ::lstat(h.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--size", std::to_string(executor::kSandboxTmpBytes), "--tmpfs", h});
    } else {
      a.insert(a.end(), {"--ro-bind", "/dev/null", h});
    }
  }
  // Uncovered after the covers, in the order given.
  for (const auto& d : plan.readOnly) {
    if (::access(d.c_str(), F_OK) == 0) a.insert(a.end(), {"--ro-bind", d, d});
  }
  for (const auto& d : plan.writable) {
    if (::access(d.c_str(), F_OK) == 0) a.insert(a.end(), {"--bind", d, d});
  }
  if (!plan.dir.empty()) a.insert(a.end(), {"--chdir", plan.dir});
  a.insert(a.end(), {"--", "/bin/sh", "-c", std::string(kIsolationStub), "zelto-check"});
  return a;
}

Error probeIsolation() {
  static const Error probed = [] {
    auto dir = makeTempDir(tempDirectory(), "zelto-check-probe-");
    if (!dir) return unsupportedBecause(dir.error());
    isolationPlan plan;
    plan.writable = {*dir};
    plan.dir = *dir;
    Error err;
    auto launcher = isolationLauncher(plan);
    if (!launcher) {
      err = launcher.error();
    } else {
      std::vector<std::string> argv = *launcher;
      argv.push_back("true");
      const std::string log = base::JoinPath({*dir, "log"});
      boundedOutcome o = runBounded(base::Context(), argv, {"PATH=/usr/local/bin:/usr/bin:/bin"}, *dir, log,
                                    kProbeBound, *dir, int64_t{1} << 30);
      if (o.startErr) {
        err = unsupportedBecause(o.startErr);
      } else if (o.notIsolated || o.exitCode != 0) {
        err = unsupportedBecause(
            base::Errorf("the sandbox did not confirm a loopback-only network: %s", base::TrimSpace(o.log)));
      }
    }
    removeTree(*dir);
    if (err) {
      base::Logf("check isolation: unavailable: %v", err);
    } else {
      base::Logf("check isolation: on (loopback-only network namespace)");
    }
    return err;
  }();
  return probed;
}

Result<int64_t> freeSpace(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return base::Fail(base::MakePathError("statvfs", dir, errno));
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// ---- isolated git ----

Error isolatedGit(const base::Context& ctx, const std::string& repo, const std::vector<std::string>& args) {
  auto home = makeTempDir(tempDirectory(), "zelto-check-githome-");
  if (!home) return home.error();
  struct removing {
    std::string dir;
    ~removing() { removeTree(dir); }
  } on_exit{*home};
  const std::string first = args.empty() ? "" : args.front();
  const std::chrono::seconds bound = first == "fetch" ? kCheckFetchTimeout : kCheckGitTimeout;
  auto [bctx, cancel] = base::WithTimeout(ctx, bound);
  struct cancelling {
    base::CancelFunc& c;
    ~cancelling() { c(); }
  } cancel_on_exit{cancel};

  executor::ContainedCommand cmd;
  cmd.Ctx = bctx;
  cmd.Argv = {"git", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", repo};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  cmd.Env = {"PATH=" + std::string(path != nullptr ? path : ""),
             "HOME=" + *home,
             "GIT_CONFIG_NOSYSTEM=1",
             "GIT_CONFIG_GLOBAL=/dev/null",
             "GIT_TERMINAL_PROMPT=0",
             "LC_ALL=C"};
  cmd.WaitDelay = executor::ApplyProcessGroup(cmd);
  auto [out, err] = executor::RunGrouped(cmd);
  if (base::Is(bctx.Err(), base::ErrDeadlineExceeded())) {
    return base::Errorf("git %s: no answer within %s", first, base::FormatDuration(bound));
  }
  if (err) return base::Errorf("git %s: %v: %s", first, err, base::TrimSpace(out.Data));
  return {};
}

Error fetchBySHA(const base::Context& ctx, const std::string& repo, const std::string& source,
                 const std::string& base_sha, const std::string& head_sha) {
  if (auto made = base::MkdirAll(repo, 0700); !made) return made.error();
  if (Error e = isolatedGit(ctx, repo, {"init", "--quiet", "--bare"})) return e;
  return isolatedGit(ctx, repo, {"fetch", "--quiet", "--no-tags", "--no-write-fetch-head", source, base_sha, head_sha});
}

Result<checkWorktree> makeCheckWorktree(const base::Context& ctx, const std::string& repo, const std::string& task_dir,
                                        const std::string& head_sha, int position) {
  checkWorktree w;
  w.dir = base::JoinPath({task_dir, base::Sprintf("c%02d", position)});
  w.wt = base::JoinPath({w.dir, "wt"});
  w.home = base::JoinPath({w.dir, "home"});
  w.tmp = base::JoinPath({w.dir, "tmp"});
  for (const auto* d : {&w.home, &w.tmp}) {
    if (auto made = base::MkdirAll(*d, 0700); !made) return base::Fail(base::Errorf("scratch: %w", made.error()));
  }
  if (Error e = isolatedGit(ctx, repo, {"worktree", "add", "--quiet", "--detach", w.wt, head_sha})) {
    return base::Fail(base::Errorf("worktree: %w", e));
  }
  auto digest = treeDigest(w.wt);
  if (!digest) return base::Fail(base::Errorf("worktree digest: %w", digest.error()));
  w.digest = *digest;
  return w;
}

namespace {

Error digestEntry(base::Sha256& h, const std::string& root, const std::string& rel) {
  const std::string path = rel == "." ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::MakePathError("lstat", path, errno);
  const std::string head = base::Quote(rel) + " " + base::Sprintf("%o", static_cast<unsigned>(st.st_mode));
  if (S_ISREG(st.st_mode)) {
    if (st.st_size > kDigestFileBound) {
      h.Update(head + " " + std::to_string(st.st_size) + " over bound\n");
      return {};
    }
    h.Update(head + " " + std::to_string(st.st_size) + "\n");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::MakePathError("open", path, errno);
    char buf[65536];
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
    return err;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return base::MakePathError("readlink", path, errno);
    h.Update(head + " " + base::Quote(std::string_view(target, static_cast<size_t>(n))) + "\n");
    return {};
  }
  h.Update(head + "\n");
  if (!S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::MakePathError("open", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return base::MakePathError("readdir", path, read_errno);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (Error e = digestEntry(h, root, rel == "." ? name : rel + "/" + name)) return e;
  }
  return {};
}

}  // namespace

Result<std::string> treeDigest(const std::string& dir) {
  base::Sha256 h;
  if (Error e = digestEntry(h, dir, ".")) return base::Fail(e);
  return h.HexFinal();
}

// ---- one check ----

std::string defaultToolchain(const CheckConfig& c, const std::vector<std::string>& gate_toolchains) {
  for (const auto& t : gate_toolchains) {
    if (c.Toolchains.contains(t)) return t;
  }
  return c.Toolchains.empty() ? "" : c.Toolchains.begin()->first;
}

std::vector<std::string> checkEnv(const CheckConfig& c, const std::string& toolchain, const std::string& toolchain_path,
                                  const checkWorktree& w) {
  const std::string mod = modCache(c).value_or("");
  const std::string cpus = std::to_string(cpuBudget(c));
  return {
      "PATH=" + base::DirPath(toolchain_path) + ":/usr/local/bin:/usr/bin:/bin",
      "HOME=" + w.home,
      "TMPDIR=" + w.tmp,
      "GOCACHE=" + checkBuildCache(base::DirPath(w.dir), toolchain),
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

void runOneCheck(const base::Context& ctx, const CheckConfig& c, const checkHost& host, const checkWorktree& w,
                 const std::vector<std::string>& gate_toolchains, wire::CheckResult& result, checkLogs& logs,
                 const std::string& task_dir, const std::string& repo, const checkSpec& spec) {
  struct removing {
    std::string dir;
    ~removing() { removeTree(dir); }
  } on_exit{w.dir};
  const std::string toolchain = spec.toolchain.empty() ? defaultToolchain(c, gate_toolchains) : spec.toolchain;
  result.Toolchain = toolchain;
  auto path = c.Toolchains.find(toolchain);
  if (path == c.Toolchains.end() || toolchainResolves(path->second)) {
    result.State = "error";
    result.Reason = "toolchain " + toolchain + " is not installed on this runner";
    return;
  }
  result.Command = checkCommand(spec.item);
  if (auto now = treeDigest(w.wt); !now || *now != w.digest) {
    result.State = "error";
    result.Reason = "not run: its worktree changed after it was made";
    return;
  }

  const std::string gocache = checkBuildCache(task_dir, toolchain);
  (void)base::MkdirAll(gocache, 0700);
  isolationPlan plan;
  plan.hidden = {host.home, host.configPath};
  plan.readOnly = {toolchainRoot(path->second, host.home), modCache(c).value_or(""), repo};
  plan.writable = {gocache, w.dir};
  plan.dir = w.wt;
  std::vector<std::string> argv;
  if (auto launcher = isolationLauncher(plan)) argv = std::move(*launcher);
  argv.insert(argv.end(), {"nice", "-n", "10", "sh", "-c", result.Command});

  const boundedOutcome o =
      runBounded(ctx, argv, checkEnv(c, toolchain, path->second, w), w.wt, base::JoinPath({w.dir, "log"}),
                 config::Timeout(spec.item), task_dir, maxScratchBytes(c));
  fillCheckResult(result, o, logs);
}

// ---- bounded run ----

namespace {

// The waiter's one report: how Run ended.
struct waiterSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Error err;
};

// The readiness test: the runner's write end closed, at most 64 bytes read
// until end of input or 2 s, the read end closed.
bool readyMarkerSeen(int& write_end, int read_end) {
  if (write_end >= 0) ::close(write_end);
  write_end = -1;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kReadyReadDeadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || got.size() > kReadyReadMax) break;
    pollfd p{read_end, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[kReadyReadMax + 1];
    const ssize_t n = ::read(read_end, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(read_end);
  return got == kIsolationMarker;
}

}  // namespace

boundedOutcome runBounded(const base::Context& ctx, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const std::string& dir, const std::string& log_path,
                          std::chrono::nanoseconds bound, const std::string& measured, int64_t scratch_limit,
                          std::chrono::nanoseconds poll) {
  boundedOutcome o;
  // The shepherd of a contained command registers as child subreaper and
  // reaps the check's orphans, so this long-lived process never adopts them.
  const int log_fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    o.startErr = base::MakePathError("open", log_path, errno);
    return o;
  }
  struct closing {
    int fd;
    ~closing() { ::close(fd); }
  } close_log{log_fd};

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    o.startErr = base::Errorf("ready pipe: %w", base::NewError(base::ErrnoText(errno)));
    o.log = readBack(log_fd);
    return o;
  }
  int ready_w = ready[1];

  // The command's own context: only this run's decisions end it, so that a
  // stop is told apart from the command's own end.
  auto [cmd_ctx, kill_cmd] = base::WithCancel(base::Context());
  executor::ContainedCommand cmd;
  cmd.Ctx = cmd_ctx;
  cmd.Argv = argv;
  cmd.Env = env;
  cmd.Dir = dir;
  cmd.StdoutFd = log_fd;
  cmd.StderrFd = log_fd;
  cmd.ExtraFds = {ready_w};
  cmd.Bounded = true;
  cmd.WaitDelay = executor::ApplyProcessGroup(cmd);

  auto slot = std::make_shared<waiterSlot>();
  const auto start = std::chrono::steady_clock::now();
  std::jthread waiter([&cmd, slot] {
    Error err = cmd.Run();
    std::lock_guard lock(slot->mu);
    slot->done = true;
    slot->err = std::move(err);
    slot->cv.notify_all();
  });

  auto kill = [&](std::unique_lock<std::mutex>& lock) {
    kill_cmd();
    if (!slot->cv.wait_for(lock, kKillGrace, [&] { return slot->done; })) {
      kill_cmd();
      slot->cv.wait(lock, [&] { return slot->done; });
    }
  };
  const auto deadline =
      bound > std::chrono::nanoseconds(0) ? start + bound : std::chrono::steady_clock::time_point::max();
  auto next_tick = start + poll;
  {
    std::unique_lock lock(slot->mu);
    for (;;) {
      const auto until = std::min(next_tick, deadline);
      if (slot->cv.wait_until(lock, ctx.stop_token(), until, [&] { return slot->done; })) break;
      if (ctx.Err()) {
        o.stopping = true;
        kill(lock);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        o.timedOut = true;
        kill(lock);
        break;
      }
      if (now >= next_tick) {
        next_tick = now + poll;
        lock.unlock();
        const bool over = dirSize(measured) > scratch_limit;
        lock.lock();
        if (over && !slot->done) {
          o.overScratch = true;
          kill(lock);
          break;
        }
      }
    }
  }
  o.wall = std::chrono::steady_clock::now() - start;
  kill_cmd();
  waiter.join();

  o.notIsolated = !readyMarkerSeen(ready_w, ready[0]);
  const executor::ProcessState& st = cmd.State();
  if (st.Pid == 0) {
    o.startErr = slot->err ? slot->err : base::NewError("the command did not start");
  } else {
    o.cpuMs = std::chrono::duration_cast<std::chrono::milliseconds>(st.UserTime + st.SystemTime).count();
    o.maxRSSKiB = st.MaxRSSKiB;
    if (!o.timedOut && !o.overScratch && !o.stopping) o.exitCode = st.ExitCode;
  }
  o.log = readBack(log_fd);
  return o;
}

std::string readBack(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) return "";
  std::string notice;
  int64_t want = st.st_size;
  if (st.st_size > kCheckLogCap) {
    notice = base::Sprintf(
        "\n[log truncated: the check wrote %d bytes; this log is its first part, cut at the %d-byte "
        "cap]\n",
        static_cast<int64_t>(st.st_size), kCheckLogCap);
    want = kCheckLogCap - static_cast<int64_t>(notice.size());
  }
  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out + notice;
}

int64_t dirSize(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec) && !it->is_symlink(sec)) {
      const auto size = it->file_size(sec);
      if (!sec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

void fillCheckResult(wire::CheckResult& result, const boundedOutcome& o, checkLogs& logs) {
  result.WallMs = std::chrono::duration_cast<std::chrono::milliseconds>(o.wall).count();
  result.CPUMs = o.cpuMs;
  result.MaxRSSKb = o.maxRSSKiB;
  result.ExitCode.reset();
  result.Reason.clear();
  if (o.startErr) {
    result.State = "error";
    result.Reason = "could not start: " + o.startErr.Message();
  } else if (o.overScratch) {
    result.State = "error";
    result.Reason = "scratch over budget";
  } else if (o.timedOut) {
    result.State = "timeout";
    result.Reason = base::Sprintf("exceeded its %ds bound", result.TimeoutS);
  } else if (o.stopping) {
    result.State = "error";
    result.Reason = "runner stopping";
  } else if (o.notIsolated) {
    result.State = "error";
    result.Reason = "not run: isolation could not be established";
  } else {
    result.State = o.exitCode == 0 ? "pass" : "fail";
    result.ExitCode = o.exitCode.value_or(-1);
  }
  result.LogBytes = static_cast<int64_t>(o.log.size());
  result.LogSHA256 = base::Sha256Hex(o.log);
  result.LogTail = o.log.size() > kCheckLogTail ? o.log.substr(o.log.size() - kCheckLogTail) : o.log;
  result.LogRef.reset();
  if (!o.log.empty()) {
    std::string ref = newLogRef();
    logs[ref] = o.log;
    result.LogRef = std::move(ref);
  }
}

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
