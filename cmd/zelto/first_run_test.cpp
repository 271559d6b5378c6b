// scripts/first-run as a new user runs it: bash in fresh homes (no git
// identity, as on a new machine), against this build's programs and a
// loopback stand-in for the operator's Ollama server; started in one shell,
// again from another, two at once, stopped from a third while a start
// waits, interrupted with Ctrl-C, started after the stop on another port.
// Then what goes wrong: a draft that changes nothing, a port another
// program or another user holds, no model server, arguments that are no
// port or URL, programs that exit, a clone with no build. And the README's
// first-run block, which names the two commands run here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "client/otheruser_test.h"
#include "client/realcoord_test.h"
#include "httpc/call.h"
#include "httpc/fakeserver_test.h"
#include "httpc/httpc.h"
#include "llm/fakes_test.h"
#include "readme_test.h"

namespace first_run_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zelto_testing::readmeBlock;
using zk::llm::testing::Answer;
using zk::llm::testing::OllamaFake;

// A bound on a hang, not on speed: a start runs three programs, joins two
// seats and adds a task in seconds; the task takes two model turns and a
// build check, a review turn once the reviewer claims it (a new seat may
// first wait out one heartbeat interval, 30 s), and a land.
constexpr auto kShellTimeout = std::chrono::minutes(6);
// A waiting start ends this soon after a stop from another shell.
constexpr auto kStopNoticed = std::chrono::seconds(15);
// A start without a model server ends this soon, in one line.
constexpr auto kNoModelNoticed = std::chrono::seconds(30);

constexpr std::string_view kOpenMarker = "<!-- first-run -->";
constexpr std::string_view kCloseMarker = "<!-- /first-run -->";

constexpr const char* kModel = "coder:7b";
// The brief each start adds.
constexpr std::string_view kBrief = "Add a line that says hello to hello.txt";
// What a runner's log says when it stops cleanly and the coordinator heard.
constexpr std::string_view kWentOffline = "stop: told the coordinator this seat is going offline";
// The line before each run in a program's log.
constexpr std::string_view kStarted = "=== started by first-run";
// What every token the system mints begins with.
constexpr std::string_view kTokenPrefix = "zlk_";
// What puts zelto in first-run's advice as its administrator.
const std::string kAsAdmin = "ZELTO_CONFIG_DIR=~/zelto-first-run/admin ";

class OperatorModel : public OllamaFake {
 public:
  // text, when given, is what the n-th draft (from 1) writes to hello.txt;
  // else n lines of hello.
  explicit OperatorModel(bool writes = true, std::function<std::string(int)> text = {}) {
    Lists({Model(kModel, 0, "qwen2")});
    SetShow(kModel, Capable({"completion", "tools"}));
    OnGet(kPs, Loaded({}));
    On(kGenerate, Generated("approve"));
    auto show = answerBy;
    answerBy = [this, show, writes, text, drafts = std::make_shared<std::atomic<int>>(0)](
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
      const int draft = ++*drafts;
      std::string lines;
      for (int n = draft; n > 0; --n) lines += "hello\n";
      if (text) lines = text(draft);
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

// s with every from replaced by to.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

void writeFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  { std::ofstream(path) << text; }
  fs::permissions(path, mode);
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

// The task id a start filed, from its "first-run: task <id>: draft, ..." line.
std::string filedTask(const std::string& out) {
  const size_t added = out.find(": draft, review, land;");
  if (added == std::string::npos) return "";
  const size_t line = out.rfind("first-run: task ", added);
  return line == std::string::npos ? "" : out.substr(line + 16, added - line - 16);
}

// The value of an indented "  name: value" line of zelto task show.
std::string shownField(const std::string& show, const std::string& name) {
  const size_t at = show.find("\n  " + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 5;
  return show.substr(from, show.find('\n', from) - from);
}

// What a shell printed and how it ended.
struct shell {
  bool ok = false;
  int status = -1;
  std::string out;
  std::chrono::steady_clock::time_point began, ended;
};

// What a shell has printed so far, for a test that acts on a line as it
// comes.
class liveOutput {
 public:
  void Add(std::string_view chunk) {
    std::lock_guard lock(mu_);
    text_ += chunk;
    grew_.notify_all();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until what appears at or after byte from; where it begins, or
  // npos after a bound on a hang.
  size_t Await(std::string_view what, size_t from = 0) {
    std::unique_lock lock(mu_);
    size_t at = std::string::npos;
    grew_.wait_for(lock, std::chrono::minutes(3),
                   [&] { return (at = text_.find(what, std::min(from, text_.size()))) != std::string::npos; });
    return at;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable grew_;
  std::string text_;
};

// Waits until the file at path holds what; false after a bound on a hang.
bool awaitFileHolds(const std::string& path, std::string_view what) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (fileText(path).find(what) != std::string::npos) return true;
  }
  return false;
}

using zk::client::testing::OtherUsersListener;

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs the script leaves running outlive bash, in sessions of
    // their own; adopted, they are reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string tmpl = (fs::temp_directory_path() / "zkfirstrun-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    fs::create_directories(home_);
    demo_ = home_ + "/zelto-first-run";
    script_ = (fs::path(ZK_README).parent_path() / "scripts" / "first-run").string();
    // The build the script finds beside it, unless this one is elsewhere.
    if (fs::path(ZK_BUILD_DIR) != fs::path(ZK_README).parent_path() / "build") build_ = ZK_BUILD_DIR;
  }

  void TearDown() override {
    {
      std::lock_guard lock(groups_mu_);
      for (pid_t group : groups_) Stop(group);
    }
    for (const auto& [name, pid] : Pids()) End(pid);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Stops what a shell's commands started in its process group (the shell
  // was its leader) and reaps it.
  static void Stop(pid_t group) {
    if (group <= 0) return;
    ::kill(-group, SIGTERM);
    int status = 0;
    while (::waitpid(-group, &status, 0) > 0 || errno == EINTR) {
    }
  }
  // Ends a program the script started and reaps it once it has exited.
  static void End(pid_t pid) {
    if (Alive(pid)) ::kill(pid, SIGTERM);
    for (int i = 0; i < 600 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Alive(pid)) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // A file the next shell writes its process group's id in.
  std::string GroupFile() {
    std::lock_guard lock(groups_mu_);
    return root_ + "/group-" + std::to_string(++shells_);
  }

  // The script run with args in a new shell, its process group's leader,
  // in the user's home with nothing of the test's environment but PATH.
  // With live, what it prints reaches live as it comes.
  shell Run(const std::vector<std::string>& args, const std::string& script = "", std::string group_file = "",
            liveOutput* live = nullptr) {
    if (group_file.empty()) group_file = GroupFile();
    zk::base::RunOptions o;
    o.Argv = {"bash", "-c", "echo $$ >\"$0\" && exec bash \"$@\"", group_file, script.empty() ? script_ : script};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.InheritEnv = false;
    o.Env = {"HOME=" + home_, "PATH=" + path_front_ + std::getenv("PATH")};
    o.Env.insert(o.Env.end(), shell_env_.begin(), shell_env_.end());
    if (script.empty() && !build_.empty()) o.Env.push_back("BUILD_DIR=" + build_);
    o.Dir = home_;
    o.MergeStderr = true;
    o.Timeout = kShellTimeout;
    if (live != nullptr) {
      o.StdoutMode = zk::base::OutputMode::Stream;
      o.OnStdout = [live](std::string_view chunk) { live->Add(chunk); };
    }
    shell got;
    got.began = std::chrono::steady_clock::now();
    auto ran = zk::base::RunProgram(o);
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
    got.status = ran->ExitCode;
    got.out = live != nullptr ? live->Text() : ran->Stdout;
    return got;
  }
  std::vector<std::string> Start(const std::string& port, const std::string& model_url) {
    return {"--port", port, "--ollama", model_url};
  }
  // A start, the leader of the process group group_file names, whose draft
  // the model holds; true once it has filed its task and the draft asks
  // the model.
  bool StartHeld(OperatorModel& model, const std::string& port, const std::string& group_file, liveOutput& live,
                 std::future<shell>& started) {
    model.Hold();
    started = std::async(std::launch::async, [this, &model, &live, port, group_file] {
      return Run(Start(port, model.URL()), "", group_file, &live);
    });
    return model.AwaitDraftTurn(0) && live.Await(": draft, review, land;") != std::string::npos;
  }

  // From here on every command of the two the script hands tokens to, the
  // zelto client and curl, leaves its command line in the file this
  // answers, through a wrapper that then runs the real one. The
  // coordinator and the runners run as they are (their own command lines
  // stay readable in /proc while they run); the tools they also run (git,
  // cat) stay unwrapped, since a runner finds its commands on PATH before
  // its sandbox, where a wrapper here would not be.
  std::string WatchCommandLines() {
    const std::string dir = root_ + "/watch", log = dir + "/command-lines";
    const std::string watch =
        "#!/bin/sh\n"
        "case $(tr '\\0' ' ' </proc/$PPID/cmdline) in *first-run*) printf '%s\\n' \"$0 $*\" >>" +
        log + " ;; esac\nexec ";
    auto curl = zk::base::LookPath("curl");
    EXPECT_TRUE(curl) << "no curl";
    writeFile(dir + "/bin/curl", watch + (curl ? *curl : "curl") + " \"$@\"\n", fs::perms(0755));
    const std::string built = build_.empty() ? (fs::path(ZK_README).parent_path() / "build").string() : build_;
    writeFile(dir + "/build/cmd/zelto/zelto", watch + built + "/cmd/zelto/zelto \"$@\"\n", fs::perms(0755));
    for (const char* program : {"zelto-coordinator", "zelto-runner"}) {
      fs::create_directories(dir + "/build/cmd/" + program);
      fs::create_symlink(built + "/cmd/" + program + "/" + program, dir + "/build/cmd/" + program + "/" + program);
    }
    path_front_ = dir + "/bin:";
    build_ = dir + "/build";
    return log;
  }
  // The script sees another uid as its own.
  void ShowAnotherUid() {
    const std::string dir = root_ + "/uid";
    writeFile(dir + "/id",
              "#!/bin/sh\n[ \"$1\" = -u ] && echo " + std::to_string(::geteuid() + 1) + " || exec /usr/bin/id \"$@\"\n",
              fs::perms(0755));
    path_front_ = dir + ":" + path_front_;
  }

  std::string Logs() const {
    std::string all;
    for (const char* name : {"coordinator", "drafter", "reviewer"}) {
      all += std::string("--- ") + name + "\n" + fileText(demo_ + "/" + name + ".log");
    }
    return all;
  }

  // The build's folder, as the script finds it.
  std::string Built() const { return build_.empty() ? (fs::path(ZK_README).parent_path() / "build").string() : build_; }
  // commands run by bash in the user's home, as a user types them.
  shell Bash(const std::string& commands) {
    const std::string file = root_ + "/typed-" + std::to_string(++typed_) + ".sh";
    { std::ofstream(file) << commands; }
    return Run({}, file);
  }

  // zelto task show of task id once its review approved it (it waits for
  // its land); not ok after a bound on a hang.
  shell AwaitApproved(const std::string& id) {
    const std::string zelto = "ZELTO_CONFIG_DIR=" + demo_ + "/admin " + Built() + "/cmd/zelto/zelto";
    return Bash("for i in $(seq 600); do " + zelto + " task show " + id + " | grep -q '^  waiting for: land' && " +
                zelto + " task show " + id + " && exit; sleep 0.2; done; exit 1\n");
  }
  // The README's lines for a merge by hand of task id, run by bash with
  // zelto on PATH.
  shell MergeByHand(const std::string& id, const std::string& head, const std::string& branch) {
    std::string lines = readmeBlock("merge-by-hand");
    EXPECT_FALSE(lines.empty());
    lines = replaced(replaced(replaced(lines, "<reviewed head>", head), "<its branch>", branch), "<task id>", id);
    return Bash("export PATH=\"" + Built() + "/cmd/zelto:$PATH\"\n" + lines);
  }

  // first-run's administrator's configuration, apart from ~/.zelto's.
  json AdminConfig() const { return json::parse(fileText(demo_ + "/admin/config.json")); }
  // The coordinator's answer to the administrator's GET.
  json Get(const std::string& path) const {
    const json cli = AdminConfig();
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
  // The runner tokens not revoked, by id.
  std::vector<std::string> LiveRunnerTokens() const {
    std::vector<std::string> ids;
    for (const json& t : Get("/tokens")) {
      if (t.value("role", "") == "runner" && !t.value("revoked", false)) ids.push_back(t.value("id", ""));
    }
    return ids;
  }
  // The secrets the first run holds: the administrator's, the join token
  // and the seats' own.
  std::vector<std::string> Secrets() const {
    std::vector<std::string> secrets;
    const std::string log = fileText(demo_ + "/coordinator.log");
    for (size_t at = 0; (at = log.find(" secret=", at)) != std::string::npos; at += 8) {
      secrets.push_back(log.substr(at + 8, log.find('\n', at) - at - 8));
    }
    secrets.push_back(AdminConfig().value("joinToken", ""));
    for (const char* seat : {"drafter", "reviewer"}) {
      secrets.push_back(zk::base::TrimSpace(fileText(demo_ + "/" + seat + ".token")));
    }
    std::erase(secrets, "");
    return secrets;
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

  // The coordinator's answer to the administrator's request without a body.
  int Send(const std::string& method, const std::string& path, const std::string& token = "") const {
    const json cli = AdminConfig();
    auto req = zk::httpc::NewRequest(method, cli.value("coordinator", "") + path);
    req->Header.push_back({"Authorization", "Bearer " + (token.empty() ? cli.value("token", "") : token)});
    auto resp = zk::httpc::SharedClient(std::chrono::seconds(10)).Do(zk::base::Context::Background(), *req);
    return resp ? resp->Status : 0;
  }
  // The variables of a running program's environment, by name.
  static std::map<std::string, std::string> Environ(pid_t pid) {
    std::map<std::string, std::string> vars;
    const std::string all = fileText("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1) {
      const std::string var = all.substr(at, end - at);
      const size_t eq = var.find('=');
      if (eq != std::string::npos) vars[var.substr(0, eq)] = var.substr(eq + 1);
    }
    return vars;
  }

  // The README's run-auth block for a coordinator at url and a model server
  // at model_url.
  static std::string RunAuthLines(const std::string& url, const std::string& model_url) {
    return replaced(replaced(readmeBlock("run-auth"), "http://127.0.0.1:7000", url), "http://localhost:11434",
                    model_url);
  }
  // The clone a new user types in: this build in it, and a machine whose
  // service manager is not the test's (stand-ins say there is no systemd).
  std::string Clone() {
    const std::string clone = root_ + "/clone", stand_ins = root_ + "/no-systemd";
    if (fs::exists(clone)) return clone;
    fs::create_directories(clone);
    fs::create_symlink(ZK_BUILD_DIR, clone + "/build");
    for (const char* tool : {"loginctl", "systemctl"}) {
      writeFile(stand_ins + "/" + tool, "#!/bin/sh\necho 'System has not been booted with systemd' >&2\nexit 1\n",
                fs::perms(0755));
    }
    return clone;
  }
  // commands typed in the clone by a new user (a fresh home, a plain PATH),
  // input on standard input; what they printed.
  std::string Typed(const std::string& commands, const std::string& input) {
    zk::base::RunOptions o;
    o.Argv = {"bash", "-c", commands};
    o.InheritEnv = false;
    o.Env = {"HOME=" + home_, "PATH=" + root_ + "/no-systemd:/usr/local/bin:/usr/bin:/bin"};
    o.Dir = Clone();
    o.StdinText = input;
    o.MergeStderr = true;
    o.Timeout = kShellTimeout;
    auto r = zk::base::RunProgram(o);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->Stdout : std::string();
  }
  // The administrator token `make run-auth` printed.
  static std::string MadeAdmin(const shell& made) {
    const std::string marker = "BOOTSTRAP ADMIN TOKEN (shown once) id=";
    const size_t at = made.out.find(marker);
    if (at == std::string::npos) return "";
    const size_t from = made.out.find(" secret=", at) + 8;
    return made.out.substr(from, made.out.find('\n', from) - from);
  }

  std::string root_, home_, demo_, script_, build_, path_front_;
  // Exported by the user's shell, beside HOME and PATH.
  std::vector<std::string> shell_env_;
  int shells_ = 0;
  int typed_ = 0;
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

// The README's first-run block is the two commands a user runs; the text
// after it says where zelto is and names the clone the merge is made in.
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
  const std::string after = readme.substr(close, readme.find("\n## ", close) - close);
  EXPECT_THAT(after, HasSubstr("`build/cmd/zelto/zelto`"));
  EXPECT_THAT(readmeBlock("merge-by-hand"), HasSubstr("git -C ~/zelto-first-run/merge "));
  EXPECT_THAT(after, Not(HasSubstr("--token <")));
}

// Started in one shell and again from another, each start lands a change
// and ends by saying where it is, what runs and where zelto is; no command
// it runs carries a token on its command line, and the runners act with
// their own tokens whatever the shell exports. A revoked seat is served no
// more, and the next start says so and joins it again. A stop from a third
// shell ends a start that waits, naming its task; started again on another
// port, the join token of the old address is revoked, and a start on the
// old port is told the one in use.
TEST_F(FirstRun, StartsFromAnyShellLandAChangeAndAStopEndsAWaitingStart) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  const std::string url = "http://127.0.0.1:" + port;
  ASSERT_FALSE(fs::exists(home_ + "/.gitconfig"));
  const std::string command_lines = WatchCommandLines();
  shell_env_ = {"ZELTO_TOKEN=" + std::string(kTokenPrefix) + "exported-by-the-shell",
                "ZELTO_COORDINATOR=http://127.0.0.1:9"};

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
  // The join token is never printed whole; git says nothing of its own on
  // a new machine.
  const json cli = AdminConfig();
  const std::string join = cli.value("joinToken", "");
  ASSERT_FALSE(join.empty());
  EXPECT_THAT(first.out, HasSubstr("✓ join token:  " + join.substr(0, 8) + "… (minted now; kept in "));
  EXPECT_THAT(first.out + second.out, Not(HasSubstr(join)));
  EXPECT_THAT(second.out,
              HasSubstr("✓ join token:  " + join.substr(0, 8) + "… (minted before and still good; kept in "));
  EXPECT_THAT(first.out + second.out, Not(HasSubstr("warning:")));
  // It wrote nothing in ~/.zelto, the drafter's transcripts included.
  EXPECT_FALSE(fs::exists(home_ + "/.zelto/transcripts"));
  EXPECT_FALSE(fs::exists(home_ + "/.zelto"));
  // Every zelto line it shows names the configuration it acts with.
  std::istringstream shown(first.out + second.out);
  for (std::string line; std::getline(shown, line);) {
    if (line.starts_with("$ ") && line.find(" zelto ") != std::string::npos) {
      EXPECT_THAT(line, StartsWith("$ ZELTO_CONFIG_DIR=")) << line;
    }
  }
  // It ends by saying where the change is, what keeps running and where
  // zelto is.
  const std::string zelto = build_ + "/cmd/zelto/zelto";
  EXPECT_THAT(second.out,
              EndsWith("first-run: the change is on main of the demo origin, ~/zelto-first-run/origin.git: "
                       "git -C ~/zelto-first-run/origin.git show main:hello.txt shows it "
                       "(~/zelto-first-run/repo is the drafter's checkout and stays as it was)\n"
                       "first-run: the coordinator (" +
                       url +
                       "), the drafter and the reviewer keep running: scripts/first-run status says what "
                       "runs, scripts/first-run stop ends them\n"
                       "first-run: zelto is " +
                       zelto + ", not on PATH (export PATH=\"" + build_ + "/cmd/zelto:$PATH\" puts it there); " +
                       kAsAdmin + zelto + " board and " + kAsAdmin + zelto +
                       " task show <id> show the tasks, as first-run's administrator (its configuration "
                       "is apart from ~/.zelto)\n"));
  const shell status = Run({"status"});
  EXPECT_THAT(status.out, StartsWith("coordinator: running (pid " + std::to_string(Pids()["coordinator"]) + ") at " +
                                     url + ", log "));

  const std::vector<json> landed = Parents();
  ASSERT_EQ(landed.size(), 2u) << Logs();
  for (const json& parent : landed) {
    const std::string id = parent.value("id", "");
    EXPECT_EQ(parent.value("status", ""), "done") << parent.dump(2);
    EXPECT_THAT(first.out + second.out, HasSubstr("$ " + kAsAdmin + "zelto land " + id + " "));
    const json pipeline = Get("/pipelines/by-task/" + id);
    EXPECT_EQ(pipeline.value("status", ""), "done") << pipeline.dump(2);
  }
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "show", "main:hello.txt"}), "hello\nhello");
  // The merges by hand were made in first-run's own clone: the drafter's
  // checkout never had main moved under it.
  EXPECT_EQ(git({"-C", demo_ + "/merge", "rev-parse", "HEAD"}),
            git({"-C", demo_ + "/origin.git", "rev-parse", "main"}));
  // Each seat works with a token minted for it and named for it, never
  // init's join token, which is live beside them and no one's; the audit
  // names the drafter by its own name, and no other runner token is live.
  const std::vector<std::string> live = LiveRunnerTokens();
  EXPECT_EQ(live.size(), 3u);
  const std::string drafter_token = zk::base::TrimSpace(fileText(demo_ + "/drafter.token"));
  const std::string drafter_id = zk::base::TrimSpace(fileText(demo_ + "/drafter.token-id"));
  EXPECT_EQ(json::parse(fileText(demo_ + "/drafter/runner.json")).value("token", ""), drafter_token);
  EXPECT_NE(drafter_token, join);
  EXPECT_NE(std::find(live.begin(), live.end(), drafter_id), live.end());
  for (const json& t : Get("/tokens")) {
    if (t.value("id", "") == drafter_id) {
      EXPECT_EQ(t.value("name", ""), "first-run-drafter") << t.dump();
    }
  }
  size_t drafter_rows = 0;
  for (const json& row : Get("/audit?limit=100000")) {
    const std::string actor = row.value("actor", "");
    drafter_rows += actor == "first-run-drafter";
    EXPECT_THAT(actor, Not(StartsWith("runner-join-"))) << row.dump();
  }
  EXPECT_GT(drafter_rows, 0u);
  EXPECT_TRUE(json::parse(fileText(demo_ + "/reviewer/runner.json")).value("reviewOnly", false));
  EXPECT_TRUE(model.Seen().empty()) << zk::base::JoinStrings(model.Seen(), "\n");
  // init's endpoints are linked to no worker, and the log says so in words.
  EXPECT_THAT(fileText(demo_ + "/coordinator.log"), Not(HasSubstr("for worker \"\"")));
  // The runners' environments name no token and no coordinator: each acts
  // with the token its runner.json keeps.
  for (const char* seat : {"drafter", "reviewer"}) {
    const std::map<std::string, std::string> vars = Environ(Pids()[seat]);
    ASSERT_TRUE(vars.contains("HOME")) << seat;
    for (const char* name : {"ZELTO_TOKEN", "ZELTO_COORDINATOR", "QUARVEL_TOKEN", "QUARVEL_COORDINATOR"}) {
      EXPECT_FALSE(vars.contains(name)) << seat << " " << name;
    }
  }

  // The reviewer's token revoked: the coordinator serves it no more, and
  // the next start says so, ends the runner that holds it and joins the
  // seat again with a new one.
  const std::string reviewer_token = zk::base::TrimSpace(fileText(demo_ + "/reviewer.token"));
  const std::string reviewer_id = zk::base::TrimSpace(fileText(demo_ + "/reviewer.token-id"));
  ASSERT_FALSE(reviewer_id.empty());
  EXPECT_EQ(Send("GET", "/enroll", reviewer_token), 200);
  EXPECT_EQ(Send("DELETE", "/tokens/" + reviewer_id), 204);
  EXPECT_EQ(Send("GET", "/enroll", reviewer_token), 401);
  const pid_t revoked_reviewer = Pids()["reviewer"];

  // A third start waits on a draft the model holds; a stop from another
  // shell ends every program, runners first, and the waiting start within
  // seconds, in one line.
  const std::map<std::string, pid_t> running = Pids();
  ASSERT_EQ(running.size(), 3u);
  std::string running_lines;
  for (const auto& [name, pid] : running) running_lines += fileText("/proc/" + std::to_string(pid) + "/cmdline");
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
  EXPECT_THAT(waited.out, HasSubstr("first-run: the reviewer's token (" + reviewer_id +
                                    ") was revoked, so the coordinator serves it no more; it joins again with a new "
                                    "one\n"));
  EXPECT_THAT(waited.out, HasSubstr("first-run: started the reviewer (pid "));
  EXPECT_FALSE(Alive(revoked_reviewer));
  EXPECT_NE(zk::base::TrimSpace(fileText(demo_ + "/reviewer.token")), reviewer_token);
  const std::string held = filedTask(waited.out);
  EXPECT_EQ(linesAfter(waited.out, ": draft, review, land;"),
            "first-run: the coordinator at " + url + " stopped (first-run stop?); task " + held +
                " stays filed and nothing lands it: the next scripts/first-run starts what is missing and names it, "
                "and " +
                kAsAdmin + zelto + " task cancel " + held + " then ends it\n")
      << waited.out;
  for (const auto& [name, pid] : running) EXPECT_FALSE(Alive(pid)) << name << " still runs";
  EXPECT_TRUE(Pids().empty());
  for (const char* runner : {"drafter", "reviewer"}) {
    const std::string log = fileText(demo_ + "/" + runner + ".log");
    EXPECT_THAT(log.substr(log.rfind(kStarted)), HasSubstr(kWentOffline)) << runner << "\n" << log;
  }

  // Started again after the stop on another port: everything anew, a new
  // join token for the new address and the old one revoked, and a change
  // lands. A start on the old port is told the port in use.
  const std::string join_id = zk::base::TrimSpace(fileText(demo_ + "/join.id"));
  ASSERT_FALSE(join_id.empty());
  const std::string moved = std::to_string(freePort());
  shell again = Run(Start(moved, model.URL()));
  ASSERT_TRUE(again.ok) << again.out << Logs();
  EXPECT_THAT(again.out, HasSubstr("first-run: started the coordinator at http://127.0.0.1:" + moved));
  EXPECT_THAT(again.out, HasSubstr("first-run: started the drafter (pid "));
  EXPECT_THAT(again.out, HasSubstr("\n$ " + kAsAdmin + "zelto token revoke " + join_id +
                                   "   (the join token of the address before, " + url + ")\n"));
  // Every runner stopped told the coordinator, but the one whose token was
  // revoked, which the coordinator no longer hears.
  const std::string logs = Logs();
  const size_t untold = logs.find("could not tell the coordinator");
  ASSERT_NE(untold, std::string::npos) << logs;
  EXPECT_THAT(logs.substr(untold, logs.find('\n', untold) - untold), HasSubstr(": 401: unauthorized: token revoked"));
  EXPECT_EQ(logs.find("could not tell the coordinator", untold + 1), std::string::npos) << logs;
  const std::string new_join = AdminConfig().value("joinToken", "");
  EXPECT_NE(new_join, join);
  const std::vector<std::string> live_after = LiveRunnerTokens();
  EXPECT_EQ(live_after.size(), 3u);
  EXPECT_EQ(std::count(live_after.begin(), live_after.end(), join_id) +
                std::count(live_after.begin(), live_after.end(), reviewer_id),
            0)
      << "the old join token or the revoked reviewer's is live";
  EXPECT_EQ(std::count(live_after.begin(), live_after.end(), drafter_id), 1) << "the drafter keeps its own token";
  // A stop named for the old port stops nothing; named for the port in
  // use, it stops.
  const std::map<std::string, pid_t> moved_programs = Pids();
  shell stop_old = Run({"stop", "--port", port});
  EXPECT_FALSE(stop_old.ok);
  EXPECT_EQ(stop_old.out, "first-run: first-run's coordinator runs on 127.0.0.1:" + moved + ", not on " + port +
                              "; nothing was stopped: scripts/first-run stop --port " + moved +
                              " (or scripts/first-run stop) ends it\n");
  for (const auto& [name, pid] : moved_programs) EXPECT_TRUE(Alive(pid)) << name;
  shell old_port = Run(Start(port, model.URL()));
  EXPECT_FALSE(old_port.ok);
  EXPECT_EQ(old_port.out,
            "first-run: first-run's coordinator runs on 127.0.0.1:" + moved + ": scripts/first-run --port " + moved +
                " uses it (or scripts/first-run stop ends it, and a start then starts it on " + port + ")\n");
  for (const auto& [name, pid] : Pids()) running_lines += fileText("/proc/" + std::to_string(pid) + "/cmdline");
  shell stop_moved = Run({"stop", "--port", moved});
  EXPECT_TRUE(stop_moved.ok) << stop_moved.out;
  for (const auto& [name, pid] : moved_programs) {
    EXPECT_FALSE(Alive(pid)) << name << " still runs: " << fileText("/proc/" + std::to_string(pid) + "/stat")
                             << "\nthe stop said: " << stop_moved.out;
  }

  // No command line held a token: not the script's commands, not the
  // programs it left running. Its joins took theirs on standard input.
  const std::string lines = fileText(command_lines);
  EXPECT_THAT(lines, HasSubstr(" runner join " + url + " --token - "));
  EXPECT_THAT(lines, HasSubstr("/curl "));
  for (const std::string& secret : Secrets()) {
    EXPECT_THAT(lines, Not(HasSubstr(secret)));
    EXPECT_THAT(running_lines, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(lines + running_lines, Not(HasSubstr(kTokenPrefix)));
}

// Two starts at once from a fresh home: they take turns and say so, and
// both land. Main moves while the first draft is held (someone pushes to
// the origin): the merge by hand merges the reviewed head onto it.
TEST_F(FirstRun, TwoStartsAtOnceTakeTurnsAndBothLand) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  model.Hold();
  auto one = std::async(std::launch::async, [&] { return Run(Start(port, model.URL())); });
  auto two = std::async(std::launch::async, [&] { return Run(Start(port, model.URL())); });
  ASSERT_TRUE(model.AwaitDraftTurn(0)) << "no draft reached the model\n" << Logs();
  const std::string outside = root_ + "/outside";
  git({"clone", "-q", demo_ + "/origin.git", outside});
  writeFile(outside + "/other.txt", "pushed by someone else\n");
  git({"-C", outside, "add", "other.txt"});
  git({"-C", outside, "-c", "user.name=Someone", "-c", "user.email=someone@example.invalid", "commit", "-q", "-m",
       "Something else"});
  git({"-C", outside, "push", "-q", "origin", "HEAD:main"});
  model.Release();
  const shell first = one.get(), second = two.get();
  ASSERT_TRUE(first.ok) << first.out << Logs();
  ASSERT_TRUE(second.ok) << second.out << Logs();

  // One of them waited its turn and said for what.
  const std::string both = first.out + second.out;
  EXPECT_THAT(both, ::testing::ContainsRegex("first-run: another start \\(pid [0-9]+\\) is landing task [0-9a-f]+; "
                                             "this one waits for it\n"));
  EXPECT_THAT(both, HasSubstr("first-run: started the coordinator at "));
  EXPECT_THAT(both, HasSubstr("first-run: the coordinator at http://127.0.0.1:" + port + " already runs\n"));
  const std::vector<json> landed = Parents();
  ASSERT_EQ(landed.size(), 2u) << Logs();
  for (const json& parent : landed) EXPECT_EQ(parent.value("status", ""), "done") << parent.dump(2);
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "show", "main:hello.txt"}), "hello\nhello");
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "show", "main:other.txt"}), "pushed by someone else");
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "rev-list", "--merges", "--count", "main"}), "1");

  // The folder removed while the programs run: a start says they run on
  // without it and starts nothing; status and stop find them by their
  // command lines, and stop ends them.
  const std::map<std::string, pid_t> running = Pids();
  ASSERT_EQ(running.size(), 3u);
  fs::remove_all(demo_);
  const shell orphaned = Run(Start(port, model.URL()));
  EXPECT_FALSE(orphaned.ok);
  EXPECT_EQ(orphaned.out, "first-run: first-run's programs run (coordinator (" +
                              std::to_string(running.at("coordinator")) + ") drafter (" +
                              std::to_string(running.at("drafter")) + ") reviewer (" +
                              std::to_string(running.at("reviewer")) +
                              ")) though ~/zelto-first-run no longer keeps them (was it removed?): scripts/first-run "
                              "stop ends them, then a start begins anew\n");
  const shell status = Run({"status"});
  EXPECT_THAT(status.out, StartsWith("coordinator: running (pid " + std::to_string(running.at("coordinator")) +
                                     ") at http://127.0.0.1:" + port + ", log "));
  EXPECT_THAT(status.out, HasSubstr("\nreviewer: running (pid " + std::to_string(running.at("reviewer")) + ")"));
  const shell stop = Run({"stop"});
  EXPECT_TRUE(stop.ok) << stop.out;
  EXPECT_THAT(stop.out, StartsWith("first-run: stopped drafter (" + std::to_string(running.at("drafter")) + ")"));
  for (const auto& [name, pid] : running) {
    EXPECT_FALSE(Alive(pid)) << name << " still runs: " << fileText("/proc/" + std::to_string(pid) + "/stat")
                             << "\nthe stop said: " << stop.out;
  }
}

// A start waiting on a draft says every 30 s what it waits for, in words,
// and that a runner paused when the model server went away. Ctrl-C of the
// start that started the programs ends only its wait: the three keep
// running, and it names the task it leaves behind and how to end it; the
// next start names it too and lands its own. With the model server gone, a
// start ends at once in one line although the seats joined before.
TEST_F(FirstRun, CtrlCEndsOnlyTheWaitAndNamesTheTaskLeftBehind) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  const std::string group_file = GroupFile();
  liveOutput live;
  std::future<shell> interrupted;
  ASSERT_TRUE(StartHeld(model, port, group_file, live, interrupted)) << live.Text() << Logs();
  const std::map<std::string, pid_t> running = Pids();
  ASSERT_EQ(running.size(), 3u);
  const std::string waited_for = "task " + filedTask(live.Text()) + " to be drafted and its review to approve it";
  // The idle reviewer finds the model server gone and pauses; the next
  // word of the wait says so.
  model.SetDown(true);
  ASSERT_TRUE(awaitFileHolds(demo_ + "/reviewer.log", "pausing claims")) << Logs();
  const size_t paused = live.Text().size();
  ASSERT_NE(live.Await(" s waiting for " + waited_for + ": the drafter is drafting it; the reviewer has paused: its " +
                           "model server at " + model.URL() + " does not answer (" + demo_ + "/reviewer.log)\n",
                       paused),
            std::string::npos)
      << live.Text();
  model.SetDown(false);
  // As a terminal's Ctrl-C: SIGINT to the start's process group.
  ASSERT_EQ(::kill(-std::atoi(fileText(group_file).c_str()), SIGINT), 0);
  const shell got = interrupted.get();
  EXPECT_EQ(got.status, 130) << got.out;
  const std::string id = filedTask(got.out);
  ASSERT_FALSE(id.empty()) << got.out;
  const std::string zelto = build_.empty() ? (fs::path(ZK_README).parent_path() / "build/cmd/zelto/zelto").string()
                                           : build_ + "/cmd/zelto/zelto";
  EXPECT_THAT(got.out, EndsWith("\nfirst-run: stopped waiting; task " + id + " stays filed and nothing will land it (" +
                                kAsAdmin + zelto + " task cancel " + id +
                                " ends it); the coordinator, the drafter and the reviewer keep running "
                                "(scripts/first-run stop ends them)\n"));
  for (const auto& [name, pid] : running) EXPECT_TRUE(Alive(pid)) << name << " ended with the start";
  for (const char* runner : {"drafter", "reviewer"}) {
    const std::string log = fileText(demo_ + "/" + runner + ".log");
    EXPECT_THAT(log.substr(log.rfind(kStarted)), Not(HasSubstr("stop:"))) << runner << "\n" << log;
  }

  // The pid it recorded is another process's by the next start, as pids
  // wrap on a busy machine: the task is named all the same.
  const std::string filed = demo_ + "/tasks/" + id;
  std::string recorded = fileText(filed);
  ASSERT_FALSE(recorded.empty());
  recorded.replace(0, recorded.find_first_of(" \n"), std::to_string(running.at("coordinator")));
  writeFile(filed, recorded);

  model.Release();
  const shell next = Run(Start(port, model.URL()));
  ASSERT_TRUE(next.ok) << next.out << Logs();
  // Named as still under way, or as approved once the runners got to it
  // (and then with whether it still merges), with the way to end it.
  const size_t named = next.out.find("first-run: task " + id + ", filed by a start that ended before landing it, was ");
  ASSERT_NE(named, std::string::npos) << next.out;
  EXPECT_THAT(next.out.substr(named, next.out.find('\n', named) - named),
              HasSubstr(kAsAdmin + zelto + " task cancel " + id + " ends it"));
  EXPECT_THAT(next.out, HasSubstr("first-run: drafter already runs (pid "));
  for (const auto& [name, pid] : running) EXPECT_TRUE(Alive(pid)) << name;

  model.SetDown(true);
  const shell down = Run(Start(port, model.URL()));
  EXPECT_FALSE(down.ok);
  EXPECT_EQ(down.out, "first-run: no model server answers at " + model.URL() +
                          ": start it (ollama serve) or pass --ollama <url>\n");
  EXPECT_LT(down.ended - down.began, kNoModelNoticed);
  EXPECT_TRUE(Run({"stop"}).ok);
}

// A start stopped with Ctrl-C while its draft is held leaves its task,
// which is drafted and approved after; another start lands a change of
// the same line meanwhile. The README's lines for a merge by hand, given
// the left-over task, stop at the conflict with nothing half-done and say
// so; a merge left unfinished in first-run's clone all the same (by an
// older copy of those lines) is undone by the next start, which lands its
// own change and tells the left-over task to be cancelled.
TEST_F(FirstRun, ALeftOverDraftMergedByTheReadmesLinesLeavesNothingHalfDone) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  const std::string group_file = GroupFile();
  liveOutput live;
  std::future<shell> interrupted;
  ASSERT_TRUE(StartHeld(model, port, group_file, live, interrupted)) << live.Text() << Logs();
  ASSERT_EQ(::kill(-std::atoi(fileText(group_file).c_str()), SIGINT), 0);
  const std::string left = filedTask(interrupted.get().out);
  ASSERT_FALSE(left.empty());
  model.Release();
  const shell landed = Run(Start(port, model.URL()));
  ASSERT_TRUE(landed.ok) << landed.out << Logs();

  // The left-over task, approved once the runners get to it.
  const std::string zelto = Built() + "/cmd/zelto/zelto";
  const shell approved = AwaitApproved(left);
  ASSERT_TRUE(approved.ok) << approved.out << Logs();
  const std::string head = shownField(approved.out, "head sha"), branch = shownField(approved.out, "branch");
  ASSERT_FALSE(head.empty()) << approved.out;
  const std::string main_before = git({"-C", demo_ + "/origin.git", "rev-parse", "main"});

  // They end by saying the merge was undone and what to do, after git's
  // own advice to fix the conflicts.
  const shell by_hand = MergeByHand(left, head, branch);
  EXPECT_FALSE(by_hand.ok) << by_hand.out;
  EXPECT_THAT(by_hand.out, HasSubstr("CONFLICT"));
  EXPECT_THAT(by_hand.out, EndsWith("\nthe merge was undone; nothing was pushed or landed: " + head +
                                    " conflicts with main, and a demo draft that conflicts never lands: " + kAsAdmin +
                                    "zelto task cancel " + left + " ends its task\n"));
  EXPECT_FALSE(fs::exists(demo_ + "/merge/.git/MERGE_HEAD")) << "the README's lines left a merge half-done";
  EXPECT_EQ(git({"-C", demo_ + "/merge", "status", "--porcelain"}), "");
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "rev-parse", "main"}), main_before);

  // The same merge without the lines' undo leaves the clone mid-merge.
  zk::base::RunOptions bare;
  bare.Argv = {"git", "-C", demo_ + "/merge", "merge", head};
  bare.Env = {"HOME=" + home_};
  ASSERT_TRUE(zk::base::RunProgram(bare));
  ASSERT_TRUE(fs::exists(demo_ + "/merge/.git/MERGE_HEAD"));

  const shell next = Run(Start(port, model.URL()));
  ASSERT_TRUE(next.ok) << next.out << Logs();
  EXPECT_THAT(next.out, HasSubstr("first-run: task " + left +
                                  ", filed by a start that ended before landing it, was approved and never landed, "
                                  "and it conflicts with what landed on main since (each demo draft rewrites "
                                  "hello.txt), so no merge lands it: " +
                                  kAsAdmin + zelto + " task cancel " + left + " ends it\n"));
  EXPECT_THAT(next.out, HasSubstr("first-run: ~/zelto-first-run/merge, first-run's own clone, held an unfinished "
                                  "merge or changes; undone\n"));
  EXPECT_FALSE(fs::exists(demo_ + "/merge/.git/MERGE_HEAD"));
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "show", "main:hello.txt"}), "hello\nhello\nhello");
  EXPECT_TRUE(Run({"stop"}).ok);
}

// Three starts stopped with Ctrl-C leave approved drafts of a file of
// nine lines: the first two rewrite its first line, the third its last.
// A fourth start lands its own change of the last line, and only then
// judges them, oldest first, each beside the ones before it that still
// merge: the first still merges; the second conflicts with the first and
// the third with main, and each of those is told to be cancelled. The
// README's lines then land the first, and stop at the second.
TEST_F(FirstRun, LeftOverDraftsAreJudgedInTurnOntoMainAfterTheStartLands) {
  auto numbered = [](const std::string& first, const std::string& last) {
    return first + "\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n" + last + "\n";
  };
  const std::vector<std::string> drafts = {numbered("hello, first", "nine"), numbered("hello, second", "nine"),
                                           numbered("one", "hello, third")};
  const std::string own = numbered("one", "hello");
  OperatorModel model(true, [&](int n) { return n <= 3 ? drafts[n - 1] : own; });
  // The demo repository, made before the first start, holds the file.
  git({"init", "-q", "--bare", "-b", "main", demo_ + "/origin.git"});
  git({"clone", "-q", demo_ + "/origin.git", demo_ + "/repo"});
  git({"-C", demo_ + "/repo", "config", "user.name", "First Run"});
  git({"-C", demo_ + "/repo", "config", "user.email", "first-run@example.invalid"});
  writeFile(demo_ + "/repo/hello.txt", numbered("one", "nine"));
  git({"-C", demo_ + "/repo", "add", "hello.txt"});
  git({"-C", demo_ + "/repo", "commit", "-q", "-m", "start"});
  git({"-C", demo_ + "/repo", "push", "-q", "origin", "HEAD:main"});

  const std::string port = std::to_string(freePort());
  std::vector<std::string> left, heads, branches;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("left-over " + std::to_string(k + 1));
    const std::string group_file = GroupFile();
    liveOutput live;
    std::future<shell> interrupted;
    ASSERT_TRUE(StartHeld(model, port, group_file, live, interrupted)) << live.Text() << Logs();
    ASSERT_EQ(::kill(-std::atoi(fileText(group_file).c_str()), SIGINT), 0);
    left.push_back(filedTask(interrupted.get().out));
    ASSERT_FALSE(left.back().empty());
    model.Release();
    const shell approved = AwaitApproved(left.back());
    ASSERT_TRUE(approved.ok) << approved.out << Logs();
    heads.push_back(shownField(approved.out, "head sha"));
    branches.push_back(shownField(approved.out, "branch"));
    ASSERT_FALSE(heads.back().empty()) << approved.out;
  }

  const shell landed = Run(Start(port, model.URL()));
  ASSERT_TRUE(landed.ok) << landed.out << Logs();
  ASSERT_EQ(git({"-C", demo_ + "/origin.git", "show", "main:hello.txt"}) + "\n", own);
  const std::string zelto = Built() + "/cmd/zelto/zelto";
  const std::string filed = ", filed by a start that ended before landing it, was approved and never landed";
  const std::string judged = linesAfter(landed.out, "$ " + kAsAdmin + "zelto land " + filedTask(landed.out) + " ");
  const std::string expected =
      "first-run: task " + left[0] + filed +
      "; it still merges onto main: land it by the README's lines for a merge by hand (head " + heads[0] + ", branch " +
      branches[0] + "), or " + kAsAdmin + zelto + " task cancel " + left[0] +
      " ends it\n"
      "first-run: task " +
      left[1] + filed + ", and it conflicts with task " + left[0] +
      ", named above, which still merges onto main (each demo draft rewrites hello.txt), so once that one lands no "
      "merge lands this one: " +
      kAsAdmin + zelto + " task cancel " + left[1] +
      " ends it\n"
      "first-run: task " +
      left[2] + filed +
      ", and it conflicts with what landed on main since (each demo draft rewrites hello.txt), so no merge lands "
      "it: " +
      kAsAdmin + zelto + " task cancel " + left[2] + " ends it\n";
  EXPECT_THAT(judged, HasSubstr(expected)) << landed.out;
  EXPECT_EQ(landed.out.find("first-run: task " + left[0]), landed.out.find(expected))
      << "named before this start landed its own";

  // What was called mergeable lands by the README's lines; what was told
  // to be cancelled does not, and nothing is pushed.
  const shell first = MergeByHand(left[0], heads[0], branches[0]);
  EXPECT_TRUE(first.ok) << first.out;
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "show", "main:hello.txt"}) + "\n", numbered("hello, first", "hello"));
  const std::string main_after = git({"-C", demo_ + "/origin.git", "rev-parse", "main"});
  const shell second = MergeByHand(left[1], heads[1], branches[1]);
  EXPECT_FALSE(second.ok) << second.out;
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "rev-parse", "main"}), main_after);
  EXPECT_TRUE(Run({"stop"}).ok);
}

// The coordinator an earlier start left running is killed while a later
// start waits: the later start quotes what the coordinator's log said
// since it began, without the lines about model endpoints; never what the
// log held before it (planted here, an endpoint's line among them).
TEST_F(FirstRun, ACrashIsToldByWhatTheLogSaidSinceThisStart) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  const std::string group_file = GroupFile();
  liveOutput first;
  std::future<shell> interrupted;
  ASSERT_TRUE(StartHeld(model, port, group_file, first, interrupted)) << first.Text() << Logs();
  ASSERT_EQ(::kill(-std::atoi(fileText(group_file).c_str()), SIGINT), 0);
  ASSERT_EQ(interrupted.get().status, 130);

  const std::string log = demo_ + "/coordinator.log";
  const std::string endpoint =
      "endpoints: endpoint e1 (http://127.0.0.1:11434) is stored for its runner, but the gateway refuses it: "
      "127.0.0.1 names this host's loopback, which reaches this host's own services; a runner registered it "
      "(worker w1), so it is called only once an admin marks it hosted (zelto endpoint hosted e1 yes) or the "
      "operator allows the address (--egress-allow)\n";
  std::ofstream(log, std::ios::app) << "2026/01/02 15:04:05 " << endpoint
                                    << "2026/01/02 15:04:06 a line the earlier start's coordinator wrote\n";
  liveOutput later;
  auto waiting = std::async(std::launch::async, [&] { return Run(Start(port, model.URL()), "", "", &later); });
  const bool filed = later.Await(": draft, review, land;") != std::string::npos;
  if (filed) {
    std::ofstream(log, std::ios::app) << "2026/01/02 15:05:05 " << endpoint
                                      << "2026/01/02 15:05:06 a line of this start's\n";
    ::kill(Pids()["coordinator"], SIGKILL);
  }
  const shell got = waiting.get();
  model.Release();
  ASSERT_TRUE(filed) << got.out << Logs();
  EXPECT_FALSE(got.ok);
  const std::string quoted = linesAfter(got.out, "the end of " + log + ":");
  EXPECT_THAT(got.out, HasSubstr("first-run: the coordinator exited; task " + filedTask(got.out)));
  EXPECT_THAT(quoted, EndsWith("a line of this start's\n")) << got.out;
  EXPECT_THAT(quoted, Not(HasSubstr("earlier"))) << got.out;
  EXPECT_THAT(quoted, Not(HasSubstr("endpoint"))) << got.out;
  for (const std::string& secret : Secrets()) EXPECT_THAT(got.out, Not(HasSubstr(secret)));
  EXPECT_TRUE(Run({"stop"}).ok);
}

// The coordinator killed while a start waits, before it filed a task: the
// start ends in first-run's own line, which says the next start starts
// it again, and bash adds no job notice of its own.
TEST_F(FirstRun, ACoordinatorKilledBeforeATaskIsFiledIsStartedByTheNextStart) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  // Another start holds the land turn, so this one waits before filing.
  fs::create_directories(demo_);
  fs::permissions(demo_, fs::perms::owner_all);
  const int lock = ::open((demo_ + "/land.lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  writeFile(demo_ + "/land.holder", "1 is holding the turn for a test\n", fs::perms(0600));
  liveOutput live;
  auto waiting = std::async(std::launch::async, [&] { return Run(Start(port, model.URL()), "", "", &live); });
  const bool waits = live.Await("this one waits for it\n") != std::string::npos;
  const pid_t coordinator = Pids()["coordinator"];
  if (waits) ::kill(coordinator, SIGKILL);
  const shell got = waiting.get();
  ::close(lock);
  ASSERT_TRUE(waits) << got.out << Logs();
  EXPECT_FALSE(got.ok);
  EXPECT_THAT(got.out, HasSubstr("\nfirst-run: the coordinator exited; the next scripts/first-run starts it again; "
                                 "the end of " +
                                 demo_ + "/coordinator.log:\n"))
      << got.out;
  EXPECT_THAT(got.out, Not(HasSubstr("Killed")));
  for (const std::string& secret : Secrets()) EXPECT_THAT(got.out, Not(HasSubstr(secret)));
  EXPECT_TRUE(Run({"stop"}).ok);
}

// Ctrl-C while init runs: init, in a session of its own, ends its work,
// so the join token it mints is kept and not left live unsaved; the start
// then says truthfully that only the coordinator runs.
TEST_F(FirstRun, CtrlCDuringInitKeepsTheJoinTokenAndSaysOnlyTheCoordinatorRuns) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  // zelto as built, but init waits a moment once it is asked for, so that
  // Ctrl-C comes while it runs.
  const std::string began = root_ + "/init-began", dir = root_ + "/slow/build/cmd";
  const std::string built = build_.empty() ? (fs::path(ZK_README).parent_path() / "build").string() : build_;
  writeFile(
      dir + "/zelto/zelto",
      "#!/bin/sh\n[ \"$1\" != init ] || { : >" + began + "; sleep 2; }\nexec " + built + "/cmd/zelto/zelto \"$@\"\n",
      fs::perms(0755));
  for (const char* program : {"zelto-coordinator", "zelto-runner"}) {
    fs::create_directories(dir + "/" + program);
    fs::create_symlink(built + "/cmd/" + program + "/" + program, dir + "/" + program + "/" + program);
  }
  build_ = root_ + "/slow/build";
  const std::string group_file = GroupFile();
  auto interrupted = std::async(std::launch::async, [&] { return Run(Start(port, model.URL()), "", group_file); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !fs::exists(began) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(began));
  ASSERT_EQ(::kill(-std::atoi(fileText(group_file).c_str()), SIGINT), 0);
  const shell got = interrupted.get();
  EXPECT_EQ(got.status, 130) << got.out;
  EXPECT_THAT(got.out, EndsWith("\nfirst-run: stopped; the coordinator keeps running (scripts/first-run stop ends "
                                "it)\n"));
  const std::map<std::string, pid_t> running = Pids();
  EXPECT_EQ(running.size(), 1u);
  EXPECT_TRUE(running.contains("coordinator") && Alive(running.at("coordinator")));
  const std::string join = AdminConfig().value("joinToken", "");
  EXPECT_FALSE(join.empty()) << "init's join token was minted and not kept";
  EXPECT_EQ(LiveRunnerTokens().size(), 1u);
  EXPECT_TRUE(Run({"stop"}).ok);
}

// A model that never changes the file: the draft fails, and the pipeline
// with it once its attempts are spent. The start ends in one line that
// says the model made no change, long before its 15-minute wait would.
TEST_F(FirstRun, ADraftThatChangesNothingEndsInOneLineNamingTheDraft) {
  OperatorModel model(/*writes=*/false);
  const std::string port = std::to_string(freePort());
  shell got = Run(Start(port, model.URL()));
  EXPECT_FALSE(got.ok);
  const std::string id = filedTask(got.out);
  ASSERT_FALSE(id.empty()) << got.out << Logs();
  const std::string after = linesAfter(got.out, ": draft, review, land;");
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << got.out << Logs();
  EXPECT_THAT(after, StartsWith("first-run: task " + id +
                                " failed: the model made no change to the demo repository (draft failed: execute: "
                                "no change produced"))
      << got.out;
  EXPECT_THAT(after, Not(HasSubstr("pipeline stalled")));
  EXPECT_THAT(after, EndsWith(" task show " + id + " has more; the logs are in " + demo_ + ")\n"));
  EXPECT_EQ(git({"-C", demo_ + "/origin.git", "log", "--format=%s", "main"}), "start");
  EXPECT_TRUE(Run({"stop"}).ok);
}

// Another user's listener on the port, where the first run left its
// administrator token in its log and the client's configuration (as after
// first-run stop or a reboot): refused in one line before anything is
// sent, so the listener never sees a request, let alone a token; bound to
// loopback, to every address or to the IPv4-mapped wildcard, which Linux
// hands every connection to 127.0.0.1 on its port. `zelto board`, which
// first-run's last lines advise, sends it nothing either: it names the
// socket's owner.
TEST_F(FirstRun, AnotherUsersListenerOnThePortIsSentNothing) {
  if (::geteuid() != 0) ShowAnotherUid();
  const std::string admin = std::string(kTokenPrefix) + "left-in-the-log";
  struct row {
    int family;
    const char* host;
  };
  for (const row& r :
       std::vector<row>{{AF_INET, "127.0.0.1"}, {AF_INET, "0.0.0.0"}, {AF_INET6, "::"}, {AF_INET6, "::ffff:0.0.0.0"}}) {
    SCOPED_TRACE(r.host);
    if (const int probe = ::socket(r.family, SOCK_STREAM, 0); probe < 0) {
      continue;  // no IPv6 here
    } else {
      ::close(probe);
    }
    // A port free on loopback may be in use on another address by the
    // time the listener binds every address: then another port.
    int port = 0;
    std::unique_ptr<OtherUsersListener> listening;
    for (int tries = 0; tries < 10 && !(listening && listening->Ready()); ++tries) {
      port = freePort();
      listening = std::make_unique<OtherUsersListener>(r.family, r.host, port);
    }
    ASSERT_TRUE(listening->Ready());
    OtherUsersListener& other = *listening;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    writeFile(demo_ + "/coordinator.log", "BOOTSTRAP ADMIN TOKEN (shown once) id=t1 secret=" + admin + "\n",
              fs::perms(0600));
    writeFile(demo_ + "/admin/config.json", json{{"coordinator", url}, {"token", admin}}.dump(), fs::perms(0600));
    const shell got = Run(Start(std::to_string(port), "http://127.0.0.1:9"));
    // The client asks the kernel whose socket took its connection: as
    // root the listener is another uid's indeed.
    if (::geteuid() == 0) {
      zk::base::RunOptions o;
      o.Argv = {(build_.empty() ? std::string(ZK_BUILD_DIR) : build_) + "/cmd/zelto/zelto", "board"};
      o.InheritEnv = false;
      o.Env = {"HOME=" + home_, "PATH=" + std::string(std::getenv("PATH")), "ZELTO_CONFIG_DIR=" + demo_ + "/admin"};
      auto board = zk::base::RunProgram(o);
      ASSERT_TRUE(board) << board.error().Message();
      EXPECT_FALSE(board->Ok());
      EXPECT_THAT(board->Stderr, HasSubstr("127.0.0.1:" + std::to_string(port) +
                                           " is answered by a program of another user (uid 4242), which is sent no "
                                           "token: stop it or use another port"));
      EXPECT_EQ(std::count(board->Stderr.begin(), board->Stderr.end(), '\n'), 1) << board->Stderr;
    }
    const std::vector<std::string> heads = other.Stop();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.out, "first-run: 127.0.0.1:" + std::to_string(port) + " is taken by a program of another user (uid " +
                           std::to_string(OtherUsersListener::Owner()) +
                           "), which is sent no token; stop it (ss -ltnp 'sport = :" + std::to_string(port) +
                           "' names it) or pick another port: scripts/first-run --port 7001\n");
    EXPECT_EQ(heads, std::vector<std::string>{});
    for (const std::string& head : heads) EXPECT_THAT(head, Not(HasSubstr(admin)));
    EXPECT_FALSE(fs::exists(demo_ + "/zelto.db"));
    EXPECT_FALSE(fs::exists(demo_ + "/coordinator.pid"));
  }
}

// Another program of this user on the port: one line that says what
// answers there and how to free the port or pick another; nothing is made,
// nothing is sent beyond asking who answers.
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

// No model server where --ollama says, or one without a model: the start
// ends at once in one line that says what to do, with nothing started.
TEST_F(FirstRun, NoModelServerEndsTheStartInOneLine) {
  OperatorModel down;
  down.SetDown(true);
  OllamaFake empty;
  empty.Lists({});
  const std::string nothing = "http://127.0.0.1:" + std::to_string(freePort());
  struct row {
    std::string name, url, says;
  };
  for (const row& r : std::vector<row>{
           {"nothing listens", nothing,
            "no model server answers at " + nothing + ": start it (ollama serve) or pass --ollama <url>"},
           {"a server that closes every request", down.URL(),
            "no model server answers at " + down.URL() + ": start it (ollama serve) or pass --ollama <url>"},
           {"a server without a model", empty.URL(),
            "the model server at " + empty.URL() + " serves no model: ollama pull qwen2.5-coder:7b gives it one"},
       }) {
    SCOPED_TRACE(r.name);
    const shell got = Run(Start(std::to_string(freePort()), r.url));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.out, "first-run: " + r.says + "\n");
    EXPECT_LT(got.ended - got.began, kNoModelNoticed);
    EXPECT_TRUE(Pids().empty());
  }
}

// What is no port or no URL is refused in one line before anything is
// made: an address without its scheme as much as a port that is no number.
TEST_F(FirstRun, ArgumentsThatAreNoPortOrURLAreRefused) {
  struct row {
    std::vector<std::string> args;
    std::string says;
  };
  for (const row& r : std::vector<row>{
           {{"--ollama", "localhost:11434"},
            "--ollama \"localhost:11434\" is not a URL; give it with its scheme: --ollama http://localhost:11434"},
           {{"--ollama=ftp://localhost:11434"},
            "--ollama \"ftp://localhost:11434\": the scheme must be http or https (--ollama "
            "http://localhost:11434)"},
           {{"--ollama", "http://"},
            "--ollama \"http://\" is not a URL; give it with its scheme: --ollama http://localhost:11434"},
           {{"--ollama", "http://localhost:11434/\"x"}, "--ollama \"http://localhost:11434/\"x\" is not a URL"},
           {{"--port", "70a"}, "--port \"70a\" is not a port number"},
           {{"--port", "70000"}, "--port 70000 is not a port number"},
       }) {
    SCOPED_TRACE(r.args.front());
    const shell got = Run(r.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "first-run: " + r.says + "\n");
    EXPECT_FALSE(fs::exists(demo_));
  }
}

// A runner that exits at start (a setting its seat refuses): the wait says
// so once, with the end of its log from its last start only, not the lines
// an earlier run left.
TEST_F(FirstRun, AProgramThatExitsIsReportedOnceFromItsLastStart) {
  OperatorModel model;
  writeFile(demo_ + "/drafter/runner.json",
            json{{"executor", {{"repoDir", demo_ + "/repo"}, {"readOnlyPaths", {"/proc"}}}}}.dump());
  writeFile(demo_ + "/drafter.log", "=== started by first-run, earlier\nan earlier run's last line\n", fs::perms(0600));
  const shell got = Run(Start(std::to_string(freePort()), model.URL()));
  EXPECT_FALSE(got.ok);
  const std::string said = "first-run: the drafter exited; the end of " + demo_ + "/drafter.log:\n";
  const size_t at = got.out.find(said);
  ASSERT_NE(at, std::string::npos) << got.out;
  const std::string end = got.out.substr(at + said.size());
  EXPECT_THAT(end, EndsWith("executor.readOnlyPaths: \"/proc\" would replace the sandbox's own /proc\n")) << got.out;
  EXPECT_THAT(end, Not(HasSubstr("an earlier run's last line")));
  EXPECT_THAT(end, Not(HasSubstr("first-run:"))) << "reported more than once, or more than the drafter";
  EXPECT_THAT(got.out, Not(HasSubstr("land-policy")));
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
                  "starting BOOTSTRAP ADMIN TOKEN (var/zelto.db keeps it; later starts print none); in another "
                  "shell, " +
                  std::string(ZK_BUILD_DIR) + "/cmd/zelto/zelto init --coordinator " + url +
                  " --token - asks for it and keeps it without showing it (on a command line, other local users "
                  "and the shell's history would see it), then " +
                  std::string(ZK_BUILD_DIR) +
                  "/cmd/zelto/zelto account create <name> --password - --role admin asks for a password and makes "
                  "an account to sign in with\n"));
  EXPECT_THAT(made.out, ::testing::HasSubstr("\nBOOTSTRAP ADMIN TOKEN (shown once) id="));
  // Nothing it advises puts the token in a command.
  EXPECT_THAT(made.out, Not(HasSubstr("ZELTO_TOKEN=" + std::string(kTokenPrefix))));
  EXPECT_THAT(made.out, Not(HasSubstr("--token " + std::string(kTokenPrefix))));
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

// The README's lines for joining a runner to `make run-auth`, run as they
// stand from a clone by a new user (a fresh home, a plain PATH, the admin
// token pasted when init asks), with this test's port and model server:
// init's advice is the join they give, the runner it says to start
// registers, and no secret is printed on the way. The machine's service
// manager is not the test's: stand-ins say there is no systemd.
TEST_F(FirstRun, TheReadmesRunAuthLinesJoinARunner) {
  OperatorModel model;
  const std::string port = std::to_string(freePort());
  const std::string url = "http://127.0.0.1:" + port;
  const shell made = MakeRun("run-auth", port);
  const std::string admin = MadeAdmin(made);
  ASSERT_THAT(admin, StartsWith(kTokenPrefix)) << made.out;

  const std::string lines = RunAuthLines(url, model.URL());
  ASSERT_THAT(lines, HasSubstr("zelto runner join " + url + " --token - --install"));
  const std::string clone = Clone();
  auto typed = [&](const std::string& commands, const std::string& input) { return Typed(commands, input); };
  const std::string joined = typed("set -e\n" + lines, admin + "\n");
  const std::string config = home_ + "/.zelto/config.json";
  EXPECT_THAT(joined, HasSubstr("\n  zelto runner join " + url +
                                " --token - --install\n  (it asks for the join "
                                "token, the \"joinToken\" of " +
                                config + " here; or ZELTO_JOIN_TOKEN holds it)\n"));
  const std::string start = "start it with:  ";
  const size_t said = joined.find("\n" + start);
  ASSERT_NE(said, std::string::npos) << joined;
  const std::string runner =
      joined.substr(said + 1 + start.size(), joined.find('\n', said + 1) - said - 1 - start.size());
  EXPECT_EQ(runner, clone + "/build/cmd/zelto-runner/zelto-runner --config " + home_ + "/.zelto/runner.json");

  // The line it prints, run as it stands, until the runner registers.
  const std::string ran = typed(runner +
                                    " >runner.log 2>&1 &\n"
                                    "for i in $(seq 600); do grep -q 'registered as worker' runner.log && break; "
                                    "kill -0 $! || break; sleep 0.2; done\nkill $! && wait $!\ncat runner.log\n",
                                "");
  EXPECT_THAT(ran, HasSubstr("registered as worker")) << ran;

  const std::string join = json::parse(fileText(config)).value("joinToken", "");
  ASSERT_FALSE(join.empty());
  for (const std::string& secret : {admin, join}) {
    EXPECT_THAT(joined, Not(HasSubstr(secret)));
    EXPECT_THAT(ran, Not(HasSubstr(secret)));
  }
}

// The README's order for a new user: the run-auth block, then a first run,
// which finds the port taken and starts on another. The first run keeps
// its administrator's configuration apart: the run-auth token stays in the
// file the block's init named, and the block's init run again says nothing
// new; a second start at the same address revokes no join token, since
// its own configuration kept the one it had.
TEST_F(FirstRun, TheRunAuthConfigurationOutlivesAFirstRunOnAnotherPort) {
  OperatorModel model;
  const std::string auth_port = std::to_string(freePort());
  const std::string auth_url = "http://127.0.0.1:" + auth_port;
  const shell made = MakeRun("run-auth", auth_port);
  const std::string admin = MadeAdmin(made);
  ASSERT_THAT(admin, StartsWith(kTokenPrefix)) << made.out;
  const std::string lines = "set -e\n" + RunAuthLines(auth_url, model.URL());
  const std::string config = home_ + "/.zelto/config.json";
  const std::string joined = Typed(lines, admin + "\n");
  EXPECT_THAT(joined, HasSubstr("… (minted now; kept in " + config + " as \"joinToken\")\n"));
  const std::string run_auth = fileText(config);
  ASSERT_EQ(json::parse(run_auth).value("token", ""), admin) << joined;

  const std::string port = std::to_string(freePort());
  const shell first = Run(Start(port, model.URL()));
  ASSERT_TRUE(first.ok) << first.out << Logs();
  EXPECT_EQ(fileText(config), run_auth);
  EXPECT_THAT(first.out, HasSubstr("… (minted now; kept in " + demo_ + "/admin/config.json as \"joinToken\")\n"));
  EXPECT_THAT(first.out, HasSubstr(" task show <id> show the tasks, as first-run's administrator (its configuration "
                                   "is apart from ~/.zelto)"));

  const std::string again = Typed(lines, admin + "\n");
  EXPECT_THAT(again, HasSubstr("the join token minted before still works: offered again, no new one minted\n"));
  EXPECT_THAT(again, Not(HasSubstr("the configuration this replaces")));
  EXPECT_EQ(fileText(config), run_auth);
  EXPECT_FALSE(fs::exists(config + ".previous-1"));

  const shell second = Run(Start(port, model.URL()));
  ASSERT_TRUE(second.ok) << second.out << Logs();
  EXPECT_THAT(second.out, Not(HasSubstr("zelto token revoke")));
  EXPECT_THAT(second.out, HasSubstr("… (minted before and still good; kept in " + demo_ + "/admin/config.json"));
  EXPECT_EQ(fileText(config), run_auth);
  EXPECT_TRUE(Run({"stop"}).ok);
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
