// The shepherd's side of a contained command. Only async-signal-safe calls
// from here on: the shepherd is a fork of a threaded program and never
// execs, so another thread's lock (the allocator's, the logger's) may be
// held for ever in its copy of the memory.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "contain/shepherd_internal.h"

namespace zk::contain {

namespace {

// The signals that end the tree: SIGTERM is also what the shepherd gets when
// the runner dies (its parent-death signal), so that it ends the tree first
// instead of dying and leaving the orphans to init.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Between rounds of ending the tree while killed processes are still dying.
constexpr int kEndTreeRetryMillis = 5;
// LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET.
constexpr uint64_t kLandlockScopeAbstractUnixSocket = 1;
// Removing the command's cgroup waits this many rounds of that for the
// kernel to let go of its last exited tasks.
constexpr int kCgroupRemoveRounds = 200;

void writeReport(int fd, const shepherdReport& r) {
  const char* p = reinterpret_cast<const char*>(&r);
  size_t left = sizeof r;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the runner is gone: nobody to tell
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void failSetup(int report, setupStage stage, int err) {
  shepherdReport r;
  r.kind = static_cast<int32_t>(reportKind::failed);
  r.stage = static_cast<int32_t>(stage);
  r.err = err;
  writeReport(report, r);
  ::_exit(1);
}

// Decimal digits of v into buf (no allocation); the end of the text.
char* appendNumber(char* buf, long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *buf++ = digits[--n];
  return buf;
}

char* appendText(char* buf, const char* s) {
  while (*s) *buf++ = *s++;
  return buf;
}

// SIGKILL to each pid in a text of decimal numbers separated by blanks,
// read from fd to its end.
void killListed(int fd) {
  char buf[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The parent pid in a /proc/<pid>/stat text: the field after the state,
// which follows the last ')' (the command name may hold anything).
long parentInStat(const char* stat, ssize_t n) {
  ssize_t close = -1;
  for (ssize_t i = 0; i < n; ++i) {
    if (stat[i] == ')') close = i;
  }
  if (close < 0) return -1;
  ssize_t i = close + 1;
  while (i < n && stat[i] == ' ') ++i;
  while (i < n && stat[i] != ' ') ++i;  // the state
  while (i < n && stat[i] == ' ') ++i;
  long ppid = 0;
  bool any = false;
  for (; i < n && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    ppid = ppid * 10 + (stat[i] - '0');
    any = true;
  }
  return any ? ppid : -1;
}

// Without the kernel's list of children: every process whose parent is
// this one, found in /proc.
void killChildrenByScan() {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const long self = static_cast<long>(::getpid());
  alignas(8) char entries[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<struct dirent64*>(entries + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      char path[64];
      char* end = appendText(path, "/proc/");
      end = appendText(end, name);
      end = appendText(end, "/stat");
      *end = '\0';
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[512];
      ssize_t got = ::read(fd, stat, sizeof stat);
      ::close(fd);
      if (got > 0 && parentInStat(stat, got) == self) {
        long pid = 0;
        for (const char* c = name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }
  ::close(dir);
}

// SIGKILL to every direct child; orphans of the tree are among them,
// reparented to this subreaper.
void killChildren() {
  char path[64];
  char* end = appendText(path, "/proc/self/task/");
  end = appendNumber(end, static_cast<long>(::getpid()));
  end = appendText(end, "/children");
  *end = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    killChildrenByScan();
    return;
  }
  killListed(fd);
  ::close(fd);
}

// fd moved to the lowest free number at or above min, close-on-exec.
int moveAbove(int fd, int min) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, min);
  ::close(fd);
  return moved;
}

struct layout {
  int control, report, out, err, extra;  // extra: first of plan.extras
  int free;                              // first number above them all
};

// The command's own process: new group, limits, descriptors, exec.
[[noreturn]] void commandMain(const shepherdPlan& p, const layout& l, int exec_err, pid_t shepherd) {
  auto fail = [exec_err](setupStage stage) {
    int32_t rec[2] = {static_cast<int32_t>(stage), errno};
    [[maybe_unused]] ssize_t n = ::write(exec_err, rec, sizeof rec);
    ::_exit(127);
  };

  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(setupStage::signals);

  if (::setpgid(0, 0) != 0) fail(setupStage::group);
  // Dies with the shepherd, should anything kill it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(setupStage::deathSignal);
  if (::getppid() != shepherd) ::_exit(127);

  struct rlimit core = {0, 0};
  struct rlimit files = {p.maxOpenFiles, p.maxOpenFiles};
  struct rlimit size = {p.maxFileSize, p.maxFileSize};
  if (::setrlimit(RLIMIT_CORE, &core) != 0 || ::setrlimit(RLIMIT_NOFILE, &files) != 0 ||
      ::setrlimit(RLIMIT_FSIZE, &size) != 0) {
    fail(setupStage::limits);
  }
  for (const auto& c : p.cgroups) {
    if (c.dir == nullptr) continue;
    char procs[4096];
    char* end = appendText(appendText(procs, c.dir), "/cgroup.procs");
    *end = '\0';
    if (int e = writeSmallFile(procs, "0"); e != 0) {
      errno = e;
      fail(setupStage::cgroup);
    }
  }
  if (p.maxProcesses > 0) {
    // Counted per user namespace: in one of its own, only the command's
    // processes count, not every process of the seat's user.
    if (int e = enterOwnUserNamespace(p.uidMap, p.gidMap); e != 0) {
      errno = e;
      fail(setupStage::userNamespace);
    }
    struct rlimit procs = {p.maxProcesses, p.maxProcesses};
    if (::setrlimit(RLIMIT_NPROC, &procs) != 0) fail(setupStage::limits);
  }
  if (p.maxAddressSpace > 0) {
    struct rlimit as = {p.maxAddressSpace, p.maxAddressSpace};
    if (::setrlimit(RLIMIT_AS, &as) != 0) fail(setupStage::limits);
  }
  if (p.noNewPrivs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(setupStage::noNewPrivs);
  if (p.scopeSockets) {
    if (int e = scopeAbstractSockets(); e != 0) {
      errno = e;
      fail(setupStage::socketScope);
    }
  }
  if (p.refuseUserNamespaces) {
    if (int e = refuseNewUserNamespaces(); e != 0) {
      errno = e;
      fail(setupStage::userNamespaceFilter);
    }
  }

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) fail(setupStage::descriptors);
  if (::dup2(null_fd, 0) < 0) fail(setupStage::descriptors);
  if (::dup2(l.out >= 0 ? l.out : null_fd, 1) < 0) fail(setupStage::descriptors);
  if (::dup2(l.err >= 0 ? l.err : null_fd, 2) < 0) fail(setupStage::descriptors);
  for (size_t i = 0; i < p.extras; ++i) {
    if (::dup2(l.extra + static_cast<int>(i), 3 + static_cast<int>(i)) < 0) fail(setupStage::descriptors);
  }
  // Everything else closes at exec; the exec error pipe stays until then.
  if (::close_range(3 + static_cast<unsigned>(p.extras), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    fail(setupStage::descriptors);
  }

  if (p.dir != nullptr && ::chdir(p.dir) != 0) fail(setupStage::chdir);
  ::execve(p.path, p.argv, p.envp);
  fail(setupStage::exec);
  ::_exit(127);
}

}  // namespace

int writeSmallFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t len = 0;
  while (text[len] != '\0') ++len;
  ssize_t n;
  do {
    n = ::write(fd, text, len);
  } while (n < 0 && errno == EINTR);
  int e = n < 0 ? errno : (static_cast<size_t>(n) == len ? 0 : EIO);
  ::close(fd);
  return e;
}

int enterOwnUserNamespace(const char* uid_map, const char* gid_map) {
  // A process that is not dumpable cannot write its own maps (its /proc
  // files belong to root). This one is about to exec, which makes it
  // dumpable anyway, and the seat's own user could read what it holds in
  // the seat's files.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
  if (::unshare(CLONE_NEWUSER) != 0) return errno;
  if (int e = writeSmallFile("/proc/self/setgroups", "deny"); e != 0) return e;
  if (int e = writeSmallFile("/proc/self/uid_map", uid_map); e != 0) return e;
  return writeSmallFile("/proc/self/gid_map", gid_map);
}

int scopeAbstractSockets() {
  // The kernel's struct landlock_ruleset_attr as of ABI 6; Debian 12's
  // headers predate its scoped field.
  struct {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
  } attr = {0, 0, kLandlockScopeAbstractUnixSocket};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return errno;
  const int e = ::syscall(SYS_landlock_restrict_self, fd, 0) == 0 ? 0 : errno;
  ::close(static_cast<int>(fd));
  return e;
}

int refuseNewUserNamespaces() {
  constexpr uint32_t kEPERM = SECCOMP_RET_ERRNO | EPERM;
  constexpr uint32_t kENOSYS = SECCOMP_RET_ERRNO | ENOSYS;
  constexpr uint32_t kArch = offsetof(struct seccomp_data, arch);
  constexpr uint32_t kNr = offsetof(struct seccomp_data, nr);
  // The low word of the first argument: CLONE_NEWUSER is in it.
  constexpr uint32_t kFlags = offsetof(struct seccomp_data, args);
  // Any other system call ABI this kernel may take is refused whole: its
  // numbers are not the ones checked here.
#if defined(__x86_64__)
  constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
  constexpr uint32_t kX32Bit = 0x40000000;
#elif defined(__aarch64__)
  constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
  constexpr uint32_t kX32Bit = 0xffffffff;
#else
#error "the user namespace filter knows x86-64 and aarch64"
#endif
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kEPERM),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kEPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kEPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return errno;
  return 0;
}

const char* setupStageName(setupStage stage) {
  switch (stage) {
    case setupStage::subreaper:
      return "prctl(PR_SET_CHILD_SUBREAPER)";
    case setupStage::deathSignal:
      return "prctl(PR_SET_PDEATHSIG)";
    case setupStage::descriptors:
      return "set up descriptors";
    case setupStage::signals:
      return "set up signals";
    case setupStage::fork:
      return "fork";
    case setupStage::group:
      return "setpgid";
    case setupStage::limits:
      return "setrlimit";
    case setupStage::chdir:
      return "chdir";
    case setupStage::exec:
      return "fork/exec";
    case setupStage::cgroup:
      return "pids cgroup";
    case setupStage::userNamespace:
      return "unshare(CLONE_NEWUSER)";
    case setupStage::noNewPrivs:
      return "prctl(PR_SET_NO_NEW_PRIVS)";
    case setupStage::socketScope:
      return "landlock_restrict_self";
    case setupStage::userNamespaceFilter:
      return "seccomp (no new user namespaces)";
    case setupStage::none:
      break;
  }
  return "set up";
}

namespace {

// A known signal state: the runner's handlers must never run here. The
// signals that end the tree, and SIGCHLD, are blocked for the signalfd.
void resetSignals(sigset_t* blocked) {
  sigemptyset(blocked);
  sigaddset(blocked, SIGCHLD);
  for (int sig : kEndSignals) sigaddset(blocked, sig);
  ::sigprocmask(SIG_SETMASK, blocked, nullptr);
  struct sigaction act = {};
  act.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &act, nullptr);
  }
  act.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &act, nullptr);
}

// The runner dying ends the tree: through this signal, and through the
// control pipe's end of file.
void tieToRunner(const shepherdPlan& p) {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) failSetup(p.report, setupStage::deathSignal, errno);
  if (::getppid() != p.runner) ::_exit(1);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) failSetup(p.report, setupStage::subreaper, errno);
}

// Keep only what the shepherd and the command need, in one block above
// every descriptor the command gets; everything else of the runner's is
// closed, so that its pipes end when the runner does.
layout keepDescriptors(const shepherdPlan& p) {
  int top = 2 + static_cast<int>(p.extras);
  for (int fd : {p.control, p.report, p.out, p.err}) top = fd > top ? fd : top;
  for (size_t i = 0; i < p.extras; ++i) top = p.extra[i] > top ? p.extra[i] : top;
  const int base = top + 1;
  layout l = {base, base + 1, -1, -1, base + 4, base + 4 + static_cast<int>(p.extras)};
  if (::dup3(p.control, l.control, O_CLOEXEC) < 0 || ::dup3(p.report, l.report, O_CLOEXEC) < 0) ::_exit(1);
  if (p.out >= 0) {
    if (::dup3(p.out, base + 2, O_CLOEXEC) < 0) failSetup(l.report, setupStage::descriptors, errno);
    l.out = base + 2;
  }
  if (p.err >= 0) {
    if (::dup3(p.err, base + 3, O_CLOEXEC) < 0) failSetup(l.report, setupStage::descriptors, errno);
    l.err = base + 3;
  }
  for (size_t i = 0; i < p.extras; ++i) {
    if (::dup3(p.extra[i], l.extra + static_cast<int>(i), O_CLOEXEC) < 0) {
      failSetup(l.report, setupStage::descriptors, errno);
    }
  }
  ::close_range(3, static_cast<unsigned>(base - 1), 0);
  ::close_range(static_cast<unsigned>(l.free), ~0U, 0);
  return l;
}

// The signalfd the shepherd waits on, and the pipe through which the
// command reports a failed set-up or exec; all above the block.
void openWatch(const layout& l, const sigset_t& blocked, int* sfd, int exec_pipe[2]) {
  *sfd = ::signalfd(-1, &blocked, SFD_CLOEXEC);
  if (*sfd < 0) failSetup(l.report, setupStage::signals, errno);
  *sfd = moveAbove(*sfd, l.free);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) failSetup(l.report, setupStage::descriptors, errno);
  exec_pipe[0] = moveAbove(exec_pipe[0], l.free);
  exec_pipe[1] = moveAbove(exec_pipe[1], l.free);
  if (*sfd < 0 || exec_pipe[0] < 0 || exec_pipe[1] < 0) failSetup(l.report, setupStage::descriptors, errno);
}

void removeCgroups(const shepherdPlan& p) {
  for (const auto& c : p.cgroups) {
    if (c.dir != nullptr) ::rmdir(c.dir);
  }
}

void makeCgroups(const shepherdPlan& p, const layout& l) {
  for (const auto& c : p.cgroups) {
    if (c.dir == nullptr) continue;
    if (::mkdir(c.dir, 0755) != 0 && errno != EEXIST) {
      int e = errno;
      removeCgroups(p);
      failSetup(l.report, setupStage::cgroup, e);
    }
    for (int i = 0; i < c.count; ++i) {
      char file[4096];
      char* end = appendText(appendText(appendText(file, c.dir), "/"), c.files[i].name);
      *end = '\0';
      int e = writeSmallFile(file, c.files[i].text);
      if (e == ENOENT && c.files[i].optional) continue;
      if (e != 0) {
        removeCgroups(p);
        failSetup(l.report, setupStage::cgroup, e);
      }
    }
  }
}

// Starts the command and waits for its exec: a set-up or exec failure it
// reports ends the shepherd with that failure.
pid_t startCommand(const shepherdPlan& p, const layout& l, const int exec_pipe[2]) {
  const pid_t shepherd = ::getpid();
  const pid_t cmd = ::_Fork();
  if (cmd < 0) {
    int e = errno;
    removeCgroups(p);
    failSetup(l.report, setupStage::fork, e);
  }
  if (cmd == 0) commandMain(p, l, exec_pipe[1], shepherd);

  // The command's ends of its output belong to the command alone now.
  ::close(exec_pipe[1]);
  if (l.out >= 0) ::close(l.out);
  if (l.err >= 0) ::close(l.err);
  for (size_t i = 0; i < p.extras; ++i) ::close(l.extra + static_cast<int>(i));

  int32_t failure[2];
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == sizeof failure) {
    int status;
    while (::waitpid(cmd, &status, 0) < 0 && errno == EINTR) {
    }
    removeCgroups(p);
    failSetup(l.report, static_cast<setupStage>(failure[0]), failure[1]);
  }
  return cmd;
}

void recordExit(shepherdReport& done, pid_t cmd, pid_t r, int status) {
  if (r == cmd) {
    done.status = status;
    done.hasStatus = 1;
  }
}

// Waits until the command exits or an end is asked for (by the control
// pipe or a signal); true for an end asked for.
bool awaitEnd(const layout& l, int sfd, pid_t cmd, shepherdReport& done) {
  bool end_requested = false;
  while (!done.hasStatus && !end_requested) {
    struct pollfd fds[2] = {{l.control, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end_requested = true;  // cannot watch any longer: end it rather than lose it
      break;
    }
    if (fds[0].revents != 0) end_requested = true;
    if (fds[1].revents != 0) {
      struct signalfd_siginfo info[8];
      ssize_t n = ::read(sfd, info, sizeof info);
      for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
        if (info[i].ssi_signo != SIGCHLD) end_requested = true;
      }
    }
    // Reap whatever ended: the command, or orphans handed to this subreaper.
    for (;;) {
      int status;
      pid_t r = ::wait4(-1, &status, WNOHANG, nullptr);
      if (r <= 0) break;
      recordExit(done, cmd, r, status);
    }
  }
  return end_requested;
}

// End the whole tree: the group first, then every child left, until the
// kernel reports none (a process forking while it dies is caught by the
// next round).
void endTree(pid_t cmd, shepherdReport& done) {
  for (bool children_left = true; children_left;) {
    ::kill(-cmd, SIGKILL);
    killChildren();
    bool reaped = false;
    for (;;) {
      int status;
      pid_t r = ::wait4(-1, &status, WNOHANG, nullptr);
      if (r > 0) {
        recordExit(done, cmd, r, status);
        reaped = true;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      children_left = r == 0;  // ECHILD: none left
      break;
    }
    // Killed processes take a moment to become waitable; look again soon,
    // killing whatever was forked meanwhile.
    if (children_left && !reaped) ::poll(nullptr, 0, kEndTreeRetryMillis);
  }
}

void removeCgroupsOnceEmpty(const shepherdPlan& p) {
  for (const auto& c : p.cgroups) {
    if (c.dir == nullptr) continue;
    for (int round = 0; round < kCgroupRemoveRounds && ::rmdir(c.dir) != 0 && errno == EBUSY; ++round) {
      ::poll(nullptr, 0, kEndTreeRetryMillis);
    }
  }
}

// The tree's summed times and largest resident size.
void addUsage(shepherdReport& done) {
  struct rusage usage = {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  done.userMicros = static_cast<int64_t>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec;
  done.systemMicros = static_cast<int64_t>(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec;
  done.maxRSSKiB = usage.ru_maxrss;
}

}  // namespace

[[noreturn]] void shepherdMain(const shepherdPlan& p) {
  sigset_t blocked;
  resetSignals(&blocked);
  tieToRunner(p);
  const layout l = keepDescriptors(p);
  int sfd;
  int exec_pipe[2];
  openWatch(l, blocked, &sfd, exec_pipe);
  makeCgroups(p, l);
  const pid_t cmd = startCommand(p, l, exec_pipe);

  shepherdReport started;
  started.kind = static_cast<int32_t>(reportKind::started);
  started.pid = cmd;
  writeReport(l.report, started);

  shepherdReport done;
  done.kind = static_cast<int32_t>(reportKind::exited);
  bool end_requested = awaitEnd(l, sfd, cmd, done);
  done.ended = end_requested && !done.hasStatus ? 1 : 0;
  if (p.thawFile != nullptr) writeSmallFile(p.thawFile, p.thawText);
  endTree(cmd, done);
  removeCgroupsOnceEmpty(p);
  addUsage(done);
  writeReport(l.report, done);
  ::_exit(0);
}

}  // namespace zk::contain
