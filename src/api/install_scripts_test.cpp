// The installer scripts run for real under dash and bash: HOME in a
// temporary directory, stub systemctl, journalctl, loginctl, cmake and ninja
// (and a curl wrapper that logs its arguments) first on PATH, real curl,
// sha256sum and git behind them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/install.h"
#include "api/install_internal.h"
#include "api/testserver_test.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"

namespace zk::api {
namespace {

namespace fs = std::filesystem;
using testing::ServerTest;

// Follows a tool's name in the skip messages.
constexpr char kDeps[] = " is not installed; scripts/install-deps installs it";

// The path of a tool on the test's own PATH, or "" when it is not found. The name is handed over
// as the shell's $1, with "sh" filling $0, so it is never parsed as shell text.
std::string which(const std::string& tool) {
  auto r = base::RunProgram({.Argv = {"sh", "-c", "command -v \"$1\"", "sh", tool}});
  if (!r || !r->Ok()) return "";
  std::string out = r->Stdout;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A missing file reads as "<absent>", so one comparison covers both a wrong and a missing file and
// the failure shows which it was. An empty file still reads as "".
std::string readOr(const std::string& path) { return base::ReadFile(path).value_or("<absent>"); }

// The permission bits with setuid, setgid and sticky but without the file type, so they compare
// directly with 0600 or 0755. A file that cannot be read by stat gives -1, which matches no mode.
int modeOf(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
}

// Lets the tests compare a configuration as text whatever white space the script put in it. Text
// that does not parse comes back behind a marker, so the comparison fails and shows what was
// written.
std::string compactJSON(const std::string& text) {
  auto c = base::json::Compact(text);
  return c ? *c : "<invalid JSON> " + text;
}

// A coordinator that answers the worker installer as a test needs.
class FakeCoordinator {
 public:
  // Sets up the routes, takes a free port and waits until the server runs, so a test can use URL()
  // as soon as the object exists. The log is the one the stub commands write; the /workers route
  // reads it to learn whether the installer has restarted the unit.
  explicit FakeCoordinator(std::string stub_log) : stub_log_(std::move(stub_log)) {
    http_.Get("/update/work/manifest", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(manifest, "application/json");
    });
    http_.Get("/update/work/binary", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the stall is looked at, so a test can tell that a download has begun even
      // when it will never finish.
      ++binary_hits;
      if (!stall) {
        std::lock_guard lock(mu_);
        res.set_content(binary, "application/octet-stream");
        return;
      }
      // A stalled download sends seven bytes and then holds the connection open until the client
      // goes away or the destructor sets closing_. Returning false then breaks the transfer off,
      // so the client never sees a complete file.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        while (!closing_ && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      });
    });
    http_.Get("/workers", [this](const httplib::Request& req, httplib::Response& res) {
      // A wrong token gets 401 and no list, so a test that sees its worker registered has also
      // shown that the installer sent the right token.
      if (req.get_header_value("Authorization") != "Bearer " + token) {
        res.status = 401;
        return;
      }
      // The change from workers_before to workers_after plays the part of a worker registering
      // once its unit is restarted. The restart is recognised by the line the systemctl stub logs,
      // so a log left over from an earlier run makes the later list appear at once.
      bool restarted = readOr(stub_log_).find("systemctl --user restart zelto-work.service") != std::string::npos;
      std::lock_guard lock(mu_);
      res.set_content(restarted ? workers_after : workers_before, "application/json");
    });
    // The same server also stands in for Ollama. With ollama_up false it answers 404, which the
    // installer must take as no Ollama there.
    http_.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      res.status = ollama_up ? 200 : 404;
      res.set_content("{\"models\":[]}", "application/json");
    });
    // Any free port will do, and it is known before the thread starts, so URL() never changes
    // while the server runs.
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeCoordinator() {
    // This has to come before stop and join: a stalled download leaves its loop only when closing_
    // is set or its client is gone, and the join would wait for it.
    closing_ = true;
    http_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sets the executable together with a manifest that names its digest, under one lock, so the
  // pair agrees. A test that wants them to disagree replaces the manifest afterwards.
  void Serve(const std::string& bytes) {
    std::lock_guard lock(mu_);
    binary = bytes;
    manifest = "{\"sha256\":\"" + base::Sha256Hex(bytes) + "\",\"version\":\"0.1.0+9.abcdef12\"}\n";
  }

  // Guards the manifest, the binary and the two worker lists, which the server's threads read
  // while a test changes them. The flags and the counter are atomic instead, and token is not
  // changed once the object is built.
  std::mutex mu_;
  std::string manifest, binary, token = "tok-secret-123";
  std::string workers_before = "[]", workers_after = "[]";
  std::atomic<bool> stall{false}, ollama_up{false};
  std::atomic<int> binary_hits{0};

 private:
  std::string stub_log_;
  std::atomic<bool> closing_{false};
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
};

// One row of the /workers answer. Its metadata holds a second "name", "x", so the installer has to
// find the worker by the row's own name and not by whichever "name" it meets.
std::string workerRow(const std::string& id, const std::string& name, int64_t heartbeat) {
  return "{\"id\":\"" + id + "\",\"name\":\"" + name +
         "\",\"capabilities\":[\"can-execute\"],\"status\":\"idle\",\"lastHeartbeat\":" + std::to_string(heartbeat) +
         ",\"metadata\":{\"name\":\"x\"},\"maxTier\":0,\"pipelines\":null}";
}

// Runs a rendered script in a shell with its own home folder and with stub commands first on PATH.
// The tests then look at the files left under home_, at the output, and at log_, where each stub
// call is one line in the order the calls were made.
class InstallScripts : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // GTEST_SKIP returns from this function only. A class built on this one must ask IsSkipped()
    // before it goes on with its own setup.
    if (which("curl").empty()) GTEST_SKIP() << "curl" << kDeps;
    if (which("sha256sum").empty()) GTEST_SKIP() << "coreutils (sha256sum)" << kDeps;
    if (which("git").empty()) GTEST_SKIP() << "git" << kDeps;
    home_ = dir_ + "/home";
    stubs_ = dir_ + "/stubs";
    log_ = dir_ + "/stub.log";
    ASSERT_TRUE(base::MkdirAll(home_, 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(stubs_, 0755).has_value());
    // Shared first line of the stubs: it appends the command's name and its arguments to the log,
    // such as "systemctl --user daemon-reload". The log's path comes from the environment that
    // run() sets.
    const std::string logger = "printf '%s\\n' \"$(basename \"$0\") $*\" >>\"$STUB_LOG\"\n";
    // Every systemctl call succeeds except is-active, which exits with 3 unless STUB_ACTIVE_EXIT
    // says otherwise. That is systemctl's own code for a unit that is not running.
    stub("systemctl", logger + "case \"$*\" in *is-active*) exit \"${STUB_ACTIVE_EXIT:-3}\" ;; esac\n");
    // Prints the journal a test has put in STUB_JOURNAL, or nothing, whichever unit is asked
    // about.
    stub("journalctl", logger + "if [ -n \"${STUB_JOURNAL:-}\" ]; then printf '%s\\n' \"$STUB_JOURNAL\"; fi\n");
    stub("loginctl", logger);
    stub("cmake", logger);
    // The installer calls ninja as "-C <build folder> <targets>", so $2 is the build folder. The
    // stub leaves two tiny scripts where the build would put the programs; their different output
    // lets a test see that each was installed under its own name.
    stub("ninja", logger +
                      "b=$2\n"
                      "mkdir -p \"$b/cmd/zelto-coordinator\" \"$b/cmd/zelto\"\n"
                      "printf '#!/bin/sh\\necho coordinator\\n' >\"$b/cmd/zelto-coordinator/zelto-coordinator\"\n"
                      "printf '#!/bin/sh\\necho cli\\n' >\"$b/cmd/zelto/zelto\"\n");
    // The path of the real curl is looked up now, on the test's own PATH, and written into the
    // stub. Looked up when the stub runs, "curl" would be the stub itself and it would call itself
    // without end.
    stub("curl", logger + "exec " + which("curl") + " \"$@\"\n");
  }

  void stub(const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::WriteFileMode(stubs_ + "/" + name, "#!/bin/sh\n" + body, 0755).has_value());
  }

  // Runs script on the shell's standard input, as `curl ... | sh` does.
  base::RunResult run(const std::string& shell, const std::string& script,
                      const std::map<std::string, std::string>& settings) {
    // The script sees these variables and the test's settings and nothing else, as InheritEnv is
    // off below. A ZELTO_ variable set on the developer's machine therefore cannot change a
    // result. The settle time of one second keeps the wait for a registration short.
    std::map<std::string, std::string> env = {
        {"PATH", stubs_ + ":" + std::string(getenv("PATH"))},
        {"HOME", home_},
        {"USER", "tester"},
        {"STUB_LOG", log_},
        {"ZELTO_INSTALL_SETTLE_SECS", "1"},
    };
    // Assignment, not insertion, so a test's setting replaces a default; MissingToolsAreNamed
    // swaps PATH itself this way.
    for (const auto& [k, v] : settings) env[k] = v;
    base::RunOptions o{.Argv = {shell}, .InheritEnv = false, .Dir = home_, .StdinText = script};
    for (const auto& [k, v] : env) o.Env.push_back(k + "=" + v);
    // Ends a script that hangs, so a test fails instead of blocking the whole run.
    o.Timeout = std::chrono::seconds(120);
    auto r = base::RunProgram(o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : base::RunResult{};
  }

  // The worker installer is entry 1 of the templates and the coordinator's is entry 0, the same
  // positions the two routes use.
  std::string workScript(const std::string& coordinator) {
    return renderInstallTemplate(InstallTemplates()[1].Text, coordinator);
  }
  std::string coordinatorScript() { return renderInstallTemplate(InstallTemplates()[0].Text, "http://coord:7080"); }

  std::string exe() { return home_ + "/.local/bin/zelto-work"; }
  std::string conf() { return home_ + "/.zelto/work.json"; }
  std::string unitFile(const std::string& name) { return home_ + "/.config/systemd/user/" + name; }
  // Whether a download's temporary file is still beside the executable. The dot at the end of the
  // prefix keeps other names out, and a folder that does not exist counts as holding none, because
  // the error goes to ec instead of being thrown.
  bool tempLeft() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ + "/.local/bin", ec)) {
      if (e.path().filename().string().starts_with(".zelto-work.")) return true;
    }
    return false;
  }

  std::string home_, stubs_, log_;
};

// The worker installer is piped into sh, which may be either of these, so most of its tests run
// once with each.
const std::vector<std::string> kShells = {"dash", "bash"};

// Each script is checked for the shell it is written for: the coordinator's as bash, the worker's
// as plain sh. A bash-only construct in the worker script is thus reported even where sh happens
// to be bash.
TEST_F(InstallScripts, ShellcheckIsClean) {
  if (which("shellcheck").empty()) GTEST_SKIP() << "shellcheck" << kDeps;
  for (const auto& [dialect, script] : std::vector<std::pair<std::string, std::string>>{
           {"bash", coordinatorScript()}, {"sh", workScript("http://127.0.0.1:7080")}}) {
    auto r = base::RunProgram({.Argv = {"shellcheck", "-s", dialect, "-"}, .StdinText = script});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Ok()) << dialect << ":\n" << r->Stdout << r->Stderr;
  }
}

// The whole way through the real server: the script is fetched from its route, run, and downloads
// the executable from that same server. Only the service manager and its journal are stubs.
TEST_F(InstallScripts, WorkerInstallFromTheCoordinator) {
  if (which("dash").empty()) GTEST_SKIP() << "dash" << kDeps;
  const std::string served = "#!/bin/sh\n# stand-in zelto-work\nexit 0\n";
  ASSERT_TRUE(base::WriteFileMode(dir_ + "/zelto-work", served, 0755).has_value());
  options_.WorkBin = dir_ + "/zelto-work";
  Start();
  const std::string coordinator = "http://127.0.0.1:" + std::to_string(port_);
  // The Host header becomes the coordinator address in the script. It has to name this server's
  // real port, since the script goes on to download from it.
  auto got = Do("GET", "/install-work.sh", "", {{"Host", "127.0.0.1:" + std::to_string(port_)}});
  ASSERT_EQ(got.status, 200);
  for (const auto& shell : kShells) {
    SCOPED_TRACE(shell);
    std::error_code ec;
    // Each shell starts from an empty home. The installer keeps a work.json it finds, so the
    // second run would otherwise end with the first one's name and token.
    fs::remove_all(home_, ec);
    fs::create_directories(home_);
    const std::string token = "runner-secret-" + shell;
    auto r = run(shell, got.body,
                 {{"ZELTO_TOKEN", token},
                  {"ZELTO_EXECUTOR_REPO", "/srv/repo"},
                  {"ZELTO_WORKER_NAME", "w-" + shell},
                  {"ZELTO_OLLAMA_URL", "http://127.0.0.1:1"}});
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(readOr(exe()), served);
    EXPECT_EQ(modeOf(exe()), 0755);
    // The file holds the runner token, so only its owner may read it.
    EXPECT_EQ(modeOf(conf()), 0600);
    // Nothing answers at the Ollama address given above, so the file has neither "endpoints" nor
    // "autoDetectModels". WorkJsonByKind covers the case where Ollama answers.
    EXPECT_EQ(compactJSON(readOr(conf())),
              "{\"coordinator\":\"" + coordinator + "\",\"token\":\"" + token + "\",\"name\":\"w-" + shell +
                  "\",\"capabilities\":[\"can-execute\"],\"executor\":{\"repoDir\":\"/srv/repo\"},"
                  "\"pollIntervalSec\":3,\"heartbeatIntervalSec\":10,\"updateCheckIntervalSec\":86400}");
    const std::string unit = readOr(unitFile("zelto-work.service"));
    EXPECT_NE(unit.find("Description=ZeltoKorva Work (native worker app / runner)\n"), std::string::npos);
    // systemd itself replaces %h by the user's home folder, so it must reach the unit file
    // unexpanded. The update address is the coordinator's, so the worker updates itself from where
    // it was installed.
    EXPECT_NE(
        unit.find("\nExecStart=%h/.local/bin/zelto-work --no-browser --update-url " + coordinator + "/update/work\n"),
        std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nRestart=always\nRestartSec=5\n"), std::string::npos);
    // The real coordinator has no such worker, so it is installed but not running.
    EXPECT_NE(r.Stdout.find("installed but not running"), std::string::npos) << r.Stdout;
    const std::string log = readOr(log_);
    for (const std::string want :
         {"systemctl --user daemon-reload\n", "systemctl --user enable zelto-work.service\n",
          "systemctl --user start zelto-work.service\n", "systemctl --user restart zelto-work.service\n",
          "loginctl enable-linger tester\n"}) {
      EXPECT_NE(log.find(want), std::string::npos) << want << log;
    }
    // With "-H @-" curl reads the header from its standard input. The token therefore stays out of
    // the argument list, which other users of the machine can see in the process table; the next
    // check makes sure of it for every logged command.
    EXPECT_NE(log.find("curl -fsS -m 10 -H @- " + coordinator + "/workers"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << "the token reached a command line:\n" << log;
    EXPECT_FALSE(tempLeft());
    // Emptied for the next shell, whose checks would otherwise be met by the lines of this one.
    ASSERT_TRUE(base::WriteFileMode(log_, "", 0644).has_value());
  }
}

// Every wrong setting must be found before the first download. That is checked twice: by the
// folders that must not exist, and by the count of binary requests, which stays at zero over all
// cases and both shells.
TEST_F(InstallScripts, WorkerRefusalsLeaveNothingBehind) {
  // ollama_up stays false here. The frontier case whose settings are all in order relies on that:
  // it is refused only because no Ollama answers.
  FakeCoordinator fake(log_);
  fake.Serve("binary");
  struct Case {
    std::map<std::string, std::string> env;
    std::string says;
  };
  const std::string tok = fake.token;
  // clang-format off
  const std::vector<Case> cases = {
      {{},                                                              "ZELTO_TOKEN is required: mint a runner token on the coordinator's machine with `zelto token create --role runner --name <worker-name>` and"},
      {{{"ZELTO_WORKER_ROLE", "reviewer"}},                             "`zelto token create --role runner --name <worker-name> --caps can-review`"},
      {{{"ZELTO_SOLO_REVIEW", "frontier"}},                             "--caps can-review`"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "admin"}},          "ZELTO_WORKER_ROLE must be empty (an ordinary worker) or \"reviewer\", not \"admin\""},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_SOLO_REVIEW", "robot"}},          "ZELTO_SOLO_REVIEW must be empty, \"frontier\" or \"human\""},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_SOLO_REVIEW", "human"}, {"ZELTO_WORKER_ROLE", "reviewer"}}, "cannot be set together"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "reviewer"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}}, "ZELTO_REVIEWER_MODEL is required for a reviewer worker"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "reviewer"}, {"ZELTO_REVIEWER_REPO", "r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}}, "ZELTO_REVIEWER_REPO must be an absolute path"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "reviewer"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_REVIEWER_TIER", "59"}}, "ZELTO_REVIEWER_TIER must be a whole number of at least 60"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "reviewer"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_REVIEWER_TIER", "070"}}, "ZELTO_REVIEWER_TIER must be a whole number"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "reviewer"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_BUILD_TEST", "make"}}, "ZELTO_BUILD_TEST is set, but a reviewer builds nothing"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "reviewer"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_EXECUTOR_REPO", "/e"}}, "ZELTO_EXECUTOR_REPO is set, but a reviewer worker drafts in ZELTO_REVIEWER_REPO"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "reviewer"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_REVIEWER_COST_IN_PER_MTOK", "3"}, {"ZELTO_REVIEWER_COST_OUT_PER_MTOK", "15"}}, "prices are set only for a frontier worker's review endpoint"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_SOLO_REVIEW", "frontier"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_REVIEWER_COST_IN_PER_MTOK", "3"}}, "set both or neither"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_SOLO_REVIEW", "frontier"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_REVIEWER_COST_IN_PER_MTOK", "03"}, {"ZELTO_REVIEWER_COST_OUT_PER_MTOK", "15"}}, "ZELTO_REVIEWER_COST_IN_PER_MTOK must be a plain decimal"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_SOLO_REVIEW", "frontier"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_REVIEWER_COST_IN_PER_MTOK", "3"}, {"ZELTO_REVIEWER_COST_OUT_PER_MTOK", "1.1234567"}}, "ZELTO_REVIEWER_COST_OUT_PER_MTOK must be a plain decimal"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_SOLO_REVIEW", "frontier"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}, {"ZELTO_REVIEWER_COST_IN_PER_MTOK", "1234567"}, {"ZELTO_REVIEWER_COST_OUT_PER_MTOK", "1."}}, "ZELTO_REVIEWER_COST_IN_PER_MTOK must be a plain decimal"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_SOLO_REVIEW", "frontier"}, {"ZELTO_REVIEWER_REPO", "/r"}, {"ZELTO_REVIEWER_PROVIDER", "claude"}, {"ZELTO_REVIEWER_BASEURL", "https://api"}, {"ZELTO_REVIEWER_MODEL", "m"}}, "no Ollama answered"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_SOLO_REVIEW", "human"}, {"ZELTO_REVIEWER_APIKEY", "k"}}, "ZELTO_REVIEWER_APIKEY is set, but a person reviews"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_REVIEWER_MODEL", "m"}},          "ZELTO_REVIEWER_MODEL is set, but only a reviewer or a frontier worker"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_EXECUTOR_REPO", "repo"}},         "ZELTO_EXECUTOR_REPO must be an absolute path"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_BUILD_TEST", "make test"}},       "ZELTO_BUILD_TEST needs ZELTO_EXECUTOR_REPO"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_INSTALL_SETTLE_SECS", "soon"}},   "ZELTO_INSTALL_SETTLE_SECS must be a whole number"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_OLLAMA_URL", "file:///etc/passwd"}}, "ZELTO_OLLAMA_URL must be an http:// or https:// address"},
      // Nothing from the environment can end a string of work.json or start another.
      {{{"ZELTO_TOKEN", "t\",\"reviewOnly\":true,\"x\":\""}},          "ZELTO_TOKEN holds a double quote, a backslash or a control character"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_NAME", "w\\u0022"}},       "ZELTO_WORKER_NAME holds a double quote"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_EXECUTOR_REPO", "/r"}, {"ZELTO_BUILD_TEST", "make\ntest"}}, "ZELTO_BUILD_TEST holds a double quote"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_EXECUTOR_REPO", "/r\"x"}},        "ZELTO_EXECUTOR_REPO holds a double quote"},
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_OLLAMA_URL", "http://h/\t"}},     "ZELTO_OLLAMA_URL holds a double quote"},
      // Outside values never run: the text is only ever compared.
      {{{"ZELTO_TOKEN", tok}, {"ZELTO_WORKER_ROLE", "$(touch pwned)"}}, "not \"$(touch pwned)\""},
  };
  // clang-format on
  const std::string script = workScript(fake.URL());
  for (const auto& shell : kShells) {
    if (which(shell).empty()) GTEST_SKIP() << shell << kDeps;
    for (const auto& c : cases) {
      std::map<std::string, std::string> env = c.env;
      // emplace adds the address only where a case has not set its own, so the cases with a bad
      // ZELTO_OLLAMA_URL keep theirs.
      env.emplace("ZELTO_OLLAMA_URL", fake.URL());
      auto r = run(shell, script, env);
      SCOPED_TRACE(shell + ": " + c.says);
      EXPECT_NE(r.ExitCode, 0);
      EXPECT_NE(r.Stderr.find(c.says), std::string::npos) << r.Stderr;
      EXPECT_NE(r.Stderr.find("Nothing was installed"), std::string::npos) << r.Stderr;
      // The home folder is shared by all cases and not cleaned between them, which works only
      // because none may leave anything there. After a first failure here the later cases are
      // likely to fail as well.
      EXPECT_FALSE(fs::exists(home_ + "/.local")) << "something was downloaded";
      EXPECT_FALSE(fs::exists(home_ + "/.zelto"));
      // The script runs with home_ as its working folder, so a "touch pwned" that was executed
      // would leave its file here.
      EXPECT_FALSE(fs::exists(home_ + "/pwned"));
      EXPECT_FALSE(fs::exists(home_ + "/.config"));
    }
  }
  EXPECT_EQ(fake.binary_hits.load(), 0);
}

// Checks the exact work.json for each kind of worker, fields and order included. The reviewer's
// tier of 75 is passed on as given, while the frontier case sets none and expects 60. Prices are
// written as numbers, just as they were typed.
TEST_F(InstallScripts, WorkJsonByKind) {
  FakeCoordinator fake(log_);
  fake.Serve("#!/bin/sh\n");
  const std::string c = fake.URL();
  const std::string head = "{\"coordinator\":\"" + c + "\",\"token\":\"" + fake.token + "\",\"name\":";
  const std::string tail = "\"pollIntervalSec\":3,\"heartbeatIntervalSec\":10,\"updateCheckIntervalSec\":86400}";
  const std::string rv_repo = dir_ + "/r";
  fs::create_directories(rv_repo);
  const std::map<std::string, std::string> review = {{"ZELTO_REVIEWER_REPO", rv_repo},
                                                     {"ZELTO_REVIEWER_PROVIDER", "claude"},
                                                     {"ZELTO_REVIEWER_BASEURL", "https://api.example"},
                                                     {"ZELTO_REVIEWER_MODEL", "big-model"},
                                                     {"ZELTO_REVIEWER_APIKEY", "sk-1"}};
  // Joins two sets of settings. map::insert leaves a key that is already there alone, so where
  // both name a setting the first argument wins.
  auto with = [&](std::map<std::string, std::string> m, std::map<std::string, std::string> more) {
    m.insert(more.begin(), more.end());
    return m;
  };
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    bool ollama;
    std::string json;
    std::string warns;  // "" when no warning is due
  };
  // The endpoint an ordinary or frontier worker gets when Ollama answers. The reviewer case
  // expects only its own review endpoint, although Ollama answers there too.
  const std::string local = "{\"provider\":\"ollama\",\"baseURL\":\"" + c + "\"}";
  // clang-format off
  const std::vector<Case> cases = {
      {"ordinary", {{"ZELTO_WORKER_NAME", "w1"}, {"ZELTO_EXECUTOR_REPO", "/srv/e"}, {"ZELTO_BUILD_TEST", "make test"}}, true,
       head + "\"w1\",\"capabilities\":[\"can-execute\"],\"endpoints\":[" + local + "],\"executor\":{\"repoDir\":\"/srv/e\",\"buildTest\":\"make test\"},\"autoDetectModels\":true," + tail, ""},
      {"reviewer", with(review, {{"ZELTO_WORKER_ROLE", "reviewer"}, {"ZELTO_REVIEWER_TIER", "75"}}), true,
       head + "\"HOST-reviewer\",\"capabilities\":[\"can-review\"],\"endpoints\":[{\"provider\":\"claude\",\"baseURL\":\"https://api.example\",\"model\":\"big-model\",\"apiKey\":\"sk-1\",\"tier\":75}],\"executor\":{\"repoDir\":\"" + rv_repo + "\"},\"reviewOnly\":true," + tail, ""},
      {"frontier", with(review, {{"ZELTO_SOLO_REVIEW", "frontier"}, {"ZELTO_WORKER_NAME", "f"}, {"ZELTO_REVIEWER_COST_IN_PER_MTOK", "0.25"}, {"ZELTO_REVIEWER_COST_OUT_PER_MTOK", "15"}}), true,
       head + "\"f\",\"capabilities\":[\"can-execute\",\"can-review\"],\"endpoints\":[" + local + ",{\"provider\":\"claude\",\"baseURL\":\"https://api.example\",\"model\":\"big-model\",\"apiKey\":\"sk-1\",\"tier\":60,\"costInPerMtok\":0.25,\"costOutPerMtok\":15}],\"executor\":{\"repoDir\":\"" + rv_repo + "\"},\"autoDetectModels\":true,\"modelByType\":{\"review\":\"big-model\"}," + tail,
       "without ZELTO_BUILD_TEST this worker verifies no draft, so every draft reads as not passed"},
      {"human", {{"ZELTO_SOLO_REVIEW", "human"}, {"ZELTO_WORKER_NAME", "h"}}, false,
       head + "\"h\",\"capabilities\":[\"can-execute\"]," + tail,
       "this human-reviewed worker has no ZELTO_EXECUTOR_REPO, so it will fail every such task"},
  };
  // clang-format on
  const std::string host = [] {
    // The reviewer case gives no worker name, so the installer makes one from the machine's name
    // and "-reviewer". "HOST" in the expected text holds the place of that name, which is known
    // only when the test runs.
    auto r = base::RunProgram({.Argv = {"uname", "-n"}});
    std::string h = r ? r->Stdout : "";
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }();
  for (const auto& shell : kShells) {
    if (which(shell).empty()) GTEST_SKIP() << shell << kDeps;
    for (const auto& k : cases) {
      SCOPED_TRACE(shell + " " + k.label);
      std::error_code ec;
      // A work.json from the case before would be kept as it is, and this case would then be
      // compared with the wrong file.
      fs::remove_all(home_, ec);
      fs::create_directories(home_);
      // Has to be set before the script runs, as the installer asks for Ollama while it works out
      // the configuration.
      fake.ollama_up = k.ollama;
      auto env = with(k.env, {{"ZELTO_TOKEN", fake.token}, {"ZELTO_OLLAMA_URL", c}});
      auto r = run(shell, workScript(c), env);
      EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
      std::string want = k.json;
      // Only the reviewer's text holds "HOST"; the four characters give way to the name uname
      // printed, and the other cases pass through unchanged.
      if (auto at = want.find("HOST"); at != std::string::npos) want.replace(at, 4, host);
      EXPECT_EQ(compactJSON(readOr(conf())), want);
      EXPECT_EQ(modeOf(conf()), 0600);
      EXPECT_EQ(modeOf(home_ + "/.zelto"), 0700);
      // An empty warns forbids every warning, not just a known one. The frontier and human cases
      // do succeed, but must say what the missing setting will cost.
      if (k.warns.empty()) {
        EXPECT_EQ(r.Stderr.find("warning:"), std::string::npos) << r.Stderr;
      } else {
        EXPECT_NE(r.Stderr.find(k.warns), std::string::npos) << r.Stderr;
      }
    }
  }
}

// Running the installer again updates the executable and leaves work.json byte for byte as it was.
// Settings that differ are not dropped in silence: the script lists those it did not apply and
// names the file to edit.
TEST_F(InstallScripts, AnExistingConfigurationIsKept) {
  FakeCoordinator fake(log_);
  fake.Serve("v1");
  const std::string script = workScript(fake.URL());
  auto first = run("bash", script, {{"ZELTO_TOKEN", fake.token}, {"ZELTO_WORKER_NAME", "keep"}});
  ASSERT_EQ(first.ExitCode, 0) << first.Stderr;
  const std::string before = readOr(conf());
  // New bytes for the second run, so that the executable can be seen to change while the
  // configuration does not.
  fake.Serve("v2");
  for (const auto& shell : kShells) {
    if (which(shell).empty()) GTEST_SKIP() << shell << kDeps;
    // The token here is another one too. It must be reported with the rest as not applied, and the
    // kept file must go on holding the first token.
    auto again = run(shell, script,
                     {{"ZELTO_TOKEN", "other-token"}, {"ZELTO_WORKER_NAME", "new"}, {"ZELTO_EXECUTOR_REPO", "/x"}});
    EXPECT_EQ(again.ExitCode, 0) << again.Stderr;
    EXPECT_EQ(readOr(conf()), before);
    EXPECT_EQ(readOr(exe()), "v2");
    EXPECT_NE(again.Stderr.find("not applied: ZELTO_WORKER_NAME ZELTO_EXECUTOR_REPO ZELTO_TOKEN."), std::string::npos)
        << again.Stderr;
    EXPECT_NE(again.Stderr.find("edit " + conf() + " by hand"), std::string::npos);
    // The worker it waits for is the one the kept file names.
    EXPECT_NE(again.Stdout.find("the worker \"keep\" did not register"), std::string::npos) << again.Stdout;
  }
  // A reviewer may not take over another worker's configuration.
  fake.Serve("v3");
  // This refusal comes later than those of WorkerRefusalsLeaveNothingBehind. It depends on the
  // file already on the machine, and by then the executable has been replaced, so "v3" is in place
  // although the run fails, and the message has to say so.
  auto reviewer = run("bash", script,
                      {{"ZELTO_TOKEN", fake.token},
                       {"ZELTO_WORKER_ROLE", "reviewer"},
                       {"ZELTO_REVIEWER_REPO", "/r"},
                       {"ZELTO_REVIEWER_PROVIDER", "claude"},
                       {"ZELTO_REVIEWER_BASEURL", "https://api"},
                       {"ZELTO_REVIEWER_MODEL", "m"}});
  EXPECT_NE(reviewer.ExitCode, 0);
  EXPECT_NE(reviewer.Stderr.find("names the worker \"keep\""), std::string::npos) << reviewer.Stderr;
  EXPECT_NE(reviewer.Stderr.find("The executable was already updated and nothing else changed"), std::string::npos);
  EXPECT_EQ(readOr(exe()), "v3");
  // The check is against the text from the very first run, so neither the reruns nor the refused
  // reviewer changed a byte.
  EXPECT_EQ(readOr(conf()), before);
}

// The executable is replaced only when the download's digest equals the one in the manifest, and
// the manifest must give it in one exact form. A blank after the colon or capital letters in the
// digest count as no digest at all, even where the value would match. The "upper case" text swaps
// characters 10 to 15 for "ABCDEF", so its length is still right.
TEST_F(InstallScripts, AnUncheckedDownloadLeavesTheOldExecutable) {
  FakeCoordinator fake(log_);
  fake.Serve("new");
  struct Case {
    std::string label, manifest, says;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"mismatch",   "{\"sha256\":\"" + base::Sha256Hex("other") + "\",\"version\":\"x\"}\n", "but the manifest names " + base::Sha256Hex("other")},
      {"blank",      "{\"sha256\": \"" + base::Sha256Hex("new") + "\",\"version\":\"x\"}\n",  "names no sha256"},
      {"upper case", "{\"sha256\":\"" + base::Sha256Hex("new").substr(0, 10) + "ABCDEF" + base::Sha256Hex("new").substr(16) + "\"}", "names no sha256"},
      {"none",       "{\"version\":\"x\"}\n",                                                  "names no sha256"},
  };
  // clang-format on
  for (const auto& shell : kShells) {
    if (which(shell).empty()) GTEST_SKIP() << shell << kDeps;
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + " " + c.label);
      ASSERT_TRUE(base::MkdirAll(home_ + "/.local/bin", 0755).has_value());
      // The old executable is written afresh for each case, so its content afterwards tells
      // whether this run touched it.
      ASSERT_TRUE(base::WriteFileMode(exe(), "old", 0755).has_value());
      {
        // Only the manifest is swapped; the binary on offer is still "new". The lock is needed
        // because the server's thread reads the same string.
        std::lock_guard lock(fake.mu_);
        fake.manifest = c.manifest;
      }
      auto r = run(shell, workScript(fake.URL()), {{"ZELTO_TOKEN", fake.token}});
      EXPECT_NE(r.ExitCode, 0);
      EXPECT_NE(r.Stderr.find(c.says), std::string::npos) << r.Stderr;
      EXPECT_NE(r.Stderr.find(exe() + " was left as it was"), std::string::npos) << r.Stderr;
      EXPECT_EQ(readOr(exe()), "old");
      EXPECT_FALSE(tempLeft());
      // The configuration comes after the download, so a failed download must leave none behind.
      EXPECT_FALSE(fs::exists(conf()));
    }
  }
}

// A script ended by a signal must report 128 plus the signal's number, as shells do: SIGINT is 2
// and gives 130, SIGTERM 15 gives 143, SIGHUP 1 gives 129. It must also clear its temporary file
// away and leave the old executable alone.
TEST_F(InstallScripts, SignalsEndTheDownloadAndRemoveTheTempFile) {
  FakeCoordinator fake(log_);
  fake.Serve("never arrives");
  // The download never completes, so the signal is certain to arrive in the middle of it.
  fake.stall = true;
  struct Case {
    int sig, code;
  };
  for (const auto& shell : kShells) {
    if (which(shell).empty()) GTEST_SKIP() << shell << kDeps;
    for (const auto& c : std::vector<Case>{{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
      SCOPED_TRACE(shell + " signal " + std::to_string(c.sig));
      ASSERT_TRUE(base::MkdirAll(home_ + "/.local/bin", 0755).has_value());
      ASSERT_TRUE(base::WriteFileMode(exe(), "old", 0755).has_value());
      // run() returns only when the script has ended, so it gets its own thread while this one
      // finds the process and signals it. If an ASSERT below leaves the test early, the future's
      // destructor still waits for that thread, so the variables it captured by reference outlive
      // it.
      auto done = std::async(std::launch::async, [&] {
        return run(shell, workScript(fake.URL()), {{"ZELTO_TOKEN", fake.token}});
      });
      // The temp file carries the installer's process id.
      pid_t pid = 0;
      // Looks every 10 milliseconds, up to 3000 times, so it gives up after about 30 seconds. The
      // folder is listed with an error code because its content changes while the script runs.
      for (int i = 0; i < 3000 && pid == 0; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home_ + "/.local/bin", ec)) {
          std::string n = e.path().filename().string();
          // ".zelto-work." is 12 characters long and the process id follows it; std::stoi stops at
          // the first character that is not a digit.
          if (n.starts_with(".zelto-work.")) pid = std::stoi(n.substr(12));
        }
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_NE(pid, 0) << "the download never started";
      while (fake.binary_hits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A positive id reaches that one process and not its group. The curl it started gets no
      // signal from here, so the script itself has to end the download before it can exit.
      ASSERT_EQ(::kill(pid, c.sig), 0);
      auto r = done.get();
      EXPECT_EQ(r.ExitCode, c.code) << r.Stderr;
      EXPECT_FALSE(tempLeft());
      EXPECT_EQ(readOr(exe()), "old");
      // Back to zero, so that the next round waits for its own download and not for the one just
      // ended.
      fake.binary_hits = 0;
    }
  }
}

// The installer reads the worker's row before and after the restart. A new id or a later heartbeat
// counts as registered; the same id with the same heartbeat, 5 and 5, is a row from an earlier
// run. A journal line saying that the runner stopped overrules even a new row, unless it stopped
// through a signal or a cancelled context, which is how the old process ends in a restart.
TEST_F(InstallScripts, RegistrationIsJudgedFromTheJournalAndTheWorkerRow) {
  FakeCoordinator fake(log_);
  fake.Serve("bin");
  struct Case {
    std::string label, before, after, journal, says;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"new row",        "[]",                                  "[" + workerRow("a1", "w", 5) + "]",  "", "✓ installed + started: the worker \"w\" registered with"},
      {"new id",         "[" + workerRow("a1", "w", 5) + "]",   "[" + workerRow("b2", "w", 5) + "]",  "", "✓ installed + started"},
      {"later beat",     "[" + workerRow("zz", "other", 1) + "," + workerRow("a1", "w", 5) + "]", "[" + workerRow("zz", "other", 9) + "," + workerRow("a1", "w", 6) + "]", "", "✓ installed + started"},
      {"stale row",      "[" + workerRow("a1", "w", 5) + "]",   "[" + workerRow("a1", "w", 5) + "]",  "", "the unit zelto-work.service is not active"},
      {"other worker",   "[]",                                  "[" + workerRow("a1", "ww", 5) + "]", "", "the worker \"w\" did not register within 1 second(s)"},
      {"runner died",    "[]",                                  "[" + workerRow("a1", "w", 5) + "]",  "zelto-work: runner stopped: register: 403 Forbidden", "the runner died: zelto-work: runner stopped: register: 403 Forbidden"},
      {"cannot start",   "[]",                                  "[]",                                 "could not start contributing: no endpoint", "the runner died: could not start contributing: no endpoint"},
      {"signal",         "[]",                                  "[" + workerRow("a1", "w", 5) + "]",  "runner stopped: signal: terminated", "✓ installed + started"},
      {"cancelled",      "[]",                                  "[" + workerRow("a1", "w", 5) + "]",  "runner stopped: context canceled", "✓ installed + started"},
  };
  // clang-format on
  // The shell of `curl ... | sh` on Debian; the other tests run bash too.
  const std::string shell = "dash";
  if (which(shell).empty()) GTEST_SKIP() << shell << kDeps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fake hands out workers_after as soon as the log shows a restart. With the line of the
    // case before still there, the installer would get that list already at its first look and see
    // no change.
    ASSERT_TRUE(base::WriteFileMode(log_, "", 0644).has_value());
    {
      std::lock_guard lock(fake.mu_);
      fake.workers_before = c.before;
      fake.workers_after = c.after;
    }
    // Home is not cleaned between the cases, so the work.json of the first one serves them all.
    // That is harmless here, as each run gives the same name and token.
    auto r = run(shell, workScript(fake.URL()),
                 {{"ZELTO_TOKEN", fake.token}, {"ZELTO_WORKER_NAME", "w"}, {"STUB_JOURNAL", c.journal}});
    // A worker that is not running is no failure of the installation, so the exit code is 0 in
    // each case and only the output tells them apart.
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_NE(r.Stdout.find(c.says), std::string::npos) << r.Stdout;
    // The expected text itself says which outcome is meant: the texts with the check mark are the
    // running ones. The sentence about claiming tasks must appear for those and for no other.
    const bool running = c.says.starts_with("✓");
    EXPECT_EQ(r.Stdout.find("This machine will now claim tasks.") != std::string::npos, running) << r.Stdout;
    // The two addresses are printed whether or not the worker came up.
    EXPECT_NE(r.Stdout.find("Control page: http://127.0.0.1:7788\nBoard:        " + fake.URL() + "/app\n"),
              std::string::npos);
    if (!running) {
      // Someone whose worker did not start has to be told where its log can be read.
      EXPECT_NE(r.Stdout.find("journalctl --user -u zelto-work.service"), std::string::npos);
    }
  }
}

// ---- the coordinator installer ----

class CoordinatorInstall : public InstallScripts {
 protected:
  void SetUp() override {
    InstallScripts::SetUp();
    // A skip in the base class ends only the base class's SetUp. Without this return the setup
    // would go on to run git, which may be the very tool found missing.
    if (IsSkipped()) return;
    // A local repository stands in for the real one, so cloning and fetching need no network.
    repo_ = dir_ + "/origin";
    git({"init", "-q", "-b", "main", repo_});
    commit("first");
  }
  // Runs git with a fixed author and a home of its own and without the system-wide configuration,
  // so the developer's settings, such as hooks or signing, do not affect the commits.
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = base::RunProgram({.Argv = args,
                               .Env = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@e", "GIT_COMMITTER_NAME=t",
                                       "GIT_COMMITTER_EMAIL=t@e", "GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir_}});
    ASSERT_TRUE(r && r->Ok()) << (r ? r->Stderr : r.error().Message());
  }
  // The message is also the file's content. Two commits with different messages therefore always
  // differ, and git has something to commit.
  void commit(const std::string& msg) {
    ASSERT_TRUE(base::WriteFileMode(repo_ + "/README", msg, 0644).has_value());
    git({"-C", repo_, "add", "README"});
    git({"-C", repo_, "commit", "-q", "-m", msg});
  }
  // git may print more than eight characters when eight are not unique, so the result is cut to
  // eight.
  std::string head() {
    auto r = base::RunProgram({.Argv = {"git", "-C", repo_, "rev-parse", "--short=8", "HEAD"}});
    return r ? r->Stdout.substr(0, 8) : "";
  }
  // Runs the coordinator installer under bash. The local repository is filled in only where a case
  // has not named one itself.
  base::RunResult install(std::map<std::string, std::string> env) {
    env.emplace("ZELTO_REPO", repo_);
    return run("bash", coordinatorScript(), env);
  }
  std::string repo_;
};

// Follows one installation, an update and a failed update in the same folders, so each run starts
// from what the one before left. The data and program folders lie outside home_, which shows that
// the settings are honoured and not the defaults.
TEST_F(CoordinatorInstall, BuildsInstallsAndWritesTheUnit) {
  const std::string data = dir_ + "/data", bin = dir_ + "/bin";
  auto r = install({{"ZELTO_HOME", data}, {"BIN_DIR", bin}, {"ZELTO_COORDINATOR_ADDR", "0.0.0.0:7443"}});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(readOr(bin + "/zelto-coordinator"), "#!/bin/sh\necho coordinator\n");
  EXPECT_EQ(readOr(bin + "/zelto"), "#!/bin/sh\necho cli\n");
  EXPECT_EQ(modeOf(bin + "/zelto-coordinator"), 0755);
  EXPECT_TRUE(fs::exists(data + "/src/.git"));
  // The unit is compared as a whole, so a line added or moved in the script must be changed here
  // too.
  EXPECT_EQ(readOr(unitFile("zelto-coordinator.service")),
            "[Unit]\nDescription=ZeltoKorva Coordinator (server)\nAfter=network-online.target\n"
            "Wants=network-online.target\n\n[Service]\nExecStart=" +
                bin + "/zelto-coordinator --db " + data +
                "/zelto.db --addr 0.0.0.0:7443\nRestart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
  std::string log = readOr(log_);
  // The commit and the build number are passed to cmake. The number follows the count of commits
  // in the repository: 1 here and 2 after the second commit.
  EXPECT_NE(log.find("cmake -S " + data + "/src -B " + data +
                     "/src/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "
                     "-DZK_COMMIT=" +
                     head() + " -DZK_BUILD_NUMBER=1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ninja -C " + data + "/src/build zelto-coordinator zelto\n"), std::string::npos);
  for (const std::string want :
       {"systemctl --user daemon-reload\n", "systemctl --user enable zelto-coordinator.service\n",
        "systemctl --user start zelto-coordinator.service\n", "loginctl enable-linger tester\n"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << log;
  }
  EXPECT_NE(r.Stdout.find("Open the console at http://127.0.0.1:7443/app"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("curl -fsSL http://127.0.0.1:7443/install-work.sh | ZELTO_TOKEN=<token> sh"),
            std::string::npos);
  EXPECT_NE(r.Stdout.find("zelto token create --role runner --name <worker-name>"), std::string::npos);

  // A re-run fast-forwards the checkout and builds the new commit.
  commit("second");
  // Emptied so that the cmake line found below can only come from the second run.
  ASSERT_TRUE(base::WriteFileMode(log_, "", 0644).has_value());
  r = install({{"ZELTO_HOME", data}, {"BIN_DIR", bin}, {"ZELTO_COORDINATOR_ADDR", "0.0.0.0:7443"}});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // head() is asked again and now names the second commit, so the match shows that the checkout
  // moved on before the build.
  EXPECT_NE(readOr(log_).find("-DZK_COMMIT=" + head() + " -DZK_BUILD_NUMBER=2\n"), std::string::npos) << readOr(log_);
  // A fetch that fails only warns; the checkout as it is gets built.
  r = install({{"ZELTO_HOME", data}, {"BIN_DIR", bin}, {"ZELTO_REPO", dir_ + "/gone"}});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_NE(r.Stderr.find("warning: could not bring " + data + "/src up to date"), std::string::npos) << r.Stderr;
}

// A checkout folder that is not a git checkout is cloned into only when it
// is empty: a mistyped ZELTO_SRC must not cost anyone their files.
TEST_F(CoordinatorInstall, SourceFolderThatIsNoCheckout) {
  const std::string data = dir_ + "/data", bin = dir_ + "/bin", src = dir_ + "/mine";
  fs::create_directories(src);
  // The folder exists but is empty, so cloning into it can destroy nothing and is allowed.
  auto r = install({{"ZELTO_HOME", data}, {"BIN_DIR", bin}, {"ZELTO_SRC", src}});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(fs::exists(src + "/.git"));

  const std::string kept = dir_ + "/kept";
  fs::create_directories(kept);
  ASSERT_TRUE(base::WriteFileMode(kept + "/notes.txt", "mine", 0644).has_value());
  // One file is enough to have the folder refused. The checks below make sure that the file is
  // unchanged and that no repository was started beside it.
  r = install({{"ZELTO_HOME", data}, {"BIN_DIR", bin}, {"ZELTO_SRC", kept}});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_NE(r.Stderr.find("ZELTO_SRC " + kept + " exists and is not a git checkout; it was left as it is"),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(readOr(kept + "/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(kept + "/.git"));
}

TEST_F(CoordinatorInstall, BindAddressAndURL) {
  struct Case {
    std::string addr, url;  // "-" leaves the variable unset
    // What the unit gets as --addr, and the address shown to the user.
    std::string bind, shown;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"-",               "-",                         "127.0.0.1:7080",  "http://127.0.0.1:7080"},
      {"-",               "",                          "127.0.0.1:7080",  "http://127.0.0.1:7080"},
      {"-",               "http://localhost:9000",     "127.0.0.1:9000",  "http://127.0.0.1:9000"},
      {"-",               "https://LocalHost:9443/",   "127.0.0.1:9443",  "https://127.0.0.1:9443"},
      {"-",               "http://127.0.0.9:9001",     "127.0.0.1:9001",  "http://127.0.0.1:9001"},
      {"-",               "http://[::1]:9002",         "127.0.0.1:9002",  "http://127.0.0.1:9002"},
      {"-",               "localhost:9003",            "127.0.0.1:9003",  "http://127.0.0.1:9003"},
      {"-",               "http://localhost",          "127.0.0.1:7080",  "http://127.0.0.1:7080"},
      {"-",               "http://localhost:9000/zk",  "127.0.0.1:7080",  "http://localhost:9000/zk"},
      {"-",               "https://coord.example.com", "127.0.0.1:7080",  "https://coord.example.com"},
      {"-",               "http://10.0.0.5:9000",      "127.0.0.1:7080",  "http://10.0.0.5:9000"},
      {"0.0.0.0:8000",    "-",                         "0.0.0.0:8000",    "http://127.0.0.1:8000"},
      {":8000",           "-",                         ":8000",           "http://127.0.0.1:8000"},
      {"[::]:8000",       "-",                         "[::]:8000",       "http://127.0.0.1:8000"},
      {"[::0]:8000",      "-",                         "[::0]:8000",      "http://127.0.0.1:8000"},
      {"[::1]:8000",      "-",                         "[::1]:8000",      "http://[::1]:8000"},
      {"coord.lan:8000",  "-",                         "coord.lan:8000",  "http://coord.lan:8000"},
      {"10.1.2.3:65535",  "-",                         "10.1.2.3:65535",  "http://10.1.2.3:65535"},
      {"0.0.0.0:8000",    "http://localhost:9000",     "0.0.0.0:8000",    "http://localhost:9000"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE("addr " + c.addr + " url " + c.url);
    std::map<std::string, std::string> env;
    if (c.addr != "-") env["ZELTO_COORDINATOR_ADDR"] = c.addr;
    // An empty URL is passed on as set but empty, and must behave like an unset one. An empty bind
    // address is refused instead, as RefusalsWriteNoUnit shows.
    if (c.url != "-") env["ZELTO_COORDINATOR_URL"] = c.url;
    // The cases share one home folder, so each run after the first updates the same checkout and
    // writes the unit again.
    auto r = install(env);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    // The line end is part of the search, so a port with further digits or an extra argument after
    // the address would not match.
    EXPECT_NE(readOr(unitFile("zelto-coordinator.service")).find(" --addr " + c.bind + "\n"), std::string::npos)
        << readOr(unitFile("zelto-coordinator.service"));
    EXPECT_NE(r.Stdout.find("Coordinator: " + c.shown + " (listening on " + c.bind + ")\n"), std::string::npos)
        << r.Stdout;
  }
}

TEST_F(CoordinatorInstall, RefusalsWriteNoUnit) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string says;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{{"ZELTO_COORDINATOR_ADDR", "127.0.0.1:7080 --auth"}}, "ZELTO_COORDINATOR_ADDR \"127.0.0.1:7080 --auth\" is not host:port"},
      {{{"ZELTO_COORDINATOR_ADDR", "127.0.0.1"}},             "is not host:port"},
      {{{"ZELTO_COORDINATOR_ADDR", "host:0"}},                "is not host:port"},
      {{{"ZELTO_COORDINATOR_ADDR", "host:65536"}},            "is not host:port"},
      {{{"ZELTO_COORDINATOR_ADDR", "1.2.3.256:80"}},          "is not host:port"},
      {{{"ZELTO_COORDINATOR_ADDR", "::1:80"}},                "is not host:port"},
      {{{"ZELTO_COORDINATOR_ADDR", "$(id):80"}},              "is not host:port"},
      {{{"ZELTO_COORDINATOR_URL", "http://localhost:99999"}}, "names port 99999, which is not from 1 to 65535"},
      {{{"ZELTO_COORDINATOR_ADDR", ""}},                      "ZELTO_COORDINATOR_ADDR is set but empty"},
      {{{"ZELTO_HOME", ""}},                                  "ZELTO_HOME is set but empty"},
      {{{"ZELTO_SRC", ""}},                                   "ZELTO_SRC is set but empty"},
      {{{"BIN_DIR", ""}},                                     "BIN_DIR is set but empty"},
      {{{"BIN_DIR", "/opt/my bin"}},                          "BIN_DIR (/opt/my bin) holds white space, a quote, a backslash, \"%\" or a control character"},
      {{{"ZELTO_HOME", "/srv/100%"}},                         "ZELTO_HOME (/srv/100%) holds white space"},
      {{{"ZELTO_HOME", "rel/dir"}},                           "ZELTO_HOME must be an absolute path"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto env = c.env;
    auto r = env.contains("ZELTO_REPO") ? run("bash", coordinatorScript(), env) : install(env);
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_NE(r.Stderr.find(c.says), std::string::npos) << r.Stderr;
    EXPECT_FALSE(fs::exists(home_ + "/.config"));
    EXPECT_FALSE(fs::exists(home_ + "/.zelto"));
    // The refusal must come before the build. When no stub has run at all the log does not exist,
    // and the "<absent>" that is read in its place passes this check as well.
    EXPECT_EQ(readOr(log_).find("cmake"), std::string::npos);
  }
  // Without a default built in, the repository must be named.
  if (coordinatorScript().find("\ndefault_repo=''\n") != std::string::npos) {
    // Calls run() directly, because install() would fill in the local repository when none is
    // given. An unset and an empty ZELTO_REPO must be refused alike.
    for (const auto& env : std::vector<std::map<std::string, std::string>>{{}, {{"ZELTO_REPO", ""}}}) {
      auto r = run("bash", coordinatorScript(), env);
      EXPECT_NE(r.ExitCode, 0);
      EXPECT_NE(r.Stderr.find("ZELTO_REPO is required: this installer was built without a default repository"),
                std::string::npos)
          << r.Stderr;
    }
  }
}

TEST_F(CoordinatorInstall, MissingToolsAreNamed) {
  // Only git and the stubs of cmake are on PATH.
  const std::string path = dir_ + "/few";
  fs::create_directories(path);
  // PATH will hold this folder alone, so whatever is not linked into it is missing for the script,
  // however much the machine has installed.
  fs::create_symlink(which("git"), path + "/git");
  fs::create_symlink(stubs_ + "/cmake", path + "/cmake");
  // Ordinary commands that are not build tools. They are linked where the machine has them, so
  // that their absence is not what stops the script.
  for (const std::string tool : {"id", "mkdir", "cut", "awk", "getent"}) {
    if (!which(tool).empty()) fs::create_symlink(which(tool), path + "/" + tool);
  }
  // bash is given by its full path, since the PATH set here does not contain it.
  auto r = run(which("bash"), coordinatorScript(), {{"ZELTO_REPO", repo_}, {"PATH", path}});
  EXPECT_NE(r.ExitCode, 0);
  // The message lists all the missing tools at once. The text from the colon to the full stop is
  // matched, so git and cmake, which are there, must not be named.
  EXPECT_NE(r.Stderr.find("missing build tools: ninja g++ pkg-config."), std::string::npos) << r.Stderr;
  // The tools are checked before anything is fetched, so no data folder has been made.
  EXPECT_FALSE(fs::exists(home_ + "/.zelto"));
}

}  // namespace
}  // namespace zk::api
