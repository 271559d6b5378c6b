/*
 * Checks what loading, normalising, resolving and writing a seat's configuration yield, comparing
 * whole messages and whole JSON texts where wording or key order matters. Most tests go through
 * the fixture: Load or Refusal writes a document to a temporary directory and calls LoadConfig,
 * and Log hands over the warnings that call produced. The fixture changes process-wide state,
 * namely HOME, the log sink and the isolation probe, and TearDown puts it back, so a new test that
 * changes other global state must restore it too.
 */
#include "seat/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "contain/isolation.h"
#include "seat/config_internal.h"

namespace zk::seat {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using strings = std::vector<std::string>;

// A temporary directory for configuration files, the process log captured
// without timestamps, and HOME pointed into the directory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string, and tmpl
    // holds the real directory name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zkseatcfg-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // An optional keeps a HOME that was unset apart from one that was empty, so TearDown can
    // restore either state.
    if (const char* h = getenv("HOME")) saved_home_ = h;
    // The module cache default is derived from HOME, so pointing it here keeps the tests away from
    // the user's own cache. Nothing in the fixture creates this folder.
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    base::SetLogOutput(&log_);
    base::SetLogTimestamps(false);
  }
  void TearDown() override {
    // The log must let go of log_ before the fixture is destroyed, or later log lines would write
    // to a dead stream.
    base::SetLogOutput(nullptr);
    base::SetLogTimestamps(true);
    setIsolationProbeForTest(nullptr);
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // The error_code overload makes a failed clean-up silent instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Parent folders are created first, so a name such as "bin/go" works. The stream is a temporary
  // that closes at the end of its statement, so the text is on disk before the path is returned.
  // Writing the same name again replaces the file.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  // The expectation is not fatal: after a failed load the test goes on with a default Config, and
  // the streamed message, which reads cfg.error(), is evaluated only in that failing case.
  Config Load(const std::string& text) {
    auto cfg = LoadConfig(Write("work.json", text));
    EXPECT_TRUE(cfg.has_value()) << text << ": " << cfg.error().Message();
    return cfg.value_or(Config{});
  }
  // A document that loads by mistake is reported here and returns an empty text, so the caller's
  // comparison fails as well.
  std::string Refusal(const std::string& text) {
    auto cfg = LoadConfig(Write("work.json", text));
    EXPECT_FALSE(cfg.has_value()) << text;
    return cfg ? "" : cfg.error().Message();
  }
  // Reading also empties the buffer, so in a loop of cases each call returns only the lines logged
  // since the last one.
  std::string Log() {
    std::string out = log_.str();
    log_.str("");
    return out;
  }
  // An executable file under the directory.
  std::string Tool(const std::string& name, mode_t mode = 0755) {
    std::string path = Write(name, "#!/bin/sh\n");
    // A file made through ofstream has no execute bit, so the mode is set explicitly; chmod is not
    // subject to the umask, so the tests get exactly the mode they ask for.
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
  std::optional<std::string> saved_home_;
  std::ostringstream log_;
};

Error isolationWorks() { return {}; }
// A platform that cannot isolate a check.
Error isolationMissing() { return contain::ErrCheckIsolationUnsupported(); }

// The log stays empty too: with neither a check block nor a declared "can-test" there is nothing
// to warn about, and the absent capability list stays absent instead of becoming an empty one.
TEST_F(ConfigTest, AnEmptyObjectTakesEveryDefault) {
  Config cfg = Load("{}");
  EXPECT_EQ(cfg.PollIntervalSec, 3);
  EXPECT_EQ(cfg.HeartbeatIntervalSec, 30);
  EXPECT_EQ(cfg.UpdateCheckIntervalSec, 86400);
  EXPECT_EQ(cfg.FrontierRefInPerMtok, 3);
  EXPECT_EQ(cfg.FrontierRefOutPerMtok, 15);
  EXPECT_FALSE(cfg.Capabilities.has_value());
  EXPECT_FALSE(cfg.Executor.has_value());
  EXPECT_FALSE(cfg.Session.has_value());
  EXPECT_EQ(Log(), "");
}

// Values on both sides of zero are kept, here 7, -1 and 0.5, while the two written zeros become 30
// and 3.
TEST_F(ConfigTest, OnlyAnExactZeroTakesTheDefault) {
  Config cfg = Load(R"({"pollIntervalSec": 7, "heartbeatIntervalSec": 0, "updateCheckIntervalSec": -1,
                       "frontierRefInPerMtok": 0, "frontierRefOutPerMtok": 0.5})");
  EXPECT_EQ(cfg.PollIntervalSec, 7);
  EXPECT_EQ(cfg.HeartbeatIntervalSec, 30);
  EXPECT_EQ(cfg.UpdateCheckIntervalSec, -1);  // turns the update check off
  EXPECT_EQ(cfg.FrontierRefInPerMtok, 3);     // a price of 0 cannot be configured
  EXPECT_EQ(cfg.FrontierRefOutPerMtok, 0.5);
}

TEST_F(ConfigTest, KeysMatchIgnoringCaseUnknownOnesAndASecondValueAreIgnored) {
  // LoadConfig decodes once, so reading stops after the first object. Had the second been read,
  // Name would be "second", and the words after it would have failed the load.
  Config cfg = Load(R"({"Coordinator": "http://c:7080", "TOKEN": "zlk_x", "name": "box", "noSuchKey": [1, {}]}
                       {"name": "second"} not even json)");
  EXPECT_EQ(cfg.Coordinator, "http://c:7080");
  EXPECT_EQ(cfg.Token, "zlk_x");
  EXPECT_EQ(cfg.Name, "box");
}

TEST_F(ConfigTest, Refusals) {
  // This must be the path Refusal writes to, because the expected texts below quote it.
  const std::string path = dir_ + "/work.json";
  struct Case {
    std::string text;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", "decode config %q: EOF"},
      {"{\"name\": ", "decode config %q: unexpected EOF"},
      {R"({"pollIntervalSec": "3"})",
       "decode config %q: json: cannot unmarshal string into field pollIntervalSec of type int64"},
      {R"({"pollIntervalSec": -1})", "config %q: pollIntervalSec -1 is negative (0 means the default 3)"},
      {R"({"heartbeatIntervalSec": -30})", "config %q: heartbeatIntervalSec -30 is negative (0 means the default 30)"},
      {R"({"session": {}})",
       "config %q: \"session\" is set but has no transport: a SessionTransport is an interface, so it cannot come "
       "from a config file and must be supplied by the process that builds this Config"},
      {R"({"session": {"AckTimeout": 5000000000, "Transport": null}})",
       "config %q: \"session\" is set but has no transport: a SessionTransport is an interface, so it cannot come "
       "from a config file and must be supplied by the process that builds this Config"},
      {R"({"session": {"Transport": {"kind": "tmux"}}})",
       "decode config %q: json: cannot unmarshal object into field session.Transport of type runner.SessionTransport"},
      {R"({"capabilities": ["can-review", " can-session "]})",
       "config %q: capability \"can-session\" is declared but this runner has no session transport: it would "
       "advertise can-session to the coordinator, be dispatched session tasks, and fail every one"},
      {R"({"executor": {"repoDir": "/src/main"}, "readOnlyPaths": ["/srv/sdk"]})",
       "config %q: readOnlyPaths is for a seat without an executor block; name the folders in "
       "executor.readOnlyPaths"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each expected text is a format whose single %q takes the path, so a new case must not
    // contain another percent sign. The cases cover both refusals while decoding, such as EOF for
    // an empty file against unexpected EOF for a cut one, and refusals by the later checks. The
    // entry " can-session " is quoted without its spaces because trimming comes first.
    EXPECT_EQ(Refusal(c.text), base::Sprintf(c.want, path)) << c.text;
  }
  // This case stays out of the table because Refusal would create the file whose absence is being
  // tested.
  auto missing = LoadConfig(dir_ + "/absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), base::Sprintf("open config %q: open %s/absent.json: no such file or directory",
                                                     dir_ + "/absent.json", dir_));
  // The system error must stay reachable through the added "open config" text, so that callers can
  // tell an absent file from other failures.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

// Null leaves the optional empty and so passes the session check, whereas {} creates a block
// without a transport and is refused, as the Refusals table shows.
TEST_F(ConfigTest, ANullSessionIsNoSession) {
  Config cfg = Load(R"({"session": null})");
  EXPECT_FALSE(cfg.Session.has_value());
}

// Eight entries go in and six come out: the two blanks are dropped, " can-review " is trimmed, and
// the repeated "can-review" stays. "can-code" also stays under its old name, since the warning
// only suggests the new one.
TEST_F(ConfigTest, CapabilitiesKeepEveryNonEmptyEntryWithItsWarning) {
  Config cfg = Load(R"({"capabilities": [" can-review ", "", "  ", "can-code", "frontier", "mystery",
                                         "image-model:sdxl", "can-review"]})");
  EXPECT_EQ(cfg.Capabilities,
            (strings{"can-review", "can-code", "frontier", "mystery", "image-model:sdxl", "can-review"}));
  // Three lines for six names: "image-model:sdxl" is accepted by its prefix, and blanks are
  // dropped without a word.
  EXPECT_EQ(Log(),
            "warn: capability \"can-code\" is retired -- use \"can-execute\"\n"
            "warn: capability \"frontier\" is retired and has no replacement\n"
            "warn: unsupported capability \"mystery\"\n");
}

TEST_F(ConfigTest, CanTestIsAdvertisedOnlyForAnEligibleCheckBlock) {
  // The toolchain is a real executable file, so in the cases with a block only the isolation probe
  // decides the outcome.
  const std::string go = Tool("bin/go");
  // This is a bare member without outer braces, so that each case can splice it into its own
  // object.
  const std::string block = R"("check": {"toolchains": {"go1.22": ")" + go + R"("}, "scratch": "/tmp/scratch"})";
  struct Case {
    std::string doc;
    bool isolation;
    Capabilities want;
    std::string warning;
  };
  // The first part is the wrapper's wording and the rest is the text of the error that
  // isolationMissing returns, so a change to either one breaks this case.
  const std::string unsupported =
      "cannot run a command in a loopback-only network namespace: check isolation needs Linux (network namespaces, "
      "child subreaper)";
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"capabilities": ["can-test", "can-execute"]})", true, strings{"can-execute"},
       "warn: not advertising \"can-test\": runner.json has no check block\n"},
      {R"({"capabilities": ["can-execute"]})", true, strings{"can-execute"}, ""},
      {"{}", true, std::nullopt, ""},
      {"{" + block + R"(, "capabilities": ["can-test", "can-review", "can-test"]})", true,
       strings{"can-review", "can-test"}, ""},
      {"{" + block + "}", true, strings{"can-test"}, ""},
      {"{" + block + R"(, "capabilities": ["can-review"]})", false, strings{"can-review"},
       "warn: not advertising \"can-test\": " + unsupported + "\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The probe must be set before Load, since loading is what consults it. In the case that
    // declares "can-test" twice, both are removed and one is appended, which gives "can-review",
    // "can-test". A block with no declared list still yields a list holding "can-test".
    setIsolationProbeForTest(c.isolation ? isolationWorks : isolationMissing);
    Config cfg = Load(c.doc);
    EXPECT_EQ(cfg.Capabilities, c.want) << c.doc;
    // Reading the log in each round also clears it, so a warning cannot leak into the next case.
    EXPECT_EQ(Log(), c.warning) << c.doc;
  }
}

TEST_F(ConfigTest, EligibilityTexts) {
  // With the probe fixed to succeed, each refusal below must come from the block itself.
  setIsolationProbeForTest(isolationWorks);
  const std::string go = Tool("bin/go");
  const std::string plain = Tool("bin/notexec", 0644);
  // Directories normally carry execute bits, so this case shows that a test of the mode alone is
  // not enough.
  std::filesystem::create_directories(dir_ + "/bin/adir");
  // The helper fills in a usable scratch folder, so a case differs from an eligible block only in
  // the toolchains or the one field it changes.
  auto block = [&](std::map<std::string, std::string> toolchains) {
    CheckConfig c;
    c.Toolchains = std::move(toolchains);
    c.Scratch = "/tmp/s";
    return c;
  };
  struct Case {
    std::string name;
    std::optional<CheckConfig> check;
    std::string want;
  };
  CheckConfig blank = block({{"go", go}});
  // Spaces alone count as no scratch folder, just as the " " path below counts as no binary path.
  blank.Scratch = "  ";
  CheckConfig negative = block({{"go", go}});
  negative.MinFreeGB = -1;
  // clang-format off
  const std::vector<Case> cases = {
      {"no block", std::nullopt, "runner.json has no check block"},
      {"no toolchains", block({}), "the check block names no toolchains"},
      {"blank scratch", blank, "the check block names no scratch dir"},
      {"negative budget", negative, "the check block has a negative budget"},
      {"blank path", block({{"go", go}, {"b", " "}}), "toolchain \"b\": no binary path"},
      {"missing", block({{"go", dir_ + "/bin/none"}}),
       "toolchain \"go\": stat " + dir_ + "/bin/none: no such file or directory"},
      {"directory", block({{"go", dir_ + "/bin/adir"}}), "toolchain \"go\": " + dir_ + "/bin/adir is not an executable file"},
      {"not executable", block({{"z", go}, {"a", plain}}),
       "toolchain \"a\": " + plain + " is not an executable file"},  // names in byte order: "a" first
      {"eligible", block({{"go", go}}), ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A nil error gives an empty message, so "" stands for eligible. That last case passes
    // although the test never creates the HOME folder, so the default module cache need not exist
    // beforehand.
    EXPECT_EQ(checkEligibility(c.check).Message(), c.want) << c.name;
  }
  // Without a module cache of its own the block needs a home directory.
  unsetenv("HOME");
  // HOME is needed only to derive the default cache path; TearDown sets it again for the tests
  // that follow.
  EXPECT_EQ(checkEligibility(block({{"go", go}})).Message(), "module cache: $HOME is not defined");
  CheckConfig own = block({{"go", go}});
  own.ModCache = "/var/cache/mod";
  // HOME is still unset here, so passing shows that a configured cache avoids the home lookup
  // altogether.
  EXPECT_EQ(checkEligibility(own).Message(), "");
  EXPECT_EQ(ModCache(own).value_or(""), "/var/cache/mod");
}

TEST_F(ConfigTest, ExecutorForAProject) {
  // "api" has no repoDir, yet the file loads: the empty value is refused only when For is asked
  // about that project, so the seat's other projects keep working.
  Config cfg = Load(R"({"executor": {"repoDir": "/src/main", "buildTest": "make test", "maxIters": 9,
      "projects": {"web": {"repoDir": "/src/web", "baseRef": "release"},
                   "api": {"buildTest": "go test ./..."}}}})");
  // Without a block the project name plays no part, and only the base ref is filled in.
  auto none = For(std::nullopt, "web");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->RepoDir, "");
  EXPECT_EQ(none->BaseRef, "main");

  // The entry supplies the checkout and "release"; the build command and the 9 iterations come
  // from the block, because the entry says nothing about them.
  auto web = For(cfg.Executor, "web");
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->RepoDir, "/src/web");
  EXPECT_EQ(web->BuildTest, "make test");
  EXPECT_EQ(web->BaseRef, "release");
  EXPECT_EQ(web->MaxIters, 9);

  // An unlisted project is not an error. It takes the top-level checkout, and "main" because the
  // block names no base ref either.
  auto other = For(cfg.Executor, "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->RepoDir, "/src/main");
  EXPECT_EQ(other->BaseRef, "main");

  auto api = For(cfg.Executor, "api");
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().Message(),
            "executor.projects[\"api\"] has an empty repoDir: set it to that project's checkout path, or remove the "
            "entry entirely to use the top-level default (\"/src/main\"): runner configuration refuses this task");
  // Matching the wrapped error matters as much as the text, because it is how a refusal is tied to
  // the seat's own configuration.
  EXPECT_TRUE(base::Is(api.error(), ErrRunnerConfigRefuses()));
}

TEST_F(ConfigTest, TheWorkerInstallersThreeFormsLoadAsMeant) {
  // Byte for byte what the worker installer writes for a reviewer, a
  // frontier-reviewed worker and an ordinary worker beside a local Ollama.
  const std::string reviewer = R"({
  "coordinator": "http://coord:7080",
  "token": "zlk_runner",
  "name": "rv-box",
  "capabilities": ["can-review"],
  "endpoints": [ { "provider": "anthropic", "baseURL": "https://api.anthropic.com", "model": "claude-x", "apiKey": "sk-1", "tier": 3, "costInPerMtok": 3, "costOutPerMtok": 15 } ],
  "executor": { "repoDir": "/srv/repo" },
  "reviewOnly": true,
  "pollIntervalSec": 3,
  "heartbeatIntervalSec": 10,
  "updateCheckIntervalSec": 86400
}
)";
  const std::string frontier = R"({
  "coordinator": "http://coord:7080",
  "token": "zlk_runner",
  "name": "fr-box",
  "capabilities": ["can-execute", "can-review"],
  "endpoints": [ { "provider": "ollama", "baseURL": "http://localhost:11434" }, { "provider": "openai", "baseURL": "https://api.openai.com/v1", "model": "gpt-x", "apiKey": "sk-2", "tier": 4 } ],
  "executor": { "repoDir": "/srv/repo", "buildTest": "make test" },
  "autoDetectModels": true,
  "modelByType": { "review": "gpt-x" },
  "pollIntervalSec": 3,
  "heartbeatIntervalSec": 10,
  "updateCheckIntervalSec": 86400
}
)";
  const std::string ordinary = R"({
  "coordinator": "http://coord:7080",
  "token": "zlk_runner",
  "name": "box",
  "capabilities": ["can-execute"],
  "endpoints": [ { "provider": "ollama", "baseURL": "http://localhost:11434" } ],
  "autoDetectModels": true,
  "pollIntervalSec": 3,
  "heartbeatIntervalSec": 10,
  "updateCheckIntervalSec": 86400
}
)";
  // None of the three forms has a check block or declares "can-test", so their capability lists
  // come through unchanged.
  Config rv = Load(reviewer);
  EXPECT_EQ(rv.Capabilities, strings{"can-review"});
  EXPECT_TRUE(rv.ReviewOnly);
  ASSERT_TRUE(rv.Executor.has_value());
  EXPECT_EQ(rv.Executor->RepoDir, "/srv/repo");
  // The size is asserted fatally because the next lines index the vector.
  ASSERT_EQ(rv.Endpoints.size(), 1u);
  EXPECT_EQ(rv.Endpoints[0].Provider, "anthropic");
  EXPECT_EQ(rv.Endpoints[0].APIKey, "sk-1");
  EXPECT_EQ(rv.Endpoints[0].Tier, 3);
  EXPECT_EQ(rv.Endpoints[0].CostOutPerMtok, 15);
  // An absent key stays absent after loading and is not filled with true; whoever reads the field
  // must apply that default.
  EXPECT_FALSE(rv.AutoDetectModels.has_value());
  EXPECT_EQ(rv.HeartbeatIntervalSec, 10);

  Config fr = Load(frontier);
  EXPECT_EQ(fr.Capabilities, (strings{"can-execute", "can-review"}));
  ASSERT_EQ(fr.Endpoints.size(), 2u);
  EXPECT_EQ(fr.Endpoints[0].Model, "");  // detected
  EXPECT_FALSE(fr.Endpoints[0].Local.has_value());
  EXPECT_EQ(fr.Endpoints[1].Model, "gpt-x");
  EXPECT_EQ(fr.AutoDetectModels, true);
  EXPECT_EQ(fr.ModelByType, (std::map<std::string, std::string>{{"review", "gpt-x"}}));
  EXPECT_EQ(fr.Executor->BuildTest, "make test");
  EXPECT_FALSE(fr.ReviewOnly);

  Config ord = Load(ordinary);
  EXPECT_EQ(ord.Capabilities, strings{"can-execute"});
  EXPECT_FALSE(ord.Executor.has_value());
  EXPECT_EQ(ord.Endpoints.size(), 1u);
  EXPECT_EQ(ord.PollIntervalSec, 3);
  EXPECT_EQ(ord.UpdateCheckIntervalSec, 86400);
  // One check covers the three loads, since the log has not been read since the test began: an
  // installed seat should start without capability warnings.
  EXPECT_EQ(Log(), "");
}

TEST_F(ConfigTest, WrittenInTableOrderWithItsOmissions) {
  // This Config never passes through LoadConfig, so no defaults are applied:
  // UpdateCheckIntervalSec stays 0 and is left out of the text below.
  Config cfg;
  cfg.Coordinator = "http://c:7080";
  cfg.Token = "zlk_t";
  cfg.Name = "box";
  cfg.Capabilities = strings{"can-execute"};
  EndpointConfig ep;
  ep.Provider = "ollama";
  ep.BaseURL = "http://localhost:11434";
  ep.Tier = 2;
  cfg.Endpoints.push_back(ep);
  cfg.PollIntervalSec = 3;
  cfg.HeartbeatIntervalSec = 30;
  cfg.FrontierRefInPerMtok = 3;
  cfg.FrontierRefOutPerMtok = 15;
  // The whole text is compared below, so either of these values turning up in the JSON would fail
  // the test.
  cfg.UpdateSource = "never written";
  cfg.UpdateBinary = "never written";
  auto text = json::Marshal(cfg);
  ASSERT_TRUE(text.has_value());
  // Fields without OmitEmpty are written even when empty, hence "model":"" and the zero costs,
  // while an unset host and absent blocks leave no key.
  EXPECT_EQ(*text,
            R"({"coordinator":"http://c:7080","token":"zlk_t","name":"box","capabilities":["can-execute"],)"
            R"("endpoints":[{"provider":"ollama","baseURL":"http://localhost:11434","model":"","apiKey":"","tier":2,)"
            R"("costInPerMtok":0,"costOutPerMtok":0}],"pollIntervalSec":3,"heartbeatIntervalSec":30,)"
            R"("frontierRefInPerMtok":3,"frontierRefOutPerMtok":15})");

  // An absent list is written as null, not dropped, because this key has no OmitEmpty.
  cfg.Capabilities.reset();
  cfg.Host = "h";
  cfg.UpdatePin = 1520;
  cfg.UpdateCheckIntervalSec = 86400;
  // For an optional, omission depends on presence and not on the value, so an explicit false is
  // still written. The same holds for Enabled below, while the unset retentionDays leaves no key.
  cfg.AutoDetectModels = false;
  cfg.Endpoints[0].Local = true;
  cfg.Transcripts = TranscriptsConfig{};
  cfg.Transcripts->Enabled = false;
  cfg.ReviewOnly = true;
  auto more = json::Marshal(cfg);
  ASSERT_TRUE(more.has_value());
  EXPECT_THAT(*more, HasSubstr(R"("name":"box","host":"h","capabilities":null,"endpoints")"));
  EXPECT_THAT(*more, HasSubstr(R"("tier":2,"costInPerMtok":0,"costOutPerMtok":0,"local":true})"));
  EXPECT_THAT(
      *more,
      HasSubstr(
          R"("heartbeatIntervalSec":30,"updateCheckIntervalSec":86400,"updatePin":1520,"frontierRefInPerMtok":3)"));
  EXPECT_THAT(*more, HasSubstr(R"("reviewOnly":true,"autoDetectModels":false,"transcripts":{"enabled":false}})"));

  // What is written reads back the same.
  const std::string path = Write("runner.json", *more);
  auto back = LoadConfig(path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The round trip is exact only because the periods and reference prices are non-zero; a written
  // 0 would come back as its default, and the texts would differ.
  EXPECT_EQ(json::Marshal(*back).value_or(""), *more);
  EXPECT_EQ(back->UpdateSource, "");
  // The file it came from is remembered but never written.
  EXPECT_EQ(back->Path, path);
  EXPECT_THAT(json::Marshal(*back).value_or(""), ::testing::Not(HasSubstr(path)));
}

TEST(EndpointRecord, CarriesWhatTheCoordinatorKeepsAndNeverTheKey) {
  // The values are matched to fields by position, so reordering EndpointConfig changes what this
  // test means. The window is 8192 here but 4096 in the call below, to show which of the two is
  // registered.
  const EndpointConfig e{"ollama", "http://127.0.0.1:11434", "qwen", "sk-never-sent", 2, 0, 0.5, true, 8192};
  const wire::Endpoint record = EndpointRecord(e, "box", "W1", 4096);
  auto body = json::Marshal(record);
  ASSERT_TRUE(body.has_value());
  // Comparing the complete text proves that the key, the local flag and the configured window are
  // absent. The id is empty because EndpointRecord does not set one.
  EXPECT_EQ(
      *body,
      R"({"id":"","provider":"ollama","address":"http://127.0.0.1:11434","model":"qwen","costInPerMtok":0,)"
      R"("costOutPerMtok":0.5,"capabilityTier":2,"context":4096,"machine":"box","available":true,"workerId":"W1"})");
}

}  // namespace
}  // namespace zk::seat
