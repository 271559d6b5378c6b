// The setup commands in process: the profile, runner.json and the unit
// against their golden bytes, the service steps against stand-in
// loginctl/systemctl programs, and join and update against a loopback
// coordinator that a test scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "base/file.h"
#include "base/host.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/setup/setup.h"
#include "cli/setup/setup_internal.h"
#include "contain/isolation.h"
#include "httpc/fakeserver_test.h"
#include "mail/env_test.h"
#include "seat/config.h"
#include "seat/config_internal.h"

namespace zk::cli {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The deadline of a step whose stand-in hangs: the stand-ins before it and
// its own log line take a shell start, far less than this even on a loaded
// machine, and its sleep of an hour far more.
constexpr std::chrono::seconds kHungStepDeadline{10};

// Uses lstat, so a symlink reports its own mode and not its target's. A missing path gives 0,
// which matches none of the modes the tests expect. The mask drops the file type bits and keeps
// the permission, setuid, setgid and sticky bits.
mode_t setupModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives a marker in place of an error, so a comparison with the wanted bytes fails with a readable
// difference when the file is missing and callers need no check of their own.
std::string setupRead(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<unreadable>";
}

TEST(SetupInit, JoinTokenNameIsTheUTCTime) {
  // 2024-03-05 07:08:09 UTC
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1709622489));
  // 1709622489 seconds after the epoch is 07:08:09 on 5 March 2024. Month, day and hour each have
  // one digit here, so the expected name also pins the zero padding.
  EXPECT_EQ(joinTokenName(at), "runner-join-20240305-070809");
}

// With no key set the endpoint list must be null and not an empty array; with both set, openai
// comes before grok. One key alone gives a list of one.
TEST(SetupInit, ProfileTakesTheHostedKeysThatAreSetInOrder) {
  struct Case {
    std::string openai, xai;
    std::string json;
  };
  // The shared prefix stops right after the colon of the last field, so each case below adds only
  // that field's value and the closing brace.
  const std::string head =
      R"({"capabilities":["can-execute"],"frontierRefInPerMtok":3,"frontierRefOutPerMtok":15,"pollIntervalSec":3,)"
      R"("heartbeatIntervalSec":30,"workerStaleTtlSec":300,"frontierEndpoints":)";
  const std::string openai =
      R"({"provider":"openai","baseURL":"","model":"gpt-4o","apiKey":"sk-o","tier":5,"costInPerMtok":0,)"
      R"("costOutPerMtok":0})";
  const std::string grok =
      R"({"provider":"grok","baseURL":"","model":"grok-2","apiKey":"xk","tier":5,"costInPerMtok":0,)"
      R"("costOutPerMtok":0})";
  const Case cases[] = {
      {"", "", head + "null}"},
      {"sk-o", "xk", head + "[" + openai + "," + grok + "]}"},
      {"", "xk", head + "[" + grok + "]}"},
      {"sk-o", "", head + "[" + openai + "]}"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) { return std::string(name) == "OPENAI_API_KEY" ? c.openai : c.xai; };
    auto got = base::json::Marshal(initProfile(env));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.json) << c.openai << "/" << c.xai;
  }
}

// Builds the profile that the scripted /enroll route serves. With both flags false the
// capabilities and the hosted endpoints stay unset, which is what produces the two nulls in the
// bare golden. WorkerStaleTTLSec is filled in although neither runner.json golden has a field for
// it.
wire::EnrollProfile setupProfile(bool with_caps, bool with_hosted) {
  wire::EnrollProfile p;
  if (with_caps) p.Capabilities = {"can-execute"};
  p.FrontierRefInPerMtok = 3;
  p.FrontierRefOutPerMtok = 15;
  p.PollIntervalSec = 3;
  p.HeartbeatIntervalSec = 30;
  p.WorkerStaleTTLSec = 300;
  if (with_hosted) {
    wire::ProfileEndpoint e;
    e.Provider = "openai";
    e.BaseURL = "https://api.example";
    e.Model = "gpt-4o";
    e.APIKey = "sk-1";
    e.Tier = 5;
    e.CostInPerMtok = 2.5;
    e.CostOutPerMtok = 10;
    // The price of 2.5 checks that a fraction survives, and the price of 10 that a whole number is
    // written without a decimal point.
    p.FrontierEndpoints = std::vector<wire::ProfileEndpoint>{e};
  }
  return p;
}

const char* const kSetupFullJSON = R"({
  "coordinator": "http://coord:7000",
  "token": "tok",
  "name": "box1",
  "host": "box1",
  "capabilities": [
    "can-execute"
  ],
  "endpoints": [
    {
      "provider": "ollama",
      "baseURL": "http://localhost:11434",
      "model": "llama3:8b",
      "apiKey": "",
      "tier": 3,
      "costInPerMtok": 0,
      "costOutPerMtok": 0
    },
    {
      "provider": "openai",
      "baseURL": "https://api.example",
      "model": "gpt-4o",
      "apiKey": "sk-1",
      "tier": 5,
      "costInPerMtok": 2.5,
      "costOutPerMtok": 10
    }
  ],
  "pollIntervalSec": 3,
  "heartbeatIntervalSec": 30,
  "frontierRefInPerMtok": 3,
  "frontierRefOutPerMtok": 15
})";

// The golden for a profile that lists nothing on a machine without a host name. The name falls
// back to "runner", the "host" key is left out altogether, and the two empty lists are written as
// null.
const char* const kSetupBareJSON = R"({
  "coordinator": "http://coord:7000",
  "token": "tok",
  "name": "runner",
  "capabilities": null,
  "endpoints": null,
  "pollIntervalSec": 3,
  "heartbeatIntervalSec": 30,
  "frontierRefInPerMtok": 3,
  "frontierRefOutPerMtok": 15
})";

TEST(SetupJoin, RunnerConfigBytes) {
  struct Case {
    std::string what, name, host;
    bool caps, hosted;
    std::vector<std::string> models;
    std::string want;
  };
  const Case cases[] = {
      {"local then hosted, name from the host", "", "box1", true, true, {"llama3:8b"}, kSetupFullJSON},
      {"nothing to list, no host", "", "", false, false, {}, kSetupBareJSON},
  };
  for (const auto& c : cases) {
    // The Ollama URL is passed in both cases, so the bare case also shows that an address without
    // models yields no endpoint.
    auto got = encodeJoinConfig(joinConfig("http://coord:7000", "tok", c.name, c.host, setupProfile(c.caps, c.hosted),
                                           "http://localhost:11434", c.models));
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // A given name wins over the host name, with a host and without one. The empty name in the table
  // above takes "box1" from the host.
  EXPECT_EQ(joinConfig("u", "t", "mine", "box1", {}, "", {}).Name, "mine");
  EXPECT_EQ(joinConfig("u", "t", "mine", "", {}, "", {}).Name, "mine");
}

TEST(SetupJoin, SystemdWords) {
  // Pairs a path with the word ExecStart needs. A plain path stays bare; a blank, tab, quote,
  // backslash, apostrophe, percent or dollar sign puts the word in double quotes. Inside them a
  // quote or backslash gets a backslash, while % and $ are doubled because systemd would otherwise
  // expand them as a specifier or a variable. So /x/100% becomes "/x/100%%", and the tab is kept
  // as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/bin/zelto-runner", "/usr/local/bin/zelto-runner"},
      {"zelto-runner", "zelto-runner"},
      {"/home/a b/.zelto/runner.json", "\"/home/a b/.zelto/runner.json\""},
      {"/x/\"q\"", "\"/x/\\\"q\\\"\""},
      {"/x\\y", "\"/x\\\\y\""},
      {"/x/100%", "\"/x/100%%\""},
      {"/x/$HOME", "\"/x/$$HOME\""},
      {"/x/it's", "\"/x/it's\""},
      {"/x/a\tb", "\"/x/a\tb\""},
  };
  for (const auto& [path, word] : cases) EXPECT_EQ(systemdWord(path), word) << path;
}

TEST(SetupJoin, ServiceUnitBytes) {
  EXPECT_EQ(serviceUnit("/opt/zk/zelto-runner", "/home/u/.zelto/runner.json"),
            "[Unit]\n"
            "Description=ZeltoKorva runner\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/opt/zk/zelto-runner --config /home/u/.zelto/runner.json\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // The newlines at both ends of the wanted text pin the whole line: the program name stays bare
  // and only the config path, which holds a blank, is quoted.
  EXPECT_THAT(serviceUnit("zelto-runner", "/home/a b/.zelto/runner.json"),
              HasSubstr("\nExecStart=zelto-runner --config \"/home/a b/.zelto/runner.json\"\n"));
}

TEST(SetupDigest, FileDigests) {
  // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/zksetup-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the digest reads it. The tests below write their files in the same way.
  std::ofstream(dir + "/abc") << "abc";
  std::ofstream(dir + "/big") << std::string(200000, 'z');
  EXPECT_EQ(fileSHA256(dir + "/abc").value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The large file is compared with the digest of the same 200000 bytes hashed in memory, so
  // hashing from disk must neither lose nor repeat a part.
  EXPECT_EQ(fileSHA256(dir + "/big").value_or(""), base::Sha256Hex(std::string(200000, 'z')));
  auto missing = fileSHA256(dir + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir + "/none: no such file or directory");
  // On Linux a directory can be opened for reading and only the read itself fails, so the message
  // says "read" where the missing file above says "open".
  auto isdir = fileSHA256(dir);
  ASSERT_FALSE(isdir.has_value());
  EXPECT_EQ(isdir.error().Message(), "read " + dir + ": is a directory");
  fs::remove_all(dir);

  // Text shorter than twelve characters comes back whole; a full digest of 64 characters is cut to
  // its first twelve.
  EXPECT_EQ(shortDigest("abc"), "abc");
  EXPECT_EQ(shortDigest("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), "ba7816bf8f01");
}

// A temporary HOME and PATH, the service deadline and the host name put
// back afterwards; stand-in programs written into a bin directory.
class SetupEnv : public mail::testing::EnvTest {
 protected:
  // The order matters. The base fixture runs first because bin_ is built from home_, and sleep
  // must be looked up while the real PATH is still in force. After the last line PATH holds
  // nothing but bin_, so a test cannot reach the machine's own systemctl or loginctl.
  void SetUp() override {
    EnvTest::SetUp();
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    if (auto sleep = base::LookPath("sleep")) sleep_ = *sleep;
    bin_ = home_ + "/bin";
    fs::create_directories(bin_);
    setenv("PATH", bin_.c_str(), 1);
  }
  // PATH, the step deadline and the host name source belong to the whole process, so a value left
  // behind would reach the tests that run after this one. The base fixture is torn down last, the
  // reverse of the set-up.
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    setServiceStepTimeoutForTest(kServiceStepTimeout);
    setHostnameSourceForTest({});
    EnvTest::TearDown();
  }
  // A program on PATH that appends its name and arguments to the log, then
  // runs body (a shell fragment; "exit 0" when empty).
  void StandIn(const std::string& name, const std::string& body) {
    const std::string p = bin_ + "/" + name;
    // The name and the log path are fixed when the script is written, while $* is expanded when it
    // runs. The line is logged before the body, so a program that fails or hangs still leaves its
    // trace. A second call for the same name truncates the script and so changes its behaviour.
    // The scripts get by with shell built-ins, since PATH offers them nothing but bin_.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> \"" << Log() << "\"\n"
                     << (body.empty() ? "exit 0" : body) << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Log() const { return home_ + "/standins.log"; }
  std::string Logged() const { return fs::exists(Log()) ? setupRead(Log()) : ""; }

  std::string saved_path_, bin_, sleep_;
};

// Pins the order loginctl, daemon-reload, enable, and where it stops. A loginctl that fails or is
// missing changes nothing, while a failed systemctl step ends the sequence and prints the commands
// still to be run by hand.
TEST_F(SetupEnv, InstallServiceSteps) {
  const std::string reload = "systemctl --user daemon-reload\n";
  const std::string enable = "systemctl --user enable --now zelto-runner\n";
  const std::string manual_reload = "  systemctl --user daemon-reload && systemctl --user enable --now zelto-runner\n";
  struct Case {
    std::string what;
    std::optional<std::string> loginctl, systemctl;  // nullopt: not on PATH
    bool installed;
    std::string log, out;
    // Every step that ends gets the product's deadline, however loaded the
    // machine; the hung one a short deadline that its endless sleep meets
    // whatever the machine's speed.
    std::chrono::nanoseconds deadline = kServiceStepTimeout;
  };
  // In "enable fails", $1 is --user and $2 the verb, so daemon-reload gets through and only enable
  // exits with 1. In the hung case exec turns the shell into sleep itself, so the kill at the
  // deadline hits the sleeping process and leaves no child behind; sleep_ is a full path because
  // the narrowed PATH has no sleep. Its log ends with the reload line, as enable is not tried
  // after that.
  const Case cases[] = {
      {"both answer", "", "", true, "loginctl enable-linger\n" + reload + enable, ""},
      {"linger refused is ignored", "exit 1", "", true, "loginctl enable-linger\n" + reload + enable, ""},
      {"no loginctl is ignored", std::nullopt, "", true, reload + enable, ""},
      {"daemon-reload fails", "", "exit 1", false, "loginctl enable-linger\n" + reload,
       "systemd not available (exit status 1); run manually:\n" + manual_reload},
      {"enable fails", "", "case \"$2\" in enable) exit 1;; esac", false, "loginctl enable-linger\n" + reload + enable,
       "could not start service (exit status 1); run:\n  systemctl --user enable --now zelto-runner\n"},
      {"a hung user manager", "", "exec " + sleep_ + " 3600", false, "loginctl enable-linger\n" + reload,
       "systemd not available (signal: killed); run manually:\n" + manual_reload, kHungStepDeadline},
      {"neither on PATH", std::nullopt, std::nullopt, false, "",
       "systemd not available (exec: \"systemctl\": executable file not found in $PATH); run manually:\n" +
           manual_reload},
  };
  const std::string unit = home_ + "/.config/systemd/user/zelto-runner.service";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing. A program left in bin_ would break the cases that need it
    // absent, and an old log or unit file would satisfy the checks below without this run having
    // written them.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::remove(Log());
    fs::remove_all(home_ + "/.config");
    if (c.loginctl) StandIn("loginctl", *c.loginctl);
    if (c.systemctl) StandIn("systemctl", *c.systemctl);
    setServiceStepTimeoutForTest(c.deadline);
    std::ostringstream out, err;
    // The return value says whether the service was enabled and started, not whether the unit was
    // written: the file checks below hold for the failing cases as well.
    EXPECT_EQ(installService("/opt/zk/zelto-runner", home_ + "/.zelto/runner.json", out, err), c.installed);
    EXPECT_EQ(Logged(), c.log);
    EXPECT_EQ(out.str(), c.out);
    // The unit is in place whatever systemd made of it.
    EXPECT_EQ(setupRead(unit), serviceUnit("/opt/zk/zelto-runner", home_ + "/.zelto/runner.json"));
    // The unit and its directory are readable by others, unlike runner.json, which holds the token
    // and is checked for 0600 in the join tests.
    EXPECT_EQ(setupModeOf(unit), 0644u);
    EXPECT_EQ(setupModeOf(home_ + "/.config/systemd/user"), 0755u);
  }
}

TEST_F(SetupEnv, InstallServiceWithoutAHomeOrAUnitDirectory) {
  StandIn("systemctl", "");
  std::ostringstream out, err;
  // Without HOME there is no place for the unit. The function returns false and says nothing, so
  // both streams are still empty when the second half reuses them.
  unsetenv("HOME");
  EXPECT_FALSE(installService("/x/zelto-runner", "/x/runner.json", out, err));
  EXPECT_EQ(out.str() + err.str(), "");
  setenv("HOME", home_.c_str(), 1);
  // A plain file at .config makes creating the directories below it fail whatever user runs the
  // test, which removing permissions would not do for root.
  std::ofstream(home_ + "/.config") << "a file where the directory goes";
  EXPECT_FALSE(installService("/x/zelto-runner", "/x/runner.json", out, err));
  EXPECT_THAT(err.str(), StartsWith("warning: create systemd user dir: "));
  EXPECT_EQ(out.str(), "");
  // A working systemctl has been on PATH all along, so the empty log shows that both failures
  // return before any service step.
  EXPECT_EQ(Logged(), "");
}

TEST_F(SetupEnv, ResolveExec) {
  StandIn("zk-runner-standin", "");
  EXPECT_EQ(resolveExec("zk-runner-standin"), bin_ + "/zk-runner-standin");
  // A name with a slash in it is returned untouched and need not exist. A bare name found nowhere
  // is returned unchanged too, so the caller gets something to print in either case.
  EXPECT_EQ(resolveExec("./rel/zelto-runner"), "./rel/zelto-runner");
  EXPECT_EQ(resolveExec("/abs/zelto-runner"), "/abs/zelto-runner");
  EXPECT_EQ(resolveExec("zk-no-such-runner"), "zk-no-such-runner");
  // Beside this program, when it is not on PATH.
  auto self = base::Executable();
  ASSERT_TRUE(self.has_value());
  // The process id keeps two test runs that share one build directory from using the same name.
  const std::string beside = base::DirPath(*self) + "/zk-setup-beside-" + std::to_string(::getpid());
  // The file gets no execute permission, so the lookup beside the program goes by the file being
  // there and not by whether it can run.
  std::ofstream(beside) << "x";
  EXPECT_EQ(resolveExec(base::BasePath(beside)), beside);
  fs::remove(beside);
}

// The coordinator side of join and update, scripted.
class SetupCoord : public SetupEnv {
 protected:
  // Hands a command the fixture's own streams. Their text adds up over the commands of one test,
  // so a test that compares a later command's exact output clears out_ first.
  Streams IO() { return Streams{in_, out_, err_}; }
  // Gives the header of the first request to the target. A test that sends several to one route
  // has to index Requests() for the later ones. The marker keeps "never asked" apart from a header
  // value.
  std::string Auth(const std::string& target) const {
    for (const auto& r : coord_.Requests()) {
      if (r.Target == target) return r.Get("Authorization");
    }
    return "<not requested>";
  }
  // Counts by target alone, whatever the method.
  size_t Count(const std::string& target) const {
    size_t n = 0;
    for (const auto& r : coord_.Requests()) n += r.Target == target ? 1 : 0;
    return n;
  }

  FakeServer coord_, ollama_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  // The frame's client points at a port where nothing listens. A command that used it in place of
  // the URL it was given would fail to connect, and its token differs from those the tests pass by
  // flag.
  Client frame_{"http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort()), "frame-token"};
  const base::Context ctx_;
};

TEST_F(SetupCoord, JoinRefusesBeforeAnyRequest) {
  // The URL is checked before the token: with both missing, only the URL is asked for. An empty
  // --token= counts as no token.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--token", "t"}, "coordinator URL is required: zelto runner join <url> --token <t>"},
      {{}, "coordinator URL is required: zelto runner join <url> --token <t>"},
      {{coord_.URL()}, "--token is required"},
      {{coord_.URL(), "--token="}, "--token is required"},
  };
  for (const auto& [args, want] : cases) {
    auto r = CmdRunnerJoin(ctx_, frame_, args, IO());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_TRUE(coord_.Requests().empty());
  // Not even the directory is made when the arguments are refused.
  EXPECT_FALSE(fs::exists(home_ + "/.zelto"));
}

std::string setupReplaced(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, since an empty one matches at
  // every position and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST_F(SetupCoord, JoinWritesRunnerJsonOwnerOnly) {
  coord_.On("GET", "/enroll", Answer::JSON(200, *base::json::Marshal(setupProfile(true, true))));
  coord_.On("GET", "/session", Answer::JSON(200, R"({"username":"join","role":"runner"})"));
  ollama_.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"llama3:8b"}]})"));
  setHostnameSourceForTest([] { return base::Result<std::string>("box1"); });
  // An older, looser file is replaced and tightened.
  const std::string path = Write(".zelto/runner.json", "old", fs::perms(0644));
  fs::permissions(home_ + "/.zelto", fs::perms(0755));
  auto r = CmdRunnerJoin(
      ctx_, frame_, {coord_.URL(), "--token", "tok", "--ollama", ollama_.URL(), "--runner-bin", "/opt/zk/zelto-runner"},
      IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Auth("/enroll"), "Bearer tok");
  // The servers listen on ports chosen at run time, so their URLs are put into the golden before
  // the comparison.
  std::string want = setupReplaced(kSetupFullJSON, "http://coord:7000", coord_.URL());
  want = setupReplaced(want, "http://localhost:11434", ollama_.URL());
  EXPECT_EQ(setupRead(path), want);
  EXPECT_EQ(setupModeOf(path), 0600u);
  // The two endpoints are the single model Ollama lists and the single hosted one of the profile.
  // The runner path has a slash, so it is printed as given although no such file exists.
  EXPECT_EQ(out_.str(),
            "wrote runner config to " + path +
                " (2 endpoints)\ncapabilities: can-execute\nstart it with:  /opt/zk/zelto-runner --config " + path +
                "\n");
  // What the older file held cannot be read, so none of it is kept.
  EXPECT_THAT(err_.str(), StartsWith("warning: decode " + path + ": "));
  EXPECT_THAT(err_.str(), HasSubstr(" — its settings are not kept\n"));
  // The runner reads what join wrote.
  auto loaded = seat::LoadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Token, "tok");
  ASSERT_EQ(loaded->Endpoints.size(), 2u);
  // Index 1 is the hosted endpoint, as the local ones are written first; its key must come through
  // unchanged.
  EXPECT_EQ(loaded->Endpoints[1].APIKey, "sk-1");
}

TEST_F(SetupCoord, JoinWithoutOllamaOrAHostNameOrAProfileToReadIn) {
  coord_.On("GET", "/enroll", Answer::JSON(200, *base::json::Marshal(setupProfile(false, false))));
  coord_.On("GET", "/session", Answer::JSON(200, R"({"username":"join","role":"runner"})"));
  // A failing host name source is treated like an empty one: the result has to equal the bare
  // golden, with the name "runner" and no "host" key.
  setHostnameSourceForTest([] { return base::Result<std::string>(base::Fail(base::NewError("no name"))); });
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  auto r = CmdRunnerJoin(ctx_, frame_, {coord_.URL(), "--token", "tok", "--ollama", closed}, IO());
  // An Ollama that cannot be reached costs only a warning on the error stream; the join goes on
  // with no local endpoints.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(err_.str(), StartsWith("warning: no local Ollama at " + closed + " ("));
  EXPECT_THAT(err_.str(), HasSubstr(") — no local endpoints added\n"));
  const std::string path = home_ + "/.zelto/runner.json";
  EXPECT_EQ(setupRead(path), setupReplaced(kSetupBareJSON, "http://coord:7000", coord_.URL()));
  // A directory that join makes itself is closed to others.
  EXPECT_EQ(setupModeOf(home_ + "/.zelto"), 0700u);
  // A bare runner-bin that is nowhere is written as it is.
  EXPECT_EQ(out_.str(), "wrote runner config to " + path +
                            " (0 endpoints)\ncapabilities: none\nstart it with:  zelto-runner --config " + path + "\n");

  // A refused profile writes nothing.
  FakeServer refusing;
  refusing.On("GET", "/enroll", Answer::Text(403, "forbidden: requires role runner\n"));
  // The file of the successful join is removed first, so its absence at the end shows that the
  // refused join wrote nothing.
  fs::remove(path);
  r = CmdRunnerJoin(ctx_, frame_, {refusing.URL(), "--token", "tok", "--ollama", closed}, IO());
  ASSERT_FALSE(r.has_value());
  // The answer's body ends in a newline that the message must not carry.
  EXPECT_EQ(r.error().Message(),
            "get enroll profile from " + refusing.URL() + ": GET /enroll: 403: forbidden: requires role runner");
  EXPECT_FALSE(fs::exists(path));
}

// A machine that joins again keeps its check block, and can-test is written
// and shown exactly when the runner's own rule, probe included, allows it.
TEST_F(SetupCoord, JoinKeepsTheCheckBlockAndAdvertisesCanTestByTheRunnersRule) {
  coord_.On("GET", "/enroll", Answer::JSON(200, *base::json::Marshal(setupProfile(true, false))));
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  StandIn("go", "");
  const std::string block = R"({"toolchains":{"go1":")" + bin_ + R"(/go"},"scratch":")" + home_ +
                            R"(/scratch","mod_cache":")" + home_ + R"(/mod"})";
  // The probe belongs to the process. A destructor puts it back even when a failed ASSERT leaves
  // the test early.
  struct restore {
    ~restore() { seat::setIsolationProbeForTest(nullptr); }
  } restore_probe;
  struct Case {
    std::string what, earlier;
    seat::IsolationProbe probe;
    std::string shown;
    bool kept;
  };
  // An empty Error from the probe means isolation works. The first two cases differ only in the
  // probe: the check block is kept in both, but can-test appears only where the probe succeeds.
  // The third has a working probe and no block, so can-test stays away as well.
  const std::vector<Case> cases = {
      {"eligible, isolation works", R"({"token":"old","check":)" + block + "}", [] { return base::Error(); },
       "can-execute, can-test", true},
      {"eligible, no isolation", R"({"token":"old","check":)" + block + "}",
       [] { return contain::ErrCheckIsolationUnsupported(); }, "can-execute", true},
      {"no check block", R"({"token":"old"})", [] { return base::Error(); }, "can-execute", false},
  };
  const std::string path = home_ + "/.zelto/runner.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(".zelto/runner.json", c.earlier, fs::perms(0600));
    seat::setIsolationProbeForTest(c.probe);
    out_.str("");
    auto r = CmdRunnerJoin(ctx_, frame_, {coord_.URL(), "--token", "tok", "--ollama", closed}, IO());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(out_.str(), "wrote runner config to " + path + " (0 endpoints)\ncapabilities: " + c.shown +
                              "\nstart it with:  zelto-runner --config " + path + "\n");
    const std::string written = setupRead(path);
    EXPECT_THAT(written, HasSubstr("\"token\": \"tok\""));
    // The file and the printed line must agree on can-test in each case.
    EXPECT_EQ(written.find("\"can-test\"") != std::string::npos, c.shown.find("can-test") != std::string::npos);
    EXPECT_EQ(written.find("\"check\": {") != std::string::npos, c.kept) << written;
    // The runner reads the same capabilities from what join wrote.
    auto loaded = seat::LoadConfig(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ("capabilities: " + base::JoinStrings(loaded->Capabilities.value_or(std::vector<std::string>{}), ", "),
              "capabilities: " + c.shown);
  }
}

// Joining again rewrites what join owns and keeps every setting the
// operator wrote in the file, as written and in its order; keys are
// matched as the runner reads them, ignoring case.
TEST_F(SetupCoord, JoinAgainKeepsTheOperatorsSettings) {
  coord_.On("GET", "/enroll", Answer::JSON(200, *base::json::Marshal(setupProfile(true, false))));
  coord_.On("GET", "/session", Answer::JSON(200, R"({"username":"j","role":"runner"})"));
  setHostnameSourceForTest([] { return base::Result<std::string>("box1"); });
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  // The old file mixes keys join owns (Token, pollIntervalSec, endpoints), settings the runner
  // knows (executor, reviewOnly, modelByType) and an unknown key (future). "Token" has a capital
  // T: matched by exact case it would be carried over as an operator's setting next to the new
  // "token".
  const std::string path = Write(".zelto/runner.json",
                                 R"({"Token":"stale","pollIntervalSec":9,"executor":{"repoDir":"/srv/repo",)"
                                 R"("buildTest":"make check"},"reviewOnly":true,"modelByType":{"review":"m"},)"
                                 R"("endpoints":[{"provider":"ollama","model":"gone"}],"future":[1,"two"]})",
                                 fs::perms(0600));
  auto r = CmdRunnerJoin(ctx_, frame_, {coord_.URL(), "--token", "tok", "--ollama", closed}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The old file decodes, so the warning about settings that are not kept must not appear.
  EXPECT_EQ(err_.str().find("not kept"), std::string::npos) << err_.str();
  const std::string written = setupRead(path);
  // The kept settings follow join's last own field in their old order, indented like the rest of
  // the file. The unknown "future" list is kept with both its number and its string.
  EXPECT_THAT(written, ::testing::EndsWith(R"(
  "frontierRefOutPerMtok": 15,
  "executor": {
    "repoDir": "/srv/repo",
    "buildTest": "make check"
  },
  "reviewOnly": true,
  "modelByType": {
    "review": "m"
  },
  "future": [
    1,
    "two"
  ]
})"));
  EXPECT_EQ(written.find("stale"), std::string::npos) << written;
  EXPECT_EQ(written.find("gone"), std::string::npos) << written;
  EXPECT_EQ(setupModeOf(path), 0600u);
  // The runner reads the seat's settings back.
  auto loaded = seat::LoadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Token, "tok");
  // The profile's 3 replaces the 9 of the old file, as the poll interval is one of join's own
  // fields.
  EXPECT_EQ(loaded->PollIntervalSec, 3);
  ASSERT_TRUE(loaded->Executor.has_value());
  EXPECT_EQ(loaded->Executor->RepoDir, "/srv/repo");
  EXPECT_EQ(loaded->Executor->BuildTest, "make check");
  EXPECT_TRUE(loaded->ReviewOnly);
  EXPECT_EQ(loaded->ModelByType.at("review"), "m");
}

TEST_F(SetupCoord, JoinInstallsTheServiceOrSaysHowToStartIt) {
  coord_.On("GET", "/enroll", Answer::JSON(200, *base::json::Marshal(setupProfile(true, false))));
  coord_.On("GET", "/session", Answer::JSON(200, R"({"username":"join","role":"runner"})"));
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  StandIn("zelto-runner", "");
  StandIn("systemctl", "");
  StandIn("loginctl", "");
  const std::string path = home_ + "/.zelto/runner.json";
  auto r = CmdRunnerJoin(ctx_, frame_, {coord_.URL(), "--token", "tok", "--ollama", closed, "--install"}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // On success the "start it with" line is left out, since the service already runs. The failing
  // run further down prints it after the manual commands.
  EXPECT_EQ(out_.str(), "wrote runner config to " + path +
                            " (0 endpoints)\ncapabilities: can-execute\n✓ installed + started the zelto-runner "
                            "systemd service\n");
  EXPECT_EQ(setupRead(home_ + "/.config/systemd/user/zelto-runner.service"), serviceUnit(bin_ + "/zelto-runner", path));
  EXPECT_EQ(Logged(),
            "loginctl enable-linger\nsystemctl --user daemon-reload\nsystemctl --user enable --now zelto-runner\n");

  // A failed step still ends well, with the manual lines.
  out_.str("");
  // Only systemctl is rewritten. loginctl still answers, so the failure comes from daemon-reload
  // and the printed advice covers both systemctl commands.
  StandIn("systemctl", "exit 1");
  r = CmdRunnerJoin(ctx_, frame_, {coord_.URL(), "--token", "tok", "--ollama", closed, "--install"}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(out_.str(), "wrote runner config to " + path +
                            " (0 endpoints)\ncapabilities: can-execute\nsystemd not available (exit status 1); run "
                            "manually:\n  systemctl --user "
                            "daemon-reload && systemctl --user enable --now zelto-runner\nstart it with:  " +
                            bin_ + "/zelto-runner --config " + path + "\n");
}

// Pasting the first run again mints a new join token; the seat's worker is
// bound to the token it registered under, so a live one is kept.
TEST_F(SetupCoord, JoinAgainKeepsTheSeatsLiveToken) {
  // The handler below captures these by reference and the loop sets them before each join, so one
  // server can play a live, a revoked and an admin's token.
  bool old_lives = true, admin_seat = false;
  // Answers by token before the scripted routes do; nullopt passes the request on to them. So
  // new-tok and run-tok reach the plain runner session further down, while rev-tok and other-tok
  // get their own here.
  coord_.Screen([&](const httpc::testing::Recorded& rec) -> std::optional<Answer> {
    if (rec.Get("Authorization") == "Bearer rev-tok" && rec.Target == "/session") {
      return Answer::JSON(200, R"({"username":"rev","role":"runner","caps":["can-review"]})");
    }
    if (rec.Get("Authorization") == "Bearer other-tok" && rec.Target == "/session") {
      return Answer::JSON(200, R"({"username":"o","role":"runner","project":"other"})");
    }
    if (rec.Get("Authorization") != "Bearer old-tok") return std::nullopt;
    // A revoked token is refused on every route, so both /enroll and /session answer it with 401.
    if (!old_lives) return Answer::Text(401, "token revoked");
    if (rec.Target == "/session") {
      return Answer::JSON(200,
                          admin_seat ? R"({"username":"root","role":"admin"})" : R"({"username":"j","role":"runner"})");
    }
    return std::nullopt;
  });
  coord_.On("GET", "/enroll", Answer::JSON(200, *base::json::Marshal(setupProfile(true, false))));
  coord_.On("GET", "/session", Answer::JSON(200, R"({"username":"j2","role":"runner"})"));
  setHostnameSourceForTest([] { return base::Result<std::string>("box1"); });
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  const std::string path = home_ + "/.zelto/runner.json";
  struct Case {
    std::string name, coordinator, seat_name;
    bool lives;
    std::vector<std::string> flags;
    std::string want_token, want_said;
    bool admin_seat = false;  // the seat's token is an admin's
  };
  // The old token is kept only if coordinator and seat name both match, it still works, and the
  // new token may do no more. The stored URL in the first case ends in a slash and must still
  // match. An empty want_said stands for a join that has nothing to say about tokens, as with a
  // different coordinator or seat name.
  const std::vector<Case> cases = {
      {"same seat, live token",
       coord_.URL() + "/",
       "box1",
       true,
       {},
       "old-tok",
       path + " already joins " + coord_.URL() + " as \"box1\" with a token that still works: kept it"},
      {"same seat, revoked token",
       coord_.URL(),
       "box1",
       false,
       {},
       "new-tok",
       "the token in " + path +
           " no longer works (get enroll profile: GET /enroll: 401: token revoked — the token given was refused): the "
           "seat "
           "takes the new one"},
      // A token that may do more is what the operator joined for.
      {"same seat, a reviewer's token",
       coord_.URL(),
       "box1",
       true,
       {"--token", "rev-tok"},
       "rev-tok",
       path + " joins " + coord_.URL() +
           " as \"box1\" under another live token; the new token is role \"runner\", project \"\", may do "
           "[can-review] instead of role \"runner\", project \"\", may do [], so the seat takes it. The worker stays "
           "bound to the old token until an admin revokes it"},
      // An admin's token on the seat is no runner's: the runner's replaces it.
      {"same seat, an admin's token before a runner's",
       coord_.URL(),
       "box1",
       true,
       {"--token", "run-tok"},
       "run-tok",
       path + " joins " + coord_.URL() +
           " as \"box1\" under another live token; the new token is role \"runner\", project \"\", may do [] "
           "instead of role \"admin\", project \"\", may do [], so the seat takes it",
       true},
      {"same seat, another project's runner token",
       coord_.URL(),
       "box1",
       true,
       {"--token", "other-tok"},
       "other-tok",
       path + " joins " + coord_.URL() +
           " as \"box1\" under another live token; the new token is role \"runner\", project \"other\", may do [] "
           "instead of role \"runner\", project \"\", may do [], so the seat takes it"},
      {"another coordinator", "http://elsewhere.example:7000", "box1", true, {}, "new-tok", ""},
      {"another seat name", coord_.URL(), "box1", true, {"--name", "box2"}, "new-tok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    old_lives = c.lives;
    admin_seat = c.admin_seat;
    // Each join rewrites this file, so the seat's old token has to be put back before every case.
    Write(".zelto/runner.json",
          R"({"coordinator":")" + c.coordinator + R"(","token":"old-tok","name":")" + c.seat_name + R"("})",
          fs::perms(0600));
    std::vector<std::string> args = {coord_.URL(), "--token", "new-tok", "--ollama", closed};
    // The case's flags come after the default --token new-tok, so where a case brings its own
    // --token the later one counts.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = CmdRunnerJoin(ctx_, frame_, args, IO());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto loaded = seat::LoadConfig(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(loaded->Token, c.want_token);
    if (c.want_said.empty()) {
      // No word about the old token: the output begins directly with the line on the written file.
      EXPECT_THAT(out_.str(), StartsWith("wrote runner config to "));
    } else {
      EXPECT_THAT(out_.str(), StartsWith(c.want_said));
    }
  }
}

// A token an admin granted can-review makes a reviewer seat: the capability
// is offered and every endpoint reports a reviewer's tier.
TEST_F(SetupCoord, JoinOffersWhatTheTokenMayDo) {
  coord_.On("GET", "/enroll", Answer::JSON(200, *base::json::Marshal(setupProfile(true, true))));
  coord_.On("GET", "/session", Answer::JSON(200, R"({"username":"rev","role":"runner","caps":["can-review"]})"));
  ollama_.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"llama3:8b"}]})"));
  setHostnameSourceForTest([] { return base::Result<std::string>("box1"); });
  auto r = CmdRunnerJoin(ctx_, frame_, {coord_.URL(), "--token", "rev-tok", "--ollama", ollama_.URL()}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Auth("/session"), "Bearer rev-tok");
  const std::string path = home_ + "/.zelto/runner.json";
  auto loaded = seat::LoadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_TRUE(loaded->Capabilities.has_value());
  // What the token may do is added after the capabilities of the profile.
  EXPECT_EQ(*loaded->Capabilities, (std::vector<std::string>{"can-execute", "can-review"}));
  ASSERT_EQ(loaded->Endpoints.size(), 2u);
  // Without the grant the two endpoints would have tiers 3 and 5, as in the full golden; both are
  // raised to 60.
  EXPECT_EQ(loaded->Endpoints[0].Tier, 60);
  EXPECT_EQ(loaded->Endpoints[1].Tier, 60);
  EXPECT_THAT(out_.str(), HasSubstr("the token may also [can-review]: offered in " + path +
                                    ", its endpoints at tier 60 or more; the runner reviews only with an \"executor\" "
                                    "block there"));

  // A coordinator that cannot say writes the profile's, and says so.
  FakeServer older;
  older.On("GET", "/enroll", Answer::JSON(200, *base::json::Marshal(setupProfile(true, false))));
  err_.str("");
  r = CmdRunnerJoin(ctx_, frame_, {older.URL(), "--token", "rev-tok", "--ollama", ollama_.URL()}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(err_.str(), StartsWith("warning: cannot read what the token may do ("));
  loaded = seat::LoadConfig(path);
  ASSERT_TRUE(loaded.has_value());
  // The file of the first join offered can-review at tier 60. Neither is carried over:
  // capabilities and tiers are worked out anew at each join, so the local endpoint is back at 3.
  EXPECT_EQ(*loaded->Capabilities, std::vector<std::string>{"can-execute"});
  EXPECT_EQ(loaded->Endpoints[0].Tier, 3);
}

// Update: a served build and the runner it replaces.
class SetupSwap : public SetupCoord {
 protected:
  void SetUp() override {
    SetupCoord::SetUp();
    // The runner lies outside bin_, so PATH does not lead to it and Update has to name it with
    // --runner-bin.
    exe_ = home_ + "/opt/zelto-runner";
    fs::create_directories(home_ + "/opt");
    std::ofstream(exe_) << old_;
    fs::permissions(exe_, fs::perms(0755));
  }
  // runner.json naming a fake coordinator (the test's own by default).
  void Joined(const FakeServer* at = nullptr) {
    // Rewrites the whole file, so a second call moves the runner to another coordinator. The token
    // stays the same, which lets tests tell it from the frame's.
    const std::string url = (at ? at : &coord_)->URL();
    Write(".zelto/runner.json", R"({"coordinator":")" + url + R"(","token":"runner-tok"})", fs::perms(0600));
  }
  // The version route's digest, the binary's header and its body.
  void Serve(const std::string& version_sha, const std::string& header_sha, const std::string& body,
             FakeServer* at = nullptr) {
    FakeServer& srv = at ? *at : coord_;
    srv.On("GET", "/runner/version", Answer::JSON(200, R"({"sha256":")" + version_sha + R"(","version":"v"})"));
    Answer bin = Answer::Text(200, body);
    // An empty header_sha leaves the header out altogether, so a test can cover a coordinator that
    // does not send it.
    if (!header_sha.empty()) bin.With("X-Runner-Sha256", header_sha);
    srv.On("GET", "/runner/binary", bin);
  }
  base::Result<> Update(std::vector<std::string> args) {
    // Puts the flag for the test's own binary first, ahead of the flags of the case.
    args.insert(args.begin(), {"--runner-bin", exe_});
    return CmdRunnerUpdate(ctx_, frame_, args, IO());
  }
  void ExpectUntouched() {
    EXPECT_EQ(setupRead(exe_), old_);
    // symlink_status does not follow links, so a dangling link left at the staging name would
    // count as a leftover too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(exe_ + ".new")));
  }

  std::string exe_;
  const std::string old_ = "#!/bin/sh\necho old runner\n", new_ = "#!/bin/sh\necho new runner\n";
};

TEST_F(SetupSwap, SwapsInTheVerifiedBuild) {
  Joined();
  const std::string want = base::Sha256Hex(new_), have = base::Sha256Hex(old_);
  Serve(want, want, new_);
  auto r = Update({"--restart=false"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(out_.str(), "updated zelto-runner " + exe_ + ": " + have.substr(0, 12) + " -> " + want.substr(0, 12) +
                            "\nrestart the service to run it:  systemctl --user restart zelto-runner\n");
  EXPECT_EQ(setupRead(exe_), new_);
  // The new file takes over the permissions of an executable; a plain newly created file could not
  // be run.
  EXPECT_EQ(setupModeOf(exe_), 0755u);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  EXPECT_EQ(Auth("/runner/version"), "Bearer runner-tok");
  EXPECT_EQ(Auth("/runner/binary"), "Bearer runner-tok");
  EXPECT_EQ(Logged(), "");

  // Again: nothing is downloaded, nothing is written.
  struct stat before {};
  // Inode and modification time are noted because equal content proves nothing here: swapping in
  // the same build again would leave the same bytes but change these.
  ASSERT_EQ(::stat(exe_.c_str(), &before), 0);
  out_.str("");
  r = Update({"--restart=false"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(out_.str(), "zelto-runner already up to date (" + want.substr(0, 12) + ")\n");
  struct stat after {};
  ASSERT_EQ(::stat(exe_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The single download is the one from the first update; the second stops once the version route
  // names the digest the local file already has.
  EXPECT_EQ(Count("/runner/binary"), 1u);
}

TEST_F(SetupSwap, RefusesWhatDoesNotMatch) {
  const std::string want = base::Sha256Hex(new_);
  // Same length as the new build with only the last letter changed, so a check of the size alone
  // would let it through.
  const std::string tampered = "#!/bin/sh\necho new runnex\n";
  struct Case {
    std::string what, version_sha, header_sha, body, error;
  };
  // In the first case the body is right and only the header disagrees, so the message shows the
  // same digest twice: want comes from the version route and got from the body. A digest of "abc"
  // is printed whole because it is shorter than twelve characters. An empty one is read as a
  // coordinator that serves no build.
  const Case cases[] = {
      {"the header names another digest", want, base::Sha256Hex("other"), new_,
       "checksum mismatch after download (want " + want.substr(0, 12) + ", got " + want.substr(0, 12) +
           ") — not swapping"},
      {"one byte of the body differs", want, want, tampered,
       "checksum mismatch after download (want " + want.substr(0, 12) + ", got " +
           base::Sha256Hex(tampered).substr(0, 12) + ") — not swapping"},
      {"no header, body differs", want, "", tampered,
       "checksum mismatch after download (want " + want.substr(0, 12) + ", got " +
           base::Sha256Hex(tampered).substr(0, 12) + ") — not swapping"},
      {"a short digest", "abc", "", new_,
       "checksum mismatch after download (want abc, got " + want.substr(0, 12) + ") — not swapping"},
      {"an empty digest", "", want, new_, "coordinator is not serving a runner binary (start it with --runner-bin)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case keeps the answers scripted for one from being given to the next.
    FakeServer srv;
    Joined(&srv);
    Serve(c.version_sha, c.header_sha, c.body, &srv);
    auto r = Update({"--restart=false"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    ExpectUntouched();
  }
}

TEST_F(SetupSwap, TheStagingFile) {
  Joined();
  const std::string want = base::Sha256Hex(new_);
  Serve(want, want, new_);
  // A planted link: its target keeps its bytes, the swap still happens.
  const std::string victim = home_ + "/victim";
  std::ofstream(victim) << "precious";
  // Opening the staging name for writing through this link would overwrite the victim. The test
  // holds only if the link is removed or refused and a fresh file is made in its place.
  fs::create_symlink(victim, exe_ + ".new");
  auto r = Update({"--restart=false"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(setupRead(victim), "precious");
  EXPECT_EQ(setupRead(exe_), new_);

  // A directory at the name fails the create; the executable stays.
  std::ofstream(exe_) << old_;
  fs::create_directory(exe_ + ".new");
  r = Update({"--restart=false"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "create temp " + exe_ + ".new: open " + exe_ + ".new: file exists");
  EXPECT_EQ(setupRead(exe_), old_);
  // The directory has to go before the next part, whose ExpectUntouched wants nothing at the
  // staging name.
  fs::remove(exe_ + ".new");

  // A failed download leaves no staging file.
  FakeServer refusing;
  refusing.On("GET", "/runner/version", Answer::JSON(200, R"({"sha256":")" + want + R"("})"));
  refusing.On("GET", "/runner/binary", Answer::Text(404, "runner binary not configured"));
  // The version route still promises a new build, so the command gets as far as the download
  // before the 404 stops it.
  Joined(&refusing);
  r = Update({"--restart=false"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "download runner binary: 404: runner binary not configured");
  ExpectUntouched();
}

TEST_F(SetupSwap, WhichCoordinatorAndWhichToken) {
  const std::string want = base::Sha256Hex(old_);  // up to date: one version call each
  FakeServer other;
  other.On("GET", "/runner/version", Answer::JSON(200, R"({"sha256":")" + want + R"("})"));
  coord_.On("GET", "/runner/version", Answer::JSON(200, R"({"sha256":")" + want + R"("})"));
  // runner.json's own coordinator and token.
  Joined();
  ASSERT_TRUE(Update({}).has_value());
  EXPECT_EQ(Auth("/runner/version"), "Bearer runner-tok");
  // The flag's URL with runner.json's token.
  ASSERT_TRUE(Update({"--coordinator", other.URL()}).has_value());
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].Get("Authorization"), "Bearer runner-tok");
  // No runner.json: the flag's URL without a token.
  fs::remove(home_ + "/.zelto/runner.json");
  ASSERT_TRUE(Update({"--coordinator", other.URL()}).has_value());
  ASSERT_EQ(other.Requests().size(), 2u);
  // The frame has a token of its own, but it is not sent to a URL that came from the flag.
  EXPECT_FALSE(other.Requests()[1].Has("Authorization"));
  // Neither: the frame's client with its own token.
  frame_ = Client(coord_.URL(), "frame-token");
  coord_.On("GET", "/runner/version", Answer::JSON(200, R"({"sha256":")" + want + R"("})"));
  ASSERT_TRUE(Update({}).has_value());
  // Only the first and the last update reached this server; the two between went to the one named
  // by the flag.
  ASSERT_EQ(coord_.Requests().size(), 2u);
  EXPECT_EQ(coord_.Requests()[1].Get("Authorization"), "Bearer frame-token");
}

TEST_F(SetupSwap, RestartsTheService) {
  const std::string want = base::Sha256Hex(new_);
  struct Case {
    std::string what, systemctl;
    std::string tail;
  };
  const Case cases[] = {
      {"restarted", "", "✓ restarted the zelto-runner service on the new binary\n"},
      {"refused", "exit 1",
       "updated, but could not restart the service (exit status 1); run:\n  systemctl --user restart zelto-runner\n"},
  };
  Joined();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves the new build in place, so the old one is written back to give the
    // second something to replace.
    std::ofstream(exe_) << old_;
    fs::remove(Log());
    StandIn("systemctl", c.systemctl);
    Serve(want, want, new_);
    out_.str("");
    auto r = Update({});
    // A refused restart does not fail the command: the binary has been swapped by then, and the
    // output names the command to run by hand.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_THAT(out_.str(), ::testing::EndsWith(c.tail));
    // The exact log shows a single restart and no daemon-reload, as an update does not touch the
    // unit file.
    EXPECT_EQ(Logged(), "systemctl --user restart zelto-runner\n");
  }
}

TEST_F(SetupSwap, FlagErrorsAreReturnedAndAMissingRunnerIsNamed) {
  auto r = CmdRunnerUpdate(ctx_, frame_, {"--no-such-flag"}, IO());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "flag provided but not defined: -no-such-flag");
  // There is no runner.json here, so a request would go to the frame's closed port and fail to
  // connect. Getting the hash error instead shows that the local file is read first.
  r = CmdRunnerUpdate(ctx_, frame_, {"--runner-bin", home_ + "/none"}, IO());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "hash local runner " + home_ + "/none: open " + home_ + "/none: no such file or directory");
  EXPECT_TRUE(coord_.Requests().empty());
}

// init against a scripted coordinator: what it sends, what it prints and
// what it leaves in config.json.
class SetupInitCoord : public SetupCoord {
 protected:
  void SetUp() override {
    SetupCoord::SetUp();
    // Saves and clears the variables that could change what init sends or where it connects, so
    // the machine's own settings stay out. An unset variable is kept as nullopt, because putting
    // it back as an empty string would not be the same.
    for (const char* name : {"OPENAI_API_KEY", "XAI_API_KEY", "ZELTO_TOKEN", "ZELTO_COORDINATOR"}) {
      const char* v = getenv(name);
      keys_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // A configuration with an admin's token, a registered worker and an unknown key, so the tests
    // can see what init keeps when it rewrites the file.
    config_ = Write(".zelto/config.json",
                    R"({"coordinator":")" + coord_.URL() + R"(","token":"admin-tok","worker":"w1","extra":1})",
                    fs::perms(0600));
    coord_.On("GET", "/tokens", Answer::JSON(200, "[]"));
  }
  void TearDown() override {
    for (const auto& [name, v] : keys_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    SetupCoord::TearDown();
  }
  // Copies the requests into requests_ and returns a pointer into that copy. The next call
  // replaces the copy, so use a result before calling again. nth counts from 0 and drops only on a
  // match: with nth 1 the first match lowers it to 0 and the second is returned.
  const httpc::testing::Recorded* Find(const std::string& method, const std::string& target, size_t nth = 0) {
    for (const auto& r : requests_ = coord_.Requests()) {
      if (r.Method == method && r.Target == target && nth-- == 0) return &r;
    }
    return nullptr;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> keys_;
  std::vector<httpc::testing::Recorded> requests_;
  std::string config_;
};

TEST_F(SetupInitCoord, MintsTheJoinTokenSetsTheProfileAndRegistersOllama) {
  setenv("OPENAI_API_KEY", "sk-o", 1);
  setenv("XAI_API_KEY", "xk", 1);
  coord_.On("POST", "/tokens", Answer::JSON(200, R"({"id":"t1","secret":"join-secret"})"));
  coord_.On("PUT", "/enroll", Answer::Text(204));
  // The two answers on this route are given in turn: e1 for the first model and e2 for the second,
  // as the output below expects.
  coord_.On("POST", "/endpoints", Answer::JSON(200, R"({"id":"e1"})"));
  coord_.On("POST", "/endpoints", Answer::JSON(200, R"({"id":"e2"})"));
  ollama_.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen2.5:7b"}]})"));
  auto r = CmdInit(ctx_, frame_, {"--ollama", ollama_.URL()}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(out_.str(),
            "enrollment profile set (frontier providers: [openai grok])\n"
            "registered ollama/llama3:8b (id e1)\n"
            "registered ollama/qwen2.5:7b (id e2)\n"
            "\n"
            "✓ coordinator: " +
                coord_.URL() +
                "\n"
                "✓ join token:  join-… (minted now; kept in " +
                config_ +
                " as \"joinToken\")\n"
                "\n"
                "This coordinator is on a loopback address: only this machine reaches it, so runners join it from "
                "this machine alone:\n"
                "  zelto runner join " +
                coord_.URL() +
                " --token - --install\n"
                "  (it asks for the join token, the \"joinToken\" of " +
                config_ + " here; or ZELTO_JOIN_TOKEN holds it)\n");
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("join-secret")));

  const auto* mint = Find("POST", "/tokens");
  ASSERT_NE(mint, nullptr);
  EXPECT_EQ(mint->Get("Authorization"), "Bearer admin-tok");
  // The name holds the time of the mint, so only its form is checked: eight digits, a dash and six
  // digits. The matcher covers the whole body, so an extra field would fail.
  EXPECT_THAT(mint->Body, ::testing::MatchesRegex(R"(\{"name":"runner-join-[0-9]{8}-[0-9]{6}","role":"runner"\})"));
  const auto* put = Find("PUT", "/enroll");
  ASSERT_NE(put, nullptr);
  // Reads the same two variables set above, so the wanted body is built by the function whose
  // exact bytes the profile test pins.
  auto env = [](const char* name) { return std::string(getenv(name) ? getenv(name) : ""); };
  EXPECT_EQ(put->Body, *base::json::Marshal(initProfile(env)));
  // The index 1 picks the second registration, to show that each model gets a request of its own.
  const auto* second = Find("POST", "/endpoints", 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Body, R"({"id":"","provider":"ollama","address":")" + ollama_.URL() +
                              R"(","model":"qwen2.5:7b","costInPerMtok":0,"costOutPerMtok":0,"capabilityTier":3,)"
                              R"("context":0,"machine":"","available":true,"workerId":""})");
  // The operator keeps the token and the session registered here; the join
  // token is kept for the next init; other keys stay.
  EXPECT_EQ(setupRead(config_), R"({"coordinator":")" + coord_.URL() +
                                    R"(","project":"default","token":"admin-tok","worker":"w1","workerName":"",)"
                                    R"("joinToken":"join-secret","joinTokenId":"t1","extra":1})");
}

TEST(SetupInit, JoinAdviceByAddress) {
  const std::string where = "/h/.zelto/config.json";
  const std::string asks =
      "  (it asks for the join token, the \"joinToken\" of /h/.zelto/config.json here; or ZELTO_JOIN_TOKEN holds "
      "it)\n";
  const std::string here =
      "This coordinator is on a loopback address: only this machine reaches it, so runners join it from this "
      "machine alone:\n";
  // An IPv4 address, a host name and a bracketed IPv6 address must all be seen as loopback. The
  // URL is printed as given, trailing slash included.
  for (const std::string url : {"http://127.0.0.1:7000", "http://localhost:7000/", "http://[::1]:7000"}) {
    EXPECT_EQ(joinAdvice(url, where), here + "  zelto runner join " + url + " --token - --install\n" + asks) << url;
  }
  for (const std::string url : {"http://10.0.0.5:7000", "https://zelto.example.com"}) {
    EXPECT_EQ(joinAdvice(url, where),
              "Run this on every other machine:\n  zelto runner join " + url + " --token - --install\n" + asks)
        << url;
  }
}

// Run again, init offers the join token it minted while that still reads
// the profile, and mints a new one only when it does not; another
// coordinator gets a new token, and the session of the old one is let go.
TEST_F(SetupInitCoord, InitAgainOffersTheJoinTokenItMintedWhileItWorks) {
  bool kept_works = true;
  coord_.Screen([&](const httpc::testing::Recorded& rec) -> std::optional<Answer> {
    // Only the read of the profile with the kept join token is answered here, which is how init
    // finds out whether that token still works. The rest goes to the scripted routes.
    if (rec.Get("Authorization") != "Bearer kept-join" || rec.Target != "/enroll") return std::nullopt;
    return kept_works ? Answer::JSON(200, R"({"capabilities":["can-execute"]})") : Answer::Text(401, "token revoked");
  });
  coord_.On("POST", "/tokens", Answer::JSON(200, R"({"id":"t2","secret":"new-join"})"));
  coord_.On("PUT", "/enroll", Answer::Text(204));
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  struct Case {
    std::string what, coordinator;
    bool works;
    std::string said, join, worker, project;
  };
  // The trailing slash in the first case must not make it another coordinator. In the last case
  // the kept token would still work, but it is not considered, because it belongs to a different
  // coordinator; worker and project are reset along with it.
  const std::vector<Case> cases = {
      {"still works", coord_.URL() + "/", true,
       "the join token minted before still works: offered again, no new one minted\n", "kept-join", "w1", "p1"},
      {"revoked", coord_.URL(), false,
       "the join token minted before no longer works (GET /enroll: 401: token revoked — the token given was "
       "refused): minting a new one\n",
       "new-join", "w1", "p1"},
      {"another coordinator", "http://elsewhere.example:7000", true,
       "the configuration this replaces (coordinator http://elsewhere.example:7000, with its token) is kept in " +
           config_ + ".previous-1\n",
       "new-join", "", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kept_works = c.works;
    Write(".zelto/config.json",
          R"({"coordinator":")" + c.coordinator +
              R"(","token":"admin-tok","worker":"w1","workerName":"me","project":"p1","joinToken":"kept-join"})",
          fs::perms(0600));
    out_.str("");
    // The server keeps its requests over all cases, so the mints of one case are the difference
    // between two counts.
    const int mints = coord_.Count("POST", "/tokens");
    auto r = CmdInit(ctx_, frame_, {"--coordinator", coord_.URL(), "--ollama", closed}, IO());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_THAT(out_.str(), StartsWith(c.said + "enrollment profile set"));
    // The secret is shown by its start alone, minted or kept, with where
    // it is kept; the advice fits the coordinator's address.
    const std::string minted = c.join == "new-join" ? "new-… (minted now" : "kept… (minted before and still good";
    EXPECT_THAT(out_.str(), HasSubstr("✓ join token:  " + minted + "; kept in " + config_ + " as \"joinToken\")\n\n"));
    EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr(c.join)));
    EXPECT_THAT(out_.str(), HasSubstr(" --token - --install\n"));
    EXPECT_EQ(coord_.Count("POST", "/tokens") - mints, c.join == "new-join" ? 1 : 0);
    const std::string saved = setupRead(config_);
    EXPECT_THAT(saved, HasSubstr(R"("joinToken":")" + c.join + R"(")"));
    EXPECT_THAT(saved, HasSubstr(R"("project":")" + c.project + R"(")"));
    EXPECT_THAT(saved, HasSubstr(R"("worker":")" + c.worker + R"(")"));
  }
}

// Run again on a machine whose runner registered the same server and model,
// init adds no unlinked twin of the runner's endpoint.
TEST_F(SetupInitCoord, AModelARunnerAlreadyServesIsNotRegisteredTwice) {
  coord_.On("POST", "/tokens", Answer::JSON(200, R"({"id":"t1","secret":"join-secret"})"));
  coord_.On("PUT", "/enroll", Answer::Text(204));
  ollama_.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen2.5:7b"}]})"));
  // e7 has the same address and model as the local server offers, so it is left alone. e8 has the
  // same model at another address, which makes it a different endpoint, and the local one is still
  // registered.
  coord_.On("GET", "/endpoints",
            Answer::JSON(200, R"([{"id":"e7","provider":"ollama","address":")" + ollama_.URL() +
                                  R"(","model":"llama3:8b","workerId":"w1","available":true},)"
                                  R"({"id":"e8","provider":"ollama","address":"http://elsewhere:11434",)"
                                  R"("model":"qwen2.5:7b","workerId":"w2","available":true}])"));
  coord_.On("POST", "/endpoints", Answer::JSON(200, R"({"id":"e9"})"));
  auto r = CmdInit(ctx_, frame_, {"--ollama", ollama_.URL()}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(out_.str(), HasSubstr("ollama/llama3:8b is already registered by worker w1 (id e7)\n"
                                    "registered ollama/qwen2.5:7b (id e9)\n"));
  ASSERT_EQ(coord_.Count("POST", "/endpoints"), 1);
  // The count asserted above proves that there is such a request, so the pointer needs no null
  // check.
  EXPECT_THAT(Find("POST", "/endpoints")->Body, HasSubstr(R"("model":"qwen2.5:7b")"));
}

TEST_F(SetupInitCoord, WithoutOllamaOrHostedKeysAndItsFailures) {
  coord_.On("POST", "/tokens", Answer::JSON(200, R"({"id":"t1","secret":"join-secret"})"));
  coord_.On("PUT", "/enroll", Answer::Text(204));
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  auto r = CmdInit(ctx_, frame_, {"--ollama", closed}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(out_.str(), StartsWith("enrollment profile set (no frontier providers — set OPENAI_API_KEY/XAI_API_KEY "
                                     "to add)\nwarning: no local Ollama at " +
                                     closed + " ("));
  EXPECT_THAT(out_.str(), HasSubstr(") — skipping local endpoint registration\n\n✓ coordinator: "));
  // init puts its Ollama warning into the normal output, where join uses the error stream.
  EXPECT_EQ(err_.str(), "");

  // A refused mint writes nothing, where the coordinator did not say
  // whose the token is.
  FakeServer refusing;
  refusing.On("POST", "/tokens", Answer::Text(403, "forbidden: requires role admin\n"));
  const std::string before = R"({"coordinator":")" + refusing.URL() + R"(","token":"user-tok"})";
  Write(".zelto/config.json", before, fs::perms(0600));
  r = CmdInit(ctx_, frame_, {"--ollama", closed}, IO());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mint join token: POST /tokens: 403: forbidden: requires role admin");
  EXPECT_EQ(setupRead(config_), before);
  // The question about the token and the refused mint are the only requests: the profile is not
  // set after a failed mint.
  ASSERT_EQ(refusing.Requests().size(), 2u);
  EXPECT_EQ(refusing.Requests()[0].Target, "/session");

  // A token the coordinator calls a user's is kept with the coordinator,
  // and what needs an administrator is skipped, and said to be.
  FakeServer plain;
  plain.On("GET", "/session", Answer::JSON(200, R"({"username":"bob","role":"user","expires":0,"project":""})"));
  Write(".zelto/config.json", R"({"token":"old-tok","extra":1})", fs::perms(0600));
  out_.str("");
  // A --token of - is read from the input stream. The request and the saved file further down hold
  // bob-tok without the line's newline.
  in_.str("bob-tok\n");
  r = CmdInit(ctx_, frame_, {"--coordinator", plain.URL(), "--ollama", closed, "--token", "-"}, IO());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The file it replaces is kept beside it, and said to be; a user's token
  // is told what it may do, and that registering a worker takes a runner's.
  EXPECT_EQ(out_.str(),
            "the configuration this replaces (coordinator http://localhost:7000, with its token) is kept "
            "in " +
                config_ + ".previous-1\n✓ coordinator: " + plain.URL() + "\n✓ token:       role user, kept in " +
                config_ +
                ": zelto acts with it\nskipped: minting a join token, setting the enrollment profile "
                "and registering local models: each needs an administrator's token\n\nWith a user token "
                "zelto shows the board and files tasks (zelto board, zelto task add \"<brief>\"); "
                "registering a worker, which taking tasks on /app needs, takes a runner's token. An "
                "administrator mints one for your worker and hands you its secret:\n  zelto token "
                "create --role runner --session --name <your account name>\nWith it, here:\n  zelto init "
                "--coordinator " +
                plain.URL() + " --token -\n  zelto session register --name <your account name>\n");
  // The copy holds the old file byte for byte, while the new one takes over the unknown "extra"
  // key.
  EXPECT_EQ(setupRead(config_ + ".previous-1"), R"({"token":"old-tok","extra":1})");
  EXPECT_EQ(setupRead(config_), R"({"coordinator":")" + plain.URL() +
                                    R"(","project":"default","token":"bob-tok","worker":"","workerName":"",)"
                                    R"("joinToken":"","extra":1})");
  // Asking whose token it is was the only request; nothing that needs an administrator was tried.
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].Get("Authorization"), "Bearer bob-tok");

  // The first failed registration ends the command.
  FakeServer failing;
  failing.On("POST", "/tokens", Answer::JSON(200, R"({"id":"t1","secret":"join-secret"})"));
  failing.On("PUT", "/enroll", Answer::Text(204));
  failing.On("POST", "/endpoints", Answer::Text(500, "boom"));
  // Two models are listed so that the request count below can show that the second is not tried
  // once the first is refused.
  ollama_.On("GET", "/api/tags", Answer::JSON(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen2.5:7b"}]})"));
  r = CmdInit(ctx_, frame_, {"--coordinator", failing.URL(), "--ollama", ollama_.URL()}, IO());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "register ollama/llama3:8b: add endpoint: POST /endpoints: 500: boom");
  EXPECT_EQ(failing.Requests().size(), 5u);  // whose token, mint, profile, the endpoint list, the first registration

  // Flag errors come back to the frame.
  r = CmdInit(ctx_, frame_, {"--bogus"}, IO());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "flag provided but not defined: -bogus");
}

}  // namespace
}  // namespace zk::cli
