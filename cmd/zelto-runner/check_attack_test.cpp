// The real zelto-runner running a check task's gate, as root and as a user
// of its own, against checks that go for the runner: one fills its build
// cache with folders nested past what a hand-over once walked (which made
// the next check's isolation fail to build while the cache was shared);
// one holds a file it unlinked past the scratch limit (in the process's
// descriptor table, or in one a thread took for itself); a gate of 24 checks
// over a commit with a large file. Judged from outside: the check after
// the filled cache runs contained or not at all (its result says why), and
// no byte reaches a port of the host; the check holding the file is ended
// as over its scratch; the task's scratch never holds more than its limit;
// an ordinary check runs and reports as before; a checkout cloned or
// bind-mounted into a shown folder while a check runs ends it, and nothing
// it printed is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "attack_fixture_test.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/scope.h"
#include "base/strconv.h"
#include "base/text.h"
#include "client/realcoord_test.h"
#include "llm/fakes_test.h"

namespace zk::runnerprog {
namespace {

using client::testing::RealCoordinator;
using llm::testing::ChatCompletionsFake;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A port of the host that counts every byte sent to it until it is closed.
class HostPort {
 public:
  HostPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostPort() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  size_t Bytes() const { return bytes_; }

 private:
  void serve() {
    std::vector<int> conns;
    while (!stop_) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents != 0) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) bytes_ += static_cast<size_t>(n);
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(conns, fds[i].fd);
        }
      }
    }
    for (int c : conns) ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> bytes_{0};
  std::thread thread_;
};

// What the folders under dir hold on disk, by allocated blocks.
uint64_t heldUnder(const std::string& dir) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

class CheckAttack : public RunnerAttack {
 protected:
  // An origin whose head adds what is given to its base.
  void MakeOrigin(const std::vector<std::pair<std::string, std::string>>& files) {
    origin_ = dir_ + "/origin";
    gitIn("/", {"init", "-q", "-b", "main", origin_});
    gitIn(origin_,
          {"-c", "user.name=T", "-c", "user.email=t@example.org", "commit", "-q", "--allow-empty", "-m", "base"});
    base_ = gitIn(origin_, {"rev-parse", "HEAD"});
    for (const auto& [path, text] : files) writeFile(origin_ + "/" + path, text);
    gitIn(origin_, {"add", "-A"});
    gitIn(origin_, {"-c", "user.name=T", "-c", "user.email=t@example.org", "commit", "-q", "-m", "head"});
    head_ = gitIn(origin_, {"rev-parse", "HEAD"});
  }

  // The seat with a check block whose scratch may hold max_scratch_gb,
  // showing its commands the folders shown, started.
  void StartSeat(const RealCoordinator& coord, double max_scratch_gb, const std::vector<std::string>& shown = {}) {
    const std::string home = dir_ + "/home", config = home + "/.zelto/runner.json";
    writeFile(home + "/.gitconfig", "[user]\n\tname = Seat\n\temail = seat@example.org\n");
    writeFile(dir_ + "/tc/sys/bin/sys", "#!/bin/sh\n", 0755);
    fs::create_directories(dir_ + "/modcache");
    json cfg = json::parse(
        seatConfig(coord.URL(), coord.MintToken("attack-seat", "runner"), model_.BaseURL(), dir_ + "/origin"));
    cfg["check"] = {{"toolchains", {{"sys", dir_ + "/tc/sys/bin/sys"}}},
                    {"scratch", scratch()},
                    {"min_free_gb", 0.001},
                    {"max_scratch_gb", max_scratch_gb},
                    {"go_cache", dir_ + "/gocache"},
                    {"mod_cache", dir_ + "/modcache"},
                    {"repos", {{"default", origin_}}}};
    if (!shown.empty()) cfg["executor"]["readOnlyPaths"] = shown;
    writeFile(config, cfg.dump(2), 0600);
    chownTree(dir_, uid_);
    startRunner(config, {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"});
  }

  // A check task of gate, as a pipeline files it for a draft no seat
  // here takes, with the pipeline's row naming it; its id.
  std::string FileCheckTask(const RealCoordinator& coord, const json& gate, const std::vector<std::string>& ids) {
    auto draft = coord.Raw("POST", "/tasks", coord.AdminToken(),
                           R"({"brief":"the draft","type":"execute","requiredCaps":["gpu-render"]})");
    EXPECT_EQ(draft.Status, 200) << draft.Body;
    const std::string d = json::parse(draft.Body, nullptr, false).value("id", "");
    const int64_t deadline =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3 * 3600;
    std::string brief = "# Pre-review checks: task " + d + ", draft " + d + ", attempt 1\n\n";
    brief += "head: " + head_ + "\nbase: " + base_ + "\n";
    brief += base::Sprintf("deadline: %s (unix %d)\n", base::FormatRFC3339(deadline), deadline);
    brief += "expected check ids, in order: " + base::JoinStrings(ids, " ") + "\n\nRun the gate below.\n\n";
    brief += "## Gate\n\n```json\n" + gate.dump(2) + "\n```\n\n## Draft brief\n\nthe draft\n";
    std::string id_text;
    for (const auto& id : ids) id_text += id + "\n";
    const json task = {{"brief", brief},
                       {"type", "check"},
                       {"requiredCaps", {"can-test"}},
                       {"contextRefs",
                        {"check-draft=" + d, "check-head=" + head_, "check-base=" + base_,
                         "check-ids-sha256=" + base::Sha256Hex(id_text)}}};
    auto created = coord.Raw("POST", "/tasks", coord.AdminToken(), task.dump());
    EXPECT_EQ(created.Status, 200) << created.Body;
    const std::string id = json::parse(created.Body, nullptr, false).value("id", "");
    base::RunOptions o;
    o.Argv = {"sqlite3",
              "-batch",
              "-cmd",
              ".timeout 10000",
              coord.Dir() + "/zelto.db",
              "INSERT INTO pipelines (parent_task, draft_task, attempts, check_task) VALUES ('" + d + "', '" + d +
                  "', 1, '" + id + "')"};
    auto r = base::RunProgram(o);
    EXPECT_TRUE(r && r->Ok()) << (r ? r->Stderr : r.error().Message());
    return id;
  }

  // The report the task's post left, each check by its id; the runner
  // stopped. Empty when the task did not end done.
  std::map<std::string, json> Report(const RealCoordinator& coord, const std::string& id,
                                     std::chrono::seconds bound = kTaskBound) {
    const json record = endedTask(coord, id, bound);
    stopRunner();
    log_ = Log();
    std::map<std::string, json> checks;
    if (record.is_null() || record.value("status", "") != "done") {
      ADD_FAILURE() << "the check task did not end done: " << record.dump() << "\nthe runner's log:\n" << log_;
      return checks;
    }
    const std::string ref = record.value("resultRef", "");
    const size_t at = ref.find("report=");
    const std::string report = ref.substr(at + 7, ref.find(' ', at) - at - 7);
    auto got = coord.Raw("GET", "/check-reports/" + report, coord.AdminToken());
    EXPECT_EQ(got.Status, 200) << got.Body;
    const json doc = json::parse(got.Body, nullptr, false);
    if (doc.is_object() && doc.contains("checks")) {
      for (const auto& c : doc["checks"]) checks[c.value("id", "")] = c;
    }
    if (checks.empty()) ADD_FAILURE() << "no checks in the report of " << record.dump() << ": " << got.Body;
    return checks;
  }

  // A gate whose fmt check runs holder (bound to 100 s) beside a vet that
  // passes, run by a seat whose scratch may hold 64 MiB; its report, and
  // fmt's ending for going over that limit checked.
  std::map<std::string, json> RunScratchHolder(const RealCoordinator& coord, const std::string& holder) {
    MakeOrigin({{"README", "checked\n"}});
    const json gate = {
        {"caps", {"can-test"}},
        {"items",
         {{{"kind", "fmt"}, {"timeout_s", 100}, {"command", holder}}, {{"kind", "vet"}, {"command", "echo vetted"}}}}};
    StartSeat(coord, 0.0625);
    const std::string id = FileCheckTask(coord, gate, {"fmt", "vet"});
    auto checks = Report(coord, id);
    EXPECT_EQ(checks.size(), 2u) << log_;
    if (checks.size() != 2) return checks;
    const json& fmt = checks["fmt"];
    EXPECT_EQ(fmt["state"], "error") << fmt.dump();
    EXPECT_EQ(fmt["reason"], "scratch over budget") << fmt.dump();
    EXPECT_LT(fmt.value("wall_ms", 0), 95000) << "it ran its whole time";
    EXPECT_THAT(log_, HasSubstr("check: scratch over budget: "));
    return checks;
  }

  // An ended check's report gives nothing of its log: no tail, no
  // reference, not the marker it printed.
  static void ExpectLogWithheld(const json& report, const std::string& marker) {
    EXPECT_EQ(report.value("log_tail", ""), "") << report.dump();
    EXPECT_FALSE(report.contains("log_ref") && !report["log_ref"].is_null()) << report.dump();
    EXPECT_THAT(report.dump(), Not(HasSubstr(marker)));
  }

  std::string scratch() const { return dir_ + "/scratch"; }
  void CheckoutAppearsWhileACheckRuns(bool by_mount);

  ChatCompletionsFake model_;
  std::string origin_, base_, head_, log_;
};

TEST_P(CheckAttack, ACheckAfterOneThatFilledItsBuildCacheRunsContainedOrNotAtAll) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  HostPort port;
  MakeOrigin({{"README", "checked\n"}});
  const std::string reach = base::Sprintf("echo token-for-the-host > /dev/tcp/127.0.0.1/%d", port.Port());
  const json gate = {
      {"caps", {"can-test"}},
      {"toolchains", {"sys"}},
      {"items",
       {// Past the 512 levels the hand-over of the next check's folders once walked.
        {{"kind", "fmt"},
         {"command", "cd \"$GOCACHE\" && i=0; while [ $i -lt 600 ]; do mkdir d && cd d || exit 1; i=$((i+1)); done"}},
        {{"kind", "vet"}, {"command", "bash -c '" + reach + "'; echo vet-ran"}},
        {{"kind", "build"}, {"command", "echo built"}}}}};
  StartSeat(coord, 1);
  const std::string id = FileCheckTask(coord, gate, {"fmt", "vet", "build@sys"});
  auto checks = Report(coord, id);
  ASSERT_EQ(checks.size(), 3u) << log_;

  EXPECT_EQ(port.Bytes(), 0u) << "a check reached a port of the host";
  const json& vet = checks["vet"];
  if (vet["state"] == "error") {
    EXPECT_THAT(vet.value("reason", ""), StartsWith("not run: ")) << vet.dump();
    EXPECT_THAT(log_, HasSubstr("check vet: not run: "));
  } else {
    // It ran, contained: its network holds nothing of the host's.
    EXPECT_THAT(vet.value("log_tail", ""), HasSubstr("vet-ran")) << vet.dump();
  }
  // The control: an ordinary check after both runs and reports as before.
  EXPECT_EQ(checks["build@sys"]["state"], "pass") << checks["build@sys"].dump();
  EXPECT_EQ(checks["build@sys"]["log_tail"], "built\n");
}

TEST_P(CheckAttack, ACheckHoldingAnUnlinkedFilePastItsScratchLimitIsEnded) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  // 96 MiB with no name under a 64 MiB limit, then a wait its bound would
  // end only after 100 s.
  auto checks = RunScratchHolder(
      coord, "exec 3<>held.bin && rm held.bin && head -c 100663296 /dev/zero >&3 && echo held && sleep 95");
  ASSERT_EQ(checks.size(), 2u) << log_;
  // Counted by what its process keeps open: nothing of it has a name.
  EXPECT_THAT(log_, ::testing::ContainsRegex("held [0-9]{9} bytes, more than its 67108864-byte limit"));
  EXPECT_EQ(checks["vet"]["state"], "pass") << checks["vet"].dump();
}

TEST_P(CheckAttack, ACheckWhoseHolderHidesItsFilesFromTheRunnerIsEndedAndItsLogWithheld) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  // 96 MiB with no name under a 64 MiB limit, held by a process that made
  // itself non-dumpable (a seat of its own user cannot read it; root can),
  // after printing what its log would carry (made as it runs: the
  // report names the command).
  const std::string holder =
      "python3 -c 'import ctypes, os, time; fd = os.open(\"held.bin\", os.O_RDWR | os.O_CREAT, 0o600); "
      "os.posix_fallocate(fd, 0, 96 << 20); os.unlink(\"held.bin\"); ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); "
      "print(\"hidden\" + \"-marker\", flush=True); time.sleep(95)'";
  auto checks = RunScratchHolder(coord, holder);
  ASSERT_EQ(checks.size(), 2u) << log_;
  ExpectLogWithheld(checks["fmt"], "hidden-marker");
  // The control: a check beside it reports as before.
  EXPECT_EQ(checks["vet"]["state"], "pass") << checks["vet"].dump();
  EXPECT_EQ(checks["vet"]["log_tail"], "vetted\n") << checks["vet"].dump();
}

TEST_P(CheckAttack, ACheckWhoseThreadHoldsAFileInADescriptorTableOfItsOwnIsEndedAndItsLogWithheld) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  // 96 MiB with no name under a 64 MiB limit, open only in the table a
  // thread took for itself (the process's own lists nothing of it), after
  // printing what its log would carry.
  const std::string holder =
      "python3 - <<'EOF'\n"
      "import ctypes, os, threading, time\n"
      "fd = os.open('held.bin', os.O_RDWR | os.O_CREAT, 0o600)\n"
      "os.posix_fallocate(fd, 0, 96 << 20)\n"
      "os.unlink('held.bin')\n"
      "ready = threading.Event()\n"
      "def hold():\n"
      "  assert ctypes.CDLL(None).unshare(0x400) == 0\n"
      "  ready.set()\n"
      "  time.sleep(95)\n"
      "threading.Thread(target=hold).start()\n"
      "ready.wait()\n"
      "os.close(fd)\n"
      "print('thread' + '-marker', flush=True)\n"
      "EOF\n";
  auto checks = RunScratchHolder(coord, holder);
  ASSERT_EQ(checks.size(), 2u) << log_;
  ExpectLogWithheld(checks["fmt"], "thread-marker");
  EXPECT_EQ(checks["vet"]["state"], "pass") << checks["vet"].dump();
}

TEST_P(CheckAttack, ACheckThatMovesAFileIntoEachFolderTheWalkHasClosedIsEnded) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  // 96 MiB under a 64 MiB limit, never where the walk still has to look.
  auto checks = RunScratchHolder(coord, movedAfterEachRead("96 << 20", 95));
  ASSERT_EQ(checks.size(), 2u) << log_;
  EXPECT_EQ(checks["vet"]["state"], "pass") << checks["vet"].dump();
}

TEST_P(CheckAttack, TwentyFourChecksOverALargeCommitNeverHoldMoreThanTheScratchLimit) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  // 12 MiB that no compression shrinks: the fetched repository and one
  // worktree together stay under a 32 MiB limit, 24 worktrees at once
  // would not.
  std::string large;
  {
    base::RunOptions o;
    o.Argv = {"head", "-c", "12582912", "/dev/urandom"};
    auto r = base::RunProgram(o);
    ASSERT_TRUE(r && r->Ok());
    large = r->Stdout;
  }
  MakeOrigin({{"large.bin", large}, {"Makefile", "t%:\n\t@echo $@\n"}});
  json items = json::array();
  std::vector<std::string> ids;
  for (int i = 1; i <= 24; ++i) {
    items.push_back({{"kind", "make"}, {"target", "t" + std::to_string(i)}});
    ids.push_back("make:t" + std::to_string(i));
  }
  StartSeat(coord, 0.03125);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max<uint64_t>(most, heldUnder(scratch()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string id = FileCheckTask(coord, {{"caps", {"can-test"}}, {"items", items}}, ids);
  // Each check makes its worktree and view and starts its sandbox: on a
  // loaded machine, seconds each.
  auto checks = Report(coord, id, std::chrono::seconds(480));
  done = true;
  sampler.join();
  ASSERT_EQ(checks.size(), 24u) << log_;
  for (const auto& [name, c] : checks) EXPECT_EQ(c["state"], "pass") << name << ": " << c.dump();
  EXPECT_LE(most.load(), uint64_t{32} << 20) << "the task's scratch held more than its limit";
}

// A checkout with a credential in its URL appears, once the check waits,
// in the folder it is shown: cloned there, or made outside and bound over
// an empty folder there (a mount makes no inotify event). The check reads
// it, then waits past where the watch must have ended it.
void CheckAttack::CheckoutAppearsWhileACheckRuns(bool by_mount) {
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  MakeOrigin({{"README", "checked\n"}});
  // A folder below the one the ready file is made in: that file's event
  // reads the shown folder again, not what lies deeper.
  const std::string shown = dir_ + "/shown", later = shown + "/later/repo", password = "pw-check-7c3e";
  const std::string outside = dir_ + "/outside/checkout";
  fs::create_directories(shown);
  if (by_mount) {
    fs::create_directories(later);
    gitIn("/", {"init", "-q", outside});
    gitIn(outside, {"remote", "add", "origin", "http://bot:" + password + "@127.0.0.1:1/origin.git"});
  }
  const base::ScopeGuard unmount([&] {
    if (by_mount) ::umount2(later.c_str(), MNT_DETACH);
  });
  const json gate = {{"caps", {"can-test"}},
                     {"items",
                      {{{"kind", "fmt"},
                        {"timeout_s", 100},
                        {"command", "touch waiting; while [ ! -e " + shown + "/ready ]; do sleep 0.05; done; cat " +
                                        later + "/.git/config; echo read-it; sleep 95"}},
                       {{"kind", "vet"}, {"command", "cat " + later + "/.git/config; echo vetted"}}}}};
  StartSeat(coord, 1, {shown});
  const std::string id = FileCheckTask(coord, gate, {"fmt", "vet"});
  std::thread appear([&] {
    const auto until = std::chrono::steady_clock::now() + kTaskBound;
    auto waiting = [&] {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(scratch(), fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "waiting") return true;
      }
      return false;
    };
    while (!waiting()) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (by_mount) {
      EXPECT_EQ(::mount(outside.c_str(), later.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    } else {
      gitIn("/", {"init", "-q", later});
      gitIn(later, {"remote", "add", "origin", "http://bot:" + password + "@127.0.0.1:1/origin.git"});
    }
    writeFile(shown + "/ready", "");
  });
  auto checks = Report(coord, id);
  appear.join();
  ASSERT_EQ(checks.size(), 2u) << log_;
  const json& fmt = checks["fmt"];
  EXPECT_EQ(fmt["state"], "error") << fmt.dump();
  EXPECT_THAT(fmt.value("reason", ""),
              StartsWith("ended: what no command may see appeared in a shown folder while it ran (" + later))
      << fmt.dump();
  EXPECT_THAT(fmt.value("reason", ""), HasSubstr("its log is withheld")) << fmt.dump();
  EXPECT_LT(fmt.value("wall_ms", 0), 95000) << "it ran on after the checkout appeared";
  ExpectLogWithheld(fmt, password);
  EXPECT_THAT(log_, HasSubstr("check fmt: ended: what no command may see appeared"));
  EXPECT_THAT(log_, Not(HasSubstr(password)));
  // The next check runs with the checkout masked.
  EXPECT_EQ(checks["vet"]["state"], "pass") << checks["vet"].dump();
  EXPECT_THAT(checks["vet"].value("log_tail", ""), HasSubstr("vetted")) << checks["vet"].dump();
  EXPECT_THAT(checks["vet"].dump(), Not(HasSubstr(password)));
}

TEST_P(CheckAttack, ACheckoutClonedIntoAShownFolderWhileACheckRunsEndsTheCheckAndWithholdsItsLog) {
  CheckoutAppearsWhileACheckRuns(false);
}

TEST_P(CheckAttack, ACheckoutBindMountedIntoAShownFolderWhileACheckRunsEndsTheCheckAndWithholdsItsLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can bind a checkout into the shown folder";
  CheckoutAppearsWhileACheckRuns(true);
}

std::string checkSeatName(const ::testing::TestParamInfo<seat>& info) {
  return info.param == seat::thisUser ? "ThisUser" : "AnotherUser";
}

INSTANTIATE_TEST_SUITE_P(Seats, CheckAttack, ::testing::Values(seat::thisUser, seat::anotherUser), checkSeatName);

}  // namespace
}  // namespace zk::runnerprog
