// The README's first run as an operator pastes it: the commands between its
// first-run markers, run with bash in a fresh home (no git identity, as on a
// new machine) against this build's programs, with a loopback stand-in for
// the operator's Ollama server; then, in the same shell, the README's stop
// block and the commands again; then the commands once more from a new shell
// while the programs run, again after one program was stopped, and the stop
// block from yet another shell. Only the coordinator's port, the model
// server's address and the build directory are changed; every paste must
// land its change on the origin's main, and leave no extra live token, no
// second runner and no lost log behind. Then what goes wrong: a draft that
// fails, the port held by another server, a paste outside the clone.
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "httpc/call.h"
#include "httpc/fakeserver_test.h"
#include "httpc/httpc.h"
#include "llm/fakes_test.h"

namespace first_run_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zk::llm::testing::Answer;
using zk::llm::testing::OllamaFake;

// A bound on a hang, not on speed: a paste starts three programs, joins two
// seats, clones and adds a task in seconds; the task takes two model turns
// and a build check, a review turn once the reviewer claims it (a new seat
// may first wait out one heartbeat interval, 30 s), and a land. Two pastes
// run in the first shell.
constexpr auto kScriptTimeout = std::chrono::minutes(6);

constexpr std::string_view kOpenMarker = "<!-- first-run -->";
constexpr std::string_view kCloseMarker = "<!-- /first-run -->";
constexpr std::string_view kStopOpenMarker = "<!-- first-run-stop -->";
constexpr std::string_view kStopCloseMarker = "<!-- /first-run-stop -->";
// What the README writes for the things a test machine has elsewhere.
constexpr std::string_view kReadmeAddr = "127.0.0.1:7000";
constexpr std::string_view kReadmeOllama = "http://localhost:11434";
constexpr std::string_view kReadmeBuild = "$PWD/build";

constexpr const char* kModel = "coder:7b";
// The start-up lines that tell the programs' logs apart.
constexpr std::string_view kCoordinatorStarted = "zelto-coordinator: db=";
constexpr std::string_view kRunnerStarted = "zelto-runner starting:";
// The brief each paste adds, and what the drafting model writes for it.
constexpr std::string_view kBrief = "Add a line that says hello to hello.txt";
// What a runner's log says when it stops cleanly and the coordinator heard.
constexpr std::string_view kWentOffline = "stop: told the coordinator this seat is going offline";
// The line before each run in a runner's log.
constexpr std::string_view kRunnerRun = "=== started by the first-run block";

// The operator's Ollama server with one chat model that calls tools. Offered
// the tools, it writes hello.txt with one line more than the draft before
// (so that every paste has a change to land) and, once a tool has answered,
// says done; asked for a completion or a chat without tools, as a reviewer
// asks, it approves. A model that calls tools badly (writes is false) only
// talks, so that every draft ends with no change.
class OperatorModel : public OllamaFake {
 public:
  explicit OperatorModel(bool writes = true) {
    Lists({Model(kModel, 0, "qwen2")});
    SetShow(kModel, Capable({"completion", "tools"}));
    OnGet(kPs, Loaded({}));
    On(kGenerate, Generated("approve"));
    auto show = answerBy;
    answerBy = [show, writes, drafts = std::make_shared<std::atomic<int>>(0)](
                   const std::string& target, const json& body) -> std::optional<Answer> {
      if (target != kChat) return show(target, body);
      if (!body.contains("tools")) return Chat("approve");
      if (!writes) return Chat("hello.txt should say hello; I would add that line.");
      for (const json& m : body["messages"]) {
        if (m.value("role", "") == "tool") return Chat("", json::array({Call("done", {{"summary", "hello.txt"}})}));
      }
      std::string lines;
      for (int n = ++*drafts; n > 0; --n) lines += "hello\n";
      return Chat("", json::array({Call("write_file", {{"path", "hello.txt"}, {"content", lines}})}));
    };
  }
};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of the fenced code between the markers, in order.
std::string fencedBetween(const std::string& readme, std::string_view open_marker, std::string_view close_marker) {
  const size_t open = readme.find(open_marker);
  const size_t close = readme.find(close_marker);
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  std::istringstream in(readme.substr(open + open_marker.size(), close - open - open_marker.size()));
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
    for (pid_t group : groups_) Stop(group);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Stops what a shell's commands started (the shell was its process
  // group's leader) and reaps it.
  static void Stop(pid_t group) {
    if (group <= 0) return;
    ::kill(-group, SIGTERM);
    int status = 0;
    while (::waitpid(-group, &status, 0) > 0 || errno == EINTR) {
    }
  }

  // The README's two blocks, each with what the test machine has elsewhere
  // in place of the README's addresses and build; the build is left as the
  // README writes it when in_clone is false.
  void ReadBlocks(const std::string& addr, const std::string& model_url, bool in_clone = true) {
    const std::string readme = fileText(ZK_README);
    block_ = fencedBetween(readme, kOpenMarker, kCloseMarker);
    ASSERT_FALSE(block_.empty()) << "no fenced commands between " << kOpenMarker << " and " << kCloseMarker;
    stop_ = fencedBetween(readme, kStopOpenMarker, kStopCloseMarker);
    ASSERT_FALSE(stop_.empty()) << "no fenced commands between " << kStopOpenMarker << " and " << kStopCloseMarker;
    ASSERT_TRUE(replaceAll(block_, kReadmeAddr, addr)) << "the commands no longer name " << kReadmeAddr;
    ASSERT_TRUE(replaceAll(block_, kReadmeOllama, model_url)) << "the commands no longer name " << kReadmeOllama;
    if (in_clone) {
      ASSERT_TRUE(replaceAll(block_, kReadmeBuild, ZK_BUILD_DIR)) << "the commands no longer name " << kReadmeBuild;
    }
  }

  // Pastes the commands into a new shell, as its process group's leader:
  // bash runs each line whatever the one before did, as an interactive
  // shell does. The shell must end well when must_succeed.
  void Paste(const std::string& script, int round, bool must_succeed = true) {
    const std::string file = root_ + "/first-run-" + std::to_string(round) + ".sh";
    const std::string group_file = root_ + "/group-" + std::to_string(round);
    { std::ofstream(file) << script; }
    zk::base::RunOptions o;
    o.Argv = {"bash", "-c", "echo $$ >\"$0\" && exec bash \"$1\"", group_file, file};
    o.InheritEnv = false;
    o.Env = {"HOME=" + home_, std::string("PATH=") + std::getenv("PATH")};
    o.Dir = root_;
    o.MergeStderr = true;
    o.Timeout = kScriptTimeout;
    auto ran = zk::base::RunProgram(o);
    ASSERT_TRUE(ran) << ran.error().Message();
    group_ = std::atoi(fileText(group_file).c_str());
    groups_.push_back(group_);
    output_ = ran->Stdout;
    ok_ = ran->Ok();
    if (!must_succeed) return;
    ASSERT_TRUE(ran->Ok()) << "round " << round << ": " << ran->Err().Message() << "\n"
                           << script << "\n--- output\n"
                           << ran->Stdout << Logs();
  }

  // Whether a zelto-runner runs in the shell's process group.
  bool RunnerUp(pid_t group) const {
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
      if (state == "Z" || std::atoi(pgrp.c_str()) != group) continue;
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
    std::string all;
    for (const char* name : {"coordinator", "drafter", "reviewer"}) {
      all += std::string("--- ") + name + "\n" + fileText(home_ + "/zelto-first-run/" + name + ".log");
    }
    return all;
  }

  // The coordinator's answer to an administrator's GET.
  json Get(const std::string& coordinator, const std::string& admin, const std::string& path) const {
    auto req = zk::httpc::NewRequest("GET", coordinator + path);
    req->Header.push_back({"Authorization", "Bearer " + admin});
    auto resp = zk::httpc::SharedClient(std::chrono::seconds(10)).Do(zk::base::Context::Background(), *req);
    EXPECT_TRUE(resp && resp->Status == 200) << path << ": " << (resp ? resp->Body : resp.error().Message());
    return resp && resp->Status == 200 ? json::parse(resp->Body) : json();
  }

  // `make <target> PORT=port` of this build, taken as made (-o build), in
  // the background until the coordinator answers or make has ended; then
  // what make printed.
  void MakeRun(const std::string& target, const std::string& port) {
    const std::string makefile = fs::path(ZK_README).parent_path() / "Makefile";
    Paste("make -f " + makefile + " -o build " + target + " PORT=" + port + " BUILD_DIR=" + ZK_BUILD_DIR +
              " >make.out 2>&1 &\n"
              "for i in $(seq 600); do curl -sf -o /dev/null http://127.0.0.1:" +
              port + "/healthz && break; kill -0 $! || break; sleep 0.2; done\ncat make.out\n",
          1);
  }

  // The process ids the block keeps, by program.
  std::map<std::string, pid_t> Pids() const {
    std::map<std::string, pid_t> pids;
    for (const char* name : {"coordinator", "drafter", "reviewer"}) {
      const std::string kept = fileText(home_ + "/zelto-first-run/" + name + ".pid");
      if (!kept.empty()) pids[name] = std::atoi(kept.c_str());
    }
    return pids;
  }
  // Whether pid is a program that has not ended (a zombie has ended).
  static bool Alive(pid_t pid) {
    const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  }

  std::string root_, home_;
  std::string block_, stop_;
  bool ok_ = false;     // the last shell's
  std::string output_;  // the last shell's
  pid_t group_ = -1;    // the last shell's
  std::vector<pid_t> groups_;
};

TEST_F(FirstRun, TheReadmeCommandsLandAChangeOnTheOriginAndCanBePastedAgain) {
  OperatorModel model;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  ReadBlocks(addr, model.URL());
  if (HasFatalFailure()) return;
  const std::string& block = block_;
  ASSERT_FALSE(fs::exists(home_ + "/.gitconfig"));
  const std::string demo = home_ + "/zelto-first-run";

  // The first shell: the commands, the stop block, the commands again.
  Paste(block + stop_ + block, 1);
  if (HasFatalFailure()) return;
  const std::string first_shell = output_;
  const json cli = json::parse(fileText(home_ + "/.zelto/config.json"));
  const std::string coordinator = cli["coordinator"], admin = cli["token"];
  ASSERT_EQ(coordinator, "http://" + addr);
  // The second paste started its runners anew; the log kept the first run,
  // which told the coordinator the seat went offline as the stop block had
  // the runners stop before the coordinator.
  for (const char* runner : {"drafter", "reviewer"}) {
    SCOPED_TRACE(runner);
    const std::string log = fileText(demo + "/" + runner + ".log");
    const size_t second = log.rfind(kRunnerRun);
    ASSERT_NE(second, std::string::npos) << Logs();
    ASSERT_NE(log.find(kRunnerRun), second) << Logs();
    EXPECT_THAT(log.substr(0, second), ::testing::HasSubstr("registered as worker"));
    EXPECT_THAT(log.substr(0, second), ::testing::HasSubstr(kWentOffline)) << Logs();
  }
  EXPECT_THAT(Logs(), ::testing::Not(::testing::HasSubstr("could not tell the coordinator")));
  const std::string drafter_log = fileText(demo + "/drafter.log");

  // A new shell while the programs run: they are used, not started again.
  Paste(block, 2);
  if (HasFatalFailure()) return;
  const std::string output = first_shell + output_;
  EXPECT_THAT(output_, ::testing::HasSubstr("drafter: already running"));
  EXPECT_THAT(output_, ::testing::HasSubstr("reviewer: already running"));
  EXPECT_THAT(fileText(demo + "/drafter.log"), ::testing::StartsWith(drafter_log)) << "the live runner's log was cut";
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr(" exited; the end of "))) << output << Logs();
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("gave up after"))) << output << Logs();
  // git says nothing of its own on a new machine.
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("warning:"))) << output;

  // Three parents, each landed with the change its draft made.
  std::vector<json> parents;
  std::map<std::string, json> by_id;
  for (const json& t : Get(coordinator, admin, "/tasks")) {
    by_id[t.value("id", "")] = t;
    if (t.value("brief", "") == kBrief && t.value("spawnedFrom", "").empty()) parents.push_back(t);
  }
  ASSERT_EQ(parents.size(), 3u) << output << Logs();
  std::map<std::string, std::string> worker_names;
  for (const json& w : Get(coordinator, admin, "/workers")) worker_names[w.value("id", "")] = w.value("name", "");
  const std::string origin = demo + "/origin.git";
  for (const json& parent : parents) {
    SCOPED_TRACE(parent.value("id", ""));
    EXPECT_EQ(parent.value("status", ""), "done") << parent.dump(2);
    EXPECT_EQ(parent.value("pipeline", ""), "execute-review");
    EXPECT_THAT(output, ::testing::HasSubstr("landed " + parent.value("id", "") + "\n"));
    const json pipeline = Get(coordinator, admin, "/pipelines/by-task/" + parent.value("id", ""));
    EXPECT_EQ(pipeline.value("status", ""), "done") << pipeline.dump(2);
    // "branch=<b> committed=true passed=true head=<sha> base=<sha>", then the stat.
    const json& draft = by_id[pipeline.value("draftTask", "")];
    const std::string ref = draft.value("resultRef", "");
    const std::string header = ref.substr(0, ref.find('\n'));
    EXPECT_THAT(header,
                ::testing::MatchesRegex("branch=[^ ]+ committed=true passed=true head=[0-9a-f]{40} base=[0-9a-f]{40}"));
    const std::string head = header.substr(header.find("head=") + 5, 40);
    // The reviewed head is on main, reviewed by the other seat.
    EXPECT_EQ(git({"-C", origin, "merge-base", "--is-ancestor", head, "main"}), "");
    const json& review = by_id[pipeline.value("reviewTask", "")];
    EXPECT_EQ(worker_names[review.value("assignedWorker", "")], "first-run-reviewer") << review.dump(2);
    EXPECT_EQ(worker_names[draft.value("assignedWorker", "")], "first-run-drafter") << draft.dump(2);
  }
  EXPECT_EQ(git({"-C", origin, "show", "main:hello.txt"}), "hello\nhello\nhello");

  // The seats work with tokens of their own, not the administrator's, and
  // three pastes left two runner tokens live: the join token and the
  // reviewer's.
  const json drafter = json::parse(fileText(home_ + "/.zelto/runner.json"));
  const json reviewer = json::parse(fileText(demo + "/reviewer/runner.json"));
  EXPECT_NE(drafter.value("token", ""), admin);
  EXPECT_NE(reviewer.value("token", ""), admin);
  EXPECT_EQ(drafter.value("token", ""), cli.value("joinToken", ""));
  EXPECT_TRUE(reviewer.value("reviewOnly", false));
  int live_runner_tokens = 0;
  for (const json& t : Get(coordinator, admin, "/tokens")) {
    if (t.value("role", "") == "runner" && !t.value("revoked", false)) ++live_runner_tokens;
  }
  EXPECT_EQ(live_runner_tokens, 2) << Get(coordinator, admin, "/tokens").dump(2);
  EXPECT_TRUE(model.Seen().empty()) << zk::base::JoinStrings(model.Seen(), "\n");
  // The first shell's runners still serve; none registered twice.
  EXPECT_TRUE(RunnerUp(groups_.front())) << Logs();
  EXPECT_THAT(Logs(), ::testing::Not(::testing::HasSubstr("runner: register worker")));

  // One program stopped by hand, the commands pasted again in a new shell
  // (which starts that one anew), then the stop block from yet another: it
  // returns once every program has ended, the runners first.
  const std::map<std::string, pid_t> before = Pids();
  ASSERT_EQ(before.size(), 3u) << Logs();
  ASSERT_EQ(::kill(before.at("drafter"), SIGTERM), 0);
  for (int i = 0; i < 3000 && Alive(before.at("drafter")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(Alive(before.at("drafter"))) << "the drafter did not stop on SIGTERM within 30 s";
  Paste(block, 3);
  if (HasFatalFailure()) return;
  EXPECT_THAT(output_, ::testing::HasSubstr("reviewer: already running"));
  EXPECT_THAT(output_, ::testing::Not(::testing::HasSubstr("drafter: already running")));
  std::map<std::string, pid_t> running = Pids();
  ASSERT_EQ(running.size(), 3u) << Logs();
  EXPECT_NE(running.at("drafter"), before.at("drafter"));
  EXPECT_EQ(running.at("coordinator"), before.at("coordinator"));
  Paste(stop_, 4);
  if (HasFatalFailure()) return;
  EXPECT_EQ(output_, "");
  for (const auto& [name, pid] : running) EXPECT_FALSE(Alive(pid)) << name << " still runs";
  EXPECT_TRUE(Pids().empty());
  // Each runner's last run says it went offline; the coordinator heard it.
  for (const char* runner : {"drafter", "reviewer"}) {
    const std::string log = fileText(demo + "/" + runner + ".log");
    EXPECT_THAT(log.substr(log.rfind(kRunnerRun)), ::testing::HasSubstr(kWentOffline)) << runner << "\n" << log;
  }
  EXPECT_THAT(Logs(), ::testing::Not(::testing::HasSubstr("could not tell the coordinator")));
}

// A model that never changes the file: the draft fails, and the pipeline
// with it once its attempts are spent. The block says so in one line, with
// the task's result and where to read more, and runs nothing after it; it
// ends long before its 15-minute wait would (the shell's bound is 6).
TEST_F(FirstRun, ADraftThatFailsEndsTheBlockWithTheTasksResult) {
  OperatorModel model(/*writes=*/false);
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  ReadBlocks(addr, model.URL());
  if (HasFatalFailure()) return;
  Paste(block_, 1, /*must_succeed=*/false);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(ok_);
  // "task <id>: draft, review, land; ...", then the one line, and nothing
  // after it.
  const std::string out = output_;
  const size_t added = out.find(": draft, review, land;");
  ASSERT_NE(added, std::string::npos) << out << Logs();
  const size_t line = out.rfind("\ntask ", added) + 1;
  const std::string id = out.substr(line + 5, added - line - 5);
  const std::string after = out.substr(out.find('\n', added) + 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << out << Logs();
  EXPECT_THAT(after, ::testing::StartsWith("task " + id + " failed: ")) << out;
  // The draft's own result says why: the pipeline's does not.
  EXPECT_THAT(after, ::testing::HasSubstr("; draft: failed (execute: no change produced")) << out;
  EXPECT_THAT(after, ::testing::EndsWith(" (zelto task show " + id + " has more; the runners' logs are in " + home_ +
                                         "/zelto-first-run)\n"))
      << out;
  EXPECT_EQ(git({"-C", home_ + "/zelto-first-run/origin.git", "log", "--format=%s", "main"}), "start");
  Paste(stop_, 2);
}

// No model server where OLLAMA says: both runners have nothing to run and
// exit. The wait says so, once for each that has exited when it looks (the
// second may still be starting), with the end of its log, and the block
// stops there.
TEST_F(FirstRun, EachProgramThatExitedIsReportedOnce) {
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  ReadBlocks(addr, "http://127.0.0.1:" + std::to_string(freePort()));
  if (HasFatalFailure()) return;
  Paste(block_, 1, /*must_succeed=*/false);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(ok_);
  const std::string demo = home_ + "/zelto-first-run";
  int reported = 0;
  for (const char* runner : {"drafter", "reviewer"}) {
    const std::string said = std::string(runner) + " exited; the end of " + demo + "/" + runner + ".log:\n";
    const size_t at = output_.find(said);
    if (at == std::string::npos) continue;
    ++reported;
    EXPECT_EQ(output_.find(said, at + 1), std::string::npos) << output_;
  }
  EXPECT_GE(reported, 1) << output_;
  EXPECT_THAT(output_, ::testing::Not(::testing::HasSubstr("coordinator exited"))) << output_;
  EXPECT_THAT(output_, ::testing::Not(::testing::HasSubstr("land effect"))) << output_;
  EXPECT_THAT(output_,
              ::testing::EndsWith("create runner: runner has no endpoints and no render target: nothing to do\n"))
      << output_;
  Paste(stop_, 2);
}

// Another server on the block's port: the block says what answers there and
// how to free the port or pick another, in one line, and runs nothing else.
TEST_F(FirstRun, APortHeldByAnotherServerIsSaidInOneLineAndNothingRuns) {
  struct row {
    std::string name;
    int healthz;
    std::string says;
  };
  const std::vector<row> rows = {
      {"a coordinator with authentication (make run-auth)", 200,
       "a zelto coordinator this block did not start (make run-auth?)"},
      {"a server that is no coordinator", 404, "a program that is not a zelto coordinator"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zk::httpc::testing::FakeServer other;
    other.On("GET", "/healthz", zk::httpc::testing::Answer::JSON(r.healthz, R"({"ok":true})"));
    other.On("GET", "/tokens",
             zk::httpc::testing::Answer::JSON(401, R"({"error":"unauthorized: bearer token required"})"));
    const std::string addr = "127.0.0.1:" + std::to_string(other.Port());
    ReadBlocks(addr, "http://127.0.0.1:9");
    if (HasFatalFailure()) return;
    Paste(block_, 1, /*must_succeed=*/false);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(ok_);
    EXPECT_EQ(output_, addr + " is taken by " + r.says +
                           "; stop it (ss -ltnp 'sport = :" + std::to_string(other.Port()) +
                           "' names it) or pick another port: COORD=http://127.0.0.1:7001 in the block's second "
                           "line\n");
    // Nothing was started, joined or sent beyond asking who answers.
    EXPECT_TRUE(Pids().empty());
    EXPECT_FALSE(fs::exists(home_ + "/.zelto"));
    EXPECT_FALSE(fs::exists(home_ + "/zelto-first-run"));
    for (const auto& req : other.Requests()) {
      EXPECT_EQ(req.Method, "GET");
      EXPECT_THAT(req.Target, ::testing::AnyOf("/healthz", "/tokens"));
    }
  }
}

// Pasted in the home folder rather than the clone: one plain line, and
// nothing made.
TEST_F(FirstRun, APasteOutsideTheCloneSaysSoOnce) {
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  ReadBlocks(addr, "http://127.0.0.1:9", /*in_clone=*/false);
  if (HasFatalFailure()) return;
  Paste(block_, 1, /*must_succeed=*/false);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(ok_);
  EXPECT_EQ(output_, "paste this in the clone, after make test: there is no " + root_ + "/build/cmd/zelto/zelto\n");
  EXPECT_FALSE(fs::exists(home_ + "/zelto-first-run"));
}

// `make run` on another port, as the README offers: it says which address
// to open, and the coordinator answers there. The build is this one, taken
// as made (-o build), and its database lands in a folder of the test's.
TEST_F(FirstRun, MakeRunTakesThePortItIsGivenAndSaysWhereToLook) {
  const std::string port = std::to_string(freePort());
  MakeRun("run", port);
  if (HasFatalFailure()) return;
  EXPECT_THAT(output_, ::testing::StartsWith("run: open http://127.0.0.1:" + port +
                                             "/ once it is up (another port: make run PORT=7001)\n"));
  EXPECT_THAT(output_, ::testing::HasSubstr(" -addr 127.0.0.1:" + port + " "));
  auto resp = zk::httpc::SharedClient(std::chrono::seconds(10))
                  .Do(zk::base::Context::Background(), *zk::httpc::NewRequest("GET", "http://127.0.0.1:" + port + "/"));
  ASSERT_TRUE(resp) << resp.error().Message() << output_;
  EXPECT_EQ(resp->Status, 200) << output_;
}

// `make run-auth` says where to sign in and where the administrator token
// is; opening the address it serves says where to sign in too, and a
// browser is sent there.
TEST_F(FirstRun, MakeRunAuthSaysWhereToSignInAndWhereTheTokenIs) {
  const std::string port = std::to_string(freePort());
  const std::string url = "http://127.0.0.1:" + port;
  MakeRun("run-auth", port);
  if (HasFatalFailure()) return;
  EXPECT_THAT(output_, ::testing::StartsWith(
                           "run-auth: once it is up, sign in at " + url +
                           "/app (another port: make run-auth PORT=7001)\n"
                           "run-auth: the administrator token is printed once, on the first start, below on the line "
                           "starting BOOTSTRAP ADMIN TOKEN (var/zelto.db keeps it; later starts print none); give it "
                           "to zelto init as that line says, then zelto account create <name> --password <pw> --role "
                           "admin makes an account to sign in with\n"));
  EXPECT_THAT(output_, ::testing::HasSubstr("\nBOOTSTRAP ADMIN TOKEN (shown once) id="));
  struct row {
    std::string accept;
    int status;
    std::string location, body;
  };
  const std::vector<row> rows = {
      {"", 401, "", "unauthorized: bearer token required; to read the pages, sign in at /app"},
      {"text/html,application/xhtml+xml,*/*;q=0.8", 302, "/app", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.accept);
    auto req = zk::httpc::NewRequest("GET", url + "/");
    if (!r.accept.empty()) req->Header.push_back({"Accept", r.accept});
    auto resp = zk::httpc::SharedClient(std::chrono::seconds(10), zk::httpc::Redirects::Never)
                    .Do(zk::base::Context::Background(), *req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Status, r.status) << resp->Body;
    EXPECT_EQ(zk::httpc::HeaderValue(resp->Header, "Location"), r.location);
    if (!r.body.empty()) {
      EXPECT_THAT(resp->Body, ::testing::HasSubstr(r.body));
    }
  }
}

}  // namespace
}  // namespace first_run_tests
