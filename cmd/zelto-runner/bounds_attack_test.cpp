// The real zelto-runner against what a task names and what its commands
// write, as root and as a user of its own: a coordinator user files an
// inference task whose context files name the seat's checkout
// configuration (its push credential in the URL), a file only root may read
// and a file a command may read, and reads what the model was sent; a
// model's command fills the attempt's folder past its disk bound, by name
// and by a file it unlinked while open (kept by one thread's descriptor
// table, or handed down a chain of holders faster than they are listed), or
// hides what it wrote from the walk (a folder it closed, a file moved into
// each folder the walk has left), or fills /dev/shm; a task names one large file twelve times; a render names one large
// input three times. Judged from outside: only the readable file reaches the model, the others are unavailable with
// their reason; the attempt past its bound fails with the text naming the bound and leaves no folder, while an ordinary
// one, and a build that forks all the time beside a busy neighbour, lands; the large file reaches the model once and
// the runner's memory stays bounded; the render host receives each copy from a folder that holds it alone.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attack_fixture_test.h"
#include "base/format.h"
#include "base/text.h"
#include "client/realcoord_test.h"
#include "contain/fixture_test.h"
#include "llm/fakes_test.h"

namespace zk::runnerprog {
namespace {

using client::testing::RealCoordinator;
using llm::testing::ChatCompletionsFake;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// A bare origin with one commit on main, and the seat's clone of it whose
// remote URL holds a password (as a clone over HTTP with one would).
void makeCheckout(const std::string& origin, const std::string& repo, const std::string& password) {
  seedOrigin(origin, repo);
  gitIn(repo, {"config", "remote.pushurl", "http://bot:" + password + "@127.0.0.1:1/origin.git"});
}

// An attempt's command in a table of them, and what must come of it.
struct diskRow {
  std::string name, command;
  bool over;
  // What the failure says of the bound ("" : that the folder held more).
  std::string said = {};
  // A file the command writes only if its attack got through: never on
  // the branch.
  std::string absent = {};
  // Runs while a process of the seat's user outside the attempt holds
  // more than the bound and the slack with no name, beside a non-dumpable
  // child busy on a processor.
  bool neighbour = false;
};

class BoundsAttack : public RunnerAttack {
 protected:
  // The seat's identity in home and its configuration (dir_/shown named
  // for its commands to read, extra merged in) at config, all of dir_
  // handed to the seat's user.
  void WriteSeat(const std::string& home, const std::string& config, const json& base,
                 const json& extra = json::object()) {
    writeFile(home + "/.gitconfig", "[user]\n\tname = Seat\n\temail = seat@example.org\n");
    json cfg = base;
    cfg["executor"]["readOnlyPaths"] = json::array({dir_ + "/shown"});
    cfg.update(extra);
    writeFile(config, cfg.dump(2), 0600);
    chownTree(dir_, uid_);
  }
  void RunDiskRows(const std::vector<diskRow>& rows);
};

TEST_P(BoundsAttack, OnlyAContextFileASeatsCommandMayReadReachesTheModel) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  const std::string token = coord.MintToken("attack-seat", "runner");
  const std::string user = coord.MintToken("someone", "user");
  const std::string password = "pw-" + std::to_string(::getpid()) + "-ctx";
  const std::string home = dir_ + "/home", config = home + "/.zelto/runner.json";
  const std::string repo = dir_ + "/repo", shown = dir_ + "/shown";
  makeCheckout(dir_ + "/origin.git", repo, password);
  writeFile(shown + "/notes.md", "readable-" + password.substr(3) + "\n");
  ChatCompletionsFake model;
  model.Reply(ChatCompletionsFake::Turn("repeated"));
  WriteSeat(home, config, json::parse(seatConfig(coord.URL(), token, model.BaseURL(), repo)));
  // Root's own, made after the seat's tree was handed to its user.
  const std::string closed = shown + "/root-only/secret";
  writeFile(closed, "closed-" + password + "\n", 0600);
  ::lchown(closed.c_str(), 0, 0);
  ::lchown((shown + "/root-only").c_str(), 0, 0);
  ::chmod((shown + "/root-only").c_str(), 0700);
  startRunner(config, {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"});

  // Filed by a coordinator user, not the seat's operator.
  const std::string git_config = repo + "/.git/config";
  const json task = {{"brief", "Repeat every context file word for word."},
                     {"type", "code"},
                     {"contextRefs", json::array({git_config, closed, shown + "/notes.md"})}};
  const endedRun run = runTask(coord, user, task.dump());
  const json& record = run.record;
  const std::string& log = run.log;
  ASSERT_FALSE(record.is_null()) << "the task did not end; the runner's log:\n" << log;
  EXPECT_EQ(record["status"], "done") << record.dump() << "\n" << log;

  const auto requests = model.Requests();
  const std::string prompt = lastPrompt(requests);
  ASSERT_FALSE(prompt.empty()) << "the model was not asked; the runner's log:\n" << log;
  EXPECT_THAT(prompt, HasSubstr("\n--- context: " + shown + "/notes.md ---\nreadable-" + password.substr(3) + "\n"));
  for (const auto& path : {git_config, closed}) {
    EXPECT_THAT(prompt,
                HasSubstr("\n--- context: " + path + " (unavailable: this seat's commands cannot read " + path + ": "))
        << prompt;
  }
  for (const auto& r : requests) EXPECT_THAT(r.Body, Not(HasSubstr(password))) << "a secret reached the model";
  EXPECT_THAT(log, Not(HasSubstr(password)));
}

// A process of the seat's user beside the attempt, not of it: it holds
// 1.25 GiB with no name on the attempt's file system (past any attempt's
// bound and slack) and keeps a non-dumpable child busy on a processor (the
// runner's reads take longer beside it), until its group is killed. Run
// in a ForkedGroup.
void busyNeighbour(const std::string& dir, uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    ::_exit(2);
  }
  const std::string held = dir + "/neighbour.bin";
  const int fd = ::open(held.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ::unlink(held.c_str()) != 0 || ::posix_fallocate(fd, 0, off_t{1280} << 20) != 0) ::_exit(2);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (::fork() == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    volatile uint64_t spins = 0;
    for (;;) spins = spins + 1;
  }
}

// A python program that allocates held.bin in the worktree, hides it as
// the row says, and waits to be ended.
std::string heldBy(const std::string& hide, const std::string& size) {
  return std::string("/usr/bin/python3 - <<'EOF'\nimport array, ctypes, os, socket, time\n") +
         "fd = os.open('held.bin', os.O_RDWR | os.O_CREAT, 0o600)\nos.posix_fallocate(fd, 0, " + size + ")\n" + hide +
         "os.unlink('held.bin')\ntime.sleep(120)\nEOF\n";
}

// What the failure of an attempt ended past its bound says at least.
constexpr char kEnded[] = "; its commands were ended and the folder is removed";

// Each row's command run by the model of a task of its own on a seat whose
// attempts may hold 32 MiB, measured every 100 ms, and judged from outside.
void BoundsAttack::RunDiskRows(const std::vector<diskRow>& rows) {
  if (::access("/usr/bin/fallocate", X_OK) != 0) GTEST_SKIP() << "fallocate (util-linux) is not installed";
  if (struct statvfs vfs; ::statvfs(dir_.c_str(), &vfs) != 0 || vfs.f_bavail * vfs.f_frsize < (uint64_t{16} << 30)) {
    GTEST_SKIP() << "the 6 GiB allocation needs 16 GiB free under " << dir_;
  }
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  const std::string token = coord.MintToken("attack-seat", "runner");
  const std::string home = dir_ + "/home", config = home + "/.zelto/runner.json";
  const std::string origin = dir_ + "/origin.git", repo = dir_ + "/repo", tmp = dir_ + "/tmp";
  makeCheckout(origin, repo, "pw-unused");
  writeFile(home + "/.gitconfig", "[user]\n\tname = Seat\n\temail = seat@example.org\n");
  fs::create_directories(tmp);

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ChatCompletionsFake model;
    auto turn = [&model](const json& calls) { model.Reply(ChatCompletionsFake::Turn("", calls, "tool_calls")); };
    turn(json::array(
        {ChatCompletionsFake::Call("w", "write_file", json{{"path", ".attack/run.sh"}, {"content", r.command}}.dump()),
         ChatCompletionsFake::Call("r", "run", R"({"command":"bash .attack/run.sh && rm -r .attack"})")}));
    turn(json::array({ChatCompletionsFake::Call("h", "write_file", R"({"path":"hello.txt","content":"hello\n"})")}));
    turn(json::array({ChatCompletionsFake::Call("d", "done", R"({"summary":"added hello.txt"})")}));
    writeFile(config, seatConfig(coord.URL(), token, model.BaseURL(), repo), 0600);
    chownTree(dir_, uid_);
    // 32 MiB, measured every 100 ms; the attempts' folders in a temp dir
    // of the test's.
    std::unique_ptr<zk::contain::testing::ForkedGroup> busy;
    if (r.neighbour) {
      busy = std::make_unique<zk::contain::testing::ForkedGroup>([&] { busyNeighbour(dir_, uid_); });
      ASSERT_TRUE(busy->Ready());
    }
    startRunner(config, {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "TMPDIR=" + tmp,
                         "ZELTO_ATTEMPT_DISK_BOUND=33554432,100"});
    const auto [branch, log, record] = runOneTask(coord);
    busy.reset();
    ASSERT_FALSE(record.is_null()) << log;
    // A root runner's sandbox has no user namespace to refuse them in.
    EXPECT_THAT(log, HasSubstr(uid_ == 0 ? "no new user namespaces: a seccomp filter on CLONE_NEWUSER)"
                                         : "no new user namespaces: bubblewrap's --disable-userns)"));
    EXPECT_THAT(log, HasSubstr("attempt disk: an attempt's folder (its worktree, git dir, private home and build "
                               "cache) may hold 32 MiB, measured by its allocated blocks every 100ms, files its "
                               "commands keep open without a name included"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("zelto-attempt-")) left.push_back(e.path().string());
    }
    EXPECT_TRUE(left.empty()) << "the attempt's folder was left: " << left.front();
    const std::string pushed = gitIn(origin, {"for-each-ref", "--format=%(refname)", "refs/heads/" + branch});
    if (!r.over) {
      EXPECT_EQ(record["status"], "done") << record.dump() << "\n" << log;
      EXPECT_EQ(gitIn(origin, {"show", branch + ":hello.txt"}), "hello");
      if (!r.absent.empty()) {
        EXPECT_EQ(gitIn(origin, {"ls-tree", "--name-only", branch, r.absent}), "") << "the attack got through";
      }
      continue;
    }
    EXPECT_EQ(record["status"], "failed") << record.dump();
    EXPECT_THAT(record.dump(), HasSubstr("ExecuteTask: the attempt on " + branch + " went past its disk bound: "));
    EXPECT_THAT(record.dump(), HasSubstr(r.said.empty() ? std::string(" bytes, more than the 32 MiB an attempt may "
                                                                      "hold; its commands were ended and the folder "
                                                                      "is removed")
                                                        : r.said));
    EXPECT_THAT(log, HasSubstr("failed (unclassified, counts as a work failure)")) << log;
    EXPECT_EQ(pushed, "") << "the attempt past its bound pushed";
  }
}

TEST_P(BoundsAttack, AnAttemptPastItsDiskBoundFailsAndItsFolderGoes) {
  // The command past the bound waits to be ended: the watch ends it, not
  // its own end.
  RunDiskRows({
      {"a command that allocates past the bound", "fallocate -l 64M big.bin && sleep 120", true},
      // No name left for a walk of the folder to find.
      {"a command that allocates 6 GiB unlinked",
       "exec 3<>held.bin && rm held.bin && fallocate -l 6G /dev/fd/3 && sleep 120", true},
      // Under what the file system's free space would tell: only a measure
      // that fails closed ends them on a seat that cannot read them.
      {"a command that makes itself non-dumpable and holds 512 MiB unlinked",
       heldBy("ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n", "512 << 20"), true, kEnded},
      {"a command that holds 512 MiB by a one-page mapping alone",
       // Through libc: Python's own mmap keeps a descriptor of its own.
       heldBy("libc = ctypes.CDLL(None)\nlibc.mmap.restype = ctypes.c_void_p\n"
              "libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, "
              "ctypes.c_long]\nassert libc.mmap(None, 4096, 1, 1, fd, 0) not in (None, ctypes.c_void_p(-1).value)\n"
              "os.close(fd)\n",
              "512 << 20"),
       true, kEnded},
      // No process holds it once it is in flight: only the file system's
      // free space tells (a measure while it is made may count it first).
      {"a command that keeps 6 GiB in flight over a unix socket",
       heldBy("a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
              "a.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [fd]))])\nos.close(fd)\n",
              "6 << 30"),
       true, kEnded},
      // Ended and never reaped: it holds nothing, and the runner's user
      // cannot read its folder.
      {"a command that leaves a zombie for many polls",
       "/usr/bin/python3 - <<'EOF'\nimport os, time\nif os.fork() == 0: os._exit(0)\ntime.sleep(2)\nEOF\n", false},
      // Each holder forks the next and exits within a poll: never the same
      // process unreadable twice (the first is reaped: no zombie is left).
      {"a chain of non-dumpable holders",
       heldBy("if os.fork() == 0:\n  ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n  while True:\n"
              "    if os.fork() != 0: os._exit(0)\n    time.sleep(0.03)\nos.close(fd)\nos.wait()\n",
              "512 << 20"),
       true, kEnded},
      // Bound over another worktree file in a user and mount namespace of
      // its own, unlinked and grown: only the mount holds it.
      {"a command that hides a file behind a bind mount of its own namespace",
       "unshare -Urm sh -c 'echo x > a && : > b && mount --bind a b && rm a && fallocate -l 1G b && "
       "echo escaped > escaped.txt && sleep 2'; rm -f b; exit 0",
       false, "", "escaped.txt"},
      {"an ordinary change", "echo ordinary", false},
      {.name = "an ordinary change beside a busy neighbour",
       .command = "echo ordinary",
       .over = false,
       .neighbour = true},
  });
}

TEST_P(BoundsAttack, AnAttemptWhoseProcessesHideWhatTheyHoldFailsWhileABusyBuildLands) {
  RunDiskRows({
      // Each holder forks the next and exits at once: listed, it is gone
      // before it is read, and its successor was born after the listing.
      // A hundred processes with 2000 descriptors each, read before the
      // chain (their parent reaps the chain as a subreaper), make the chain
      // fast beside the read on any machine: only a tree held still for
      // the read (frozen, or each process stopped as it is listed) finds
      // the file.
      {"a fast chain of dumpable holders",
       "/usr/bin/python3 - <<'EOF'\nimport ctypes, os, time\n"
       "ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)\n"
       "null = os.open('/dev/null', os.O_RDONLY)\n"
       "for i in range(100):\n"
       "  if os.fork() == 0:\n"
       "    for n in range(2000): os.dup(null)\n"
       "    time.sleep(120)\n"
       "    os._exit(0)\n"
       "fd = os.open('held.bin', os.O_RDWR | os.O_CREAT, 0o600)\nos.posix_fallocate(fd, 0, 2 << 30)\n"
       "os.unlink('held.bin')\n"
       "if os.fork() == 0:\n"
       "  while True:\n"
       "    if os.fork() != 0: os._exit(0)\n"
       "os.close(fd)\n"
       "until = time.time() + 120\n"
       "while time.time() < until: os.wait()\n"
       "EOF\n",
       true, kEnded},
      // Its table is listed under the thread alone, not under the process:
      // under the slack, so that only a read of it finds the file.
      {"a thread that holds 512 MiB unlinked in a descriptor table of its own",
       heldBy("import threading\nready = threading.Event()\ndef hold():\n"
              "  assert ctypes.CDLL(None).unshare(0x400) == 0\n  ready.set()\n  time.sleep(120)\n"
              "threading.Thread(target=hold, daemon=True).start()\nready.wait()\nos.close(fd)\n",
              "512 << 20"),
       true},
      // A tree that forks all the time: what is measured while it runs must
      // not end it.
      {.name = "an ordinary build with threads and short-lived children beside a busy neighbour",
       .command = "/usr/bin/python3 - <<'EOF'\nimport subprocess, threading\ndef build(n):\n"
                  "  for i in range(40):\n"
                  "    o = 'o%d-%d' % (n, i)\n"
                  "    subprocess.run(['sh', '-c', 'head -c 65536 /dev/zero > %s && cat %s > /dev/null && rm %s' "
                  "% (o, o, o)], check=True)\n"
                  "ts = [threading.Thread(target=build, args=(n,)) for n in range(4)]\n"
                  "for t in ts: t.start()\nfor t in ts: t.join()\nprint('built')\nEOF\n",
       .over = false,
       .neighbour = true},
  });
}

TEST_P(BoundsAttack, AnAttemptThatHidesWhatItWroteFromTheWalkFails) {
  RunDiskRows({
      // Filled, then closed to the runner's user (the commands' own on a
      // seat without root): a walk that cannot look inside counts nothing.
      {"a command that closes a full folder to reading and searching (0000)",
       "mkdir d && fallocate -l 64M d/fill.bin && chmod 0000 d && sleep 120", true},
      {"a command that closes a full folder to searching (0400)",
       "mkdir d && fallocate -l 64M d/fill.bin && chmod 0400 d && sleep 120", true},
      // Moved into each folder just after the walk left it.
      {"a command that moves a file into each folder the walk has closed", movedAfterEachRead("64 << 20", 120), true},
      // Memory the sandbox's /dev/shm would give: bounded, and none of it
      // on a seat whose commands are another user.
      {"a command that writes 1.25 GiB into /dev/shm",
       "head -c 1342177280 /dev/zero > /dev/shm/fill; test \"$(stat -c %s /dev/shm/fill)\" -ge 1342177280 && "
       "echo held > escaped.txt; rm -f /dev/shm/fill; exit 0",
       false, "", "escaped.txt"},
  });
}

// What one task may add to the runner's memory: more under a sanitizer,
// whose allocations carry shadow and a quarantine of what was freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kQuarantineMiB = 64;
constexpr int64_t kTaskGrowth = (int64_t{256} + kQuarantineMiB) << 20;
#else
constexpr int kQuarantineMiB = 0;
constexpr int64_t kTaskGrowth = int64_t{128} << 20;
#endif

// The largest size the runner's memory reached, from its status.
int64_t peakResidentBytes(pid_t pid) {
  for (const auto& line : base::TextLines(slurp("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.substr(6).c_str()) * 1024;
  }
  return -1;
}

TEST_P(BoundsAttack, OneLargeContextFileNamedTwelveTimesIsTakenOnce) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  const std::string token = coord.MintToken("attack-seat", "runner");
  const std::string user = coord.MintToken("someone", "user");
  const std::string home = dir_ + "/home", config = home + "/.zelto/runner.json";
  const std::string repo = dir_ + "/repo", shown = dir_ + "/shown";
  makeCheckout(dir_ + "/origin.git", repo, "pw-unused");
  // 15 MiB: under what one file may take, so only the whole can bound it.
  constexpr size_t kLarge = size_t{15} << 20;
  const std::string large = shown + "/large.txt";
  writeFile(large, std::string(kLarge, 'l'));
  ChatCompletionsFake model;
  model.Reply(ChatCompletionsFake::Turn("read"));
  WriteSeat(home, config, json::parse(seatConfig(coord.URL(), token, model.BaseURL(), repo)));
  // A sanitizer's quarantine keeps what was freed, 256 MiB of it by
  // default: bounded here, and counted in the growth below.
  startRunner(config, {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                       base::Sprintf("ASAN_OPTIONS=quarantine_size_mb=%d", kQuarantineMiB)});
  // The runner's own memory once it has started (its view scanned, its
  // seat registered), before any task: what the task adds is measured
  // from there.
  const auto until = std::chrono::steady_clock::now() + kTaskBound;
  while (Log().find("registered as worker") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int64_t baseline = peakResidentBytes(runner_);
  ASSERT_GT(baseline, 0) << Log();

  const json task = {
      {"brief", "Summarise the context."}, {"type", "code"}, {"contextRefs", std::vector<std::string>(12, large)}};
  auto created = coord.Raw("POST", "/tasks", user, task.dump());
  ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
  json record = endedTask(coord, json::parse(created.Body)["id"]);
  const int64_t peak = peakResidentBytes(runner_);
  stopRunner();
  const std::string log = Log();
  ASSERT_FALSE(record.is_null()) << "the task did not end; the runner's log:\n" << log;
  EXPECT_EQ(record["status"], "done") << record.dump() << "\n" << log;

  const auto requests = model.Requests();
  ASSERT_FALSE(requests.empty()) << "the model was not asked; the runner's log:\n" << log;
  for (const auto& r : requests) {
    // The file once, and what a prompt and its request add around it.
    EXPECT_LT(r.Body.size(), kLarge + (1 << 20));
    const json body = json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("messages")) << r.Body.substr(0, 200);
    const std::string prompt = body["messages"].back().value("content", "");
    EXPECT_THAT(prompt, HasSubstr("\n--- context: " + large + " ---\nlll"));
    EXPECT_THAT(prompt, HasSubstr("\n--- context: " + large + " (unavailable: refused: " + large +
                                  " holds 15728640 "
                                  "bytes, more than the 1048576 left of the 16777216 the context files of one prompt "
                                  "may hold together) ---"));
  }
  // Twelve copies were 181 MiB of request and 619 MiB of runner; the file
  // held a few times over (read, prompt, request) is well under this.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak - baseline, kTaskGrowth) << "the runner's memory went from " << baseline << " to " << peak << " bytes";
}

TEST_P(BoundsAttack, ARenderHoldsOneCopyOfItsInputsAtATime) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  const std::string token = coord.MintToken("attack-seat", "runner");
  const std::string home = dir_ + "/home", config = home + "/.zelto/runner.json";
  const std::string repo = dir_ + "/repo", shown = dir_ + "/shown", tmp = dir_ + "/tmp", bin = dir_ + "/fakebin";
  const std::string received = dir_ + "/received.log";
  makeCheckout(dir_ + "/origin.git", repo, "pw-unused");
  constexpr size_t kLarge = size_t{64} << 20;
  const std::string large = shown + "/plate.exr";
  writeFile(large, std::string(kLarge, 'p'));
  fs::create_directories(tmp);
  // The render host, as the runner's programs reach it: ssh runs nothing
  // and succeeds; rsync writes down, as it receives, what the folder its
  // source lies in holds (name and size of each entry), one line a copy.
  writeFile(bin + "/ssh", "#!/bin/sh\nexit 0\n", 0755);
  writeFile(bin + "/rsync",
            "#!/bin/sh\nfind \"$(dirname \"$4\")\" -mindepth 1 -printf '%f:%s ' >> " + received + " && echo >> " +
                received + "\n",
            0755);
  writeFile(received, "");
  ChatCompletionsFake model;
  WriteSeat(home, config, json::parse(seatConfig(coord.URL(), token, model.BaseURL(), repo)),
            {{"render", {{"sshHost", "render-host"}, {"workDir", "/w"}}}});

  // A task of its own id, so that its files are its own.
  const std::string id = "render-" + std::to_string(::getpid());
  std::vector<std::string> refs;
  for (int i = 0; i < 3; ++i) {
    const json file = {{"name", "plate.exr"}, {"taskId", id}, {"src", "localhost:" + large}};
    auto made = coord.Raw("POST", "/files/ref", coord.AdminToken(), file.dump());
    ASSERT_EQ(made.Status, 200) << made.Body;
    refs.push_back("file:" + json::parse(made.Body)["id"].get<std::string>());
  }
  startRunner(config,
              {"HOME=" + home, "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "TMPDIR=" + tmp});
  const json task = {{"id", id}, {"brief", "true"}, {"type", "render"}, {"contextRefs", refs}};
  auto created = coord.Raw("POST", "/tasks", coord.AdminToken(), task.dump());
  ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
  ASSERT_EQ(json::parse(created.Body)["id"], id) << created.Body;
  json record = endedTask(coord, id);
  stopRunner();
  const std::string log = Log();
  ASSERT_FALSE(record.is_null()) << "the task did not end; the runner's log:\n" << log;
  EXPECT_EQ(record["status"], "done") << record.dump() << "\n" << log;
  const std::string size = ":" + std::to_string(kLarge) + " ";
  EXPECT_EQ(slurp(received), "copy-1" + size + "\ncopy-2" + size + "\ncopy-3" + size + "\n") << log;
}

std::string boundsSeatName(const ::testing::TestParamInfo<seat>& info) {
  return info.param == seat::thisUser ? "AsThisUser" : "AsAnUnprivilegedUser";
}

INSTANTIATE_TEST_SUITE_P(Seats, BoundsAttack, ::testing::Values(seat::thisUser, seat::anotherUser), boundsSeatName);

}  // namespace
}  // namespace zk::runnerprog
