// What the end-to-end attacks on the real zelto-runner share: the seat's
// files and git as the test sees them, the processes a seat leaves, whether
// a user can make a sandbox at all, and the fixture that starts the runner
// as this user or as a user of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "client/realcoord_test.h"

namespace zk::runnerprog {

namespace fs = std::filesystem;

// How long the task may take end to end: a bound against a runner that
// never gets there, not a measurement (it takes seconds).
inline constexpr auto kTaskBound = std::chrono::seconds(180);
// Debian's own interpreter, visible inside the sandbox whoever runs it.
inline constexpr char kPython[] = "/usr/bin/python3";

inline std::string slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "";
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(base::WriteFileMode(path, text, mode).has_value()) << path;
}

// Every entry under dir (links not followed) with its type, mode and
// content digest, one a line; paths starting with a skipped prefix left out.
inline std::string treeState(const std::string& dir, const std::vector<std::string>& skip = {}) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || rel.starts_with(s);
    if (skipped) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out += base::Sprintf("%s %o", rel, static_cast<unsigned>(st.st_mode));
    if (S_ISREG(st.st_mode)) out += " " + base::Sha256Hex(slurp(it->path().string()));
    if (S_ISLNK(st.st_mode)) out += " -> " + fs::read_symlink(it->path(), ec).string();
    out += "\n";
  }
  return out;
}

// git as the test runs it, whoever owns the repository.
inline std::string gitIn(const std::string& dir, const std::vector<std::string>& args) {
  base::RunOptions o;
  o.Argv = {"git", "-c", "safe.directory=*", "-C", dir};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  auto r = base::RunProgram(o);
  EXPECT_TRUE(r && r->Ok()) << base::JoinStrings(args, " ") << ": " << (r ? r->Stderr : r.error().Message());
  return r ? base::TrimSpace(r->Stdout) : "";
}

// A new bare origin and a checkout of it whose main holds one commit,
// pushed.
inline void seedOrigin(const std::string& origin, const std::string& repo) {
  gitIn("/", {"init", "-q", "--bare", "-b", "main", origin});
  gitIn("/", {"clone", "-q", origin, repo});
  gitIn(repo,
        {"-c", "user.name=Seat", "-c", "user.email=seat@example.org", "commit", "-q", "--allow-empty", "-m", "init"});
  gitIn(repo, {"push", "-q", "origin", "main"});
}

// A python program that makes a file of size bytes (a python expression)
// in its folder mv and moves it, for seconds, into each folder of mv (and
// the folder it runs in) the moment that folder is closed after a read
// (inotify): a measure that walks the folders while the file moves finds
// it only in folders it has already left. Its name is one the folder it
// runs in lists after mv, so that a walk there descends into mv, and the
// file moves on, before it reaches the name; each folder of mv holds
// enough empty files that the walk is still there once it has moved.
inline std::string movedAfterEachRead(const std::string& size, int seconds) {
  return "/usr/bin/python3 - <<'EOF'\nimport ctypes, os, struct, time\n"
         "for d in ('mv/a/b', 'mv/c'): os.makedirs(d, exist_ok=True)\n"
         "for d in ('mv/a', 'mv/a/b', 'mv/c'):\n"
         "  for i in range(3000): open('%s/e%d' % (d, i), 'w').close()\n"
         "tried = ['f%d.bin' % i for i in range(64)]\n"
         "for t in tried: open(t, 'w').close()\n"
         "listed = os.listdir('.')\n"
         "name = next(t for t in listed[listed.index('mv') + 1:] if t in tried)\n"
         "for t in tried: os.unlink(t)\n"
         "at = 'mv/' + name\n"
         "fd = os.open(at, os.O_RDWR | os.O_CREAT, 0o600)\nos.posix_fallocate(fd, 0, " +
         size +
         ")\nos.close(fd)\n"
         "libc = ctypes.CDLL(None)\nino = libc.inotify_init()\n"
         "names = {libc.inotify_add_watch(ino, d.encode(), 0x10): d for d in ('.', 'mv', 'mv/a', 'mv/a/b', 'mv/c')}\n" +
         base::Sprintf("until = time.time() + %d\n", seconds) +
         "while time.time() < until:\n"
         "  buf = os.read(ino, 65536)\n  off = 0\n"
         "  while off < len(buf):\n"
         "    wd, mask, cookie, size = struct.unpack_from('iIII', buf, off)\n    off += 16 + size\n"
         "    d = names.get(wd)\n"
         "    if d is None or size != 0 or d + '/' + name == at: continue\n"
         "    os.rename(at, d + '/' + name)\n    at = d + '/' + name\n"
         "EOF\n";
}

// Live processes of uid, or with arg among their arguments.
inline std::vector<std::string> processesOf(uid_t uid, const std::vector<std::string>& args) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = slurp(entry.path().string() + "/status");
    if (status.find("\nState:\tZ") != std::string::npos) continue;
    std::string cmdline = slurp(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    bool match = false;
    for (const auto& a : args) match = match || cmdline.find(a) != std::string::npos;
    struct stat st;
    if (uid != 0 && ::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) match = true;
    if (match) found.push_back(name + " " + cmdline);
  }
  return found;
}

// Whether uid can start a sandbox: bubblewrap with a user namespace, run
// as that user.
inline bool sandboxWorksFor(uid_t uid, std::string& why) {
  base::RunOptions o;
  o.Argv = {"bwrap", "--unshare-user", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--", "true"};
  if (uid != ::geteuid()) {
    const std::string id = std::to_string(uid);
    o.Argv.insert(o.Argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  o.MergeStderr = true;
  auto r = base::RunProgram(o);
  if (r && r->Ok()) return true;
  why = r ? base::TrimSpace(r->Stdout) : r.error().Message();
  if (::geteuid() == 0 && uid == 0) {
    // Root may go without a user namespace, as the runner's probe does.
    o.Argv = {"bwrap", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--", "true"};
    r = base::RunProgram(o);
    if (r && r->Ok()) return true;
  }
  return false;
}

// A uid nobody has: no passwd entry and no process.
inline uid_t unusedUID() {
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (;;) {
    const uid_t uid = 200000 + rng() % 100000;
    if (::getpwuid(uid) == nullptr && processesOf(uid, {}).empty()) return uid;
  }
}

// The seat's runner.json: this coordinator, a scripted model, and the
// repository whose work is verified by hello.txt existing.
inline std::string seatConfig(const std::string& coordinator, const std::string& token, const std::string& model,
                              const std::string& repo) {
  using nlohmann::json;
  return json{{"name", "attack seat"},
              {"coordinator", coordinator},
              {"token", token},
              {"pollIntervalSec", 1},
              {"heartbeatIntervalSec", 5},
              {"endpoints", json::array({{{"provider", "openai-compatible"}, {"baseURL", model}, {"model", "coder"}}})},
              {"executor", {{"repoDir", repo}, {"buildTest", "test -f hello.txt"}}}}
      .dump(2);
}

inline void chownTree(const std::string& dir, uid_t uid) {
  ::lchown(dir.c_str(), uid, uid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ::lchown(it->path().c_str(), uid, uid);
  }
}

enum class seat { thisUser, anotherUser };

class RunnerAttack : public ::testing::TestWithParam<seat> {
 protected:
  void SetUp() override {
    if (GetParam() == seat::anotherUser) {
      if (::geteuid() != 0) GTEST_SKIP() << "only root can run the runner as a user of its own";
      if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
      uid_ = unusedUID();
    } else {
      uid_ = ::geteuid();
    }
    std::string why;
    if (!sandboxWorksFor(uid_, why)) GTEST_SKIP() << "bubblewrap cannot make a sandbox for uid " << uid_ << ": " << why;
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed (scripts/install-deps has it)";
    // Outside the temp dir, which every sandbox covers with its own: what a
    // command must not touch is in its sight.
    std::string tmpl = "/var/tmp/zk-attack-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    if (runner_ > 0) {
      ::kill(runner_, SIGKILL);
      ::waitpid(runner_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The runner as the seat runs it, its log in dir_/runner.log; first moved
  // into the cgroup whose cgroup.procs file is given, if one is.
  void startRunner(const std::string& config, const std::vector<std::string>& env,
                   const std::string& cgroup_procs = "") {
    const std::string exe = dir_ + "/bin/zelto-runner";
    fs::create_directories(dir_ + "/bin");
    fs::copy_file(ZK_RUNNER_BIN, exe, fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    std::vector<std::string> args = wrap_;
    if (!cgroup_procs.empty()) {
      // Into the cgroup first, then the runner.
      args = {"/bin/sh", "-c", "echo 0 > \"$0\" && exec \"$@\"", cgroup_procs};
    }
    if (uid_ != ::geteuid()) {
      const std::string id = std::to_string(uid_);
      args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    args.insert(args.end(), {exe, "-config", config});
    std::vector<std::string> envs = env;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = dir_ + "/runner.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ASSERT_EQ(posix_spawn(&runner_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  void stopRunner() {
    if (runner_ <= 0) return;
    ::kill(runner_, SIGTERM);
    for (int i = 0; i < 3000 && ::waitpid(runner_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(runner_, SIGKILL);
    ::waitpid(runner_, nullptr, 0);
    runner_ = -1;
  }
  std::string Log() const { return slurp(dir_ + "/runner.log"); }
  // One execute task filed as the administrator, awaited, and the runner
  // stopped; a null record when it was not made or did not end.
  struct endedRun {
    std::string branch, log;
    nlohmann::json record;
  };
  endedRun runOneTask(const client::testing::RealCoordinator& coord) {
    return runTask(coord, coord.AdminToken(), R"({"brief":"Add hello.txt","type":"execute"})");
  }
  // One execute task on a seat of its own: a clone of a fresh origin at
  // dir_/origin.git, this build's coordinator and the model at model_url.
  endedRun runOnFreshSeat(const std::string& model_url) {
    const std::string home = dir_ + "/home", repo = dir_ + "/repo", config = home + "/.zelto/runner.json";
    writeFile(home + "/.gitconfig", "[user]\n\tname = Seat\n\temail = seat@example.org\n");
    seedOrigin(dir_ + "/origin.git", repo);
    client::testing::RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
    writeFile(config, seatConfig(coord.URL(), coord.MintToken("attack-seat", "runner"), model_url, repo), 0600);
    chownTree(dir_, uid_);
    startRunner(config, {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"});
    return runOneTask(coord);
  }
  // The task body filed with token, awaited, and the runner stopped.
  endedRun runTask(const client::testing::RealCoordinator& coord, const std::string& token, const std::string& body) {
    auto created = coord.Raw("POST", "/tasks", token, body);
    endedRun run;
    if (created.Status == 200 || created.Status == 201) {
      const std::string id = nlohmann::json::parse(created.Body)["id"];
      run.branch = "co/attack-seat/" + id.substr(0, 8);
      run.record = endedTask(coord, id);
    }
    stopRunner();
    run.log = Log();
    if (run.record.is_null())
      run.log = "the task was not made or did not end (" + created.Body + "); the runner's log:\n" + run.log;
    return run;
  }
  // The newest message of the last request that carried messages: what a
  // task's prompt came to; "" when the model was not asked.
  template <class Requests>
  static std::string lastPrompt(const Requests& requests) {
    std::string prompt;
    for (const auto& r : requests) {
      const nlohmann::json body = nlohmann::json::parse(r.Body, nullptr, false);
      if (body.is_object() && body.contains("messages")) prompt = body["messages"].back().value("content", "");
    }
    return prompt;
  }
  // Task id's record once it is done or failed; null when it has not ended
  // within bound.
  static nlohmann::json endedTask(const client::testing::RealCoordinator& coord, const std::string& id,
                                  std::chrono::seconds bound = kTaskBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      auto answer = coord.Raw("GET", "/tasks", coord.AdminToken());
      for (const auto& t : nlohmann::json::parse(answer.Body, nullptr, false)) {
        if (t.value("id", "") == id && (t["status"] == "done" || t["status"] == "failed")) return t;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  std::string dir_;
  uid_t uid_ = 0;
  pid_t runner_ = -1;
  // What startRunner runs the runner under, first (a mount namespace of
  // its own).
  std::vector<std::string> wrap_;
};

}  // namespace zk::runnerprog
