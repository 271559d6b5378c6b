/*
 * Drives one execute task at a time through executeStage::handle and checks what the stage sends
 * to a scripted coordinator, what it logs and what options it gives the attempt. No real attempt
 * runs: the start function passed to the stage keeps its options and policy in seen_ and policy_,
 * then returns whatever attempt_ gives. A test therefore sets attempt_ and any special coordinator
 * answers first, builds the seat's parts with Seat, calls Run, and only then reads the recorded
 * requests through Bodies. The cases cover commits, failures, cancels, attempts that commit
 * nothing, and completion reports the coordinator turns down.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "executor/errors.h"
#include "runner/execute_internal.h"
#include "runner/fixture_test.h"

namespace zk::runner::execute_tests {
namespace {

namespace fs = std::filesystem;
using client::testing::Answer;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunnerTest;
using testing::StageParts;
using ::testing::StartsWith;

// A tool-calling model that is never asked: the attempt is swapped out.
class idleCaller final : public llm::Provider, public llm::ToolCaller {
 public:
  // Both methods return an error, so a stage that did consult the model would get a failure and
  // not a plausible answer.
  Result<llm::Completion> Complete(const base::Context&, const std::string&) override {
    return base::Fail(base::NewError("not asked"));
  }
  Result<llm::ToolTurn> RunTools(const base::Context&, const std::vector<llm::Message>&,
                                 const std::vector<llm::ToolDef>&) override {
    return base::Fail(base::NewError("not asked"));
  }
};
// A model that only completes prompts.
class plainModel final : public llm::Provider {
 public:
  // The class derives from llm::Provider alone. An attempt takes an llm::ToolCaller&, so this
  // model cannot be handed to one, and the "no tool calls" case rests on that.
  Result<llm::Completion> Complete(const base::Context&, const std::string&) override {
    return base::Fail(base::NewError("not asked"));
  }
};

// The expectations are tied to these values: the ID's first eight characters end the branch name,
// and the brief's first line is the expected commit message. Tests that replace the ID keep those
// eight characters, so the branch stays co/lab-box/01234567.
wire::Task executeTask(std::string type = "execute") {
  wire::Task t;
  t.ID = "0123456789abcdef";
  t.Type = std::move(type);
  t.Project = "p";
  t.Brief = "Add the greeting\n\nDetails follow.";
  return t;
}

// Echoes the branch and task text from the options, so a report built from this result also shows
// what the stage passed in.
executor::TaskResult committedResult(const executor::TaskOptions& o) {
  executor::TaskResult r;
  r.Branch = o.Branch;
  r.Committed = r.Pushed = r.Passed = r.Verified = true;
  // Forty characters is the length of a SHA-1 commit name. Head and base use different letters so
  // that swapping them in a report would fail the comparison.
  r.PushedHead = std::string(40, 'a');
  r.MergeBase = std::string(40, 'b');
  r.Diffstat = " f.txt | 1 +";
  r.Run.TokensIn = 120;
  r.Run.TokensOut = 30;
  r.Run.Messages = {llm::testing::Said("user", o.Task), llm::testing::Said("assistant", "done")};
  return r;
}

// GoogleTest makes a new fixture for each TEST_F, so attempt_, seen_ and attempts_ start afresh
// per test. They carry over between the cases of a loop inside one test, as do the requests coord_
// has recorded.
class ExecuteStageTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // The default attempt succeeds with a pushed commit; a test that needs another ending replaces
    // attempt_ before it calls Run.
    attempt_ = [](const base::Context&, const executor::TaskOptions& o) {
      return base::WithError<executor::TaskResult>{committedResult(o), base::Error()};
    };
  }
  seat::Config ExecConfig() const {
    seat::Config cfg = BaseConfig();
    // The space is deliberate input: the branch is expected to carry the name as "lab-box".
    cfg.Name = "lab box";
    // This path and the transcripts directory below are the two entries the first test expects in
    // the attempt's hidden files, in that order.
    cfg.Path = dir_ + "/runner.json";
    cfg.Executor = seat::ExecutorConfig{};
    cfg.Executor->RepoDir = dir_ + "/repo";
    cfg.Executor->BuildTest = "make test";
    seat::TranscriptsConfig t;
    t.Dir = dir_ + "/transcripts";
    cfg.Transcripts = t;
    return cfg;
  }
  // The caller must hold the returned parts until Run is over, because executeStage keeps
  // references to them and not copies. A null model is passed on as it is, which is how the "no
  // provider" case is set up.
  std::shared_ptr<StageParts> Seat(const seat::Config& cfg,
                                   std::shared_ptr<llm::Provider> model = std::make_shared<idleCaller>()) {
    auto r = std::make_shared<StageParts>(cfg);
    r->id.setEndpointIDForTest("e1");
    r->id.setEndpointIDsForTest({"e1"});
    r->models.setProviderForTest(std::move(model));
    return r;
  }
  // Both the complete and the fail route are accepted, so a task that ends the wrong way is still
  // recorded and shows up in the assertions. The stage is a temporary that lives until handle
  // returns, so checks after Run see a finished call.
  void Run(StageParts& r, const wire::Task& t, const base::Context& ctx = base::Context()) {
    coord_.Accepts("POST", "/tasks/" + t.ID + "/complete");
    coord_.Accepts("POST", "/tasks/" + t.ID + "/fail");
    coord_.Accepts("POST", "/ledger");
    coord_.Accepts("POST", "/diag");
    coord_.Accepts("POST", "/workers/w1/heartbeat");
    executeStage(
        r.id, r.models, r.records, r.reports, r.lists,
        [this](const base::Context& ctx, llm::ToolCaller&, const executor::RunPolicy& policy, executor::TaskOptions o) {
          // Options and policy are saved before attempt_ runs, so they can be checked whatever it
          // returns. If no attempt starts, both keep their earlier values.
          seen_ = o;
          policy_ = policy;
          ++attempts_;
          // This ctx is the lambda's own parameter, the context the stage gives the attempt, and
          // it hides the one passed to Run. The operator's cancel is observed through it.
          return attempt_(ctx, o);
        })
        .handle(ctx, t);
  }
  // Bodies of the requests to target; of one task's only when task is given.
  std::vector<json> Bodies(const std::string& method, const std::string& target, const std::string& task = "") const {
    std::vector<json> out;
    for (const auto& rec : coord_.To(method, target)) {
      // Parsing throws on a body that is not JSON, which fails the test at once.
      json body = json::parse(rec.Body);
      // A body without a taskId reads as "" here, so it is kept when no task is asked for and
      // dropped when one is.
      if (task.empty() || body.value("taskId", "") == task) out.push_back(body);
    }
    return out;
  }

  // Takes only the context and the options; the model and the policy stop at Run's lambda, which
  // keeps the policy in policy_.
  std::function<base::WithError<executor::TaskResult>(const base::Context&, const executor::TaskOptions&)> attempt_;
  executor::TaskOptions seen_;
  executor::RunPolicy policy_;
  int attempts_ = 0;
};

TEST_F(ExecuteStageTest, ACommittedAttemptCompletesWithItsReference) {
  coord_.On("GET", "/runner/policy?project=p",
            Answer::JSON(200, R"({"commandMode":"strict","allowedCommands":["make"]})"));
  // Only the stage name is set, yet the task text is still expected to open with the playbook
  // header and to close it before the brief.
  playbook::Result list;
  list.Stage = "execute";
  coord_.On("GET", "/tasks/0123456789abcdef/playbook?stage=execute", Answer::JSON(200, *base::json::Marshal(list)));
  auto r = Seat(ExecConfig());
  Run(*r, executeTask());

  EXPECT_EQ(attempts_, 1);
  // "lab box" gives lab-box and 0123456789abcdef gives 01234567, joined as co/<worker>/<id8>.
  EXPECT_EQ(seen_.Branch, "co/lab-box/01234567");
  EXPECT_EQ(seen_.RepoDir, dir_ + "/repo");
  EXPECT_EQ(seen_.StartRef, "main");
  EXPECT_EQ(seen_.BaseRef, "main");
  EXPECT_EQ(seen_.VerifyCmd, "make test");
  EXPECT_EQ(seen_.PolicyMode, "strict");
  EXPECT_EQ(seen_.PolicyAllowed, std::vector<std::string>{"make"});
  EXPECT_TRUE(seen_.Push);
  EXPECT_FALSE(seen_.AllowNoChange);
  EXPECT_THAT(seen_.Task, StartsWith("--- playbook: stage execute"));
  EXPECT_THAT(seen_.Task, HasSubstr("--- end playbook ---\n\nAdd the greeting\n\nDetails follow."));
  // The message comes from the brief's first line and not from the task text, which by now starts
  // with the playbook.
  EXPECT_EQ(seen_.CommitMessage, "Add the greeting");
  const std::vector<std::string> hidden = {dir_ + "/runner.json", dir_ + "/transcripts"};
  EXPECT_EQ(seen_.Hidden, hidden);
  EXPECT_EQ(policy_.Hidden, hidden);
  // The project's strict list travels in the options' PolicyAllowed. The run policy keeps the
  // hardened list unchanged, so "make" must not turn up as its replacement here.
  EXPECT_EQ(policy_.Allowed, executor::HardenedPolicy().Allowed);

  auto done = Bodies("POST", "/tasks/0123456789abcdef/complete");
  ASSERT_EQ(done.size(), 1u);
  // The reference is a single line of key=value fields, a blank line, then the diffstat.
  EXPECT_EQ(done[0].value("resultRef", ""),
            "branch=co/lab-box/01234567 committed=true passed=true head=" + std::string(40, 'a') +
                " base=" + std::string(40, 'b') + "\n\n f.txt | 1 +");
  EXPECT_EQ(done[0].value("lessons", ""), "none");
  EXPECT_EQ(done[0].value("model", ""), "qwen:7b");
  auto ledger = Bodies("POST", "/ledger");
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].value("stage", ""), "execute");
  EXPECT_EQ(ledger[0].value("tokensIn", 0), 120);
  EXPECT_EQ(ledger[0].value("tokensOut", 0), 30);
  auto diag = Bodies("POST", "/diag");
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0].value("event", ""), "execute_ok");
  EXPECT_TRUE(coord_.To("POST", "/tasks/0123456789abcdef/fail").empty());
  EXPECT_TRUE(fs::exists(dir_ + "/transcripts/0123456789abcdef/execute-attempt1.jsonl"));
  EXPECT_THAT(Log(), HasSubstr("executed task 0123456789abcdef -> branch=co/lab-box/01234567 committed=true "
                               "passed=true head="));
}

TEST_F(ExecuteStageTest, FailuresReportOnceWithTheirClassAndRows) {
  // setup changes the configuration and the model before the seat is built, or scripts the
  // coordinator or the attempt. reason_prefix is matched only at the start of the reason, while
  // fail_class must match whole, with "" also standing for a report that has no such key.
  struct Case {
    std::string name;
    std::function<void(seat::Config&, std::shared_ptr<llm::Provider>&)> setup;
    std::string reason_prefix, fail_class, diag_class;
    size_t ledger_rows;
  };
  std::vector<Case> cases = {
      {"no provider", [](seat::Config&, std::shared_ptr<llm::Provider>& p) { p = nullptr; },
       "execute: no LLM endpoint configured", "", "provider", 1},
      {"no tool calls", [](seat::Config&, std::shared_ptr<llm::Provider>& p) { p = std::make_shared<plainModel>(); },
       "executor: model \"qwen:7b\" does not support tool calls", "", "config", 1},
      {"policy unreadable",
       [this](seat::Config&, std::shared_ptr<llm::Provider>&) {
         coord_.Refuses("GET", "/runner/policy?project=bad", 500, "db down");
       },
       "resolve command policy for project \"bad\": get runner policy: ", "", "policy", 0},
      {"settings unresolvable",
       [](seat::Config& c, std::shared_ptr<llm::Provider>&) { c.Executor->Projects["p2"] = seat::ExecutorProject{}; },
       "execute: resolve project \"p2\": ", "runner_config", "executor", 1},
      {"no change",
       [this](seat::Config&, std::shared_ptr<llm::Provider>&) {
         // The result says NoChange with no error, so the failure has to come from the stage's own
         // verdict on it.
         attempt_ = [](const base::Context&, const executor::TaskOptions& o) {
           executor::TaskResult r;
           r.Branch = o.Branch;
           r.NoChange = true;
           return base::WithError<executor::TaskResult>{r, base::Error()};
         };
       },
       "execute: no change produced (branch=co/lab-box/01234567 committed=false passed=false)", "", "executor", 1},
      {"attempt error before a commit",
       [this](seat::Config&, std::shared_ptr<llm::Provider>&) {
         attempt_ = [](const base::Context&, const executor::TaskOptions&) {
           return base::WithError<executor::TaskResult>{executor::TaskResult{},
                                                        base::NewError("worktree add: exit status 128: busy")};
         };
       },
       "execute: worktree add: exit status 128: busy", "", "executor", 1},
      {"pushed commit not on the remote",
       [this](seat::Config&, std::shared_ptr<llm::Provider>&) {
         // The result is committed and carries tokens, yet the error decides the ending: the task
         // fails with class "push", and its ledger row still shows the 120 tokens spent.
         attempt_ = [](const base::Context&, const executor::TaskOptions& o) {
           return base::WithError<executor::TaskResult>{
               committedResult(o), base::Errorf("commit not reachable: %w", executor::ErrPushedCommitUnreachable())};
         };
       },
       "execute: commit not reachable: executor: pushed commit", "push", "executor", 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    seat::Config cfg = ExecConfig();
    std::shared_ptr<llm::Provider> model = std::make_shared<idleCaller>();
    c.setup(cfg, model);
    auto r = Seat(cfg, model);
    wire::Task t = executeTask();
    // Adding 10 to the index keeps the suffix at two digits, giving 0123456789abcd10, then 11 and
    // so on. Each case needs its own ID because earlier cases' requests stay recorded, and Bodies
    // separates them by task.
    t.ID = "0123456789abcd" + std::to_string(10 + i);
    // The refusal is scripted for project "bad" alone, so the task has to name it; likewise the
    // next line picks "p2", whose entry in the configuration is empty.
    if (c.diag_class == "policy") t.Project = "bad";
    if (c.fail_class == "runner_config") t.Project = "p2";
    Run(*r, t);
    auto fails = Bodies("POST", "/tasks/" + t.ID + "/fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_THAT(fails[0].value("reason", ""), StartsWith(c.reason_prefix));
    EXPECT_EQ(fails[0].value("failClass", ""), c.fail_class);
    if (c.diag_class == "policy") {
      EXPECT_THAT(fails[0].value("reason", ""),
                  HasSubstr("(refusing to execute ungated; an unconfigured project would have answered permissively)"));
    }
    auto diag = Bodies("POST", "/diag", t.ID);
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0].value("errClass", ""), c.diag_class);
    EXPECT_EQ(diag[0].value("stage", ""), "execute");
    auto ledger = Bodies("POST", "/ledger", t.ID);
    ASSERT_EQ(ledger.size(), c.ledger_rows);
    // The policy case expects no ledger row, so there is no first element to read.
    if (!ledger.empty()) {
      // Only an attempt that ran spent tokens.
      EXPECT_EQ(ledger[0].value("tokensIn", -1), c.fail_class == "push" ? 120 : 0);
    }
    EXPECT_TRUE(coord_.To("POST", "/tasks/" + t.ID + "/complete").empty());
    // Some setups replace attempt_, so the committing default is put back for the next case.
    attempt_ = [](const base::Context&, const executor::TaskOptions& o) {
      return base::WithError<executor::TaskResult>{committedResult(o), base::Error()};
    };
  }
}

// The runner stopped as the attempt is set up: its view's scan is cut
// short, which is a stop, not a fault of the seat's settings.
TEST_F(ExecuteStageTest, AStopBeforeTheAttemptIsNoConfigurationFault) {
  base::Cancelable stopped = base::WithCancel(base::Context());
  // Stopped once the policy is read: the requests after it see the stop.
  coord_.Screen([stop = stopped.Cancel, policy_read = std::make_shared<std::atomic<bool>>(false)](
                    const client::testing::Recorded& rec) -> std::optional<Answer> {
    // The check comes before the store, so the policy request itself goes through and the request
    // after it triggers the stop. In the opposite order the stop would fall on the policy request.
    if (policy_read->load()) stop();
    // Matches by prefix because the target also carries the project query. The flag sits behind a
    // shared_ptr since an atomic cannot be copied and would make the lambda uncopyable.
    if (rec.Target.starts_with("/runner/policy")) policy_read->store(true);
    return std::nullopt;
  });
  auto r = Seat(ExecConfig());
  Run(*r, executeTask(), stopped.ctx);
  EXPECT_EQ(attempts_, 0);
  EXPECT_THAT(Log(), HasSubstr("execute: the runner was stopped before the attempt began"));
  EXPECT_THAT(Log(), Not(HasSubstr("runner_config")));
}

TEST_F(ExecuteStageTest, ProgressBeatsAndTheOperatorsCancel) {
  // Every ask says no until the attempt runs; the watch's next one after
  // that says yes, however long the steps before the attempt took.
  coord_.On("GET", "/tasks/0123456789abcdef/cancelled", Answer::JSON(200, R"({"cancelled":false})"));
  // Both start at the value that fails the checks below, so an attempt that is never started
  // cannot pass.
  bool cancelled_after_first = true, ended_in_second = false;
  attempt_ = [&](const base::Context& ctx, const executor::TaskOptions& o) {
    coord_.On("GET", "/tasks/0123456789abcdef/cancelled", Answer::JSON(200, R"({"cancelled":true})"));
    // The expected log line follows from these numbers: 100 tokens in and 20 out are shown as
    // tokens=120, tools are joined with commas and commands with " | ".
    executor::ProgressReport pr;
    pr.Turn = 1;
    pr.MaxIters = 30;
    pr.TokensIn = 100;
    pr.TokensOut = 20;
    pr.Tools = {"read_file", "run"};
    pr.Commands = {"make test", "ls <arg>"};
    o.Progress(pr);
    cancelled_after_first = static_cast<bool>(ctx.Err());
    // The second turn (a model thinking, a command running) lasts until the
    // watch ends it, whatever the turns report.
    ended_in_second = !base::SleepFor(ctx, std::chrono::seconds(60));
    // A committed result returned along with the cancel's error is expected to complete the task
    // marked interrupted=true, unlike the unreachable push above, where the error fails it.
    auto r = committedResult(o);
    return base::WithError<executor::TaskResult>{r, base::Errorf("executor turn 2: %w", ctx.Err())};
  };
  auto r = Seat(ExecConfig());
  Run(*r, executeTask());
  EXPECT_FALSE(cancelled_after_first);
  EXPECT_TRUE(ended_in_second);
  EXPECT_THAT(Log(), HasSubstr("task 0123456789abcdef: turn 1/30 tools=read_file,run tokens=120 cmds=make test | ls "
                               "<arg>\n"));
  EXPECT_THAT(Log(), HasSubstr("task 0123456789abcdef: cancelled by operator, stopping the attempt"));
  auto beats = Bodies("POST", "/workers/w1/heartbeat");
  // One progress report from the attempt must give exactly one heartbeat.
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].value("status", ""), "turn 1/30");
  EXPECT_EQ(beats[0].value("maxTier", -1), 1);
  auto done = Bodies("POST", "/tasks/0123456789abcdef/complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0].value("resultRef", ""), HasSubstr("interrupted=true"));
  EXPECT_THAT(done[0].value("resultRef", ""), HasSubstr("\n\ninterrupted: executor turn 2: context canceled"));
}

TEST_F(ExecuteStageTest, ACancelBeforeTheAttemptRunsNothing) {
  // The answer is yes from the first ask, so the stage has to stop before it calls start. With no
  // commit to hand over, the task ends as a failure and not as an interrupted completion.
  coord_.On("GET", "/tasks/0123456789abcdef/cancelled", Answer::JSON(200, R"({"cancelled":true})"));
  bool ran = false;
  attempt_ = [&](const base::Context&, const executor::TaskOptions& o) {
    ran = true;
    return base::WithError<executor::TaskResult>{committedResult(o), base::Error()};
  };
  auto r = Seat(ExecConfig());
  Run(*r, executeTask());
  EXPECT_FALSE(ran);
  auto fails = Bodies("POST", "/tasks/0123456789abcdef/fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].value("reason", ""), "execute: cancelled by operator before the attempt began");
  EXPECT_TRUE(Bodies("POST", "/tasks/0123456789abcdef/complete").empty());
}

TEST_F(ExecuteStageTest, UncommittedOutcomes) {
  struct Case {
    std::string name;
    wire::Task task;
    std::string build_test;
    executor::TaskResult result;
    std::string completed;  // "" for a failure
  };
  wire::Task cont = executeTask();
  // This reference is what separates the first case from the third: both attempts return the same
  // no_change result, but here the report names feat/y, not the attempt's branch, and completes as
  // committed and unpushed.
  cont.ContextRefs = {"continue=feat/y"};
  executor::TaskResult no_change;
  no_change.Branch = "co/lab-box/01234567";
  no_change.NoChange = true;
  no_change.Verified = true;
  executor::TaskResult accepted;
  accepted.Branch = "co/lab-box/01234567";
  // Neither Committed nor NoChange is set; a passing check is all this result offers, and that is
  // enough for a task of type "verify".
  accepted.Passed = accepted.Verified = true;
  const std::vector<Case> cases = {
      {"continuation not on origin", cont, "make test", no_change,
       "branch=feat/y committed=true passed=false unpushed=true\n\n\n\n\nnot-pushed-this-attempt: branch feat/y (the "
       "continue base) could not be confirmed on origin"},
      {"verify task accepted", executeTask("verify"), "make test", accepted,
       "branch=co/lab-box/01234567 committed=false passed=true\n\n"},
      {"no change without a build test", executeTask(), "", no_change, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    seat::Config cfg = ExecConfig();
    cfg.Executor->BuildTest = c.build_test;
    // Holds c by reference, which is good for this loop because cases outlives each Run.
    attempt_ = [&c](const base::Context&, const executor::TaskOptions&) {
      return base::WithError<executor::TaskResult>{c.result, base::Error()};
    };
    auto r = Seat(cfg);
    wire::Task t = c.task;
    t.ID = "0123456789abcd" + std::to_string(10 + i);
    Run(*r, t);
    auto done = Bodies("POST", "/tasks/" + t.ID + "/complete");
    auto fails = Bodies("POST", "/tasks/" + t.ID + "/fail");
    if (c.completed.empty()) {
      ASSERT_EQ(fails.size(), 1u);
      // The whole reason is compared, since the empty build test adds nobuildtest=true; with "make
      // test" configured, the same ending closes after passed=false.
      EXPECT_EQ(fails[0].value("reason", ""),
                "execute: no change produced (branch=co/lab-box/01234567 committed=false passed=false "
                "nobuildtest=true)");
      EXPECT_TRUE(done.empty());
    } else {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_THAT(done[0].value("resultRef", ""), StartsWith(c.completed));
      EXPECT_TRUE(fails.empty());
    }
  }
  EXPECT_FALSE(seen_.AllowNoChange);  // the last task is not a verify task
}

// A completion the coordinator refuses never leaves the task claimed: one
// too large goes again cut to what the coordinator takes; one refused for
// good, the task fails saying why.
TEST_F(ExecuteStageTest, ARefusedCompletionEndsTheTaskWithWhy) {
  // A change of 100,000 files: a diffstat of 2.5 MB.
  std::string stat;
  // Each line is 26 bytes, as %06d keeps numbers up to 99,999 at six digits, which makes 2,600,000
  // bytes: well over the 1,048,576 the first case allows.
  for (int i = 0; i < 100'000; ++i) stat += base::Sprintf(" dir/file%06d.txt | 1 +\n", i);
  attempt_ = [&stat](const base::Context&, const executor::TaskOptions& o) {
    executor::TaskResult r = committedResult(o);
    r.Diffstat = stat;
    return base::WithError<executor::TaskResult>{r, base::Error()};
  };
  struct Case {
    std::string name;
    // What the coordinator answers a completion of this many bytes.
    std::function<std::optional<Answer>(size_t)> answer;
    size_t completions;   // posted, the last taken unless a failure follows
    std::string failure;  // the failure's reason, "" for none
  };
  // The answer's text ends in a newline, while the failure reasons expected below do not, so it
  // has to be trimmed on the way.
  auto refused = [](int status, std::string text) {
    return Answer::Text(status, text + "\n").With("Content-Type", "text/plain; charset=utf-8");
  };
  const std::vector<Case> cases = {
      {"over the coordinator's limit",
       [&](size_t bytes) -> std::optional<Answer> {
         // The full report is over 1 << 20 bytes and gets the 413; the second post, with its
         // reference cut, fits and falls through to the accepting route set up by Run.
         if (bytes > (1 << 20)) return refused(413, "request body too large: this route takes at most 1048576 bytes");
         return std::nullopt;
       },
       2, ""},
      {"too large even cut", [&](size_t) -> std::optional<Answer> { return refused(413, "too large"); }, 2,
       "execute: the coordinator refused the completion report: POST /tasks/0123456789abcd10/complete: 413: too "
       "large"},
      {"refused as malformed", [&](size_t) -> std::optional<Answer> { return refused(400, "bad resultRef"); }, 1,
       "execute: the coordinator refused the completion report: POST /tasks/0123456789abcd11/complete: 400: bad "
       "resultRef"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    wire::Task t = executeTask();
    // Starting from 9 gives the suffixes 9, 10 and 11. The last two are written out in the
    // expected failure reasons, so reordering the cases means changing those strings too.
    t.ID = "0123456789abcd" + std::to_string(9 + i);
    // Only the completion route is screened; the failure report and the other requests get their
    // usual answers, so a refused task can still be failed.
    coord_.Screen([&c, complete = "/tasks/" + t.ID + "/complete"](const client::testing::Recorded& rec) {
      return rec.Target == complete ? c.answer(rec.Body.size()) : std::nullopt;
    });
    auto r = Seat(ExecConfig());
    Run(*r, t);
    // Removes the screen, which refers to c: coord_ belongs to the fixture and outlives the cases.
    coord_.Screen(nullptr);

    auto done = Bodies("POST", "/tasks/" + t.ID + "/complete");
    // Refused posts are recorded as well, so a 413 gives two completions, the whole and the cut
    // one, while a 400 gives one because it is not sent again.
    ASSERT_EQ(done.size(), c.completions);
    const std::string whole = done[0].value("resultRef", "");
    EXPECT_GT(whole.size(), stat.size());
    if (c.completions == 2) {
      // Cut: the first line whole, the body to the cut and a note of it.
      const std::string cut = done[1].value("resultRef", "");
      // The limit covers the whole cut reference, its closing note included.
      EXPECT_LE(cut.size(), kCutResultRefBytes);
      EXPECT_EQ(cut.substr(0, cut.find('\n')), whole.substr(0, whole.find('\n')));
      EXPECT_THAT(
          cut, ::testing::EndsWith(base::Sprintf(
                   "\n\n[cut at 65536 bytes: the coordinator refused the whole reference of %d bytes]", whole.size())));
      // What stands before the note must be an exact prefix of the full reference, so text may be
      // lost only from the end. Searching from the back finds the note itself.
      const std::string kept = cut.substr(0, cut.rfind("\n\n[cut at"));
      EXPECT_EQ(kept, whole.substr(0, kept.size()));
    }
    auto fails = Bodies("POST", "/tasks/" + t.ID + "/fail");
    if (c.failure.empty()) {
      EXPECT_TRUE(fails.empty());
    } else {
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_EQ(fails[0].value("reason", ""), c.failure);
    }
    // One diagnostic row and the spend, whichever way the task ended.
    EXPECT_EQ(Bodies("POST", "/diag", t.ID).size(), 1u);
    EXPECT_EQ(Bodies("POST", "/ledger", t.ID).size(), 1u);
  }
}

}  // namespace
}  // namespace zk::runner::execute_tests
