// The real zelto-runner on a host whose mount table never holds still, as
// root and as a user of its own: a tmpfs is mounted and unmounted in a loop
// in a folder no command is shown (what container runtimes and automounters
// do) while a model runs twelve `true` commands. They finish in a few times
// what they take on a still host. That a mount in a shown folder is still
// seen, the credential and check attacks hold.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "attack_fixture_test.h"
#include "base/format.h"
#include "base/scope.h"
#include "base/text.h"
#include "client/realcoord_test.h"
#include "llm/fakes_test.h"

namespace zk::runnerprog {
namespace {

using client::testing::RealCoordinator;
using llm::testing::ChatCompletionsFake;
using nlohmann::json;

constexpr int kCommands = 12;
// A watch that compares every folder on each change of the mount table made
// twelve `true` commands take ten times what they take on a still host, or
// never end: this many times the still time (and a little for a loaded
// machine) is far above what a look costs and far under that stall.
constexpr int kLoadFactor = 4;
constexpr auto kLoadSlack = std::chrono::seconds(5);
// As many folders as a seat's toolchains show: a look that compares them
// all takes a few hundred ms on a loaded machine.
constexpr int kShownFolders = 40000;
constexpr int kShownFan = 200;

// A tmpfs mounted at dir and unmounted, over and over, until destroyed.
class mountLoop {
 public:
  explicit mountLoop(const std::string& dir) {
    if (::mount("zk-loop", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      why_ = std::strerror(errno);
      return;
    }
    ::umount2(dir.c_str(), MNT_DETACH);
    thread_ = std::thread([this, dir] {
      while (!stop_.load()) {
        if (::mount("zk-loop", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return;
        ::umount2(dir.c_str(), MNT_DETACH);
        rounds_.fetch_add(1);
      }
    });
  }
  ~mountLoop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& Why() const { return why_; }
  uint64_t Rounds() const { return rounds_.load(); }

 private:
  std::string why_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> rounds_{0};
  std::thread thread_;
};

class MountLoad : public RunnerAttack {
 protected:
  // The model's turns for one task: twelve `true` commands, then the work
  // and done.
  static void script(ChatCompletionsFake& model) {
    for (int i = 0; i < kCommands; ++i) {
      model.Reply(ChatCompletionsFake::Turn(
          "", json::array({ChatCompletionsFake::Call("t" + std::to_string(i), "run", R"({"command":"true"})")}),
          "tool_calls"));
    }
    model.Reply(ChatCompletionsFake::Turn(
        "", json::array({ChatCompletionsFake::Call("h", "write_file", R"({"path":"hello.txt","content":"hello\n"})")}),
        "tool_calls"));
    model.Reply(ChatCompletionsFake::Turn(
        "", json::array({ChatCompletionsFake::Call("d", "done", R"({"summary":"added hello.txt"})")}), "tool_calls"));
  }
  // Once the model has had n requests; false when it has not within the
  // task's bound.
  static bool asked(const ChatCompletionsFake& model, size_t n, std::chrono::steady_clock::time_point until) {
    while (!model.WaitForRequests(n)) {
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return true;
  }
  // One task filed, its twelve commands timed from the model's first
  // request to the one that carries the last command's result, and the
  // task awaited; the model has had `before` requests already.
  std::chrono::milliseconds timedTask(const RealCoordinator& coord, const ChatCompletionsFake& model, size_t before,
                                      json& record) {
    auto created = coord.Raw("POST", "/tasks", coord.AdminToken(), R"({"brief":"Add hello.txt","type":"execute"})");
    EXPECT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
    const auto until = std::chrono::steady_clock::now() + kTaskBound;
    std::chrono::milliseconds took{-1};
    if (asked(model, before + 1, until)) {
      const auto first = std::chrono::steady_clock::now();
      if (asked(model, before + 1 + kCommands, until)) {
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
      }
    }
    record = endedTask(coord, json::parse(created.Body, nullptr, false).value("id", ""));
    return took;
  }
};

TEST_P(MountLoad, CommandsBesideAMountLoopElsewhereFinishInAFewTimesTheirStillTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount the loop's tmpfs";
  // The runner watches every shown folder, the system's too.
  const std::string watches = base::TrimSpace(slurp("/proc/sys/fs/inotify/max_user_watches"));
  if (watches.empty() || std::stoll(watches) < 2 * kShownFolders) {
    GTEST_SKIP() << "fs.inotify.max_user_watches (" << watches << ") is too low to watch " << kShownFolders
                 << " shown folders beside the system's";
  }
  const std::string home = dir_ + "/home", repo = dir_ + "/repo", origin = dir_ + "/origin.git";
  const std::string config = home + "/.zelto/runner.json", elsewhere = dir_ + "/elsewhere";
  // A shown tree of many folders, as a seat's toolchains make one: what a
  // look costs when it compares them all. In memory: a disk's file system
  // may take a minute to make and remove them.
  const std::string shown = dir_ + "/shown";
  fs::create_directories(shown);
  ASSERT_EQ(::mount("zk-shown", shown.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  const base::ScopeGuard unshown([&] { ::umount2(shown.c_str(), MNT_DETACH); });
  for (int i = 0; i < kShownFolders / kShownFan; ++i) {
    for (int j = 0; j < kShownFan; ++j) fs::create_directories(base::Sprintf("%s/%d/%d", shown, i, j));
  }
  writeFile(home + "/.gitconfig", "[user]\n\tname = Seat\n\temail = seat@example.org\n");
  fs::create_directories(elsewhere);
  seedOrigin(origin, repo);

  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR");
  const std::string token = coord.MintToken("attack-seat", "runner");
  ChatCompletionsFake model;
  script(model);
  script(model);
  json cfg = json::parse(seatConfig(coord.URL(), token, model.BaseURL(), repo));
  cfg["executor"]["readOnlyPaths"] = json::array({shown});
  writeFile(config, cfg.dump(2), 0600);
  chownTree(dir_, uid_);
  startRunner(config, {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"});

  json still_record;
  const auto still = timedTask(coord, model, 0, still_record);
  ASSERT_GE(still.count(), 0) << "the commands did not run on a still host:\n" << Log();
  ASSERT_FALSE(still_record.is_null()) << Log();
  EXPECT_EQ(still_record["status"], "done") << still_record.dump() << "\n" << Log();

  json loaded_record;
  std::chrono::milliseconds loaded{-1};
  uint64_t rounds = 0;
  {
    mountLoop loop(elsewhere);
    if (!loop.Why().empty()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << loop.Why();
    loaded = timedTask(coord, model, model.Requests().size(), loaded_record);
    rounds = loop.Rounds();
  }
  stopRunner();
  const std::string log = Log();
  std::cout << base::Sprintf("twelve commands: %d ms on a still host, %d ms beside %d mount rounds elsewhere\n",
                             still.count(), loaded.count(), rounds);
  ASSERT_GE(loaded.count(), 0) << "the commands did not all run within " << kTaskBound.count() << " s beside " << rounds
                               << " mount rounds elsewhere:\n"
                               << log;
  EXPECT_GT(rounds, 0u);
  EXPECT_LT(loaded, still * kLoadFactor + kLoadSlack)
      << "on a still host " << still.count() << " ms; beside " << rounds << " mount rounds elsewhere";
  ASSERT_FALSE(loaded_record.is_null()) << log;
  EXPECT_EQ(loaded_record["status"], "done") << loaded_record.dump() << "\n" << log;
}

std::string mountSeatName(const ::testing::TestParamInfo<seat>& info) {
  return info.param == seat::thisUser ? "AsThisUser" : "AsAnUnprivilegedUser";
}

INSTANTIATE_TEST_SUITE_P(Seats, MountLoad, ::testing::Values(seat::thisUser, seat::anotherUser), mountSeatName);

}  // namespace
}  // namespace zk::runnerprog
