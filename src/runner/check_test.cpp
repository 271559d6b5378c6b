/*
 * Tests a runner's check task from its brief to its posted report. parseCheckBrief reads the brief
 * and holds it against the task's refs, runCheckTask fetches the commits and works through the
 * gate, and checkStage posts the report or fails the task. CheckTest gives each test a real git
 * repository with two commits and stub toolchains; Item, Doc and CheckTask turn a gate into a
 * task, and Run takes that task through parser and runner. BoundedRunTest puts a shell stub in
 * place of the sandbox launcher, so exit codes, timeouts, log caps and scratch limits can be
 * tested without isolation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "runner/check_internal.h"
#include "runner/config_internal.h"
#include "runner/fixture_test.h"
#include "seat/config_internal.h"
#include "wire/evidence.h"

namespace zk::runner::check_tests {
namespace {

namespace fs = std::filesystem;
using client::testing::Answer;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::RunnerTest;
using ::testing::StartsWith;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An unset required stays unset in the gate: its JSON then has no such key, and initialCheckResult
// reads it as true. Pass false to make a check optional.
config::CheckItem Item(std::string kind, std::string command = "", std::optional<bool> required = std::nullopt,
                       std::string target = "") {
  config::CheckItem i;
  i.Kind = std::move(kind);
  i.Command = std::move(command);
  i.Required = required;
  i.Target = std::move(target);
  return i;
}

// A check task as the coordinator writes it: the brief and the refs that
// bind it.
struct CheckTaskDoc {
  config::CheckGate gate;
  std::vector<std::string> ids;  // the gate's own when empty
  // Full 40-hex shas. CheckTask copies them into both the brief and the refs, so a changed value
  // here still leaves the two in agreement.
  std::string head, base;
  // Unix seconds. The brief shows the value twice, as RFC 3339 text and as the plain number.
  int64_t deadline = 0;
  std::string draftBrief = "make it so";
};

// Writes each bound value in two places, the brief's text and ContextRefs, because the parser
// compares them. A test that wants a mismatch has to edit one side after this returns.
wire::Task CheckTask(const std::string& id, const CheckTaskDoc& d) {
  const std::vector<std::string> ids = d.ids.empty() ? config::CheckIDs(d.gate) : d.ids;
  std::string brief = "# Pre-review checks: task aaaa01, draft bbbb02, attempt 2\n\n";
  brief += "head: " + d.head + "\nbase: " + d.base + "\n";
  brief += base::Sprintf("deadline: %s (unix %d)\n", base::FormatRFC3339(d.deadline), d.deadline);
  brief += "expected check ids, in order: " + base::JoinStrings(ids, " ") + "\n\nRun the gate below.\n\n";
  // The gate goes in indented, while the parser's GateSHA256 is taken over the compact encoding,
  // so the layout of this block does not affect the hash. The headings and fences are what the
  // parser searches for.
  brief += "## Gate\n\n```json\n" + *base::json::MarshalIndent(d.gate, "", "  ") + "\n```\n\n## Draft brief\n\n" +
           d.draftBrief + "\n";
  wire::Task t;
  t.ID = id;
  t.Type = "check";
  t.Project = "p";
  t.Brief = brief;
  // The order matters to BriefRefusals, which edits refs by index: 0 is the draft, 1 the head, 2
  // the base and 3 the ids hash.
  t.ContextRefs = {"check-draft=bbbb02", "check-head=" + d.head, "check-base=" + d.base,
                   "check-ids-sha256=" + wire::CheckIDsSHA256(ids)};
  return t;
}

// Fixture for tests that need commits to fetch and toolchains to find. Everything it makes lies
// under dir_, and the shas it keeps are those of the repository built in SetUp.
class CheckTest : public RunnerTest {
 protected:
  // Makes two commits on one branch, so base_ is an ancestor of head_, as the runner demands. The
  // Makefile holds the targets that default commands call: fmt-check prints a line that tests look
  // for in the log, and lint exits 3.
  void SetUp() override {
    RunnerTest::SetUp();
    origin_ = dir_ + "/origin";
    Git(dir_, {"init", "-q", "-b", "main", origin_});
    Write(origin_ + "/Makefile", "fmt-check:\n\t@echo formatted\nvet:\n\t@echo vetted\nlint:\n\t@exit 3\n");
    Git(origin_, {"add", "."});
    Git(origin_, {"commit", "-qm", "base"});
    // Sha reads the current HEAD, so this has to come before the second commit; later it would
    // give the head's sha.
    base_ = Sha();
    Write(origin_ + "/new.txt", "new\n");
    Git(origin_, {"add", "."});
    Git(origin_, {"commit", "-qm", "head"});
    head_ = Sha();
    go1_ = Tool("tc/go1/bin/go");
    go2_ = Tool("tc/go2/bin/go");
    scratch_ = dir_ + "/scratch";
  }

  // Passes a name and mail address with each call, so that commits work on a machine with no git
  // identity set up. A failing command marks the test failed but does not end it: the caller gets
  // whatever was printed, or an empty string if git could not be run.
  std::string Git(const std::string& in, std::vector<std::string> args) {
    base::RunOptions o;
    o.Argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example", "-C", in};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.MergeStderr = true;
    auto r = base::RunProgram(o);
    EXPECT_TRUE(r && r->Ok()) << base::JoinStrings(args, " ") << ": " << (r ? r->Stdout : r.error().Message());
    return r ? r->Stdout : "";
  }
  std::string Sha() { return base::TrimSpace(Git(origin_, {"rev-parse", "HEAD"})); }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // caller runs git or changes the mode. An existing file is replaced, not appended to.
    std::ofstream(path) << text;
  }
  std::string Tool(const std::string& rel) {
    const std::string path = dir_ + "/" + rel;
    // An empty script is enough, as the tests here replace the go commands with shell ones; what
    // counts is that the file exists and is executable.
    Write(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Without a repo the check block has no Repos entry, which leaves the runner no fetch source.
  // The other settings are meant to let a run through, and tests spoil one at a time.
  seat::Config CheckConfigFor(bool with_repo = true) {
    seat::Config cfg = BaseConfig();
    seat::CheckConfig c;
    c.Toolchains = {{"go1", go1_}, {"go2", go2_}};
    c.Scratch = scratch_;
    // About one megabyte, so the free space test passes on nearly any disk.
    c.MinFreeGB = 0.001;
    c.GoCache = dir_ + "/gocache";
    c.ModCache = dir_ + "/modcache";
    // The key must equal the project that CheckTask writes, or the lookup finds nothing.
    if (with_repo) c.Repos = {{"p", origin_}};
    cfg.Check = c;
    return cfg;
  }
  CheckTaskDoc Doc(config::CheckGate gate) {
    CheckTaskDoc d;
    d.gate = std::move(gate);
    d.head = head_;
    d.base = base_;
    // Three hours leave room for the longest timeout seen here, 2700 s for mutants, so no check is
    // skipped for the deadline unless a test moves it.
    d.deadline = unixNow() + 3 * 3600;
    return d;
  }
  // The report for a gate run by a seat of cfg.
  checkRun Run(const seat::Config& cfg, const CheckTaskDoc& d, const base::Context& ctx = base::Context()) {
    wire::Task t = CheckTask("cccc03", d);
    auto brief = parseCheckBrief(t);
    EXPECT_TRUE(brief.has_value()) << brief.error().Message();
    return runCheckTask(ctx, cfg, "w1", t, *brief);
  }
  static void NeedIsolation() {
    if (Error why = contain::ProbeIsolation()) GTEST_SKIP() << "no check isolation here: " << why.Message();
  }

  std::string origin_, base_, head_, go1_, go2_, scratch_;
};

// ---- the brief ----

TEST_F(CheckTest, TheBriefIsReadAndBound) {
  config::CheckGate gate;
  gate.Caps = {"can-test"};
  gate.Toolchains = {"go1"};
  // The fmt command holds <, > and & to exercise the JSON escapes. The test item becomes test@go1
  // in the ids because that kind runs once for each gate toolchain, while fmt keeps its bare name.
  gate.Items = {Item("fmt", "echo a<b && c>d"), Item("test", "", false)};
  CheckTaskDoc d = Doc(gate);
  auto b = parseCheckBrief(CheckTask("cccc03", d));
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->ParentTask, "aaaa01");
  EXPECT_EQ(b->DraftTask, "bbbb02");
  EXPECT_EQ(b->Attempt, 2);
  EXPECT_EQ(b->HeadSHA, head_);
  EXPECT_EQ(b->BaseSHA, base_);
  EXPECT_EQ(b->Deadline, base::FormatRFC3339(d.deadline));
  EXPECT_EQ(b->Branch, "");
  EXPECT_EQ(b->IDs, (std::vector<std::string>{"fmt", "test@go1"}));
  // Only the draft's own words are hashed: CheckTask adds a newline after them, and the hash must
  // not include it.
  EXPECT_EQ(b->BriefSHA256, base::Sha256Hex("make it so"));
  // The compact encoding the coordinator hashes: member order, omissions and
  // <, > and & escaped.
  const std::string compact =
      R"({"caps":["can-test"],"toolchains":["go1"],"items":[{"kind":"fmt","command":"echo a\u003cb \u0026\u0026 )"
      R"(c\u003ed"},{"kind":"test","required":false}]})";
  // The brief carried the gate indented, so this match shows that the parser encodes the gate
  // again and does not hash the block as it was written.
  EXPECT_EQ(b->GateSHA256, base::Sha256Hex(compact));
}

// Each case takes a fresh copy of one good task, spoils one thing and compares the whole error
// text. As the rest stays valid, the message shows which rule refused the task.
TEST_F(CheckTest, BriefRefusals) {
  config::CheckGate gate;
  gate.Toolchains = {"go1", "go2"};
  gate.Items = {Item("build"), Item("test"), Item("make", "", std::nullopt, "lint")};
  const CheckTaskDoc good = Doc(gate);
  // Ids follow the items first and the toolchains second: build and test give two each and make
  // gives one, named after its target, so three items become five ids.
  EXPECT_EQ(config::CheckIDs(gate),
            (std::vector<std::string>{"build@go1", "build@go2", "test@go1", "test@go2", "make:lint"}));
  auto with = [&](const std::function<void(wire::Task&)>& change) {
    wire::Task t = CheckTask("cccc03", good);
    change(t);
    auto b = parseCheckBrief(t);
    // A task that parses after all gives a text no case expects, so a missing refusal shows up as
    // a plain mismatch under the case's name.
    return b ? std::string("(parsed)") : b.error().Message();
  };
  // Changes the first match only. The text must be there: a failed find yields npos, and
  // std::string::replace then throws. So the caps case relies on the encoder writing that key
  // although this gate sets no caps.
  auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
  };
  const std::string zeros(40, '0');
  struct Case {
    std::string name;
    std::function<void(wire::Task&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no gate", [&](wire::Task& t) { replace(t.Brief, "## Gate", "## Gates"); },
       "brief carries no ## Gate json block"},
      {"gate open", [&](wire::Task& t) { t.Brief.resize(t.Brief.find("\n```\n\n## Draft")); },
       "the ## Gate json block is not closed"},
      {"no draft", [&](wire::Task& t) { replace(t.Brief, "## Draft brief", "## Draft"); },
       "brief carries no ## Draft brief section"},
      {"no title", [&](wire::Task& t) { replace(t.Brief, "task aaaa01", "task AAAA01"); },
       "brief has no `# Pre-review checks: task …, draft …, attempt …` line"},
      {"head ref missing", [&](wire::Task& t) { t.ContextRefs.erase(t.ContextRefs.begin() + 1); },
       "the brief's head \"" + head_ + "\" differs from the task's ref \"\""},
      {"draft ref differs", [&](wire::Task& t) { t.ContextRefs[0] = "check-draft=ffff"; },
       "the brief's draft \"bbbb02\" differs from the task's ref \"ffff\""},
      {"short shas",
       [&](wire::Task& t) {
         // The brief and the ref change together, so they still agree and only the length of the
         // sha is left to refuse.
         replace(t.Brief, "head: " + head_, "head: abc");
         t.ContextRefs[1] = "check-head=abc";
       },
       "head and base must be 40-hex shas"},
      {"ids reordered", [&](wire::Task& t) { replace(t.Brief, "build@go1 build@go2", "build@go2 build@go1"); },
       "the brief's ids [build@go2 build@go1 test@go1 test@go2 make:lint] are not the gate's [build@go1 build@go2 "
       "test@go1 test@go2 make:lint]"},
      {"ids hash", [&](wire::Task& t) { t.ContextRefs[3] = "check-ids-sha256=" + zeros; },
       "the ids hash to " + wire::CheckIDsSHA256(config::CheckIDs(gate)) + ", the task's ref says \"" + zeros + "\""},
      {"unknown gate key", [&](wire::Task& t) { replace(t.Brief, "\"caps\"", "\"capz\""); },
       "the ## Gate block: json: unknown field \"capz\""},
      {"deadline", [&](wire::Task& t) { replace(t.Brief, "deadline: ", "deadline: soon "); },
       "deadline \"soon\" is not RFC 3339"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.want) << c.name;

  // A gate that expands past the most checks a task runs is refused.
  for (const size_t n : {kMaxChecksPerTask, kMaxChecksPerTask + 1}) {
    config::CheckGate many;
    // Distinct targets give distinct ids, and make items need no toolchain, so n items expand to
    // exactly n checks. With the limit at 64, that tests 64 as accepted and 65 as refused.
    for (size_t i = 0; i < n; ++i) many.Items.push_back(Item("make", "", std::nullopt, "t" + std::to_string(i)));
    auto b = parseCheckBrief(CheckTask("cccc03", Doc(many)));
    if (n == kMaxChecksPerTask) {
      EXPECT_TRUE(b.has_value()) << b.error().Message();
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().Message(), "the gate expands to 65 checks, more than the 64 one check task may run");
    }
  }
}

TEST(CheckPlan, KindsAndCommands) {
  config::CheckGate gate;
  // With no toolchains, build expands to nothing and the other four move up: fmt is 0, make:lint
  // 1, mutants 2 and odd 3. The indexes below depend on this.
  gate.Items = {Item("build"), Item("fmt"), Item("make", "ignored", false, "lint"), Item("mutants"), Item("odd")};
  const auto specs = expandGate(gate);
  ASSERT_EQ(specs.size(), 4u);  // no toolchains: no build check at all
  EXPECT_EQ(specs[1].id, "make:lint");
  // For make the target decides and the item's command is not used.
  EXPECT_EQ(checkCommand(specs[1].item), "make lint");
  EXPECT_EQ(checkCommand(Item("test")), "go test -timeout 15m ./...");
  // A command of blanks counts as none, so the kind's default applies.
  EXPECT_EQ(checkCommand(Item("vet", "  ")), "make vet");
  EXPECT_EQ(checkCommand(Item("fmt", "gofmt -l .")), "gofmt -l .");
  // The result as it stands before a check runs: an empty log has the hash of the empty string,
  // and the unset required has become true.
  const wire::CheckResult mutants = initialCheckResult(specs[2]);
  EXPECT_EQ(mutants.Routes, "reviewer");
  EXPECT_EQ(mutants.TimeoutS, 2700);
  EXPECT_TRUE(mutants.Required);
  EXPECT_EQ(mutants.LogSHA256, base::Sha256Hex(""));
  EXPECT_EQ(mutants.Detail.Text, "{}");
  // An unknown kind still gets a result, so it can appear in the report. It has no timeout and the
  // rank 0, and checkKindRunsHere is what says it cannot run.
  const wire::CheckResult odd = initialCheckResult(specs[3]);
  EXPECT_EQ(odd.Routes, "executor");
  EXPECT_EQ(odd.TimeoutS, 0);
  EXPECT_FALSE(checkKindRunsHere("odd"));
  EXPECT_EQ(checkKindRank("odd"), 0);
  EXPECT_EQ(checkKindRank("mutants"), 8);
  EXPECT_FALSE(initialCheckResult(specs[1]).Required);
}

TEST_F(CheckTest, TheEnvironmentIsFixed) {
  const seat::Config cfg = CheckConfigFor();
  // These paths are never created; the environment is put together from the strings alone.
  checkWorktree w{"/s/c00", "/s/c00/wt", "/s/c00/home", "/s/c00/tmp", ""};
  seat::CheckConfig c = *cfg.Check;
  c.CPUBudget = 3;
  // The build cache lies in the check's own directory and not at the configured GoCache, while the
  // module cache is the configured one. With GOPROXY off and GOTOOLCHAIN local, go downloads
  // neither modules nor another toolchain, and core.hooksPath set to /dev/null keeps git hooks
  // from running. The CPU budget of 3 appears twice, as -p=3 and as GOMAXPROCS=3.
  EXPECT_EQ(checkEnv(c, "go1", go1_, w),
            (std::vector<std::string>{"PATH=" + dir_ + "/tc/go1/bin:/usr/local/bin:/usr/bin:/bin", "HOME=/s/c00/home",
                                      "TMPDIR=/s/c00/tmp", "GOCACHE=/s/c00/gocache/go1",
                                      "GOMODCACHE=" + dir_ + "/modcache", "GOPROXY=off", "GOSUMDB=off",
                                      "GOTOOLCHAIN=local", "GOFLAGS=-mod=readonly -p=3", "GOMAXPROCS=3",
                                      "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_COUNT=1",
                                      "GIT_CONFIG_KEY_0=core.hooksPath", "GIT_CONFIG_VALUE_0=/dev/null", "LC_ALL=C"}));
  // Each toolchain has a build cache of its own. Index 3 is GOCACHE in the list above.
  EXPECT_EQ(checkEnv(c, "go2", go2_, w)[3], "GOCACHE=/s/c00/gocache/go2");
  // The first gate toolchain that is configured wins, so go9 is passed over for go2. If none
  // matches, a configured one is used, and with none configured the name is empty.
  EXPECT_EQ(defaultToolchain(c, {"go9", "go2"}), "go2");
  EXPECT_EQ(defaultToolchain(c, {"go9"}), "go1");
  EXPECT_EQ(defaultToolchain(seat::CheckConfig{}, {"go9"}), "");
}

// ---- the plan run ----

TEST_F(CheckTest, ChecksRunInRankOrderAndReportInGateOrder) {
  NeedIsolation();
  config::CheckGate gate;
  gate.Toolchains = {"go1"};
  // The command prints its directory and cache path, so the log itself shows where the check ran.
  gate.Items = {Item("test", "pwd; echo GOCACHE=$GOCACHE"), Item("secrets"), Item("fmt")};
  checkRun run = Run(CheckConfigFor(), Doc(gate));
  const auto& checks = run.report.Checks;
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].ID, "test@go1");
  EXPECT_EQ(checks[1].ID, "secrets");
  EXPECT_EQ(checks[2].ID, "fmt");

  EXPECT_EQ(checks[2].State, "pass") << checks[2].Reason << checks[2].LogTail;
  EXPECT_EQ(checks[2].Command, "make fmt-check");
  // fmt is not expanded by toolchain, yet the result records the default one it ran with.
  EXPECT_EQ(checks[2].Toolchain, "go1");
  EXPECT_EQ(checks[2].LogTail, "formatted\n");
  // A known id that this runner cannot run is reported as skipped with a reason, so the report
  // still has one entry for each expected id.
  EXPECT_EQ(checks[1].State, "skipped");
  EXPECT_EQ(checks[1].Reason, "kind secrets is not implemented by this runner");
  EXPECT_EQ(checks[0].State, "pass") << checks[0].Reason << checks[0].LogTail;
  EXPECT_EQ(checks[0].ExitCode, 0);
  // The directory number follows the run order, not the gate order: test is first in the gate but
  // runs last, as c02. The skipped secrets check uses up a number too, or this would be c01.
  EXPECT_EQ(checks[0].LogTail, run.taskDir + "/c02/wt\nGOCACHE=" + run.taskDir + "/c02/gocache/go1\n");
  ASSERT_TRUE(checks[0].LogRef.has_value());
  EXPECT_EQ(run.logs.at(*checks[0].LogRef), checks[0].LogTail);
  EXPECT_EQ(checks[0].LogSHA256, base::Sha256Hex(checks[0].LogTail));
  // Three checks but two logs, as the skipped one wrote nothing.
  EXPECT_EQ(run.logs.size(), 2u);
  // Each check's directory is gone once it ran.
  EXPECT_FALSE(fs::exists(run.taskDir + "/c00"));
  // The fetched repository outlives runCheckTask. Clearing the task directory is left to
  // checkStage::handle, whose test looks for an empty scratch.
  EXPECT_TRUE(fs::exists(run.taskDir + "/repo.git"));

  const auto& rep = run.report;
  EXPECT_EQ(rep.ReportVersion, 1);
  EXPECT_EQ(rep.CheckTask, "cccc03");
  EXPECT_EQ(rep.Worker.ID, "w1");
  EXPECT_EQ(rep.Worker.Name, "seat");
  EXPECT_THAT(rep.Worker.Build, StartsWith("0.1.0+"));
  EXPECT_THAT(rep.Started, EndsWith("Z"));
  // Twenty characters is RFC 3339 in whole seconds: ten for the date, the T, eight for the time
  // and the Z.
  EXPECT_EQ(rep.Started.size(), 20u);
  const json body = json::parse(*base::json::Marshal(rep));
  EXPECT_FALSE(body.contains("reason"));
  EXPECT_FALSE(body.contains("triage"));
  // Two kinds of absence differ in the JSON: an unset reason or triage is left out of the report,
  // but a check's exit_code and log_ref are written as null.
  EXPECT_TRUE(body["checks"][1]["exit_code"].is_null());
  EXPECT_TRUE(body["checks"][1]["log_ref"].is_null());
}

TEST_F(CheckTest, SkipAndStopRules) {
  NeedIsolation();
  config::CheckGate gate;
  gate.Toolchains = {"go1"};
  gate.Items = {Item("make", "", false, "lint"), Item("vet", "exit 1"), Item("fmt", "exit 4", false),
                Item("test", "true")};
  checkRun run = Run(CheckConfigFor(), Doc(gate));
  const auto& c = run.report.Checks;
  ASSERT_EQ(c.size(), 4u);
  // fmt fails but is not required; vet fails and is; make and test never start.
  EXPECT_EQ(c[2].State, "fail");
  EXPECT_EQ(c[2].ExitCode, 4);
  EXPECT_EQ(c[2].Reason, "");
  EXPECT_EQ(c[1].State, "fail");
  EXPECT_EQ(c[1].ExitCode, 1);
  // These are make:lint and test@go1. The stop covers optional checks as well: make:lint is not
  // required and is still not started.
  for (size_t i : {0u, 3u}) {
    EXPECT_EQ(c[i].State, "skipped") << c[i].ID;
    EXPECT_EQ(c[i].Reason, "not started: required executor-routed check vet failed") << c[i].ID;
  }

  // Ten minutes left: the 60 s fmt runs, the 1800 s test does not start.
  config::CheckGate tight;
  tight.Toolchains = {"go1"};
  tight.Items = {Item("test", "true"), Item("fmt", "true")};
  CheckTaskDoc soon = Doc(tight);
  soon.deadline = unixNow() + 600;
  checkRun late = Run(CheckConfigFor(), soon);
  EXPECT_EQ(late.report.Checks[0].State, "skipped");
  EXPECT_EQ(late.report.Checks[0].Reason, "deadline");
  EXPECT_EQ(late.report.Checks[1].State, "pass");

  // A runner that stops ends the running check and starts nothing more.
  config::CheckGate stopped_gate;
  stopped_gate.Toolchains = {"go1"};
  // fmt runs first, so its directory is c00, and ../started lands beside the worktree, where the
  // thread below can see it. The sleep keeps the check running until it is stopped.
  stopped_gate.Items = {Item("test", "true"), Item("fmt", "touch ../started; sleep 60")};
  auto [ctx, stop] = base::WithCancel(base::Context());
  // Run blocks this thread, so the cancel has to come from another. It waits for the marker file
  // because a cancel before fmt had started would test a check that never ran.
  std::thread stopper([this, stop] {
    Eventually([this] {
      std::error_code ec;
      // The scratch may not exist yet and changes while it is being listed, hence the error_code
      // forms: an exception leaving this thread would end the whole test program.
      for (fs::directory_iterator it(scratch_, ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::exists(it->path() / "c00" / "started", ec)) return true;
      }
      return false;
    });
    stop();
  });
  checkRun stopping = Run(CheckConfigFor(), Doc(stopped_gate), ctx);
  stopper.join();
  // The running check and the one never started get different reasons: only the second carries the
  // context's own error text.
  EXPECT_EQ(stopping.report.Checks[1].State, "error");
  EXPECT_EQ(stopping.report.Checks[1].Reason, "runner stopping");
  EXPECT_EQ(stopping.report.Checks[0].State, "error");
  EXPECT_EQ(stopping.report.Checks[0].Reason, "runner stopping: context canceled");
}

// A fault in something all checks share is written on each check in the report, so a reader of any
// one entry sees why it did not run.
TEST_F(CheckTest, SharedPreparationFailuresMarkEveryCheck) {
  config::CheckGate gate;
  gate.Toolchains = {"go1"};
  gate.Items = {Item("fmt"), Item("test")};

  checkRun nosource = Run(CheckConfigFor(false), Doc(gate));
  for (const auto& c : nosource.report.Checks) {
    EXPECT_EQ(c.State, "error");
    EXPECT_EQ(c.Reason,
              "no fetch source for project \"p\": the check block has no repos entry and no executor repoDir");
  }

  seat::Config huge = CheckConfigFor();
  huge.Check->MinFreeGB = 1e9;
  // The range is a member of a temporary checkRun. Binding it directly to the member keeps the
  // whole object alive for the loop; going through a function that returned a reference would not.
  for (const auto& c : Run(huge, Doc(gate)).report.Checks) EXPECT_EQ(c.Reason, "scratch below min_free_gb");

  CheckTaskDoc backwards = Doc(gate);
  // Both shas stay valid and fetchable, and CheckTask writes the swapped pair to brief and refs
  // alike, so only the ancestry test can refuse.
  std::swap(backwards.head, backwards.base);
  for (const auto& c : Run(CheckConfigFor(), backwards).report.Checks) {
    EXPECT_EQ(c.Reason, "base is not an ancestor of head");
  }

  seat::Config unreachable = CheckConfigFor();
  // Only the start of the reason is compared, since the rest is git's own wording.
  unreachable.Check->Repos["p"] = dir_ + "/nowhere";
  for (const auto& c : Run(unreachable, Doc(gate)).report.Checks) {
    EXPECT_THAT(c.Reason, StartsWith("fetch failed: git fetch: exit status 128: "));
  }

  // Builds without toolchains run nothing, yet the commits are fetched and
  // the list is empty rather than null.
  config::CheckGate none;
  none.Items = {Item("build")};
  checkRun empty = Run(CheckConfigFor(), Doc(none));
  EXPECT_TRUE(fs::exists(empty.taskDir + "/repo.git"));
  EXPECT_THAT(*base::json::Marshal(empty.report), HasSubstr(R"("checks":[])"));
}

// Calls the steps of a run by hand, which gives the test a chance to change the worktree or the
// toolchain after preparation and before the check starts.
TEST_F(CheckTest, AWorktreeChangedOrAToolchainGoneIsNotRun) {
  const seat::Config cfg = CheckConfigFor();
  const std::string task_dir = dir_ + "/task";
  const std::string repo = task_dir + "/repo.git";
  ASSERT_TRUE(fetchBySHA(base::Context(), repo, origin_, base_, head_));
  auto w = makeCheckWorktree(base::Context(), repo, task_dir, head_, 10);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->dir, task_dir + "/c10");
  // The digest is taken when the worktree is made, and computing it again on an untouched tree
  // must give the same value. Otherwise every check would be refused as changed.
  EXPECT_EQ(treeDigest(w->wt).value_or(""), w->digest);
  // A file git does not track is enough to change the digest.
  Write(w->wt + "/planted.txt", "x");
  EXPECT_NE(treeDigest(w->wt).value_or(""), w->digest);

  checkSpec spec{"fmt", Item("fmt", "echo ran"), ""};
  wire::CheckResult r = initialCheckResult(spec);
  checkLogs logs;
  const checkHost host{};
  const std::vector<std::string> no_toolchains;
  runOneCheck(base::Context(),
              {.config = *cfg.Check,
               .host = host,
               .gateToolchains = no_toolchains,
               .taskDir = task_dir,
               .repo = repo,
               .spec = spec,
               .worktree = *w},
              r, logs);
  EXPECT_EQ(r.State, "error");
  EXPECT_EQ(r.Reason, "not run: its worktree changed after it was made");
  EXPECT_TRUE(logs.empty());
  // The directory is removed even though the command was refused.
  EXPECT_FALSE(fs::exists(w->dir));

  auto w2 = makeCheckWorktree(base::Context(), repo, task_dir, head_, 11);
  ASSERT_TRUE(w2.has_value());
  // The config still lists go1 after this, so the runner has to look at the file itself to find it
  // gone.
  fs::remove(go1_);
  // Start from a fresh result, as r still holds the state and reason of the first run.
  r = initialCheckResult(spec);
  const std::vector<std::string> go1 = {"go1"};
  runOneCheck(base::Context(),
              {.config = *cfg.Check,
               .host = host,
               .gateToolchains = go1,
               .taskDir = task_dir,
               .repo = repo,
               .spec = spec,
               .worktree = *w2},
              r, logs);
  EXPECT_EQ(r.State, "error");
  EXPECT_EQ(r.Reason, "toolchain go1 is not installed on this runner");
}

// ---- bounded runs, with a stub launcher ----

class BoundedRunTest : public CheckTest {
 protected:
  // The command behind a launcher that writes the marker, or withholds it.
  std::vector<std::string> Stub(const std::string& command, bool marker = true) {
    // Descriptor 3 is closed before the command starts, with or without the marker, so the command
    // does not inherit it and cannot write a marker itself.
    return {"sh", "-c",
            (marker ? "printf 'zelto-check-isolated\\n' >&3; " : "") + std::string("exec 3>&-; ") + command};
  }
  // Runs argv under a bound and turns the outcome into a check result, as the runner does for a
  // real check. The default limit of 2^40 bytes is out of reach, so only a test that passes its
  // own limit can go over it.
  wire::CheckResult Bounded(const std::vector<std::string>& argv, std::chrono::nanoseconds bound, checkLogs& logs,
                            int64_t limit = int64_t{1} << 40,
                            std::chrono::nanoseconds poll = contain::kScratchPollInterval) {
    // A new directory for each call, b1, b2 and so on, keeps one run's log and files out of the
    // next run's measured size.
    const std::string d = dir_ + "/b" + std::to_string(++n_);
    fs::create_directories(d);
    wire::CheckResult r;
    // Kept equal to the bound given below. The cast drops fractions, so use whole seconds.
    r.TimeoutS = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    const contain::BoundedOutcome o = contain::RunBoundedBareForTest(base::Context(), {.Argv = argv,
                                                                                       .Env = {"PATH=/usr/bin:/bin"},
                                                                                       .Dir = d,
                                                                                       .LogPath = d + "/log",
                                                                                       .Bound = bound,
                                                                                       .Measured = d,
                                                                                       .ScratchLimit = limit,
                                                                                       .Poll = poll});
    fillCheckResult(r, o, logs);
    return r;
  }
  int n_ = 0;
};

TEST_F(BoundedRunTest, OutcomesBecomeStates) {
  checkLogs logs;
  const auto pass = Bounded(Stub("echo hi"), std::chrono::seconds(60), logs);
  EXPECT_EQ(pass.State, "pass");
  EXPECT_EQ(pass.ExitCode, 0);
  EXPECT_EQ(pass.LogTail, "hi\n");
  ASSERT_TRUE(pass.LogRef.has_value());
  EXPECT_EQ(pass.LogRef->size(), 16u);
  EXPECT_EQ(logs.at(*pass.LogRef), "hi\n");

  // The exit code explains a plain failure, so the reason stays empty. A command that printed
  // nothing has no log_ref, only the hash of the empty string.
  const auto fail = Bounded(Stub("exit 2"), std::chrono::seconds(60), logs);
  EXPECT_EQ(fail.State, "fail");
  EXPECT_EQ(fail.ExitCode, 2);
  EXPECT_EQ(fail.Reason, "");
  EXPECT_EQ(fail.LogBytes, 0);
  EXPECT_EQ(fail.LogSHA256, base::Sha256Hex(""));
  EXPECT_FALSE(fail.LogRef.has_value());

  // The command exits 0, and still this is no pass: without the marker nothing shows that it ran
  // isolated, so the exit code is dropped as well.
  const auto unconfirmed = Bounded(Stub("exit 0", false), std::chrono::seconds(60), logs);
  EXPECT_EQ(unconfirmed.State, "error");
  EXPECT_EQ(unconfirmed.Reason, "not run: isolation could not be established");
  EXPECT_FALSE(unconfirmed.ExitCode.has_value());

  const auto slow = Bounded(Stub("sleep 60"), std::chrono::seconds(1), logs);
  EXPECT_EQ(slow.State, "timeout");
  EXPECT_EQ(slow.Reason, "exceeded its 1s bound");
  EXPECT_FALSE(slow.ExitCode.has_value());

  const auto missing = Bounded({"/nonexistent/launcher"}, std::chrono::seconds(60), logs);
  EXPECT_EQ(missing.State, "error");
  EXPECT_THAT(missing.Reason, StartsWith("could not start: "));
  // Five runs, but only the first printed anything, so only its log is stored.
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(BoundedRunTest, TheLogIsCappedWithANotice) {
  checkLogs logs;
  // The command writes 20 MiB against a cap of 16 MiB. Going over the cap shortens the log and
  // leaves the check's state alone.
  const auto big = Bounded(Stub("head -c 20971520 /dev/zero"), std::chrono::seconds(60), logs);
  EXPECT_EQ(big.State, "pass");
  EXPECT_EQ(big.LogBytes, 16777216);
  const std::string notice =
      "\n[log truncated: the check wrote 20971520 bytes; this log is its first part, cut at the 16777216-byte cap]\n";
  EXPECT_THAT(big.LogTail, EndsWith(notice));
  // The tail is the last 4096 bytes of the stored log, notice included.
  EXPECT_EQ(big.LogTail.size(), 4096u);
  // The notice counts towards the cap: the stored log is exactly 16777216 bytes, so the output
  // kept is shorter by the length of the notice.
  EXPECT_EQ(logs.at(*big.LogRef).size(), 16777216u);
}

TEST_F(BoundedRunTest, GrowthPastTheScratchLimitEndsTheRun) {
  struct row {
    std::string name, command;
  };
  const std::vector<row> rows = {
      {"written", "head -c 2000000 /dev/zero > blob"},
      // Allocated past its size, which stays 0: the blocks are what count.
      {"preallocated", ": > blob && fallocate --keep-size -l 2000000 blob"},
  };
  for (const auto& r : rows) {
    checkLogs logs;
    // Each command takes 2000000 bytes against a limit of 1000000. The sleep keeps it alive long
    // enough for a 50 ms poll to measure the directory; without it the run could end first and
    // pass.
    const auto grown = Bounded(Stub(r.command + " && sleep 60"), std::chrono::seconds(60), logs, 1000000,
                               std::chrono::milliseconds(50));
    EXPECT_EQ(grown.State, "error") << r.name;
    EXPECT_EQ(grown.Reason, "scratch over budget") << r.name;
  }
}

// ---- isolation ----

TEST_F(CheckTest, InsideACheckTheHostsLoopbackIsOutOfReach) {
  NeedIsolation();
  const std::string secret = dir_ + "/home/.zelto/work.json";
  Write(secret, R"({"token":"worker-secret"})");
  const std::string d = dir_ + "/iso";
  fs::create_directories(d);
  // The host's listener: the coordinator fake answers anything.
  const std::string command = "curl -s -o /dev/null " + coord_.URL() + "/ping; echo curl=$?; cat " + secret +
                              " 2>/dev/null; echo cat=$?; echo mine > " + d + "/out";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};

  contain::IsolationPlan plan;
  plan.View = contain::SystemView();
  // Hiding the home directory is what makes cat fail on the secret, although the file exists on
  // the host.
  plan.Hidden = {dir_ + "/home"};
  // The one place the command may write. Its out file must then show up on the host under the same
  // path.
  plan.Writable = {d};
  plan.Dir = d;
  auto launch = contain::IsolationLaunch(plan);
  ASSERT_TRUE(launch.has_value());
  contain::BoundedRun run{.Argv = {"sh", "-c", command},
                          .Env = env,
                          .Dir = d,
                          .LogPath = d + "/log1",
                          .Bound = std::chrono::seconds(60),
                          .Measured = d,
                          .ScratchLimit = 1 << 30,
                          .Isolation = *launch};
  contain::BoundedOutcome inside = contain::RunBounded(base::Context(), run);
  EXPECT_FALSE(inside.NotIsolated);
  EXPECT_EQ(inside.ExitCode, 0);
  // 7 is curl's exit code for a failed connection, and cat gives 1 for a file it cannot open. The
  // command echoes both, as its own exit status comes from the last step.
  EXPECT_THAT(inside.Log, HasSubstr("curl=7\n"));
  EXPECT_THAT(inside.Log, HasSubstr("cat=1\n"));
  EXPECT_THAT(inside.Log, ::testing::Not(HasSubstr("worker-secret")));
  EXPECT_TRUE(fs::exists(d + "/out"));

  // Without its isolation nothing starts...
  run.Isolation.reset();
  // A path of its own, so that its absence afterwards proves the launch was refused before even a
  // log was opened.
  run.LogPath = d + "/log2";
  contain::BoundedOutcome refused = contain::RunBounded(base::Context(), run);
  EXPECT_THAT(refused.StartErr.Message(), HasSubstr("nothing is started without one"));
  EXPECT_EQ(refused.Log, "");
  EXPECT_FALSE(fs::exists(d + "/log2"));
  // ...where, run bare, the same command would reach the listener.
  run.LogPath = d + "/log3";
  // The control: it shows that the listener was up all along, so the failed connection above was
  // due to the isolation. The bare command writes no marker, hence NotIsolated.
  contain::BoundedOutcome outside = contain::RunBoundedBareForTest(base::Context(), run);
  EXPECT_THAT(outside.Log, HasSubstr("curl=0\n"));
  EXPECT_TRUE(outside.NotIsolated);
}

TEST_F(CheckTest, ACheckReadsNoneOfTheSeatsGitCredentials) {
  NeedIsolation();
  // The seat's checkout outside the temp dir (which a check covers anyway),
  // its push credential in the remote URL and in a store file beside it.
  std::string seat_dir = "/var/tmp/zk-check-seat-XXXXXX";
  // mkdtemp replaces the X characters in place, so seat_dir holds the real path only after this
  // call.
  ASSERT_NE(::mkdtemp(seat_dir.data()), nullptr);
  // Set up before anything that can fail, so the directory goes even when an ASSERT leaves the
  // test early.
  const base::ScopeGuard remove([seat_dir] { fs::remove_all(seat_dir); });
  // The process id makes the password unlikely to match other text in the log by chance.
  const std::string password = "pw-check-" + std::to_string(::getpid());
  const std::string repo = seat_dir + "/repo", store = seat_dir + "/git-credentials";
  Git(seat_dir, {"init", "-q", repo});
  // The address is only stored in the config; adding a remote makes no connection.
  Git(repo, {"remote", "add", "origin", "http://bot:" + password + "@127.0.0.1:9/o.git"});
  Git(repo, {"config", "credential.helper", "store --file=" + store});
  Write(store, "http://bot:" + password + "@127.0.0.1%3a9\n");
  seat::Config cfg = CheckConfigFor();
  cfg.Executor = seat::ExecutorConfig{};
  cfg.Executor->RepoDir = repo;

  config::CheckGate gate;
  gate.Toolchains = {"go1"};
  // Tries the config file, the store file and git itself. The closing echo runs whatever happened
  // before it, and its output proves that the command ran; without that, a check that never
  // started would pass the password test too.
  gate.Items = {Item("fmt", "cat " + repo + "/.git/config " + store + "; git -C " + repo + " config -l; echo read")};
  checkRun run = Run(cfg, Doc(gate));
  ASSERT_EQ(run.report.Checks.size(), 1u);
  const wire::CheckResult& c = run.report.Checks[0];
  EXPECT_THAT(c.LogTail, HasSubstr("read\n")) << c.Reason;
  EXPECT_THAT(c.LogTail, ::testing::Not(HasSubstr(password)));
}

TEST(CheckIsolation, TheProbeNeedsTheMarkerThroughTheSandbox) {
  // The marker travels on descriptor 3, which the sandbox leaves open.
  if (!base::LookPath("bwrap")) GTEST_SKIP() << "no bwrap here";
  // The probe returns an error, so false means success. Where bwrap is installed, it is expected
  // to work, not just to be found.
  EXPECT_FALSE(contain::ProbeIsolation());
}

// ---- the stage and its post ----

TEST_F(CheckTest, TheReportIsPostedAndTheScratchRemoved) {
  NeedIsolation();
  config::CheckGate gate;
  gate.Items = {Item("fmt")};
  wire::Task t = CheckTask("cccc03", Doc(gate));
  // The template named here becomes the report's definition field.
  coord_.On("GET", "/pipelines/by-task/aaaa01", Answer::JSON(200, R"({"template":"execute-review"})"));
  coord_.On("POST", "/tasks/cccc03/check-report",
            Answer::JSON(201, R"({"report_id":"r9","overall":"pass","result_ref":"check=pass report=r9 head=x"})"));
  // The stage with the two parts it takes: the seat's identity and its
  // final reports.
  seatIdentity id(CheckConfigFor());
  id.setWorkerID("w1");
  taskReports reports(id);
  testing::ShortenReports(reports);
  checkStage stage(id, reports);
  stage.handle(base::Context(), t);

  auto posts = coord_.To("POST", "/tasks/cccc03/check-report");
  ASSERT_EQ(posts.size(), 1u);
  const json body = json::parse(posts[0].Body);
  // The post names the seat, not the worker id w1 set above.
  EXPECT_EQ(body["worker"], "seat");
  EXPECT_EQ(body["report"]["definition"], "execute-review");
  EXPECT_EQ(body["report"]["checks"][0]["state"], "pass");
  // log_ref is the key into the post's logs map, where the text is base64 encoded; the two have to
  // match for a reader to find the log.
  const std::string ref = body["report"]["checks"][0]["log_ref"];
  EXPECT_EQ(body["logs"][ref], base::Base64Encode("formatted\n"));
  EXPECT_THAT(Log(), HasSubstr("check task cccc03: report r9 posted, overall=pass"));
  EXPECT_TRUE(fs::is_empty(scratch_));

  // A refused post is only logged; the scratch goes all the same.
  coord_.Refuses("POST", "/tasks/cccc04/check-report", 409, "not claimed");
  // Not knowing the pipeline does not hold the report back: the log line below shows that the post
  // was still tried.
  coord_.Refuses("GET", "/pipelines/by-task/aaaa01", 404, "task is not part of any pipeline");
  stage.handle(base::Context(), CheckTask("cccc04", Doc(gate)));
  EXPECT_THAT(Log(), HasSubstr("check task cccc04: post report: POST /tasks/cccc04/check-report: 409: not claimed"));
  EXPECT_TRUE(fs::is_empty(scratch_));
  // A refused report does not turn into a failed task; no second call is made for it.
  EXPECT_TRUE(coord_.To("POST", "/tasks/cccc04/fail").empty());
}

TEST_F(CheckTest, ABadBriefFailsTheTask) {
  coord_.Accepts("POST", "/tasks/cccc05/fail");
  wire::Task t;
  t.ID = "cccc05";
  t.Type = "check";
  // No heading at all, so the first thing the parser misses, the gate block, is what gets
  // reported.
  t.Brief = "nothing";
  seatIdentity id(CheckConfigFor());
  taskReports reports(id);
  testing::ShortenReports(reports);
  checkStage(id, reports).handle(base::Context(), t);
  auto posts = coord_.To("POST", "/tasks/cccc05/fail");
  ASSERT_EQ(posts.size(), 1u);
  // The parser's message reaches the coordinator as the failure reason, with the task's id put in
  // front.
  EXPECT_EQ(json::parse(posts[0].Body)["reason"], "check task cccc05: brief carries no ## Gate json block");
}

}  // namespace
}  // namespace zk::runner::check_tests
