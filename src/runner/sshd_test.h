// A real OpenSSH server on loopback as the render host, started by a test
// with host and login keys of its own in a directory it is given; scp
// speaks SFTP through the internal server.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "httpc/fakeserver_test.h"

extern char** environ;

namespace zk::runner::testing {

// What the render host needs here, by program; "" when all are present.
inline std::string MissingRenderHostPrograms() {
  std::vector<std::string> missing;
  for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/scp", "/usr/bin/ssh-keygen", "/usr/bin/rsync",
                        "/usr/bin/convert"}) {
    if (::access(p, X_OK) != 0) missing.push_back(p);
  }
  return base::JoinStrings(missing, ", ");
}

inline bool RunsCleanly(std::vector<std::string> argv) {
  base::RunOptions o;
  o.Argv = std::move(argv);
  auto r = base::RunProgram(o);
  return r && r->Ok();
}

// A login reads the profile of the home that passwd names, not $HOME, and
// what a developer's profile prints or waits for (a pyenv rehash waits up to
// a minute for its lock) is not the test's. Where bubblewrap works, the
// server runs with an empty directory over that home, and ends with the
// test; elsewhere it runs as it is, and the tests read only the command's
// own lines. The prefix for the server's command line, empty when none.
inline std::vector<std::string> EmptyLoginHome(const std::string& empty) {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return {};
  const std::string home = pw->pw_dir;
  if (home.empty() || home == "/" || (empty + "/").starts_with(home + "/")) return {};
  std::filesystem::create_directories(empty);
  std::vector<std::string> prefix = {"/usr/bin/bwrap", "--dev-bind", "/",  "/",
                                     "--bind",         empty,        home, "--die-with-parent"};
  std::vector<std::string> probe = prefix;
  probe.push_back("/bin/true");
  if (::access(prefix[0].c_str(), X_OK) != 0 || !RunsCleanly(probe)) return {};
  return prefix;
}

class Sshd {
 public:
  explicit Sshd(const std::string& dir) : dir_(dir) {
    port_ = httpc::testing::ClosedPort();
    if (!RunsCleanly({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"}) ||
        !RunsCleanly({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/id"})) {
      return;
    }
    std::filesystem::copy_file(dir_ + "/id.pub", dir_ + "/authorized_keys");
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    std::ofstream(dir_ + "/sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_
                                         << "/host_key\nAuthorizedKeysFile " << dir_
                                         << "/authorized_keys\nStrictModes no\nUsePAM no\nPidFile none\n"
                                            "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                            "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
    std::vector<std::string> args = EmptyLoginHome(dir_ + "/login-home");
    for (const char* a : {"/usr/sbin/sshd", "-D", "-e", "-f"}) args.emplace_back(a);
    args.push_back(dir_ + "/sshd_config");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir_ + "/sshd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up once a login runs a command.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      base::RunOptions o;
      o.Argv = {"ssh"};
      for (auto& opt : Options()) o.Argv.push_back(opt);
      o.Argv.push_back("127.0.0.1");
      o.Argv.push_back("true");
      if (auto r = base::RunProgram(o); r && r->Ok()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool Ready() const { return ready_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/sshd.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> Options(int port = 0) const {
    return {"-F", "/dev/null",
            "-i", dir_ + "/id",
            "-o", "IdentitiesOnly=yes",
            "-o", "Port=" + std::to_string(port ? port : port_),
            "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts",
            "-o", "StrictHostKeyChecking=accept-new"};
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

inline std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

}  // namespace zk::runner::testing
