// Copies of zelto-runner replacing themselves from this build's coordinator:
// the served runner is a /bin/sh stand-in one build past this program's,
// the build below it is held for a pin. The first check comes 30 s after
// the start, a wait the program gives no way to shorten, so the copies run
// side by side.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "client/realcoord_test.h"
#include "version/version.h"

namespace zk::runnerprog {
namespace {

using client::testing::RealCoordinator;
using ::testing::HasSubstr;

// How long a copy may take to log what the test waits for: a generous bound
// against a copy that never gets there, not a measurement.
constexpr auto kSelfUpdateBound = std::chrono::seconds(120);

std::string slurpFile(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "";
}

// The log without its "2006/01/02 15:04:05 " stamps.
std::string unstamped(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string_view line(log.data() + at, end - at);
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ') {
      line.remove_prefix(20);
    }
    out += line;
    at = end;
  }
  return out;
}

// A runner build as a /bin/sh stand-in: "--version" prints its version.
std::string runnerStandIn(int64_t build, const std::string& tag) {
  return "#!/bin/sh\n# " + tag + "\nif [ \"$1\" = --version ]; then echo 0.1.0+" + std::to_string(build) +
         ".test; fi\n";
}

// One copy of the program in its own directory, with the worker token in
// its environment and standard error in a file.
class seatCopy {
 public:
  seatCopy(const std::string& dir, const RealCoordinator& coord, const std::string& token,
           std::vector<std::string> flags)
      : dir_(dir), exe_(dir + "/zelto-runner") {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(ZK_RUNNER_BIN, exe_);
    original_ = slurpFile(exe_);
    const std::string cfg = dir + "/runner.json";
    std::ofstream(cfg) << base::Sprintf(
        R"({"name": %q, "coordinator": %q, "updateCheckIntervalSec": 1,
            "endpoints": [{"provider": "openai", "baseURL": "http://127.0.0.1:9/v1", "model": "m",
                           "costInPerMtok": 1, "costOutPerMtok": 1}]})",
        base::BasePath(dir), coord.URL());
    std::vector<std::string> args = {exe_, "-config", cfg};
    args.insert(args.end(), flags.begin(), flags.end());
    // The first check comes at once, not after the settling wait of a
    // restarted seat.
    std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "ZELTO_TOKEN=" + token,
                                    "ZELTO_SELF_UPDATE_FIRST_WAIT=1ms"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = dir + "/runner.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, exe_.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~seatCopy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Exe() const { return exe_; }
  const std::string& Original() const { return original_; }
  std::string Log() const { return unstamped(slurpFile(dir_ + "/runner.log")); }
  // Waits for text to have been logged `times` times.
  bool WaitLog(const std::string& text, int times = 1) const {
    const auto until = std::chrono::steady_clock::now() + kSelfUpdateBound;
    for (;;) {
      const std::string log = Log();
      int seen = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++seen;
      if (seen >= times) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status (128 + the signal for a signalled end), or -1 when it
  // did not end within the bound.
  int Wait() {
    const auto until = std::chrono::steady_clock::now() + kSelfUpdateBound;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  std::string dir_, exe_, original_;
  pid_t pid_ = -1;
};

class SelfUpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkrunnerself-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    served_ = dir_ + "/served/zelto-runner";
    std::filesystem::create_directories(dir_ + "/served");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Holds a stand-in of build n for a pin.
  std::string Hold(int64_t n) {
    const std::string held = served_ + ".v/" + std::to_string(n) + "/binary";
    std::filesystem::create_directories(base::DirPath(held));
    EXPECT_TRUE(base::WriteFileMode(held, runnerStandIn(n, "held"), 0755).has_value());
    return held;
  }
  std::string dir_, served_;
};

TEST_F(SelfUpdateProgram, AStampedCopyFollowsTheServedBuildAndItsPin) {
  const int64_t b = version::Build();
  if (b < 2) {
    GTEST_SKIP() << "zelto-runner is build " << b
                 << ", not stamped with a build above 1 (make test stamps it): a newer build and a downgrade "
                    "need one";
  }
  const std::string next = runnerStandIn(b + 1, "served");
  ASSERT_TRUE(base::WriteFileMode(served_, next, 0755).has_value());
  const std::string held = Hold(b - 1);
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-runner-bin", served_});
  auto token = [&](const std::string& seat) { return coord.MintToken(seat, "runner"); };
  const std::string bs = std::to_string(b), next_version = base::Sprintf("0.1.0+%d.test", b + 1);

  seatCopy newer(dir_ + "/newer", coord, token("newer"), {});
  seatCopy downgrade(dir_ + "/downgrade", coord, token("downgrade"), {"-update-pin", std::to_string(b - 1)});
  const std::string at_pin_token = token("at-pin");
  seatCopy at_pin(dir_ + "/at-pin", coord, at_pin_token, {"-update-pin", bs});

  EXPECT_EQ(newer.Wait(), 0) << newer.Log();
  EXPECT_THAT(newer.Log(), HasSubstr(base::Sprintf("self-update: newer build %d > %d (%s); updating\n"
                                                   "self-update: replaced binary; exiting for systemd restart\n",
                                                   b + 1, b, next_version)));
  EXPECT_EQ(slurpFile(newer.Exe()), next);
  EXPECT_FALSE(std::filesystem::exists(newer.Exe() + ".new"));

  EXPECT_EQ(downgrade.Wait(), 0) << downgrade.Log();
  EXPECT_THAT(downgrade.Log(),
              HasSubstr(base::Sprintf("self-update: ⚠ PINNED DOWNGRADE — replacing running build %d with build %d "
                                      "because the update pin is %d; sha256 integrity check still enforced\n"
                                      "self-update: replaced binary; exiting for systemd restart\n",
                                      b, b - 1, b - 1)));
  EXPECT_EQ(slurpFile(downgrade.Exe()), slurpFile(held));
  EXPECT_FALSE(std::filesystem::exists(downgrade.Exe() + ".new"));

  // Held: the line at every check, and the program runs on untouched.
  const std::string held_line = base::Sprintf(
      "self-update: held at pin %d — the coordinator serves build %d (%s), above the pin\n", b, b + 1, next_version);
  EXPECT_TRUE(at_pin.WaitLog(held_line, 2)) << at_pin.Log();
  EXPECT_TRUE(at_pin.Alive());
  EXPECT_EQ(slurpFile(at_pin.Exe()), at_pin.Original());
  at_pin.Signal(SIGTERM);
  EXPECT_EQ(at_pin.Wait(), 0) << at_pin.Log();
  EXPECT_THAT(at_pin.Log(), ::testing::Not(HasSubstr("replaced binary")));
  EXPECT_THAT(at_pin.Log(), ::testing::Not(HasSubstr(at_pin_token)));
}

TEST_F(SelfUpdateProgram, AnUnstampedCopyInstallsOnlyItsPin) {
  if (version::Build() != 0) GTEST_SKIP() << "zelto-runner is stamped: build " << version::Build();
  const std::string served = runnerStandIn(1, "served");
  ASSERT_TRUE(base::WriteFileMode(served_, served, 0755).has_value());
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-runner-bin", served_});
  const std::string token = coord.MintToken("seats", "runner");

  seatCopy pinned(dir_ + "/pinned", coord, token, {"-update-pin", "1"});
  EXPECT_EQ(pinned.Wait(), 0) << pinned.Log();
  EXPECT_THAT(pinned.Log(), HasSubstr("self-update: install pinned build 1 over a binary of unknown version\n"
                                      "self-update: replaced binary; exiting for systemd restart\n"));
  EXPECT_EQ(slurpFile(pinned.Exe()), served);
  EXPECT_FALSE(std::filesystem::exists(pinned.Exe() + ".new"));
}

}  // namespace
}  // namespace zk::runnerprog
