// What the containment's and the executor's tests share: a scratch
// directory and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <optional>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace zk::contain::testing {

// A process group forked to run start, which returns once what it starts
// runs; the whole group is killed and its first process reaped with this.
class ForkedGroup {
 public:
  explicit ForkedGroup(const std::function<void()>& start) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      start();
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ForkedGroup() {
    if (pid_ <= 0) return;
    // A fork racing the signal is restarted and meets it.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForkedGroup(const ForkedGroup&) = delete;
  ForkedGroup& operator=(const ForkedGroup&) = delete;
  pid_t Pid() const { return pid_; }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A directory of its own under the system's temp dir, removed with
// everything in it at the end.
class ScratchDir {
 public:
  // Under base when given: a sandbox covers the temp dir with one of its
  // own, so what a sandboxed command must not see lives elsewhere.
  explicit ScratchDir(const std::string& base = "") {
    std::string parent = base.empty() ? std::filesystem::temp_directory_path().string() : base;
    std::string tmpl = parent + "/zk-executor-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // Resolved, so that paths compare with what the tools resolve.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// git -C dir args, which must succeed: its output, trimmed.
inline std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  base::RunOptions o;
  o.Argv = {"git", "-C", dir};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.MergeStderr = true;
  auto r = base::RunProgram(o);
  EXPECT_TRUE(r && r->Ok()) << base::JoinStrings(args, " ") << ": " << (r ? r->Stdout : r.error().Message());
  return r ? base::TrimSpace(r->Stdout) : "";
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether a live process has arg among its arguments (a zombie has none:
// it is dead, only not yet waited for).
inline bool ProcessWithArgAlive(const std::string& arg) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadText(entry.path().string() + "/cmdline");
    std::stringstream ss(cmdline);
    for (std::string a; std::getline(ss, a, '\0');) {
      if (a == arg) return true;
    }
  }
  return false;
}

// Waits for a condition that the test itself brings about (a file a
// command writes); false when it did not come within a generous bound, so
// that a broken test fails instead of hanging.
template <class F>
bool Eventually(F&& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An argument no other process has: `sleep <UniqueSleep()>` marks a process
// the test can look for.
inline std::string UniqueSleep() {
  static int n = 0;
  return "300." + std::to_string(::getpid()) + std::to_string(++n);
}

// name=value in this process's environment until the end of the scope,
// which puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name.c_str())) saved_ = was;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { saved_ ? ::setenv(name_.c_str(), saved_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A socket listening at path (owned by owner), and whether anybody
// connected to it.
class SocketListener {
 public:
  // A path starting with '@' names an abstract socket (no file).
  explicit SocketListener(const std::string& path, uid_t owner = ::geteuid()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    socklen_t len = sizeof addr;
    const bool abstract = path.starts_with("@");
    if (abstract) {
      addr.sun_path[0] = '\0';
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 8) == 0 &&
          (abstract || ::lchown(path.c_str(), owner, owner) == 0);
  }
  ~SocketListener() { ::close(fd_); }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;
  bool Ok() const { return ok_; }
  bool Connected() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace zk::contain::testing
