// The runner's side of a contained command: preparing the shepherd, the
// cancel action, and collecting output and the report.
#include "contain/contain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "contain/contain_internal.h"
#include "contain/disk_usage.h"
#include "contain/shepherd_internal.h"

namespace zk::contain {

namespace {

ZK_FIXED_ERROR(errWaitDelay, "exec: WaitDelay expired before I/O complete")

using steadyClock = std::chrono::steady_clock;

base::Result<> openPipe(base::UniqueFd& read_end, base::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::MakePathError("pipe", "", errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return {};
}

rlim_t withinHardLimit(int resource, uint64_t want) {
  struct rlimit lim;
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_max == RLIM_INFINITY) return static_cast<rlim_t>(want);
  return std::min(static_cast<rlim_t>(want), lim.rlim_max);
}

std::string errnoError(setupStage stage, int err) {
  return std::string(setupStageName(stage)) + ": " + base::ErrnoText(err);
}

// Reads one whole report; false at the end of the pipe.
bool readReport(int fd, shepherdReport& r) {
  char* p = reinterpret_cast<char*>(&r);
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, p + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct ContainedCommand::job {
  std::mutex mu;     // guards control, started and closed
  int control = -1;  // the write end while the shepherd runs
  bool started = false;
  bool closed = false;

  // The cancel action: ends the tree when the command has started and the
  // job is still open; otherwise the command has already finished and
  // nothing is done. The lock is held until the request is made, so a
  // closed pipe is never written.
  void cancel() {
    std::lock_guard lock(mu);
    if (!started || closed) return;
    char c = 'k';
    [[maybe_unused]] ssize_t n = ::write(control, &c, 1);
  }
  // Ends whatever the command left (the shepherd reads end of file).
  void close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (control >= 0) ::close(control);
    control = -1;
  }
};

void OutputBuffer::Append(std::string_view bytes) {
  if (Data.size() < Cap) {
    size_t room = Cap - Data.size();
    Data.append(bytes.substr(0, room));
    if (bytes.size() > room) Truncated = true;
  } else if (!bytes.empty()) {
    Truncated = true;
  }
}

std::string ExitError::Message() const {
  base::RunResult r;
  r.ExitCode = State.ExitCode;
  r.Signaled = State.Signaled;
  r.Signal = State.Signal;
  return r.Err().Message();
}

const Error& ErrWaitDelay() { return errWaitDelay(); }

ContainedCommand::ContainedCommand() = default;
ContainedCommand::~ContainedCommand() = default;

std::chrono::nanoseconds ApplyProcessGroup(ContainedCommand& cmd) {
  cmd.job_ = std::make_shared<ContainedCommand::job>();
  return kWaitDelay;
}

base::WithError<OutputBuffer> RunGrouped(ContainedCommand& cmd, size_t cap) {
  OutputBuffer out(cap);
  if (cmd.Stdout != nullptr || cmd.StdoutFd >= 0) return {std::move(out), base::NewError("exec: Stdout already set")};
  if (cmd.Stderr != nullptr || cmd.StderrFd >= 0) return {std::move(out), base::NewError("exec: Stderr already set")};
  cmd.Stdout = &out;
  cmd.Stderr = &out;
  auto ran = cmd.Run();
  cmd.Stdout = nullptr;
  cmd.Stderr = nullptr;
  return {std::move(out), ran ? Error() : ran.error()};
}

namespace {

// The program executed: the command itself, or bubblewrap around it.
struct execTarget {
  std::string path;
  std::vector<std::string> argv;
  // Why namespaces that were asked for are not used.
  Error namespaces_off;
  // bubblewrap's: the launch it was given, and whether it writes its
  // status to the descriptor after the command's extra ones.
  bool sandboxed = false;
  Launch launch;
  bool status = false;
};

// Guards beforeStart and onLaunch.
std::mutex seamMu;
std::function<void(const std::vector<std::string>&)> beforeStart;
std::function<void(const Launch&)> onLaunch;

// bubblewrap's status documents are a few short lines.
constexpr size_t kStatusCap = 4096;

// One of bubblewrap's status documents: "exit-code" comes only once the
// command it started has ended, never after a failed setup.
struct bwrapStatus {
  std::optional<int64_t> ExitCode;
};
template <class Io>
void JSONFields(Io& io, bwrapStatus& s) {
  io.Field("exit-code", s.ExitCode);
}

bool statusSaysStarted(std::string_view status) {
  base::json::Decoder dec(status);
  for (;;) {
    bwrapStatus s;
    if (!dec.Decode(s)) return false;
    if (s.ExitCode) return true;
  }
}

// What is in the status pipe once everything that held it has ended: at
// most kStatusCap bytes, never waiting.
std::string readStatus(int fd) {
  std::string got;
  char buf[512];
  while (got.size() < kStatusCap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kStatusCap - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The first of masks that is no longer on the host ("" when all are).
std::string vanishedMask(const std::vector<std::string>& masks) {
  for (const auto& m : masks) {
    struct stat st;
    if (::lstat(m.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return m;
  }
  return "";
}

// bubblewrap around the command in launch.
void inLaunch(const ContainedCommand& cmd, const std::string& program, const namespaceState& ns, Launch launch,
              execTarget& t) {
  t.launch = std::move(launch);
  t.sandboxed = true;
  t.status = ns.jsonStatus;
  std::vector<std::string> command = {program};
  command.insert(command.end(), cmd.Argv.begin() + 1, cmd.Argv.end());
  t.argv =
      launchArgs(ns.bwrap, t.launch, t.status ? static_cast<int>(3 + cmd.ExtraFds.size()) : -1, ns.dropRoot, command);
  t.path = ns.bwrap;
}

// The one way into a contained command: its finished launch is what is
// started.
Result<execTarget> wrapInSandbox(const ContainedCommand& cmd, const std::string& program) {
  execTarget t{
      .path = program, .argv = cmd.Argv, .namespaces_off = Error(), .sandboxed = false, .launch = {}, .status = false};
  if (!cmd.Launched) {
    t.namespaces_off = cmd.Unconfined;
    return t;
  }
  namespaceState ns = namespaces();
  if (!ns.on) {
    // A command that must not reach the network does not run with it.
    return Fail(
        base::Errorf("process containment failed, command not run: a network of its own needs namespaces: %v", ns.why));
  }
  {
    std::lock_guard lock(seamMu);
    if (onLaunch) onLaunch(*cmd.Launched);
  }
  inLaunch(cmd, program, ns, *cmd.Launched, t);
  return t;
}

Error containmentFailed(Error cause) { return base::Errorf("process containment failed, command not run: %w", cause); }

// The command's output (one when both streams share a buffer), the control
// pipe (written or closed: end the tree) and the report pipe.
struct commandPipes {
  base::UniqueFd out_r, out_w, err_r, err_w, control_r, control_w, report_r, report_w;
};

base::Result<> openPipes(const ContainedCommand& cmd, commandPipes& p) {
  if (cmd.Stdout != nullptr) {
    if (auto res = openPipe(p.out_r, p.out_w); !res) return res;
  }
  if (cmd.Stderr != nullptr && cmd.Stderr != cmd.Stdout) {
    if (auto res = openPipe(p.err_r, p.err_w); !res) return res;
  }
  if (auto res = openPipe(p.control_r, p.control_w); !res) return res;
  if (auto res = openPipe(p.report_r, p.report_w); !res) return res;
  return {};
}

// What the shepherd is told, with the storage its pointers point into.
struct shepherdArgs {
  std::vector<std::string> argv, env;
  std::vector<int> extras;
  std::vector<char*> argv_c, env_c;
  std::string cgroups[shepherdPlan::kMaxCgroups], pids_max, memory_max, uid_map, gid_map, thaw;
  // The cgroup its tally freezes while it reads the command's processes.
  FreezerCgroup freezer;
  shepherdPlan plan;
};

// The bounds of an untrusted command: address space, process count (a
// pids cgroup of the command's own, or else RLIMIT_NPROC inside a user
// namespace of its own), memory of all its processes (a memory cgroup of
// its own), no new privileges and, where Landlock can, no abstract socket
// of anything outside it.
void planBounds(const ContainedCommand& cmd, shepherdArgs& a) {
  static std::atomic<uint64_t> commands{0};
  const uint64_t n = ++commands;
  const uint64_t address_space =
      cmd.MaxAddressSpace != 0 ? std::min(cmd.MaxAddressSpace, kCommandMaxAddressSpace) : kCommandMaxAddressSpace;
  a.plan.maxAddressSpace = withinHardLimit(RLIMIT_AS, address_space);
  a.plan.noNewPrivs = true;
  a.plan.scopeSockets = socketScope().on;
  int used = 0;
  // The one the command gets in the cgroup2 hierarchy, when it gets one.
  const char* unified = nullptr;
  auto cgroup = [&](const std::string& parent, bool in_unified) -> shepherdPlan::cgroupPlan& {
    a.cgroups[used] = base::Sprintf("%s/zelto-%d-%d", parent, ::getpid(), n);
    shepherdPlan::cgroupPlan& c = a.plan.cgroups[used];
    c.dir = a.cgroups[used].c_str();
    if (in_unified) unified = c.dir;
    ++used;
    return c;
  };
  processBoundState bound = processBound();
  if (bound.kind == processBoundKind::cgroup) {
    a.pids_max = std::to_string(kCommandMaxProcesses);
    auto& c = cgroup(bound.cgroupParent, bound.unified);
    c.files[c.count++] = {"pids.max", a.pids_max.c_str(), false};
  } else if (bound.kind == processBoundKind::userNamespace) {
    a.uid_map = base::Sprintf("%d %d 1", ::getuid(), ::getuid());
    a.gid_map = base::Sprintf("%d %d 1", ::getgid(), ::getgid());
    a.plan.maxProcesses = withinHardLimit(RLIMIT_NPROC, kCommandMaxProcesses);
    a.plan.uidMap = a.uid_map.c_str();
    a.plan.gidMap = a.gid_map.c_str();
  }
  const memoryBoundState& memory = memoryBound();
  if (memory.on) {
    a.memory_max = std::to_string(cmd.MaxMemory != 0 ? std::min(cmd.MaxMemory, memory.bytes) : memory.bytes);
    // Under cgroup2 the pids cgroup is the memory cgroup too when both
    // controllers are enabled there.
    const bool shared = bound.kind == processBoundKind::cgroup && memory.parent.dir == bound.cgroupParent;
    auto& c = shared ? a.plan.cgroups[0] : cgroup(memory.parent.dir, memory.parent.unified);
    c.files[c.count++] = {memory.limitFile.c_str(), a.memory_max.c_str(), false};
    if (!memory.swapFile.empty()) c.files[c.count++] = {memory.swapFile.c_str(), memory.swapText.c_str(), true};
  }
  // A process is in one cgroup of the cgroup2 hierarchy: one made for the
  // command there is the one frozen (every cgroup2 cgroup freezes), and a
  // second would take the command out of the first. Only a command whose
  // processes are tallied is ever frozen: no other gets a freezer's cgroup.
  const freezerState& freeze = freezer();
  if (cmd.Tally && unified != nullptr) {
    a.freezer = {unified, true};
  } else if (cmd.Tally && freeze.on) {
    a.freezer = {cgroup(freeze.parent.dir, freeze.parent.unified).dir, freeze.parent.unified};
  }
  if (!a.freezer.Dir.empty()) {
    a.thaw = freezeControl(a.freezer);
    a.plan.thawFile = a.thaw.c_str();
    a.plan.thawText = thawText(a.freezer.Unified);
  }
}

void planShepherd(const ContainedCommand& cmd, const execTarget& t, const commandPipes& p, int status_fd,
                  shepherdArgs& a) {
  a.argv = t.argv;
  a.env = cmd.Env;
  a.argv_c = base::CStrings(a.argv);
  a.env_c = base::CStrings(a.env);
  shepherdPlan& plan = a.plan;
  plan.path = t.path.c_str();
  plan.argv = a.argv_c.data();
  plan.envp = a.env_c.data();
  plan.dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  plan.runner = ::getpid();
  plan.control = p.control_r.Get();
  plan.report = p.report_w.Get();
  plan.out = cmd.Stdout != nullptr ? p.out_w.Get() : cmd.StdoutFd;
  plan.err = cmd.Stderr == nullptr ? cmd.StderrFd : cmd.Stderr == cmd.Stdout ? p.out_w.Get() : p.err_w.Get();
  a.extras = cmd.ExtraFds;
  if (status_fd >= 0) a.extras.push_back(status_fd);
  plan.extra = a.extras.data();
  plan.extras = a.extras.size();
  plan.maxOpenFiles = withinHardLimit(RLIMIT_NOFILE, kCommandMaxOpenFiles);
  plan.maxFileSize = withinHardLimit(RLIMIT_FSIZE, kCommandMaxFileSize);
  if (cmd.Bounded || cmd.Launched) planBounds(cmd, a);
  // A user namespace of its own would let a command mount over what the
  // disk measure reads: a sandbox with one refuses them itself.
  if (t.sandboxed && !namespaces().userNamespace) plan.refuseUserNamespaces = true;
}

// What the shepherd reported while the command ran.
struct shepherdOutcome {
  bool failed = false;
  shepherdReport failure, exited;
  bool have_exit = false;
  bool wait_delay_expired = false;
};

// Collects the command's output and the shepherd's reports until both end.
// A cancel asks the shepherd to end the tree; after a cancel or the main
// process's end the output gets the command's WaitDelay to close.
class shepherdWatch {
 public:
  shepherdWatch(const ContainedCommand& cmd, commandPipes& p, const base::UniqueFd& wake_r, pid_t& started_pid)
      : cmd_(cmd), p_(p), wake_r_(wake_r), started_pid_(started_pid) {}

  shepherdOutcome Run() {
    for (;;) {
      bool output_open = streams_[0].fd >= 0 || streams_[1].fd >= 0;
      if (!report_open_ && !output_open) break;
      if (drain_until_ && steadyClock::now() >= *drain_until_ && output_open) {
        // Something outside the tree holds the output: stop reading it.
        streams_[0].fd = streams_[1].fd = -1;
        p_.out_r.Reset();
        p_.err_r.Reset();
        res_.wait_delay_expired = true;
        continue;
      }
      struct pollfd fds[4];
      int kinds[4];
      nfds_t n = pollSet(fds, kinds);
      int timeout_ms = -1;
      if (drain_until_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until_ - steadyClock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      }
      int pr = ::poll(fds, n, timeout_ms);
      if (pr < 0 && errno != EINTR) break;
      if (pr <= 0) continue;
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        switch (kinds[i]) {
          case kOut:
          case kErr:
            readOutput(kinds[i]);
            break;
          case kReport:
            readShepherd();
            break;
          case kWake:
            cancel_seen_ = true;
            startDrain();
            break;
        }
      }
    }
    return res_;
  }

 private:
  // What a polled descriptor is.
  enum { kOut = 0, kErr = 1, kReport = 2, kWake = 3 };

  struct stream {
    int fd;
    OutputBuffer* buf;
  };

  void startDrain() {
    if (!drain_until_ && cmd_.WaitDelay > std::chrono::nanoseconds::zero()) {
      drain_until_ = steadyClock::now() + std::chrono::duration_cast<steadyClock::duration>(cmd_.WaitDelay);
    }
  }

  nfds_t pollSet(struct pollfd* fds, int* kinds) const {
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].fd >= 0) {
        fds[n] = {streams_[i].fd, POLLIN, 0};
        kinds[n++] = kOut + i;
      }
    }
    if (report_open_) {
      fds[n] = {p_.report_r.Get(), POLLIN, 0};
      kinds[n++] = kReport;
    }
    if (!cancel_seen_ && wake_r_.Get() >= 0) {
      fds[n] = {wake_r_.Get(), POLLIN, 0};
      kinds[n++] = kWake;
    }
    return n;
  }

  void readOutput(int kind) {
    stream& s = streams_[kind];
    ssize_t r = ::read(s.fd, buf_, sizeof buf_);
    if (r > 0) {
      s.buf->Append(std::string_view(buf_, static_cast<size_t>(r)));
    } else if (r == 0 || errno != EINTR) {
      s.fd = -1;
      (kind == kOut ? p_.out_r : p_.err_r).Reset();
    }
  }

  void readShepherd() {
    shepherdReport r;
    if (!readReport(p_.report_r.Get(), r)) {
      report_open_ = false;
      startDrain();
      return;
    }
    switch (static_cast<reportKind>(r.kind)) {
      case reportKind::started:
        started_pid_ = r.pid;
        break;
      case reportKind::failed:
        res_.failed = true;
        res_.failure = r;
        break;
      case reportKind::exited:
        res_.have_exit = true;
        res_.exited = r;
        startDrain();
        break;
    }
  }

  const ContainedCommand& cmd_;
  commandPipes& p_;
  const base::UniqueFd& wake_r_;
  pid_t& started_pid_;
  shepherdOutcome res_;
  stream streams_[2] = {{p_.out_r.Get(), cmd_.Stdout}, {p_.err_r.Get(), cmd_.Stderr}};
  bool report_open_ = true;
  bool cancel_seen_ = false;
  std::optional<steadyClock::time_point> drain_until_;
  char buf_[65536];
};

shepherdOutcome watchShepherd(const ContainedCommand& cmd, const std::shared_ptr<ContainedCommand::job>& job,
                              commandPipes& p, const base::UniqueFd& wake_r, int wake_fd, pid_t& started_pid) {
  std::shared_ptr<ContainedCommand::job> j = job;
  std::stop_callback on_cancel(cmd.ctx.stop_token(), [j, wake_fd] {
    j->cancel();
    char c = 1;
    if (wake_fd >= 0) [[maybe_unused]]
      ssize_t n = ::write(wake_fd, &c, 1);
  });
  return shepherdWatch(cmd, p, wake_r, started_pid).Run();
}

// The error of a command that ran: its exit status, the context's end, or
// its output outliving WaitDelay; state gets how it ended.
Error exitError(const ContainedCommand& cmd, const shepherdOutcome& w, ProcessState& state) {
  Error err;
  if (!w.have_exit || !w.exited.hasStatus) {
    err = base::NewError("process containment: the command's shepherd ended without its status");
  } else {
    const shepherdReport& exited = w.exited;
    int ws = exited.status;
    if (WIFSIGNALED(ws)) {
      state.Signaled = true;
      state.Signal = WTERMSIG(ws);
      state.ExitCode = -1;
    } else if (WIFEXITED(ws)) {
      state.ExitCode = WEXITSTATUS(ws);
    }
    state.UserTime = std::chrono::microseconds(exited.userMicros);
    state.SystemTime = std::chrono::microseconds(exited.systemMicros);
    state.MaxRSSKiB = exited.maxRSSKiB;
    if (!state.Success()) {
      err = base::MakeError<ExitError>(state);
    } else if (exited.ended) {
      // Ended on request, yet it reported success: what ended it was the context.
      err = cmd.ctx.Err();
    }
  }
  if (!err && w.wait_delay_expired) err = ErrWaitDelay();
  return err;
}

// One start of t: the shepherd forked, watched to its end and waited
// for; status gets what bubblewrap wrote of it.
Result<shepherdOutcome> startOnce(const ContainedCommand& cmd, const std::shared_ptr<ContainedCommand::job>& job,
                                  const execTarget& t, pid_t& started_pid, std::string& status) {
  commandPipes pipes;
  if (auto opened = openPipes(cmd, pipes); !opened) return base::Fail(containmentFailed(opened.error()));
  base::UniqueFd status_r, status_w;
  if (t.status) {
    if (auto opened = openPipe(status_r, status_w); !opened) return base::Fail(containmentFailed(opened.error()));
    // Read once the command has ended, without waiting on anything.
    ::fcntl(status_r.Get(), F_SETFL, O_NONBLOCK);
  }
  shepherdArgs args;
  planShepherd(cmd, t, pipes, status_w.Get(), args);
  if (t.sandboxed) {
    std::function<void(const std::vector<std::string>&)> hook;
    {
      std::lock_guard lock(seamMu);
      hook = beforeStart;
    }
    if (hook) hook(t.argv);
  }

  const pid_t shepherd = ::fork();
  if (shepherd < 0) return base::Fail(containmentFailed(base::NewError(errnoError(setupStage::fork, errno))));
  if (shepherd == 0) shepherdMain(args.plan);

  pipes.control_r.Reset();
  pipes.report_w.Reset();
  pipes.out_w.Reset();
  pipes.err_w.Reset();
  status_w.Reset();
  {
    // The job owns the control pipe's write end from here.
    std::lock_guard lock(job->mu);
    job->control = pipes.control_w.Release();
    job->started = true;
    job->closed = false;
  }
  base::UniqueFd wake_r, wake_w;
  (void)openPipe(wake_r, wake_w);
  if (wake_w.Get() >= 0) ::fcntl(wake_w.Get(), F_SETFL, O_NONBLOCK);

  CommandTally* tally = cmd.Tally.get();
  if (tally != nullptr) tally->Add(shepherd, args.freezer);
  shepherdOutcome w = watchShepherd(cmd, job, pipes, wake_r, wake_w.Get(), started_pid);
  job->close();
  // Unlisted while its pid is still its own.
  if (tally != nullptr) tally->Remove(shepherd);
  int wait_status;
  while (::waitpid(shepherd, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (t.status) status = readStatus(status_r.Get());
  return w;
}

// bubblewrap ended with its own failure before it started the command: it
// exits 1 and never writes the command's exit code. A command that exits
// 1 has its exit code written, whatever it printed.
bool sandboxSetupFailed(const ContainedCommand& cmd, const execTarget& t, const shepherdOutcome& w,
                        const std::string& status) {
  if (!t.status || w.failed || !w.have_exit || !w.exited.hasStatus || w.exited.ended || cmd.ctx.Err()) return false;
  const int ws = w.exited.status;
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 1 && !statusSaysStarted(status);
}

// What the command's buffers held before a start, put back when bubblewrap
// is started again: what the first left there was its own failure.
struct outputMark {
  explicit outputMark(const ContainedCommand& cmd) {
    if (cmd.Stdout != nullptr) out = {cmd.Stdout->Data.size(), cmd.Stdout->Truncated};
    if (cmd.Stderr != nullptr) err = {cmd.Stderr->Data.size(), cmd.Stderr->Truncated};
  }
  void Restore(const ContainedCommand& cmd) const {
    if (cmd.Stdout != nullptr) {
      cmd.Stdout->Data.resize(out.first);
      cmd.Stdout->Truncated = out.second;
    }
    if (cmd.Stderr != nullptr && cmd.Stderr != cmd.Stdout) {
      cmd.Stderr->Data.resize(err.first);
      cmd.Stderr->Truncated = err.second;
    }
  }
  std::pair<size_t, bool> out{0, false}, err{0, false};
};

}  // namespace

void beforeSandboxStartForTest(std::function<void(const std::vector<std::string>& argv)> hook) {
  std::lock_guard lock(seamMu);
  beforeStart = std::move(hook);
}

void onLaunchForTest(std::function<void(const Launch& launch)> hook) {
  std::lock_guard lock(seamMu);
  onLaunch = std::move(hook);
}

Result<> Confine(ContainedCommand& cmd, const Sandbox& sandbox) {
  cmd.Tally = sandbox.Tally;
  const namespaceState ns = namespaces();
  if (!ns.on) {
    if (sandbox.UnshareNet) {
      return Fail(base::Errorf("process containment failed, command not run: a network of its own needs namespaces: %v",
                               ns.why));
    }
    cmd.Bounded = true;
    cmd.Unconfined = ns.why;
    return {};
  }
  std::string dir = cmd.Dir;
  if (dir.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) dir = cwd;
  }
  Result<Launch> launch = commandLaunch(sandbox, cmd.Env, dir, ns);
  if (!launch) return Fail(containmentFailed(launch.error()));
  cmd.Launched = std::move(*launch);
  return {};
}

base::Result<> ContainedCommand::Run() {
  if (!job_) ApplyProcessGroup(*this);
  if (Argv.empty()) return base::Fail(base::NewError("exec: no command"));
  if (Error done = ctx.Err()) return base::Fail(done);
  Result<std::string> program = base::LookPath(Argv[0]);
  if (!program) return base::Fail(program.error());

  Result<execTarget> target = wrapInSandbox(*this, *program);
  if (!target) return base::Fail(target.error());

  const outputMark mark(*this);
  std::string status;
  Result<shepherdOutcome> started = startOnce(*this, job_, *target, state_.Pid, status);
  if (!started) return base::Fail(started.error());
  // A folder masked when the arguments were built and removed from the
  // host before bubblewrap mounted over it fails the setup (bubblewrap
  // cannot make its mount point in a read-only folder): built again, it is
  // left out. Once: anything else fails as it did.
  if (sandboxSetupFailed(*this, *target, *started, status)) {
    if (const std::string gone = vanishedMask(target->launch.Masks); !gone.empty()) {
      base::Logf("containment: %s was gone when the sandbox was set up; set up again without it", gone);
      inLaunch(*this, *program, namespaces(), target->launch.Without(gone), *target);
      mark.Restore(*this);
      state_ = ProcessState{};
      started = startOnce(*this, job_, *target, state_.Pid, status);
      if (!started) return base::Fail(started.error());
    }
  }
  const shepherdOutcome& w = *started;

  if (w.failed) {
    auto stage = static_cast<setupStage>(w.failure.stage);
    if (stage == setupStage::chdir) return base::Fail(base::MakePathError("chdir", Dir, w.failure.err));
    if (stage == setupStage::exec) return base::Fail(base::MakePathError("fork/exec", target->path, w.failure.err));
    return base::Fail(containmentFailed(base::NewError(errnoError(stage, w.failure.err))));
  }
  Error err = exitError(*this, w, state_);
  if (err && target->namespaces_off) {
    err = base::Errorf("%w (ran WITHOUT namespace isolation: %v)", err, target->namespaces_off);
  }
  if (err) return base::Fail(err);
  return {};
}

}  // namespace zk::contain
