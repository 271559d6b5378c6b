/*
 * Tests the start-up at two levels. PrepareConfig and WakeCommand are called in-process with a
 * made-up environment and fake operations, while exit codes, log lines and signals are checked on
 * the built binary that ZK_RUNNER_BIN names. StartTest gives each test a temporary directory,
 * which holds its configs and is HOME for programs started through Run; Run waits for the program
 * to end, whereas Started leaves it going so that a test can signal it. Tests that reach a
 * coordinator script a FakeCoordinator's answers first, start the program, then inspect the
 * requests it recorded.
 */
#include "start.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "client/fakecoord_test.h"
#include "re2/re2.h"
#include "version/version.h"

// Passed to posix_spawn by Started, so that child inherits the environment of the test process.
extern char** environ;

namespace zk::runnerprog {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the real path
    // is known only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkrunnerprog-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The counter gives each call its own file, so one test can hold several configs. The seat lock
  // is named after the config path, so separate files are also separate seats. The temporary
  // stream closes at the end of its statement, which puts the text on disk before the path is
  // returned.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/runner-" + std::to_string(files_++) + ".json";
    std::ofstream(path) << text;
    return path;
  }
  // The program's exit status and standard error.
  std::pair<int, std::string> Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), ZK_RUNNER_BIN);
    // HOME is the test's own directory, so the wake flags find nothing installed and leave the
    // real home alone.
    env.push_back("HOME=" + dir_);
    auto r = base::RunProgram({.Argv = args, .Env = env});
    EXPECT_TRUE(r.has_value());
    // -1 stands for a program that could not be run, which differs from the exit codes the tests
    // expect.
    return r ? std::pair{r->ExitCode, r->Stderr} : std::pair{-1, std::string()};
  }
  std::string dir_;
  int files_ = 0;
};

// The map is captured by value, so the returned function does not depend on the caller's copy. A
// name that is missing gives an empty string, which PrepareConfig treats as unset.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST_F(StartTest, FlagsAndEnvironmentShapeTheConfiguration) {
  const std::string path = Write(R"({"coordinator": "http://a:7080", "token": "from-file", "name": "seat",
                                     "updatePin": 1520})");
  struct Case {
    // The cases fill only Config, Coordinator and UpdatePin, in that order; the wake switches keep
    // their false defaults.
    Flags flags;
    std::map<std::string, std::string> env;
    std::string coordinator, token;
    // The second case expects 0 although the file says 1520: an explicit "0" on the command line
    // overrides the config, while an empty flag leaves it alone.
    int64_t pin;
    // Zero is the expected value in the cases that leave ZELTO_SELF_UPDATE_FIRST_WAIT unset, as
    // the file does not set a wait either.
    std::chrono::nanoseconds first_wait{0};
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{path, "", ""}, {}, "http://a:7080", "from-file", 1520},
      {{path, "http://b:7080", "0"}, {}, "http://b:7080", "from-file", 0},
      {{path, "", "1600"}, {{"ZELTO_TOKEN", "z"}, {"QUARVEL_TOKEN", "q"}}, "http://a:7080", "z", 1600},
      {{path, "", ""}, {{"ZELTO_TOKEN", ""}, {"QUARVEL_TOKEN", "q"}}, "http://a:7080", "q", 1520},
      {{path, "", ""}, {{"ZELTO_SELF_UPDATE_FIRST_WAIT", "250ms"}}, "http://a:7080", "from-file", 1520,
       std::chrono::milliseconds(250)},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto cfg = PrepareConfig(c.flags, envOf(c.env));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->Coordinator, c.coordinator);
    // The fourth case sets ZELTO_TOKEN to an empty string and still gets "q": emptiness, not
    // absence, is what sends the choice on to the legacy variable.
    EXPECT_EQ(cfg->Token, c.token);
    EXPECT_EQ(cfg->UpdatePin, c.pin);
    EXPECT_EQ(cfg->SelfUpdateFirstWait, c.first_wait);
    EXPECT_EQ(cfg->UpdateSource, "");  // the runner reports its defaults
    EXPECT_EQ(cfg->UpdateBinary, "");
  }
}

TEST_F(StartTest, FatalLines) {
  // A negative pin gets through LoadConfig and is refused only when the pin is resolved, so its
  // message starts with "update:" and not "load config:".
  const std::string negative = Write(R"({"updatePin": -3})");
  const std::string session = Write(R"({"session": {}})");
  // An empty object is enough for the cases that must pass loading and fail at a later step: the
  // pin flag or the first wait.
  const std::string good = Write("{}");
  struct Case {
    Flags flags;
    std::string want;
    std::map<std::string, std::string> env = {};
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"", "", ""}, "--config is required"},
      {{negative, "", ""},
       "update: updatePin -3 in the config is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {{good, "", "007"},
       "update: --update-pin \"007\" is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {{good, "", "+5"},
       "update: --update-pin \"+5\" is not a build number: give a decimal build such as 1520, or 0 for no pin"},
      {{session, "", ""},
       base::Sprintf("load config: config %q: \"session\" is set but has no transport: a SessionTransport is an "
                     "interface, so it cannot come from a config file and must be supplied by the process that "
                     "builds this Config", session)},
      {{dir_ + "/none.json", "", ""},
       base::Sprintf("load config: open config %q: open %s/none.json: no such file or directory", dir_ + "/none.json",
                     dir_)},
      {{good, "", ""}, "ZELTO_SELF_UPDATE_FIRST_WAIT must be a positive duration such as 30s, got \"soon\"",
       {{"ZELTO_SELF_UPDATE_FIRST_WAIT", "soon"}}},
      {{good, "", ""}, "ZELTO_SELF_UPDATE_FIRST_WAIT must be a positive duration such as 30s, got \"0s\"",
       {{"ZELTO_SELF_UPDATE_FIRST_WAIT", "0s"}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto cfg = PrepareConfig(c.flags, envOf(c.env));
    ASSERT_FALSE(cfg.has_value()) << c.want;
    // The whole text is compared, not a part, because it becomes the fatal line as it stands.
    // "007" and "+5" are there because a lenient number parser would accept them.
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

TEST_F(StartTest, TheProgramsExits) {
  const std::string good = Write(R"({"name": "seat-1", "coordinator": "http://127.0.0.1:9"})");
  const std::string session = Write(R"({"session": {}})");
  // RE2's dot does not match a newline, so a full match proves that exactly one timestamped line
  // was written, not merely that one is present.
  const RE2 logged(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

  auto [none_rc, none_err] = Run({});
  EXPECT_EQ(none_rc, 1);
  EXPECT_TRUE(RE2::FullMatch(none_err, logged)) << none_err;
  EXPECT_THAT(none_err, EndsWith(" --config is required\n"));

  auto [sess_rc, sess_err] = Run({"-config", session});
  EXPECT_EQ(sess_rc, 1);
  EXPECT_THAT(sess_err, HasSubstr("load config: config \"" + session + "\": \"session\" is set but has no transport"));

  // Mixes a double dash with an equals sign and a single dash with a separate value, so both
  // spellings of a flag are exercised in one run.
  auto [pin_rc, pin_err] = Run({"--config=" + good, "-update-pin", "007"});
  EXPECT_EQ(pin_rc, 1);
  EXPECT_THAT(pin_err, EndsWith(" update: --update-pin \"007\" is not a build number: give a decimal build such as "
                                "1520, or 0 for no pin\n"));

  auto [bad_rc, bad_err] = Run({"-wake-later"});
  // A command line that does not parse exits with 2, while a start that fails later exits with 1.
  EXPECT_EQ(bad_rc, 2);
  EXPECT_THAT(bad_err, HasSubstr("flag provided but not defined: -wake-later"));

  // The wake flags read no configuration (a fresh home has nothing
  // installed, which is no failure); the dry run alone is no command.
  auto [status_rc, status_err] = Run({"-wake-status"});
  EXPECT_EQ(status_rc, 0);
  EXPECT_EQ(status_err, "");
  // A converge stamps payload files with this build's version, so a build
  // without its commit refuses before changing anything.
  auto [both_rc, both_err] = Run({"-wake-status", "--wake-converge", "-wake-dry-run"});
  // A version text ending in ".unknown" means a build without its commit, so the expected outcome
  // follows from how the tests were built. The other branch also shows that a dry converge in an
  // empty home exits 0 and leaves standard error empty.
  if (version::Text().ends_with(".unknown")) {
    EXPECT_EQ(both_rc, 1);
    EXPECT_THAT(both_err, HasSubstr("refusing to stamp build"));
  } else {
    EXPECT_EQ(both_rc, 0);
    EXPECT_EQ(both_err, "");
  }
  auto [dry_rc, dry_err] = Run({"-wake-dry-run"});
  EXPECT_EQ(dry_rc, 1);
  EXPECT_THAT(dry_err, EndsWith(" --config is required\n"));

  // Help is not an error: it exits 0, and its text goes to standard error, where the flag
  // descriptions are looked for.
  auto [help_rc, help_err] = Run({"-h"});
  EXPECT_EQ(help_rc, 0);
  EXPECT_THAT(help_err, HasSubstr("print which role-wake payload this seat is running, and exit"));
  EXPECT_THAT(help_err, HasSubstr("refresh the role-wake payload once and exit"));
  EXPECT_THAT(help_err, HasSubstr("with -wake-converge: decide and report, write nothing"));
  EXPECT_THAT(help_err, HasSubstr("path to the runner config JSON (required)"));
  EXPECT_THAT(help_err, HasSubstr("override the coordinator URL from config"));

  // Parsing stops at the first plain argument, so the bad pin after "ignored" is not seen;
  // otherwise this run would end with the "update:" line. The config has no endpoints, which makes
  // the runner's creation fail before any coordinator is contacted. The token is passed in to show
  // that it does not turn up in the log.
  auto [ok_rc, ok_err] = Run({"-config", good, "ignored", "-update-pin", "007"}, {"ZELTO_TOKEN=zlk_secret"});
  EXPECT_EQ(ok_rc, 1);
  EXPECT_TRUE(RE2::FullMatch(ok_err, logged)) << ok_err;
  EXPECT_THAT(ok_err, EndsWith(" create runner: runner has no endpoints and no render target: nothing to do\n"));
  EXPECT_THAT(ok_err, ::testing::Not(HasSubstr("zlk_secret")));

  auto version = base::RunProgram({.Argv = {ZK_RUNNER_BIN, "version"}});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->ExitCode, 0);
  // Only the leading part is compared, as what follows the plus sign depends on the build.
  EXPECT_THAT(version->Stdout, ::testing::StartsWith("0.1.0+"));
}

TEST_F(StartTest, WakeCommandsExitByWhatTheyFound) {
  using wake::Outcome;
  // Makes a Status operation that returns one line for each given state and ignores the options.
  auto status = [](std::vector<std::string> states) {
    return [states](const wake::ConvergeOptions&) {
      std::vector<wake::StatusLine> lines;
      for (const auto& st : states) lines.push_back({.Name = "f-" + st, .Path = "/p", .State = st});
      return lines;
    };
  };
  // Makes a Converge operation. A default base::Error tests as false, so the results are returned
  // unless the case supplies an error. The outcomes come back in the order given.
  auto converge = [](std::vector<Outcome> outcomes, base::Error fails = {}) {
    return [outcomes, fails](const wake::ConvergeOptions& o) -> base::Result<std::vector<wake::Result>> {
      if (fails) return base::Fail(fails);
      std::vector<wake::Result> out;
      for (Outcome x : outcomes) out.push_back({.Name = o.DryRun ? "dry" : "wet", .Outcome = x});
      return out;
    };
  };
  // Printing the number of results shows in the output that the converge's list was handed on to
  // the report.
  auto report = [](const std::vector<wake::Result>& rs) { return "report of " + std::to_string(rs.size()) + "\n"; };
  struct Case {
    std::string name;
    Flags flags;
    wake::Ops ops;
    int code;
    // An empty out means the output is not checked for that case, while err is compared each time,
    // so an empty err demands silence on the error stream.
    std::string out, err;
  };
  Flags st, cv, dry;
  st.WakeStatus = true;
  cv.WakeConverge = true;
  // Both switches are set to prove that the converge wins. The converge cases supply no Status
  // operation, so taking the status branch would not give the expected result.
  cv.WakeStatus = true;
  dry.WakeConverge = true;
  dry.WakeDryRun = true;
  // The closing line that WakeCommand adds for version "V" and no results; the empty dry run
  // expects it straight after "report of 0".
  const std::string line0 =
      "role-wake converge (V): 0 written, 0 up-to-date, 0 absent, 0 locally modified, 0 failed, "
      "0 withheld\n";
  // clang-format off
  const std::vector<Case> cases = {
      {"status clean", st, {.Status = status({"absent", "shipped"})}, 0,
       "role-wake payload on this seat (binary build V):\n" + wake::StatusReport(status({"absent", "shipped"})({})), ""},
      {"status modified", st, {.Status = status({"shipped", "locally modified"})}, 2, "", ""},
      {"converge clean", cv, {.Converge = converge({Outcome::Written, Outcome::Withheld, Outcome::Absent}),
                              .Report = report}, 0, "", ""},
      {"converge modified", cv, {.Converge = converge({Outcome::LocallyModified, Outcome::UpToDate}),
                                 .Report = report}, 2, "", ""},
      {"converge failed beats modified", cv, {.Converge = converge({Outcome::LocallyModified, Outcome::Failed}),
                                              .Report = report}, 1, "", ""},
      {"converge error", cv, {.Converge = converge({}, base::NewError("lock busy")), .Report = report}, 1, "",
       "role-wake converge: lock busy\n"},
      {"converge empty", dry, {.Converge = converge({}), .Report = report}, 0, "report of 0\n" + line0, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(WakeCommand(c.flags, c.ops, "V", out, err), c.code) << c.name;
    if (!c.out.empty()) {
      EXPECT_EQ(out.str(), c.out) << c.name;
    }
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
  // The counts and the dry run reach the converge.
  std::ostringstream out, err;
  // The spy copies the options it is called with into this variable, so they can be examined after
  // WakeCommand returns.
  wake::ConvergeOptions seen;
  wake::Ops spy{.Converge = [&](const wake::ConvergeOptions& o) -> base::Result<std::vector<wake::Result>> {
                  seen = o;
                  return std::vector<wake::Result>{
                      {.Name = "a", .Outcome = Outcome::Written},
                      {.Name = std::string(wake::kSettingsResultName), .Outcome = Outcome::Written}};
                },
                .Report = report};
  // WakeCommand finds the home directory through HOME in this very process, so the old value is
  // kept and put back at the end. Only EXPECT checks lie between, so a failing one does not skip
  // the restoration.
  const char* had = std::getenv("HOME");
  const std::string saved = had ? had : "";
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(WakeCommand(dry, spy, "V", out, err), 0);
  EXPECT_TRUE(seen.DryRun);
  EXPECT_EQ(seen.Version, "V");
  // BinDir is compared with the one derived from dir_, which shows that the options were built
  // from the HOME set above.
  EXPECT_EQ(seen.BinDir, wake::DefaultOptions(dir_, "V").BinDir);
  // The result under kSettingsResultName is counted with the file, giving 2 written rather than 1.
  EXPECT_THAT(out.str(), HasSubstr("role-wake converge (V): 2 written, 0 up-to-date"));
  // Without HOME the command gives up before it calls any operation, so the exit is 1 even though
  // the Status fake would succeed.
  unsetenv("HOME");
  std::ostringstream none_out, none_err;
  EXPECT_EQ(WakeCommand(st, {.Status = status({})}, "V", none_out, none_err), 1);
  EXPECT_EQ(none_err.str(), "cannot resolve home dir: $HOME is not defined\n");
  if (had) setenv("HOME", saved.c_str(), 1);
}

// The program started on its own, standard error to a file, for a test that
// signals it.
class Started {
 public:
  Started(const std::vector<std::string>& args, const std::string& err_path) : err_path_(err_path) {
    std::vector<std::string> argv = {ZK_RUNNER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers refer into the strings of argv, which must therefore stay unchanged and alive
    // until posix_spawn has returned. The null pointer added next ends the list.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the file as its own descriptor 2, so the log can be read by path while the
    // program is still running.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // An empty standard input keeps the program from reading the terminal of whoever runs the
    // tests.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A failed ASSERT leaves the test early, so the child is killed and reaped here. After Wait,
  // pid_ is -1 and nothing is done.
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Call it before Wait: afterwards pid_ is -1, which kill takes as every process the caller may
  // signal.
  void Signal(int sig) const { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // The exit status; -1 when a signal ended it.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so it is dropped and the destructor
    // will not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads the file from the start at each call, so while the program runs it returns the log so
  // far.
  std::string Err() const {
    std::ifstream in(err_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
};

TEST_F(StartTest, RunsTheSeatUntilAStopSignal) {
  client::testing::FakeCoordinator coord;
  // The answers set up here carry the seat through registration and its endpoint to the point
  // where it asks for work.
  coord.Registers("w1");
  coord.Accepts("PUT", "/workers/w1/metadata");
  coord.On("POST", "/endpoints", client::testing::Answer::JSON(200, R"({"id":"e1","workerId":"w1"})"));
  coord.On("GET", "/tasks?status=claimed&worker=w1", client::testing::Answer::JSON(200, "[]"));
  coord.HasNothingFor("w1");
  const std::string cfg = Write(base::Sprintf(
      R"({"name": "seat-1", "coordinator": %q, "token": "zlk_file", "pollIntervalSec": 1,
          "endpoints": [{"provider": "openai", "baseURL": "http://127.0.0.1:9/v1", "model": "m",
                         "costInPerMtok": 1, "costOutPerMtok": 1}]})",
      coord.URL()));
  Started seat({"-config", cfg}, dir_ + "/seat.err");
  // A loaded machine takes its time to start the seat and reach its first poll.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       coord.To("GET", "/next?worker=w1").empty() && std::chrono::steady_clock::now() < until;) {
    // Looks every 10 ms for up to 60 seconds. The loop ends on the first poll or on the deadline,
    // and the assertion after it tells the two apart, showing the seat's log when no poll came.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(coord.To("GET", "/next?worker=w1").empty()) << seat.Err();
  // A second runner on the same seat would claim as the same worker.
  auto [rc, err] = Run({"-config", cfg});
  EXPECT_EQ(rc, 1);
  // The pid in the message comes from the lock file beside the shared config, so it must be that
  // of the seat started above.
  EXPECT_THAT(err, EndsWith(" another zelto-runner runs the seat of " + cfg + " (pid " + std::to_string(seat.Pid()) +
                            "); stop it before starting this one\n"));
  // Still a single registration: the second process was turned away at the lock before it reached
  // the coordinator.
  EXPECT_EQ(coord.To("POST", "/workers/register").size(), 1u);
  // The second signal waits for the stop the first began.
  seat.Signal(SIGTERM);
  seat.Signal(SIGINT);
  // Wait gives -1 for a process that a signal ended, so 0 shows that both signals were handled and
  // the stop ran to completion.
  EXPECT_EQ(seat.Wait(), 0) << seat.Err();
  EXPECT_THAT(seat.Err(), HasSubstr(" zelto-runner starting: coordinator=" + coord.URL() + " name=seat-1\n"));
  EXPECT_THAT(seat.Err(), EndsWith(" zelto-runner: stopped\n"));
}

// A stop while the seat waits on the coordinator cuts that call short; the
// cut is the stop, and neither it nor the heartbeat after it is logged as a
// failed call. The local model server is down, so the seat marks its
// endpoint unavailable, and the coordinator is slow to take that.
TEST_F(StartTest, AStopMidCallLogsNoFailureForTheCallItCutShort) {
  client::testing::FakeCoordinator coord;
  coord.Registers("w1");
  coord.Accepts("PUT", "/workers/w1/metadata");
  coord.On("POST", "/endpoints", client::testing::Answer::JSON(200, R"({"id":"e1","workerId":"w1"})"));
  coord.On("GET", "/tasks?status=claimed&worker=w1", client::testing::Answer::JSON(200, "[]"));
  coord.Accepts("POST", "/workers/w1/heartbeat");
  client::testing::Answer slow = client::testing::Answer::Text(204);
  // The answer is held back for 60 seconds, so the call is still open when SIGTERM arrives just
  // after the request is seen.
  slow.Delay = std::chrono::seconds(60);
  coord.On("POST", "/endpoints/e1/available", slow);
  const std::string cfg = Write(base::Sprintf(
      R"({"name": "seat-1", "coordinator": %q, "token": "zlk_file", "pollIntervalSec": 1,
          "endpoints": [{"provider": "ollama", "baseURL": "http://127.0.0.1:9", "model": "m"}]})",
      coord.URL()));
  Started seat({"-config", cfg}, dir_ + "/seat.err");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       coord.To("POST", "/endpoints/e1/available").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(coord.To("POST", "/endpoints/e1/available").empty()) << seat.Err();
  // Marks the end of the log before the signal, so that only what the stop itself writes is
  // examined.
  const std::size_t before = seat.Err().size();
  seat.Signal(SIGTERM);
  EXPECT_EQ(seat.Wait(), 0) << seat.Err();
  const std::string after = seat.Err().substr(before);
  EXPECT_THAT(after, ::testing::Not(HasSubstr("canceled"))) << after;
}

TEST_F(StartTest, ARunnerErrorIsFatal) {
  client::testing::FakeCoordinator coord;
  // The refusal comes at registration, after the runner was created and the seat locked, so the
  // failure is one that runner::Run returns.
  coord.Refuses("POST", "/workers/register", 403, "forbidden: requires role runner");
  const std::string cfg = Write(R"({"name": "seat-1", "token": "zlk_file",
      "endpoints": [{"provider": "openai", "baseURL": "http://127.0.0.1:9/v1", "model": "m"}]})");
  const std::string with_password = "http://ops:hunter2@" + coord.URL().substr(7);
  auto [rc, err] = Run({"-config", cfg, "-coordinator", with_password});
  EXPECT_EQ(rc, 1);
  // The logged address equals the plain one: the user and password given on the command line have
  // been taken out.
  EXPECT_THAT(err, HasSubstr(" zelto-runner starting: coordinator=" + coord.URL() + " name=seat-1\n"));
  EXPECT_THAT(err, EndsWith(" runner: register worker: POST /workers/register: 403: forbidden: "
                            "requires role runner\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("hunter2")));
}

// A coordinator's refusal reaches the log, and the log reaches a terminal:
// its control characters are written out, never passed on.
TEST_F(StartTest, AHostileCoordinatorsTextReachesTheLogWrittenOut) {
  // body is what the coordinator sends, and shown is how the log must spell it.
  struct Row {
    std::string name, body, shown;
  };
  const std::vector<Row> rows = {
      {"window title, clear, bell", "no\x1b]0;owned\x07\x1b[2J", "no\\x1b]0;owned\\x07\\x1b[2J"},
      {"carriage return over the line", "refused\rregistered as worker w1", "refused\\rregistered as worker w1"},
      {"C1 control and a bidi override",
       "a\xc2\x9b"
       "2Jb\u202e",
       "a\\u009b2Jb\\u202e"},
  };
  for (const Row& row : rows) {
    client::testing::FakeCoordinator coord;
    coord.Refuses("POST", "/workers/register", 403, row.body);
    const std::string cfg = Write(R"({"name": "seat-1", "token": "zlk_file",
        "endpoints": [{"provider": "openai", "baseURL": "http://127.0.0.1:9/v1", "model": "m"}]})");
    auto [rc, err] = Run({"-config", cfg, "-coordinator", coord.URL()});
    EXPECT_EQ(rc, 1) << row.name;
    EXPECT_THAT(err, HasSubstr("403: " + row.shown)) << row.name;
    // Read as unsigned, bytes from 0x80 up stay large; as signed values they could be negative and
    // pass for control characters below 0x20. The newline is exempt because it ends each log line.
    for (unsigned char c : err) {
      if (c == '\n') continue;
      ASSERT_FALSE(c < 0x20 || c == 0x7f) << row.name << ": raw control character " << int(c) << " in\n" << err;
    }
    // The byte loop lets everything from 0x80 up through, so the C1 control and the bidi override
    // are looked for by their encoded form.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("\xc2\x9b"))) << row.name;
    EXPECT_THAT(err, ::testing::Not(HasSubstr("\u202e"))) << row.name;
  }
}

}  // namespace
}  // namespace zk::runnerprog
