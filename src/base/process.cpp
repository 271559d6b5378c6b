#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"

extern char** environ;

namespace zk::base {

namespace {

using steadyClock = std::chrono::steady_clock;

// How long output is still read after the program's group was killed; a
// descendant that left the group may keep the pipes open for ever.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

// A file written and closed just now may still be open for writing in a
// child that another thread is starting: the child's descriptors are copies
// until it closes them before its exec. For that moment exec refuses the
// file as busy (ETXTBSY), and the start is tried again, waiting 1 ms, then
// twice as long each time, up to about 4 s in all: far beyond a loaded
// machine's start of a child, short beside a file genuinely held open.
constexpr auto kTextBusyFirstWait = std::chrono::milliseconds(1);
constexpr auto kTextBusyLastWait = std::chrono::milliseconds(2048);

struct pipePair {
  UniqueFd read, write;
};

Result<> makePipe(pipePair* p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(MakePathError("pipe", "", errno));
  p->read.Reset(fds[0]);
  p->write.Reset(fds[1]);
  return {};
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Nil when path is a file with an execute bit.
Error findExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return MakePathError("stat", path, errno);
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return ErrPermission();
  return Error();
}

// Finds the program: a name with a slash is used as it stands, any other is
// searched in this process's PATH.
Result<std::string> lookPath(const std::string& name, const std::string& dir) {
  if (name.find('/') != std::string::npos) {
    // A relative name is run from the working directory the child gets.
    Error err = findExecutable((!dir.empty() && name[0] != '/') ? dir + "/" + name : name);
    if (!err) return name;
    return Fail(Errorf("exec: %q: %w", name, err));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  while (!name.empty() && !path.empty()) {
    size_t colon = path.find(':');
    std::string_view d = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    std::string candidate = (d.empty() ? std::string(".") : std::string(d)) + "/" + name;
    if (!findExecutable(candidate)) {
      if (candidate[0] != '/') {
        return Fail(Errorf("exec: %q: cannot run executable found relative to current directory", name));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
  }
  return Fail(Errorf("exec: %q: %w", name, ErrExecNotFound()));
}

std::vector<std::string> buildEnv(const RunOptions& o) {
  std::vector<std::string> entries;
  if (o.InheritEnv) {
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  }
  entries.insert(entries.end(), o.Env.begin(), o.Env.end());
  // A later entry for a key replaces an earlier one, keeping its place.
  std::map<std::string, size_t> index;
  std::vector<std::string> out;
  for (auto& e : entries) {
    std::string key = e.substr(0, e.find('='));
    auto it = index.find(key);
    if (it != index.end()) {
      out[it->second] = std::move(e);
    } else {
      index.emplace(std::move(key), out.size());
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (!d) return "signal " + std::to_string(sig);
  std::string text = d;
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Writes to the child's stdin without dying of SIGPIPE if it stopped reading.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

struct outStream {
  UniqueFd fd;
  OutputMode mode;
  std::string* sink;
  const std::function<void(std::string_view)>* callback;
};

void deliver(outStream& s, const char* data, size_t n) {
  if (s.mode == OutputMode::Stream) {
    if (*s.callback) (*s.callback)(std::string_view(data, n));
  } else {
    s.sink->append(data, n);
  }
}

}  // namespace

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ZK_FIXED_ERROR(ErrExecNotFound, "executable file not found in $PATH")

Result<std::string> LookPath(const std::string& name) { return lookPath(name, ""); }

void SetNotDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) Logf("warn: prctl(PR_SET_DUMPABLE): %s", ErrnoText(errno));
}

Error RunResult::Err() const {
  if (Signaled) return NewError("signal: " + signalText(Signal));
  if (ExitCode != 0) return NewError("exit status " + std::to_string(ExitCode));
  return Error();
}

namespace {

// The program to run, once its name and working directory are checked.
Result<std::string> checkStart(const RunOptions& o) {
  if (o.Argv.empty()) return Fail(NewError("exec: no command"));
  auto path = lookPath(o.Argv[0], o.Dir);
  if (!path) return Fail(path.error());
  if (!o.Dir.empty()) {
    struct stat st;
    if (::stat(o.Dir.c_str(), &st) != 0) return Fail(MakePathError("chdir", o.Dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(MakePathError("chdir", o.Dir, ENOTDIR));
  }
  return path;
}

// The child's standard streams: pipes whose far ends it gets, and the file
// it reads its input from.
struct childStdio {
  pipePair in, out, err;
  UniqueFd stdin_file;
  bool capture_out = false;
  bool capture_err = false;
};

Result<> openStdio(const RunOptions& o, childStdio* io) {
  io->capture_out = o.StdoutMode == OutputMode::Capture || o.StdoutMode == OutputMode::Stream;
  io->capture_err = !o.MergeStderr && (o.StderrMode == OutputMode::Capture || o.StderrMode == OutputMode::Stream);
  if (o.StdinText) {
    if (auto r = makePipe(&io->in); !r) return r;
  }
  if (io->capture_out) {
    if (auto r = makePipe(&io->out); !r) return r;
  }
  if (io->capture_err) {
    if (auto r = makePipe(&io->err); !r) return r;
  }

  if (!o.StdinText && !o.StdinFile.empty()) {
    io->stdin_file.Reset(::open(o.StdinFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (io->stdin_file.Get() < 0) return Fail(MakePathError("open", o.StdinFile, errno));
    if (::lseek(io->stdin_file.Get(), static_cast<off_t>(o.StdinOffset), SEEK_SET) < 0) {
      return Fail(MakePathError("seek", o.StdinFile, errno));
    }
  }
  return {};
}

// Starts the child in its own process group with the standard streams
// given, a clean signal state and none of our other descriptors; then closes
// our copies of the ends it holds.
Result<pid_t> spawnChild(const RunOptions& o, const std::string& path, childStdio& io) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.StdinText) {
    posix_spawn_file_actions_adddup2(&fa, io.in.read.Get(), 0);
  } else if (io.stdin_file.Get() >= 0) {
    posix_spawn_file_actions_adddup2(&fa, io.stdin_file.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  auto setup_out = [&](int target, OutputMode mode, int pipe_fd) {
    if (pipe_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, pipe_fd, target);
    } else if (mode == OutputMode::Discard) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    }
  };
  setup_out(1, o.StdoutMode, io.capture_out ? io.out.write.Get() : -1);
  if (o.MergeStderr) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    setup_out(2, o.StderrMode, io.capture_err ? io.err.write.Get() : -1);
  }
  if (!o.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.Dir.c_str());
  // Nothing else of ours leaks into the child, whatever its close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, so that a deadline kills every descendant too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_copy = o.Argv;
  std::vector<std::string> env = buildEnv(o);
  auto argv_c = CStrings(argv_copy);
  auto env_c = CStrings(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv_c.data(), env_c.data());
  for (auto wait = kTextBusyFirstWait; rc == ETXTBSY && wait <= kTextBusyLastWait; wait *= 2) {
    std::this_thread::sleep_for(wait);
    rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv_c.data(), env_c.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(MakePathError("fork/exec", path, rc));

  io.in.read.Reset();
  io.stdin_file.Reset();
  io.out.write.Reset();
  io.err.write.Reset();
  return pid;
}

// Feeds the child's input, reads its output and waits for its end, killing
// its group at the deadline or on a stop request.
class childWatch {
 public:
  childWatch(const RunOptions& o, pid_t pid, childStdio& io, RunResult& result)
      : o_(o), pid_(pid), result_(result), stdin_fd_(io.in.write) {
    auto start = steadyClock::now();
    if (o.Timeout > std::chrono::nanoseconds::zero()) deadline_ = start + o.Timeout;

    // A stop request wakes the poll through this pipe.
    if (o.Stop.stop_possible() && makePipe(&wake_)) {
      setNonBlocking(wake_.write.Get());
      int wfd = wake_.write.Get();
      on_stop_.emplace(o.Stop, std::function<void()>([wfd] {
                         char c = 1;
                         [[maybe_unused]] auto n = ::write(wfd, &c, 1);
                       }));
    }

    // Readable once the child has ended (glibc's wrapper lacks C linkage here).
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    // clang-format off
    streams_[0] = {UniqueFd(io.out.read.Release()), o.StdoutMode, &result.Stdout, &o.OnStdout};
    streams_[1] = {UniqueFd(io.err.read.Release()), o.StderrMode, &result.Stderr, &o.OnStderr};
    // clang-format on
    to_write_ = o.StdinText ? std::string_view(*o.StdinText) : std::string_view();
    if (stdin_fd_.Get() >= 0) {
      setNonBlocking(stdin_fd_.Get());
      if (to_write_.empty()) stdin_fd_.Reset();
    }
    for (auto& s : streams_) {
      if (s.fd.Get() >= 0) setNonBlocking(s.fd.Get());
    }
    wait_delay_ = o.WaitDelay > std::chrono::nanoseconds::zero();
  }

  // Returns the child's wait status.
  int Run() {
    for (;;) {
      bool streams_open = stdin_fd_.Get() >= 0 || streams_[0].fd.Get() >= 0 || streams_[1].fd.Get() >= 0;
      if (!streams_open && reaped_) break;
      if (drainOver()) break;

      struct pollfd fds[5];
      int kinds[5];
      nfds_t n = pollSet(fds, kinds);
      int pr = ::poll(fds, n, pollTimeout());
      if (pr < 0 && errno != EINTR) break;

      if (!killed_ && deadline_ && steadyClock::now() >= *deadline_) {
        result_.TimedOut = true;
        killGroup();
      }
      if (!killed_ && o_.Stop.stop_requested()) {
        result_.Stopped = true;
        killGroup();
      }
      if (!reaped_ && pidfd_.Get() < 0) tryReap(false);
      if (pr <= 0) continue;

      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents != 0) serve(kinds[i]);
      }
    }
    tryReap(true);
    return status_;
  }

 private:
  // What a polled descriptor is.
  enum { kStdin = 0, kStdout = 1, kStderr = 2, kEnded = 3, kWake = 4 };

  void killGroup() {
    if (!killed_) {
      ::kill(-pid_, SIGKILL);
      killed_ = true;
      drain_until_ = steadyClock::now() + (wait_delay_ ? o_.WaitDelay : kDrainAfterKill);
    }
  }

  void tryReap(bool block) {
    if (reaped_) return;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
      return;
    }
  }

  // True once output may no longer be waited for: the descriptors are then
  // closed and the child reaped.
  bool drainOver() {
    // The program ended and something it left behind still holds the output.
    if (reaped_ && wait_delay_ && !drain_until_) drain_until_ = steadyClock::now() + o_.WaitDelay;
    if (!drain_until_ || steadyClock::now() < *drain_until_) return false;
    if (wait_delay_) {
      result_.WaitDelayPassed = true;
      ::kill(-pid_, SIGKILL);
    }
    // Killed, but something outside the group still holds the pipes.
    stdin_fd_.Reset();
    for (auto& s : streams_) s.fd.Reset();
    tryReap(true);
    return true;
  }

  nfds_t pollSet(struct pollfd* fds, int* kinds) {
    nfds_t n = 0;
    if (stdin_fd_.Get() >= 0) {
      fds[n] = {stdin_fd_.Get(), POLLOUT, 0};
      kinds[n++] = kStdin;
    }
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].fd.Get() >= 0) {
        fds[n] = {streams_[i].fd.Get(), POLLIN, 0};
        kinds[n++] = kStdout + i;
      }
    }
    if (!reaped_ && pidfd_.Get() >= 0) {
      fds[n] = {pidfd_.Get(), POLLIN, 0};
      kinds[n++] = kEnded;
    }
    if (wake_.read.Get() >= 0 && !killed_) {
      fds[n] = {wake_.read.Get(), POLLIN, 0};
      kinds[n++] = kWake;
    }
    return n;
  }

  int pollTimeout() const {
    int timeout_ms = -1;
    auto now = steadyClock::now();
    auto limit = drain_until_ ? drain_until_ : (killed_ ? std::nullopt : deadline_);
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
      timeout_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 60'000)));
    }
    if (!reaped_ && pidfd_.Get() < 0) {
      // No pidfd: look for the child's end now and then.
      timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);
    }
    return timeout_ms;
  }

  void serve(int kind) {
    switch (kind) {
      case kStdin: {
        ssize_t w = writeNoSigpipe(stdin_fd_.Get(), to_write_.data(), to_write_.size());
        if (w > 0) {
          to_write_.remove_prefix(static_cast<size_t>(w));
          if (to_write_.empty()) stdin_fd_.Reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // The program stopped reading its input; that is its business.
          stdin_fd_.Reset();
        }
        break;
      }
      case kStdout:
      case kStderr: {
        outStream& s = streams_[kind - kStdout];
        ssize_t r = ::read(s.fd.Get(), buf_, sizeof buf_);
        if (r > 0) {
          deliver(s, buf_, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          s.fd.Reset();
        }
        break;
      }
      case kEnded:
        tryReap(false);
        break;
      case kWake:
        if (::read(wake_.read.Get(), buf_, sizeof buf_) < 0) {
          // Nothing to do: the stop is seen through the token.
        }
        break;
    }
  }

  const RunOptions& o_;
  const pid_t pid_;
  RunResult& result_;
  std::optional<steadyClock::time_point> deadline_;
  pipePair wake_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  UniqueFd pidfd_;
  outStream streams_[2];
  std::string_view to_write_;
  UniqueFd& stdin_fd_;
  bool reaped_ = false;
  int status_ = 0;
  bool killed_ = false;
  std::optional<steadyClock::time_point> drain_until_;
  bool wait_delay_ = false;
  char buf_[65536];
};

void setExitStatus(int status, RunResult* result) {
  if (WIFSIGNALED(status)) {
    result->Signaled = true;
    result->Signal = WTERMSIG(status);
    result->ExitCode = -1;
  } else if (WIFEXITED(status)) {
    result->ExitCode = WEXITSTATUS(status);
  }
}

}  // namespace

Result<RunResult> RunProgram(const RunOptions& o) {
  auto path = checkStart(o);
  if (!path) return Fail(path.error());
  childStdio io;
  if (auto r = openStdio(o, &io); !r) return Fail(r.error());
  auto pid = spawnChild(o, *path, io);
  if (!pid) return Fail(pid.error());

  RunResult result;
  int status = childWatch(o, *pid, io, result).Run();
  setExitStatus(status, &result);
  return result;
}

}  // namespace zk::base
