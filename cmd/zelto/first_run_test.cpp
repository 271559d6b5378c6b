// The README's first run as an operator pastes it: the commands between its
// first-run markers, run with bash in a fresh home (no git identity, as on a
// new machine) against this build's programs, with a loopback stand-in for
// the operator's Ollama server, and then pasted again in the same home once
// the first round's programs are stopped. Only the coordinator's port, the
// model server's address and the build directory are changed; each round's
// task must come back done, its branch on the origin, and the second
// round's runner must stay up.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "httpc/call.h"
#include "httpc/httpc.h"
#include "llm/fakes_test.h"

namespace first_run_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zk::llm::testing::Answer;
using zk::llm::testing::OllamaFake;

// Bounds on a hang, not on speed: the commands start two programs, join,
// clone and add a task in seconds, and the task takes two model turns and
// a build check.
constexpr auto kScriptTimeout = std::chrono::minutes(3);
constexpr auto kTaskWait = std::chrono::minutes(3);
constexpr auto kPollPause = std::chrono::milliseconds(200);

constexpr std::string_view kOpenMarker = "<!-- first-run -->";
constexpr std::string_view kCloseMarker = "<!-- /first-run -->";
// What the README writes for the things a test machine has elsewhere.
constexpr std::string_view kReadmeAddr = "127.0.0.1:7000";
constexpr std::string_view kReadmeOllama = "http://localhost:11434";
constexpr std::string_view kReadmeBuild = "$PWD/build";

constexpr const char* kModel = "coder:7b";
// The start-up lines that tell the two programs' logs apart.
constexpr std::string_view kCoordinatorStarted = "zelto-coordinator: db=";
constexpr std::string_view kRunnerStarted = "zelto-runner starting:";

// The operator's Ollama server with one chat model that calls tools. Offered
// the tools, it writes hello.txt and, once a tool has answered, says done;
// asked without tools, it answers in words.
class OperatorModel : public OllamaFake {
 public:
  OperatorModel() {
    Lists({Model(kModel, 0, "qwen2")});
    SetShow(kModel, Capable({"completion", "tools"}));
    OnGet(kPs, Loaded({}));
    On(kGenerate, Generated("ok"));
    auto show = answerBy;
    answerBy = [show](const std::string& target, const json& body) -> std::optional<Answer> {
      if (target != kChat) return show(target, body);
      if (!body.contains("tools")) return Chat("ok");
      for (const json& m : body["messages"]) {
        if (m.value("role", "") == "tool") return Chat("", json::array({Call("done", {{"summary", "hello.txt"}})}));
      }
      return Chat("", json::array({Call("write_file", {{"path", "hello.txt"}, {"content", "hello\n"}})}));
    };
  }
};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of the fenced code between the markers, in order.
std::string firstRunBlock(const std::string& readme) {
  const size_t open = readme.find(kOpenMarker);
  const size_t close = readme.find(kCloseMarker);
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  std::istringstream in(readme.substr(open + kOpenMarker.size(), close - open - kOpenMarker.size()));
  std::string script;
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) script += line + "\n";
  }
  return script;
}

// Every occurrence replaced; false when there was none.
bool replaceAll(std::string& s, std::string_view from, const std::string& to) {
  bool found = false;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
    found = true;
  }
  return found;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string git(const std::vector<std::string>& args) {
  zk::base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  auto r = zk::base::RunProgram(o);
  EXPECT_TRUE(r && r->Ok()) << zk::base::JoinStrings(args, " ") << ": " << (r ? r->Stderr : r.error().Message());
  return r ? zk::base::TrimSpace(r->Stdout) : "";
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs the commands leave running outlive bash; adopted, they
    // are reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string tmpl = (fs::temp_directory_path() / "zkfirstrun-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    fs::create_directories(home_);
  }

  void TearDown() override {
    StopRound();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Stops what a round's commands started (the script was its process
  // group's leader) and reaps it.
  void StopRound() {
    if (group_ <= 0) return;
    ::kill(-group_, SIGTERM);
    int status = 0;
    while (::waitpid(-group_, &status, 0) > 0 || errno == EINTR) {
    }
    group_ = -1;
  }

  // Pastes the commands: bash runs them, stopping at the first that fails,
  // as its process group's leader.
  void Paste(const std::string& script, int round) {
    const std::string file = root_ + "/first-run-" + std::to_string(round) + ".sh";
    const std::string group_file = root_ + "/group-" + std::to_string(round);
    { std::ofstream(file) << script; }
    zk::base::RunOptions o;
    o.Argv = {"bash", "-c", "echo $$ >\"$0\" && exec bash -e -o pipefail \"$1\"", group_file, file};
    o.InheritEnv = false;
    o.Env = {"HOME=" + home_, std::string("PATH=") + std::getenv("PATH")};
    o.Dir = root_;
    o.MergeStderr = true;
    o.Timeout = kScriptTimeout;
    auto ran = zk::base::RunProgram(o);
    ASSERT_TRUE(ran) << ran.error().Message();
    group_ = std::atoi(fileText(group_file).c_str());
    output_ = ran->Stdout;
    ASSERT_TRUE(ran->Ok()) << "round " << round << ": " << ran->Err().Message() << "\n"
                           << script << "\n--- output\n"
                           << ran->Stdout << Logs();
  }

  // Whether a zelto-runner runs in the current round's process group.
  bool RunnerUp() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = fileText(e.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state, ppid, pgrp;
      fields >> state >> ppid >> pgrp;
      if (state == "Z" || std::atoi(pgrp.c_str()) != group_) continue;
      if (fileText(e.path().string() + "/cmdline").find("zelto-runner") != std::string::npos) return true;
    }
    return false;
  }

  // The log under the home that holds marker, wherever the commands put it.
  std::string LogWith(std::string_view marker) const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_, ec)) {
      if (!e.is_regular_file() || e.path().extension() != ".log") continue;
      std::string text = fileText(e.path().string());
      if (text.find(marker) != std::string::npos) return text;
    }
    return "";
  }
  std::string Logs() const {
    return "--- coordinator\n" + LogWith(kCoordinatorStarted) + "--- runner\n" + LogWith(kRunnerStarted);
  }

  std::string root_, home_;
  std::string output_;  // the last round's
  pid_t group_ = -1;
};

TEST_F(FirstRun, TheReadmeCommandsTakeATaskToACommitOnTheOriginAndCanBePastedAgain) {
  std::string script = firstRunBlock(fileText(ZK_README));
  ASSERT_FALSE(script.empty()) << "no fenced commands between " << kOpenMarker << " and " << kCloseMarker;

  OperatorModel model;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  ASSERT_TRUE(replaceAll(script, kReadmeAddr, addr)) << "the commands no longer name " << kReadmeAddr;
  ASSERT_TRUE(replaceAll(script, kReadmeOllama, model.URL())) << "the commands no longer name " << kReadmeOllama;
  ASSERT_TRUE(replaceAll(script, kReadmeBuild, ZK_BUILD_DIR)) << "the commands no longer name " << kReadmeBuild;
  ASSERT_FALSE(fs::exists(home_ + "/.gitconfig"));

  std::set<std::string> seen_drafts;
  std::string first_token;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 2) StopRound();  // the hiccup after which the operator pastes again
    Paste(script, round);
    if (HasFatalFailure()) return;
    EXPECT_THAT(output_, ::testing::Not(::testing::HasSubstr("did not start"))) << output_ << Logs();

    // The board as the administrator the commands left in the config sees it.
    const json cli = json::parse(fileText(home_ + "/.zelto/config.json"));
    const std::string coordinator = cli["coordinator"], admin = cli["token"];
    ASSERT_EQ(coordinator, "http://" + addr);
    auto tasks = [&] {
      auto req = zk::httpc::NewRequest("GET", coordinator + "/tasks");
      req->Header.push_back({"Authorization", "Bearer " + admin});
      auto resp = zk::httpc::SharedClient(std::chrono::seconds(10)).Do(zk::base::Context::Background(), *req);
      EXPECT_TRUE(resp && resp->Status == 200) << (resp ? resp->Body : resp.error().Message());
      return resp && resp->Status == 200 ? json::parse(resp->Body) : json::array();
    };
    // This round's draft: an execute task the earlier rounds did not see.
    json draft;
    for (auto until = std::chrono::steady_clock::now() + kTaskWait; std::chrono::steady_clock::now() < until;) {
      for (const json& t : tasks()) {
        if (t["type"] == "execute" && !seen_drafts.contains(t["id"]) &&
            (t["status"] == "done" || t["status"] == "failed"))
          draft = t;
      }
      if (!draft.is_null()) break;
      std::this_thread::sleep_for(kPollPause);
    }
    ASSERT_FALSE(draft.is_null()) << tasks().dump(2) << Logs();
    seen_drafts.insert(draft["id"].get<std::string>());
    ASSERT_EQ(draft["status"], "done") << draft.dump(2) << Logs();
    json parent;
    for (const json& t : tasks()) {
      if (t["id"] == draft.value("spawnedFrom", "")) parent = t;
    }
    EXPECT_EQ(parent.value("pipeline", ""), "execute-review") << draft.dump(2);

    // "branch=<b> committed=true passed=true head=<sha> base=<sha>", then the stat.
    const std::string ref = draft["resultRef"];
    const std::string header = ref.substr(0, ref.find('\n'));
    EXPECT_THAT(header,
                ::testing::MatchesRegex("branch=[^ ]+ committed=true passed=true head=[0-9a-f]{40} base=[0-9a-f]{40}"));
    const std::string branch = header.substr(7, header.find(' ') - 7);
    const std::string head = header.substr(header.find("head=") + 5, 40);

    // The runner's repository, wherever the commands put it, and its origin.
    const json seat = json::parse(fileText(home_ + "/.zelto/runner.json"));
    const std::string repo = seat["executor"]["repoDir"];
    const std::string origin = git({"-C", repo, "remote", "get-url", "origin"});
    EXPECT_EQ(git({"-C", origin, "rev-parse", "refs/heads/" + branch}), head);
    EXPECT_EQ(git({"-C", origin, "show", head + ":hello.txt"}), "hello");

    // The seat worked with its own join token, not the administrator's, and
    // kept it when joined again.
    EXPECT_NE(seat.value("token", ""), admin);
    if (round == 1) first_token = seat.value("token", "");
    EXPECT_EQ(seat.value("token", ""), first_token);
    const std::string coordinator_log = LogWith(kCoordinatorStarted);
    ASSERT_FALSE(coordinator_log.empty()) << "no coordinator log under the home";
    EXPECT_THAT(coordinator_log, ::testing::Not(::testing::HasSubstr("registered an endpoint for worker \"" +
                                                                     draft.value("assignedWorker", "") + "\"")));
    EXPECT_TRUE(model.Seen().empty()) << zk::base::JoinStrings(model.Seen(), "\n");
  }
  // The second round's runner is still serving once its task is done.
  EXPECT_TRUE(RunnerUp()) << Logs();
  EXPECT_THAT(LogWith(kRunnerStarted), ::testing::Not(::testing::HasSubstr("runner: register worker")));
}

}  // namespace
}  // namespace first_run_tests
