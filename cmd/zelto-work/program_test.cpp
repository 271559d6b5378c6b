// The real program: copies in temp dirs against this build's coordinator and
// a scripted update channel, stopped by SIGTERM or replaced by an update.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/digest.h"
#include "base/file.h"
#include "client/realcoord_test.h"
#include "httpc/fakeserver_test.h"
#include "version/version.h"

extern char** environ;

namespace zk::workprog {
namespace {

using ::testing::HasSubstr;

std::string slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "";
}

int freeLoopbackPort() { return httpc::testing::ClosedPort(); }

// One zelto-work process, standard error to a file.
class workProcess {
 public:
  workProcess(const std::string& bin, std::vector<std::string> args, const std::string& dir) : log_(dir + "/work.log") {
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~workProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Log() const { return slurp(log_); }
  bool WaitLog(const std::string& text, int seconds = 30) const {
    for (int i = 0; i < seconds * 100; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exit status, or -1 when the process did not end within 30 s.
  int Wait() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

class WorkProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkworkprog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A copy of the program, so that an update replaces the copy.
    bin_ = dir_ + "/zelto-work";
    std::filesystem::copy_file(ZK_WORK_BIN, bin_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, bin_;
};

httpc::Response ask(const std::string& method, const std::string& url, std::vector<httpc::Header> headers = {}) {
  auto req = httpc::NewRequest(method, url);
  for (auto& h : headers) req->Header.push_back(h);
  auto resp = httpc::SharedClient(std::chrono::seconds(10)).Do(base::Context::Background(), *req);
  EXPECT_TRUE(resp.has_value());
  return resp ? *resp : httpc::Response{};
}

// Either stop signal ends the program as a runner's clean stop does: the
// coordinator shows the seat offline at once.
class WorkProgramStop : public WorkProgram, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Signals, WorkProgramStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

TEST_P(WorkProgramStop, ContributesFromThePageOnlyWithItsGuardAndStopsOnASignal) {
  client::testing::RealCoordinator coord("ZK_WORK_HARNESS_DIR");
  const std::string token = coord.MintToken("work-box", "runner");
  // A model server that answers the seat's probe: one that does not would
  // have the seat report itself paused, and the row read below would race it.
  httpc::testing::FakeServer models;
  models.On("GET", "/api/tags", httpc::testing::Answer::JSON(200, R"({"models":[]})"));
  std::ofstream(dir_ + "/work.json")
      << nlohmann::json{{"coordinator", coord.URL()},
                        {"token", token},
                        {"name", "work-box"},
                        {"endpoints",
                         {{{"provider", "ollama"}, {"baseURL", models.URL()}, {"model", "m"}, {"numCtx", 4096}}}}}
             .dump();
  const std::string addr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  workProcess work(bin_, {"-config", dir_ + "/work.json", "-contribute=false", "-no-browser", "-addr", addr}, dir_);
  ASSERT_TRUE(work.WaitLog("zelto-work control UI: http://" + addr + "\n")) << work.Log();

  const std::string page = "http://" + addr;
  EXPECT_EQ(ask("POST", page + "/start").Status, 403);
  const std::string html = ask("GET", page + "/").Body;
  EXPECT_THAT(html, HasSubstr("○ paused"));
  const std::string marker = R"(<meta name="zelto-control-token" content=")";
  const size_t at = html.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string control = html.substr(at + marker.size(), 64);
  EXPECT_EQ(ask("POST", page + "/start", {{"X-Zelto-Control-Token", control}}).Status, 403);
  EXPECT_EQ(ask("POST", page + "/start", {{"Origin", page}, {"X-Zelto-Control-Token", control}}).Status, 204);
  ASSERT_TRUE(work.WaitLog("contributing compute → coordinator=" + coord.URL() + " name=work-box\n"));

  nlohmann::json row;
  for (int i = 0; i < 2000 && row.is_null(); ++i) {
    auto a = coord.Raw("GET", "/workers", coord.AdminToken());
    for (const auto& w : nlohmann::json::parse(a.Body, nullptr, false)) {
      // The metadata follows the registration in a request of its own.
      if (w.value("name", "") == "work-box" && w.contains("metadata") && w["metadata"].contains("updateBinary")) {
        row = w;
      }
    }
    if (row.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(row.is_null()) << work.Log();
  EXPECT_EQ(row["metadata"]["updateBinary"], "zelto-work");
  EXPECT_EQ(row["metadata"]["updateSource"], "none");
  EXPECT_THAT(ask("GET", page + "/").Body, HasSubstr("● yes — running as a runner"));

  ASSERT_EQ(row.value("status", ""), "idle") << row.dump(2);

  work.Signal(GetParam());
  EXPECT_EQ(work.Wait(), 0) << work.Log();
  EXPECT_THAT(work.Log(), HasSubstr("stopped contributing compute\n"));
  EXPECT_THAT(work.Log(), HasSubstr("stop: told the coordinator this seat is going offline\n"));
  EXPECT_THAT(work.Log(), ::testing::Not(HasSubstr(token)));
  std::string status;
  for (const auto& w : nlohmann::json::parse(coord.Raw("GET", "/workers", coord.AdminToken()).Body, nullptr, false)) {
    if (w.value("name", "") == "work-box") status = w.value("status", "");
  }
  EXPECT_EQ(status, "offline");
}

// A build of the channel: "--version" names it, any other run records its
// arguments and exits 0.
std::string channelBuild(int64_t build, const std::string& record) {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 0.1.0+" + std::to_string(build) +
         ".t; exit 0; fi\nprintf '[%s]' \"$@\" > " + record + "\n";
}

TEST_F(WorkProgram, AnInstalledBuildTakesOverUnlessFrozen) {
  // The channel's build is one past this build's, stamped or not.
  const int64_t next = version::Build() + 1;
  const std::string n = std::to_string(next);
  const std::string record = dir_ + "/took-over";
  const std::string body = channelBuild(next, record);
  httpc::testing::FakeServer channel;
  const std::string manifest =
      nlohmann::json{{"version", "0.1.0+" + n + ".t"}, {"sha256", base::Sha256Hex(body)}}.dump();
  for (const std::string& m : {std::string("/manifest"), "/v/" + n + "/manifest"}) {
    channel.On("GET", m, httpc::testing::Answer::JSON(200, manifest));
  }
  for (const std::string& b : {std::string("/binary"), "/v/" + n + "/binary"}) {
    channel.On("GET", b, httpc::testing::Answer::Text(200, body));
  }
  std::ofstream(dir_ + "/work.json") << R"({"coordinator": "http://127.0.0.1:9", "token": "t", "name": "box"})";
  const std::string original = slurp(bin_);

  {
    const std::string addr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    workProcess frozen(bin_,
                       {"-config", dir_ + "/work.json", "-no-browser", "-addr", addr, "-update-url", channel.URL(),
                        "-update-interval", "50ms", "-update-pin", n, "-freeze-updates"},
                       dir_);
    ASSERT_TRUE(frozen.WaitLog("self-update: build " + n + " (0.1.0+" + n +
                               ".t) is available but WITHHELD by --freeze-updates; still running build " +
                               std::to_string(version::Build()) + "\n"))
        << frozen.Log();
    frozen.Signal(SIGTERM);
    EXPECT_EQ(frozen.Wait(), 0);
    EXPECT_EQ(slurp(bin_), original);
    EXPECT_FALSE(std::filesystem::exists(record));
  }

  const std::string addr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  const std::vector<std::string> args = {
      "-config",     dir_ + "/work.json", "-no-browser", "-addr",       addr, "-update-url",
      channel.URL(), "-update-interval",  "50ms",        "-update-pin", n};
  workProcess work(bin_, args, dir_);
  EXPECT_EQ(work.Wait(), 0) << work.Log();
  EXPECT_THAT(work.Log(), HasSubstr("self-update: stopping to restart into the installed build\n"));
  EXPECT_EQ(slurp(bin_), body);
  EXPECT_EQ(slurp(bin_ + ".bak"), original);
  EXPECT_FALSE(std::filesystem::exists(bin_ + ".new"));
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(slurp(record), want);
}

}  // namespace
}  // namespace zk::workprog
