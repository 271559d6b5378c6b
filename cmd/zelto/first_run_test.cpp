// scripts/first-run as a new user runs it: bash in fresh homes (no git
// identity, as on a new machine), against this build's programs and a
// loopback stand-in for the operator's Ollama server; started in one shell,
// again from another, stopped from a third while a start waits, started
// after the stop. Then what goes wrong: a draft that changes nothing, a
// port another program holds, programs that exit, a clone with no build.
// And the README's first-run block, which names the two commands run here.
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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "client/realcoord_test.h"
#include "httpc/call.h"
#include "httpc/fakeserver_test.h"
#include "httpc/httpc.h"
#include "llm/fakes_test.h"

namespace first_run_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zk::llm::testing::Answer;
using zk::llm::testing::OllamaFake;

// A bound on a hang, not on speed: a start runs three programs, joins two
// seats and adds a task in seconds; the task takes two model turns and a
// build check, a review turn once the reviewer claims it (a new seat may
// first wait out one heartbeat interval, 30 s), and a land.
constexpr auto kShellTimeout = std::chrono::minutes(6);
// A waiting start ends this soon after a stop from another shell.
constexpr auto kStopNoticed = std::chrono::seconds(15);

constexpr std::string_view kOpenMarker = "<!-- first-run -->";
constexpr std::string_view kCloseMarker = "<!-- /first-run -->";

constexpr const char* kModel = "coder:7b";
// The brief each start adds.
constexpr std::string_view kBrief = "Add a line that says hello to hello.txt";
// What a runner's log says when it stops cleanly and the coordinator heard.
constexpr std::string_view kWentOffline = "stop: told the coordinator this seat is going offline";
// The line before each run in a program's log.
constexpr std::string_view kStarted = "=== started by first-run";

// The operator's Ollama server with one chat model that calls tools. Offered
// the tools, it writes hello.txt with one line more than the draft before
// (so that every start has a change to land) and, once a tool has answered,
// says done; asked for a completion or a chat without tools, as a reviewer
// asks, it approves. A model that calls tools badly (writes is false) only
// talks, so that every draft ends with no change. While held, a draft's
// first turn waits until Release (at most a minute).
class OperatorModel : public OllamaFake {
 public:
  explicit OperatorModel(bool writes = true) {
    Lists({Model(kModel, 0, "qwen2")});
    SetShow(kModel, Capable({"completion", "tools"}));
    OnGet(kPs, Loaded({}));
    On(kGenerate, Generated("approve"));
    auto show = answerBy;
    answerBy = [this, show, writes, drafts = std::make_shared<std::atomic<int>>(0)](
                   const std::string& target, const json& body) -> std::optional<Answer> {
      if (target != kChat) return show(target, body);
      if (!body.contains("tools")) return Chat("approve");
      if (!writes) return Chat("hello.txt should say hello; I would add that line.");
      for (const json& m : body["messages"]) {
        if (m.value("role", "") == "tool") return Chat("", json::array({Call("done", {{"summary", "hello.txt"}})}));
      }
      {
        std::unique_lock lock(mu_);
        ++asked_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [this] { return !held_; });
      }
      std::string lines;
      for (int n = ++*drafts; n > 0; --n) lines += "hello\n";
      return Chat("", json::array({Call("write_file", {{"path", "hello.txt"}, {"content", lines}})}));
    };
  }
  ~OperatorModel() { Release(); }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a draft has asked for its first turn more than `seen`
  // times in all; false after a minute.
  bool AwaitDraftTurn(int seen) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return asked_ > seen; });
  }
  int DraftTurns() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int asked_ = 0;
};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

// The lines of s after the first line that holds marker.
std::string linesAfter(const std::string& s, std::string_view marker) {
  const size_t at = s.find(marker);
  if (at == std::string::npos) return "";
  const size_t end = s.find('\n', at);
  return end == std::string::npos ? "" : s.substr(end + 1);
}

// What a shell printed and how it ended.
struct shell {
  bool ok = false;
  std::string out;
  std::chrono::steady_clock::time_point ended;
};

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs the script leaves running outlive bash; adopted, they
    // are reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string tmpl = (fs::temp_directory_path() / "zkfirstrun-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    fs::create_directories(home_);
    demo_ = home_ + "/zelto-first-run";
    script_ = (fs::path(ZK_README).parent_path() / "scripts" / "first-run").string();
  }

  void TearDown() override {
    std::lock_guard lock(groups_mu_);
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

  // The script run with args in a new shell, its process group's leader,
  // in the user's home with nothing of the test's environment but PATH.
  shell Run(const std::vector<std::string>& args, const std::string& script = "") {
    const std::string group_file = root_ + "/group-" + std::to_string(++shells_);
    zk::base::RunOptions o;
    o.Argv = {"bash", "-c", "echo $$ >\"$0\" && exec bash \"$@\"", group_file, script.empty() ? script_ : script};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.InheritEnv = false;
    o.Env = {"HOME=" + home_, std::string("PATH=") + std::getenv("PATH")};
    // The build the script finds beside it, unless this one is elsewhere.
    if (script.empty() && fs::path(ZK_BUILD_DIR) != fs::path(ZK_README).parent_path() / "build") {
      o.Env.push_back(std::string("BUILD_DIR=") + ZK_BUILD_DIR);
    }
    o.Dir = home_;
    o.MergeStderr = true;
    o.Timeout = kShellTimeout;
    auto ran = zk::base::RunProgram(o);
    shell got;
    got.ended = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(groups_mu_);
      groups_.push_back(std::atoi(fileText(group_file).c_str()));
    }
    if (!ran) {
      ADD_FAILURE() << ran.error().Message();
      return got;
    }
    got.ok = ran->Ok();
    got.out = ran->Stdout;
    return got;
  }
  std::vector<std::string> Start(const std::string& port, const std::string& model_url) {
    return {"--port", port, "--ollama", model_url};
  }

  std::string Logs() const {
    std::string all;
    for (const char* name : {"coordinator", "drafter", "reviewer"}) {
      all += std::string("--- ") + name + "\n" + fileText(demo_ + "/" + name + ".log");
    }
    return all;
  }

  // The coordinator's answer to the administrator's GET.
  json Get(const std::string& path) const {
    const json cli = json::parse(fileText(home_ + "/.zelto/config.json"));
    auto req = zk::httpc::NewRequest("GET", cli.value("coordinator", "") + path);
    req->Header.push_back({"Authorization", "Bearer " + cli.value("token", "")});
    auto resp = zk::httpc::SharedClient(std::chrono::seconds(10)).Do(zk::base::Context::Background(), *req);
    EXPECT_TRUE(resp && resp->Status == 200) << path << ": " << (resp ? resp->Body : resp.error().Message());
    return resp && resp->Status == 200 ? json::parse(resp->Body) : json();
  }
  // The parents the starts filed.
  std::vector<json> Parents() const {
    std::vector<json> out;
    for (const json& t : Get("/tasks")) {
      if (t.value("brief", "") == kBrief && t.value("spawnedFrom", "").empty()) out.push_back(t);
    }
    return out;
  }

  // The process ids the script keeps, by program.
  std::map<std::string, pid_t> Pids() const {
    std::map<std::string, pid_t> pids;
    for (const char* name : {"coordinator", "drafter", "reviewer"}) {
      const std::string kept = fileText(demo_ + "/" + name + ".pid");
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

  // `make <target> PORT=port` of this build, taken as made (-o build), in
  // the background until the coordinator answers or make has ended; then
  // what make printed.
  shell MakeRun(const std::string& target, const std::string& port) {
    const std::string makefile = fs::path(ZK_README).parent_path() / "Makefile";
    const std::string commands = "make -f " + makefile + " -o build " + target + " PORT=" + port +
                                 " BUILD_DIR=" + ZK_BUILD_DIR +
                                 " >make.out 2>&1 &\n"
                                 "for i in $(seq 600); do curl -sf -o /dev/null http://127.0.0.1:" +
                                 port + "/healthz && break; kill -0 $! || break; sleep 0.2; done\ncat make.out\n";
    const std::string file = root_ + "/make.sh";
    { std::ofstream(file) << commands; }
    return Run({}, file);
  }

  std::string root_, home_, demo_, script_;
  int shells_ = 0;
  std::mutex groups_mu_;
  std::vector<pid_t> groups_;
};

TEST_F(FirstRun, TheScriptIsBashThatChecksClean) {
  zk::base::RunOptions o;
  o.Argv = {"bash", "-n", script_};
  auto r = zk::base::RunProgram(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok()) << r->Stderr;
  if (::access("/usr/bin/shellcheck", X_OK) != 0) GTEST_SKIP() << "no shellcheck here";
  o.Argv = {"shellcheck", script_};
  r = zk::base::RunProgram(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok()) << r->Stdout << r->Stderr;
}

// The README's first-run block is the two commands a user runs.
TEST_F(FirstRun, TheReadmeNamesTheTwoCommands) {
  const std::string readme = fileText(ZK_README);
  const size_t open = readme.find(kOpenMarker), close = readme.find(kCloseMarker);
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  std::istringstream in(readme.substr(open, close - open));
  std::vector<std::string> commands;
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      fenced = !fenced;
    } else if (fenced) {
      commands.push_back(zk::base::TrimSpace(line.substr(0, line.find('#'))));
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"scripts/first-run", "scripts/first-run stop"}));
}

TEST_F(FirstRun, StartsFromAnyShellLandAChangeAndAStopEndsAWaitingStart) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  const std::string url = "http://127.0.0.1:" + port;
  ASSERT_FALSE(fs::exists(home_ + "/.gitconfig"));

  // The first shell and a second: each lands one change; the second uses
  // what the first started.
  shell first = Run(Start(port, model.URL()));
  ASSERT_TRUE(first.ok) << first.out << Logs();
  shell second = Run(Start(port, model.URL()));
  ASSERT_TRUE(second.ok) << second.out << Logs();
  EXPECT_THAT(first.out, HasSubstr("first-run: started the coordinator at " + url));
  EXPECT_THAT(second.out, HasSubstr("first-run: the coordinator at " + url + " already runs\n"));
  EXPECT_THAT(second.out, HasSubstr("first-run: drafter already runs (pid "));
  EXPECT_THAT(second.out, HasSubstr("first-run: reviewer already runs (pid "));
  // The join token is printed once, when minted; git says nothing of its
  // own on a new machine.
  const json cli = json::parse(fileText(home_ + "/.zelto/config.json"));
  const std::string join = cli.value("joinToken", "");
  ASSERT_FALSE(join.empty());
  EXPECT_THAT(first.out, HasSubstr("✓ join token:  " + join + "\n"));
  EXPECT_THAT(second.out, Not(HasSubstr(join)));
  EXPECT_THAT(second.out, HasSubstr("✓ join token:  the one printed when it was minted, kept in "));
  EXPECT_THAT(first.out + second.out, Not(HasSubstr("warning:")));

  const std::vector<json> landed = Parents();
  ASSERT_EQ(landed.size(), 2u) << Logs();
  for (const json& parent : landed) {
    const std::string id = parent.value("id", "");
    EXPECT_EQ(parent.value("status", ""), "done") << parent.dump(2);
    EXPECT_THAT(first.out + second.out, HasSubstr("\n  landed " + id + "\n"));
    const json pipeline = Get("/pipelines/by-task/" + id);
    EXPECT_EQ(pipeline.value("status", ""), "done") << pipeline.dump(2);
  }
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "show", "main:hello.txt"}), "hello\nhello");
  // The seats work with tokens of their own: the join token and the
  // reviewer's, and no other runner token is live.
  int live_runner_tokens = 0;
  for (const json& t : Get("/tokens")) {
    if (t.value("role", "") == "runner" && !t.value("revoked", false)) ++live_runner_tokens;
  }
  EXPECT_EQ(live_runner_tokens, 2);
  EXPECT_EQ(json::parse(fileText(demo_ + "/drafter/runner.json")).value("token", ""), join);
  EXPECT_TRUE(json::parse(fileText(demo_ + "/reviewer/runner.json")).value("reviewOnly", false));
  EXPECT_TRUE(model.Seen().empty()) << zk::base::JoinStrings(model.Seen(), "\n");

  // A third start waits on a draft the model holds; a stop from another
  // shell ends every program, runners first, and the waiting start within
  // seconds, in one line.
  const std::map<std::string, pid_t> running = Pids();
  ASSERT_EQ(running.size(), 3u);
  model.Hold();
  const int turns = model.DraftTurns();
  auto waiting = std::async(std::launch::async, [&] { return Run(Start(port, model.URL())); });
  ASSERT_TRUE(model.AwaitDraftTurn(turns)) << "the third start's draft never reached the model\n" << Logs();
  shell stop = Run({"stop"});
  EXPECT_TRUE(stop.ok) << stop.out;
  EXPECT_THAT(stop.out, StartsWith("first-run: stopped drafter (")) << stop.out;
  const shell waited = waiting.get();
  model.Release();
  EXPECT_FALSE(waited.ok);
  EXPECT_LT(waited.ended - stop.ended, kStopNoticed) << waited.out;
  EXPECT_EQ(linesAfter(waited.out, ": draft, review, land;"),
            "first-run: the coordinator at " + url + " stopped; first-run stop?\n")
      << waited.out;
  for (const auto& [name, pid] : running) EXPECT_FALSE(Alive(pid)) << name << " still runs";
  EXPECT_TRUE(Pids().empty());
  for (const char* runner : {"drafter", "reviewer"}) {
    const std::string log = fileText(demo_ + "/" + runner + ".log");
    EXPECT_THAT(log.substr(log.rfind(kStarted)), HasSubstr(kWentOffline)) << runner << "\n" << log;
  }

  // Started again after the stop: everything anew, and a change lands.
  shell again = Run(Start(port, model.URL()));
  ASSERT_TRUE(again.ok) << again.out << Logs();
  EXPECT_THAT(again.out, HasSubstr("first-run: started the coordinator at " + url));
  EXPECT_THAT(again.out, HasSubstr("first-run: started the drafter (pid "));
  EXPECT_THAT(again.out, HasSubstr("\n  landed "));
  EXPECT_THAT(Logs(), Not(HasSubstr("could not tell the coordinator")));
  EXPECT_TRUE(Run({"stop"}).ok);
}

// A model that never changes the file: the draft fails, and the pipeline
// with it once its attempts are spent. The start ends in one line that
// names the draft stage first, long before its 15-minute wait would.
TEST_F(FirstRun, ADraftThatChangesNothingEndsInOneLineNamingTheDraft) {
  OperatorModel model(/*writes=*/false);
  const std::string port = std::to_string(freePort());
  shell got = Run(Start(port, model.URL()));
  EXPECT_FALSE(got.ok);
  const size_t added = got.out.find(": draft, review, land;");
  ASSERT_NE(added, std::string::npos) << got.out << Logs();
  const size_t line = got.out.rfind("first-run: task ", added);
  const std::string id = got.out.substr(line + 16, added - line - 16);
  const std::string after = linesAfter(got.out, ": draft, review, land;");
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << got.out << Logs();
  EXPECT_THAT(after, StartsWith("first-run: task " + id + " failed: draft failed: execute: no change produced"))
      << got.out;
  EXPECT_THAT(after, HasSubstr("; pipeline stalled: no stage left to run (zelto task show " + id +
                               " has more; the logs are in " + demo_ + ")\n"));
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "log", "--format=%s", "main"}), "start");
  EXPECT_TRUE(Run({"stop"}).ok);
}

// Another program on the port: one line that says what answers there and
// how to free the port or pick another; nothing is made, nothing is sent
// beyond asking who answers.
TEST_F(FirstRun, APortHeldByAnotherProgramIsRefusedWithNothingMade) {
  struct row {
    std::string name;
    int healthz, tokens;  // 0: a zelto coordinator without -auth (make run)
    std::string says;
  };
  const std::vector<row> rows = {
      {"zelto-coordinator without -auth", 0, 0, "a zelto coordinator that checks no tokens (make run?)"},
      {"a coordinator with authentication", 200, 401, "a zelto coordinator first-run did not start (make run-auth?)"},
      {"a server that is no coordinator", 404, 404, "a program that is not a zelto coordinator"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<zk::client::testing::RealCoordinator> open;
    std::unique_ptr<zk::httpc::testing::FakeServer> other;
    std::string port;
    if (r.healthz == 0) {
      open = std::make_unique<zk::client::testing::RealCoordinator>("ZK_FIRST_RUN_OTHER",
                                                                    std::vector<std::string>{"-auth=false"});
      port = open->URL().substr(open->URL().rfind(':') + 1);
    } else {
      other = std::make_unique<zk::httpc::testing::FakeServer>();
      other->On("GET", "/healthz", zk::httpc::testing::Answer::JSON(r.healthz, R"({"ok":true})"));
      other->On("GET", "/tokens", zk::httpc::testing::Answer::JSON(r.tokens, R"({"error":"unauthorized"})"));
      port = std::to_string(other->Port());
    }
    shell got = Run(Start(port, "http://127.0.0.1:9"));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.out, "first-run: 127.0.0.1:" + port + " is taken by " + r.says + "; stop it (ss -ltnp 'sport = :" +
                           port + "' names it) or pick another port: scripts/first-run --port 7001\n");
    EXPECT_FALSE(fs::exists(home_ + "/.zelto"));
    EXPECT_FALSE(fs::exists(demo_));
    if (other) {
      for (const auto& req : other->Requests()) {
        EXPECT_EQ(req.Method, "GET");
        EXPECT_THAT(req.Target, ::testing::AnyOf("/healthz", "/tokens"));
        EXPECT_EQ(req.Get("Authorization"), "");
      }
    }
  }
}

// No model server where --ollama says: both runners have nothing to run and
// exit. The wait says so, once for each that has exited when it looks (the
// second may still be starting), with the end of its log, and stops there.
// Started again once the server answers, the seats find its models.
TEST_F(FirstRun, EachProgramThatExitedIsReportedOnceAndAServerBackIsJoined) {
  const std::string port = std::to_string(freePort());
  shell got = Run(Start(port, "http://127.0.0.1:" + std::to_string(freePort())));
  EXPECT_FALSE(got.ok);
  int reported = 0;
  for (const char* runner : {"drafter", "reviewer"}) {
    const std::string said =
        std::string("first-run: the ") + runner + " exited; the end of " + demo_ + "/" + runner + ".log:\n";
    const size_t at = got.out.find(said);
    if (at == std::string::npos) continue;
    ++reported;
    EXPECT_EQ(got.out.find(said, at + 1), std::string::npos) << got.out;
  }
  EXPECT_GE(reported, 1) << got.out;
  EXPECT_THAT(got.out, Not(HasSubstr("coordinator exited"))) << got.out;
  EXPECT_THAT(got.out, Not(HasSubstr("land-policy"))) << got.out;
  EXPECT_THAT(got.out,
              ::testing::EndsWith("create runner: runner has no endpoints and no render target: nothing to do\n"))
      << got.out;

  OperatorModel model;
  shell back = Run(Start(port, model.URL()));
  ASSERT_TRUE(back.ok) << back.out << Logs();
  EXPECT_THAT(back.out, HasSubstr("first-run: the coordinator at http://127.0.0.1:" + port + " already runs\n"));
  EXPECT_THAT(back.out, HasSubstr("first-run: started the drafter (pid "));
  EXPECT_THAT(back.out, HasSubstr("\n  landed "));
  EXPECT_TRUE(Run({"stop"}).ok);
}

// A clone whose programs are not built: one line that says to build them,
// and nothing made.
TEST_F(FirstRun, AnUnbuiltCloneSaysToBuildFirst) {
  const std::string clone = root_ + "/clone";
  fs::create_directories(clone + "/scripts");
  fs::copy_file(script_, clone + "/scripts/first-run");
  shell got = Run({}, clone + "/scripts/first-run");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.out, "first-run: there is no " + clone +
                         "/build/cmd/zelto/zelto: build the programs first (make build in " + clone + ")\n");
  EXPECT_FALSE(fs::exists(demo_));
}

// `make run` on another port, as the README offers: it says which address
// to open, and the coordinator answers there. The build is this one, taken
// as made (-o build), and its database lands in a folder of the test's.
TEST_F(FirstRun, MakeRunTakesThePortItIsGivenAndSaysWhereToLook) {
  const std::string port = std::to_string(freePort());
  const shell made = MakeRun("run", port);
  const std::string other = port == "7001" ? "7002" : "7001";
  EXPECT_THAT(made.out, ::testing::StartsWith("run: open http://127.0.0.1:" + port +
                                              "/ once it is up (another port: make run PORT=" + other + ")\n"));
  EXPECT_THAT(made.out, ::testing::HasSubstr(" -addr 127.0.0.1:" + port + " "));
  auto resp = zk::httpc::SharedClient(std::chrono::seconds(10))
                  .Do(zk::base::Context::Background(), *zk::httpc::NewRequest("GET", "http://127.0.0.1:" + port + "/"));
  ASSERT_TRUE(resp) << resp.error().Message() << made.out;
  EXPECT_EQ(resp->Status, 200) << made.out;
}

// `make run-auth` says where to sign in and where the administrator token
// is; opening the address it serves says where to sign in too, and a
// browser is sent there.
TEST_F(FirstRun, MakeRunAuthSaysWhereToSignInAndWhereTheTokenIs) {
  const std::string port = std::to_string(freePort());
  const std::string url = "http://127.0.0.1:" + port;
  const shell made = MakeRun("run-auth", port);
  const std::string other = port == "7001" ? "7002" : "7001";
  EXPECT_THAT(made.out,
              ::testing::StartsWith(
                  "run-auth: once it is up, sign in at " + url + "/app (another port: make run-auth PORT=" + other +
                  ")\n"
                  "run-auth: the administrator token is printed once, on the first start, below on the line "
                  "starting BOOTSTRAP ADMIN TOKEN (var/zelto.db keeps it; later starts print none); give it "
                  "to zelto init as that line says, then zelto account create <name> --password <pw> --role "
                  "admin makes an account to sign in with\n"));
  EXPECT_THAT(made.out, ::testing::HasSubstr("\nBOOTSTRAP ADMIN TOKEN (shown once) id="));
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

// The port the start-up line offers is another than the one in use.
TEST_F(FirstRun, MakeRunOffersAnotherPort) {
  const std::string makefile = fs::path(ZK_README).parent_path() / "Makefile";
  for (const char* target : {"run", "run-auth"}) {
    zk::base::RunOptions o;
    o.Argv = {"make", "-n", "-f", makefile, "-o", "build", target, "PORT=7001"};
    o.Dir = root_;
    auto r = zk::base::RunProgram(o);
    ASSERT_TRUE(r && r->Ok()) << (r ? r->Stderr : r.error().Message());
    EXPECT_THAT(r->Stdout, HasSubstr(std::string("(another port: make ") + target + " PORT=7002)")) << target;
  }
}

}  // namespace
}  // namespace first_run_tests
