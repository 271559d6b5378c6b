/*
 * Tests the check stage at two levels: its header parsers and brief builder directly, and the
 * whole stage by ticking a reactor over a store with seeded pipelines. The stage tests share one
 * pattern: define a template with a gate, seed or complete a draft, tick so the check task opens,
 * change that task or the clock, then tick again and look at the review, the stored report and the
 * log. The fixture keeps one online worker that holds "can-test"; whether a gate asks for that cap
 * decides if a check task can open at all. Times are tested one second before a limit and exactly
 * on it.
 */
#include <functional>
#include <map>

#include "base/json.h"
#include "coord/fixture_test.h"
#include "coord/passes_internal.h"
#include "coord/sim_test.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/checks.h"

namespace zk::coord::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both shas are 40 lower-case hex digits and differ from each other, so a swap of head and base
// would show in the comparisons.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";
const std::string kBase = "89abcdef0123456789abcdef0123456789abcdef";
// A header the stage accepts, so a draft finished with it gets past the commit step and on to the
// search for a worker.
const std::string kDraftRef = "committed=true passed=true branch=feat/x head=" + kHead + " base=" + kBase;

// A pre-review-checks gate with the given with-block.
config::GateDef checkGate(const std::string& with) {
  // Bad JSON marks the test as failed but still returns a gate with an empty with-block, so the
  // failure message shows the text.
  config::GateDef g{.Kind = "pre-review-checks"};
  auto v = base::json::Parse(with);
  EXPECT_TRUE(v.has_value()) << with;
  if (v) {
    for (const auto& m : v->Members) g.With[m.Key] = m.Value;
  }
  return g;
}

// execute-review with gates on its review stage.
config::Definition gated(const std::string& name, std::vector<config::GateDef> gates) {
  // Works on a copy of the built-in template and changes only the review stage, where the check
  // stage looks for its gates.
  config::Definition d = *config::ForTemplate("execute-review");
  d.Name = name;
  for (config::StageDef& s : d.Stages) {
    if (s.Name == "review") s.Gates = gates;
  }
  return d;
}

// One check of a posted report, every key present.
std::string checkJSON(const std::string& id, const std::string& kind, bool required, const std::string& routes,
                      const std::string& state) {
  // Only pass and fail count as having run; other states, such as timeout, get a reason instead. A
  // failure also gets exit code 2 and a log tail, so id "fmt" yields "fmt is unhappy", which the
  // redraft test looks for in the new brief.
  const bool ran = state == "pass" || state == "fail";
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(","required":)" + (required ? "true" : "false") +
         R"(,"routes":")" + routes + R"(","state":")" + state + R"(","reason":")" + (ran ? "" : "ran out of time") +
         R"(","command":"make )" + id + R"(","toolchain":"","exit_code":)" + (state == "fail" ? "2" : "null") +
         R"(,"wall_ms":1,"cpu_ms":1,"max_rss_kb":1,"timeout_s":60,"log_sha256":"","log_bytes":0,"log_tail":")" +
         (state == "fail" ? id + " is unhappy" : "") + R"(","log_ref":null,"detail":null})";
}

// Holds the shared set-up: templates kept in a map, workers that stay online as the clock moves,
// and helpers that bring a pipeline to the point where the check stage decides.
class CheckStageTest : public Sim {
 protected:
  // The base set-up runs first because reactor_ and the store belong to it. The tester is
  // registered here so that every test starts with a worker who can take a "can-test" check.
  void SetUp() override {
    Sim::SetUp();
    source_ = std::make_shared<MapSource>();
    reactor_->SetPipelineSource(source_);
    tester_ = worker("tester", {"can-test"});
  }

  // The reactor shares source_, so a template added here is seen by later ticks without setting
  // the source again. Using a name twice replaces the earlier template.
  void define(const std::string& name, std::vector<config::GateDef> gates) {
    source_->defs[name] = gated(name, std::move(gates));
  }
  // A registered worker; an offline one has never sent a heartbeat.
  std::string worker(const std::string& name, const std::vector<std::string>& caps, bool online = true) {
    // Gives the worker's id, or "" after marking the test failed. Only online workers are put in
    // online_, so later() does not bring an offline one back.
    auto w = store::RegisterWorker(*st_, ctx_, name, caps);
    EXPECT_TRUE(w.has_value()) << name;
    if (!w) return "";
    if (online) {
      online_.push_back(w->ID);
      auto beat = store::Heartbeat(*st_, ctx_, w->ID, "idle", 90, "");
      EXPECT_TRUE(beat.has_value()) << name;
    } else {
      // Setting the last heartbeat to 0 makes it far too old for the presence rule, so the worker
      // is listed as offline.
      SQL("UPDATE workers SET last_heartbeat = 0 WHERE id = '" + w->ID + "'");
    }
    return w->ID;
  }
  // Time passes while the online workers keep heartbeating.
  void later(int64_t seconds) {
    // The clock moves first so that the new heartbeats carry the new time. Without them a long
    // jump would take the tester offline, and a draft seen after it would end as not-run for want
    // of a worker.
    advance(seconds);
    for (const std::string& id : online_) {
      auto beat = store::Heartbeat(*st_, ctx_, id, "idle", std::nullopt, "");
      EXPECT_TRUE(beat.has_value()) << id;
    }
  }
  // A running pipeline under tmpl whose draft (parent + "-d", run by
  // worker_id) just finished with ref, and the tick that sees it; the
  // draft's id.
  std::string drafted(const std::string& parent, const std::string& tmpl, const std::string& ref,
                      const std::string& worker_id = "", const std::string& parent_status = "blocked") {
    // The draft row is already done when the pipeline row is made, so the single tick below goes
    // straight to the check stage. For parent "P" the draft is "P-d". worker_id matters because
    // the stage leaves the draft's own worker out of its search.
    Row(parent, parent_status, tmpl);
    const std::string draft = parent + "-d";
    Row(draft, "done", "", ", spawned_from, result_ref, assigned_worker",
        ", '" + parent + "', '" + ref + "', '" + worker_id + "'");
    Pipe(parent, tmpl, draft);
    tick();
    return draft;
  }
  // Reads the stage's own record of check task and deadline. On an error it returns an empty
  // binding, so callers that assert a non-empty CheckTask stop there.
  store::PipelineCheckBinding bound(const std::string& parent) {
    auto b = store::PipelineCheck(*st_, ctx_, parent);
    EXPECT_TRUE(b.has_value()) << parent;
    return b ? *b : store::PipelineCheckBinding{};
  }
  // Filters by parent because several tests run many pipelines in one store, where a plain count
  // would mix their tasks.
  std::vector<std::string> checkTasksOf(const std::string& parent) {
    std::vector<std::string> out;
    for (const std::string& id : tasksOfType("check")) {
      if (Get(id).SpawnedFrom == parent) out.push_back(id);
    }
    return out;
  }
  wire::CheckReport report(const std::string& id) {
    auto r = store::GetCheckReport(*st_, ctx_, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r ? *r : wire::CheckReport{};
  }
  // The reason and the id of the check task are read from the stored JSON body, so these tests
  // also prove that the body can be decoded.
  wire::CheckReportBody bodyOf(const wire::CheckReport& r) {
    wire::CheckReportBody body;
    EXPECT_TRUE(base::json::Unmarshal(r.Body, body).has_value()) << r.Body;
    return body;
  }
  std::string reasonOf(const wire::CheckReport& r) { return bodyOf(r).Reason; }
  // The report id the parent's review cites; "" without review or citation.
  std::string citedReport(const std::string& parent) {
    const std::string review = reviewOf(parent);
    if (review.empty()) return "";
    const std::vector<std::string> refs = Get(review).ContextRefs;
    // The citation must be the third of exactly three refs. Other shapes give "", which the
    // callers' non-empty assertion then reports.
    if (refs.size() != 3 || !refs[2].starts_with(kRefCheckReport)) return "";
    return refs[2].substr(kRefCheckReport.size());
  }
  // The tester claims the check task and posts a report with checks.
  std::string post(const std::string& check_id, const std::vector<std::string>& checks) {
    // The claim is written straight into the table, bypassing the claim call, and names the same
    // worker that posts the report below.
    SQL("UPDATE tasks SET status = 'claimed', assigned_worker = '" + tester_ + "' WHERE id = '" + check_id + "'");
    const wire::Task check = Get(check_id);
    // Attempt and draft are read from the pipeline at this moment, so a report posted after a
    // redraft would describe the current draft, not the first one.
    const wire::Pipeline p = pipeline(check.SpawnedFrom);
    std::string doc = R"({"report_version":1,"check_task":")" + check_id + R"(","parent_task":")" + p.ParentTask +
                      R"(","attempt":)" + std::to_string(p.Attempts) + R"(,"draft_task":")" + p.DraftTask +
                      R"(","branch":"feat/x","base_sha":")" + kBase + R"(","head_sha":")" + kHead +
                      R"(","brief_sha256":"b","gate_sha256":"g","definition":"checked","worker":{"id":")" + tester_ +
                      R"(","name":"tester","build":"1"},)"
                      R"("started":"2023-11-14T22:13:20Z","finished":"2023-11-14T22:14:20Z",)"
                      R"("deadline":"2023-11-14T22:45:20Z","reason":"","checks":[)";
    // The comma goes before every check but the first, so the array is valid JSON for one check as
    // well as for several.
    for (size_t i = 0; i < checks.size(); ++i) doc += (i ? "," : "") + checks[i];
    doc += "]}";
    // A successful post also finishes the check task and writes its result, so the next tick finds
    // it done.
    auto posted = store::PostCheckReport(*st_, ctx_, check_id, tester_, doc, {});
    EXPECT_TRUE(posted.has_value()) << (posted ? "" : posted.error().Message());
    return posted ? posted->ReportID : "";
  }

  std::shared_ptr<MapSource> source_;
  std::string tester_;
  std::vector<std::string> online_;
};

// The failing rows break one rule at a time. The 39 and 41 character rows and the upper-case row
// guard the hex test, and the last row shows that tokens after the blank line are not read.
TEST(DraftHeadBase, Table) {
  const std::string h = kHead, b = kBase;
  struct Case {
    std::string name, ref;
    bool ok;
    // clang-format off
  } cases[] = {
      {"both", "committed=true head=" + h + " base=" + b, true},
      {"any order, tabs", "base=" + b + "\thead=" + h + " branch=x", true},
      {"no head", "committed=true base=" + b, false},
      {"no base", "head=" + h, false},
      {"two heads", "head=" + h + " head=" + h + " base=" + b, false},
      {"two bases", "head=" + h + " base=" + b + " base=" + b, false},
      {"39 characters", "head=" + h.substr(1) + " base=" + b, false},
      {"41 characters", "head=" + h + "0 base=" + b, false},
      {"upper-case hex", "head=0123456789ABCDEF0123456789abcdef01234567 base=" + b, false},
      {"not hex", "head=" + h + " base=g" + b.substr(1), false},
      {"only after the header", "committed=true\n\nhead=" + h + " base=" + b, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = draftHeadBase(c.ref);
    // The accepted flag is asserted first, since reading the shas of a refused header would be
    // invalid.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->head, h) << c.name;
    EXPECT_EQ(got->base, b) << c.name;
  }
}

// The second line shows that a repeated token is tolerated, with the first one winning.
// "reported=r1" yields nothing because the match includes the equals sign.
TEST(CheckTaskReport, FirstReportTokenOfTheHeader) {
  EXPECT_EQ(checkTaskReport("check=pass report=r1 head=" + kHead), "r1");
  EXPECT_EQ(checkTaskReport("report=r1 report=r2"), "r1");
  EXPECT_EQ(checkTaskReport("check=pass\n\nreport=r1"), "");
  EXPECT_EQ(checkTaskReport("reported=r1"), "");
}

// Every piece of the brief in place; the gate keeps its own keys, leaves
// unset optionals out and escapes <, > and & as the JSON encoder does.
TEST(CheckTaskBrief, Golden) {
  config::CheckGate gate;
  gate.Caps = {"can-test"};
  gate.CheckWaitS = 600;
  gate.Toolchains = {"go1.22"};
  gate.Items = {{.Kind = "build"},
                {.Kind = "fmt", .Command = "gofmt -l <src> && true", .Required = false, .TimeoutS = 120},
                {.Kind = "make", .Target = "lint", .Required = true}};
  wire::Pipeline p;
  p.ParentTask = "00000000000000aa";
  p.Attempts = 2;
  wire::Task draft;
  draft.ID = "00000000000000bb";
  draft.Brief = "Fix the parser.\n";
  auto brief = checkTaskBrief(gate, config::CheckIDs(gate), kHead, kBase, 1'700'001'920, p, draft);
  ASSERT_TRUE(brief.has_value());
  // The text is compared whole because workers read it as it stands. It ends in two newlines: one
  // from the draft's brief and one added by the builder.
  EXPECT_EQ(*brief,
            "# Pre-review checks: task 00000000000000aa, draft 00000000000000bb, attempt 2\n"
            "\n"
            "head: 0123456789abcdef0123456789abcdef01234567\n"
            "base: 89abcdef0123456789abcdef0123456789abcdef\n"
            "deadline: 2023-11-14T22:45:20Z (unix 1700001920)\n"
            "expected check ids, in order: build@go1.22 fmt make:lint\n"
            "\n"
            "Run the gate below and post the report to this task's check-report route before the deadline. Do not "
            "start a check whose bound would end past the deadline less 60 s: record it skipped (reason deadline).\n"
            "\n"
            "## Gate\n"
            "\n"
            "```json\n"
            "{\n"
            "  \"caps\": [\n"
            "    \"can-test\"\n"
            "  ],\n"
            "  \"check_wait_s\": 600,\n"
            "  \"toolchains\": [\n"
            "    \"go1.22\"\n"
            "  ],\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"kind\": \"build\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"fmt\",\n"
            "      \"command\": \"gofmt -l \\u003csrc\\u003e \\u0026\\u0026 true\",\n"
            "      \"required\": false,\n"
            "      \"timeout_s\": 120\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"make\",\n"
            "      \"target\": \"lint\",\n"
            "      \"required\": true\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "```\n"
            "\n"
            "## Draft brief\n"
            "\n"
            "Fix the parser.\n"
            "\n");
}

// A stored definition whose review gate has one fmt item for "can-test":
// with such a worker online the draft gets a check task with its four
// refs and a deadline 1800 + 60 + 60 s out; a draft without head= goes to
// review citing a not-run report.
TEST_F(CheckStageTest, StoredGateOpensACheckTaskOrCitesNotRun) {
  // Replaces the map set in SetUp, so that the gate is written to the store and read back on its
  // way to the check stage.
  reactor_->SetPipelineSource(std::make_shared<StorePipelineSource>(*st_));
  worker("exec", {"can-execute"});
  worker("rev", {"can-review"});
  const config::Defaults defaults{.ExecuteCaps = {"can-execute"}, .ReviewChain = {{"can-review"}}};
  // Saving can fail, for example on a gate the store refuses, so the result is asserted before a
  // pipeline uses the name.
  auto stored = store::SetPipelineDefinition(
      *st_, ctx_,
      gated("checked", {checkGate(R"({"caps":["can-test"],"items":[{"kind":"fmt","command":"gofmt -l ."}]})")}),
      defaults);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();

  // This pipeline goes through the real steps and not seeded rows: the first tick makes the draft,
  // completing it supplies the commits, and the second tick opens the check.
  submit("P", "checked");
  tick();
  const std::string draft = draftOf("P");
  ASSERT_FALSE(draft.empty());
  complete(draft, kDraftRef);
  tick();
  EXPECT_TRUE(reviewOf("P").empty()) << "the review waits for the check";
  const std::vector<std::string> checks = tasksOfType("check");
  ASSERT_EQ(checks.size(), 1u);
  const wire::Task check = Get(checks[0]);
  // The refs are compared as an ordered list. The redraft test reads the draft ref by position,
  // and the hash covers the check ids, here just "fmt".
  EXPECT_EQ(check.ContextRefs,
            (std::vector<std::string>{"check-draft=" + draft, "check-head=" + kHead, "check-base=" + kBase,
                                      "check-ids-sha256=" + wire::CheckIDsSHA256({"fmt"})}));
  EXPECT_EQ(check.RequiredCaps, std::vector<std::string>{"can-test"});
  EXPECT_EQ(check.SpawnedFrom, "P");
  EXPECT_EQ(check.Priority, Get("P").Priority);
  EXPECT_EQ(check.Project, Get("P").Project);
  EXPECT_EQ(check.Status, "queued");
  EXPECT_EQ(bound("P").CheckTask, check.ID);
  // With no check_wait_s in the gate the default of 1800 s applies, and the one item without a
  // timeout adds 60 s before the slack.
  EXPECT_EQ(bound("P").Deadline, kNow + 1920);
  // The gate JSON here has no check_wait_s or timeout_s key, which shows that defaults used for
  // the deadline are not written into the brief.
  EXPECT_EQ(check.Brief,
            "# Pre-review checks: task P, draft " + draft + ", attempt 0\n\nhead: " + kHead + "\nbase: " + kBase +
                "\ndeadline: 2023-11-14T22:45:20Z (unix 1700001920)\nexpected check ids, in order: fmt\n\nRun the "
                "gate below and post the report to this task's check-report route before the deadline. Do not start "
                "a check whose bound would end past the deadline less 60 s: record it skipped (reason deadline).\n\n"
                "## Gate\n\n```json\n{\n  \"caps\": [\n    \"can-test\"\n  ],\n  \"items\": [\n    {\n      "
                "\"kind\": \"fmt\",\n      \"command\": \"gofmt -l .\"\n    }\n  ]\n}\n```\n\n## Draft brief\n\n" +
                Get(draft).Brief + "\n");
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline P: check task " + check.ID + " for draft " + draft + " (head " + kHead +
                                   "), deadline 2023-11-14T22:45:20Z\n"));
  // The next tick finds the binding and a queued task still within its wait, so it must neither
  // create a second task nor cancel the first.
  tick();
  EXPECT_EQ(tasksOfType("check").size(), 1u) << "one check task per draft";

  submit("Q", "checked");
  tick();
  // This header has neither commit. Workers are the same as for P, so only the header can explain
  // the different outcome.
  complete(draftOf("Q"), "committed=true passed=true branch=feat/q");
  tick();
  const std::string cited = citedReport("Q");
  ASSERT_FALSE(cited.empty());
  const wire::CheckReport r = report(cited);
  EXPECT_EQ(r.Overall, "not-run");
  EXPECT_EQ(r.ParentTask, "Q");
  // The report names no check task because the stage stopped before creating one.
  EXPECT_EQ(bodyOf(r).CheckTask, "");
  EXPECT_EQ(reasonOf(r), "draft header carries no head= sha");
  EXPECT_THAT(Get(reviewOf("Q")).Brief, HasSubstr("not run: draft header carries no head= sha"));
  EXPECT_THAT(TakeLog(), HasSubstr("pipeline Q: check stage not-run (draft header carries no head= sha); report " +
                                   cited + "; opening the review\n"));
  // The count is still the one task made for P, so Q added none.
  EXPECT_EQ(tasksOfType("check").size(), 1u);
}

TEST_F(CheckStageTest, NotRunWithoutEvidenceCitedInTheReview) {
  // This worker is online and holds "can-own", and it is also recorded as the worker of every
  // draft below. It is therefore the one the stage leaves out.
  const std::string drafter = worker("drafter", {"can-own"});
  worker("stale", {"can-stale"}, false);
  // An empty item list is well-formed JSON that ParseCheckGate refuses, so the stage gets a parse
  // error to quote. The expected text is built from that same error and follows any change in its
  // wording.
  const config::GateDef unreadable = checkGate(R"({"caps":["can-test"],"items":[]})");
  auto caps = [](const std::string& list) {
    return checkGate(R"({"caps":)" + list + R"(,"items":[{"kind":"fmt","command":"gofmt -l ."}]})");
  };
  // The first four rows fail in the worker search, each for a different cause: no holder, an
  // offline holder, the draft's own worker, and a holder of only one of two caps. The other rows
  // are refused before that search.
  struct Case {
    std::string name;
    std::vector<config::GateDef> gates;
    std::string ref, reason;
    // clang-format off
  } cases[] = {
      {"no worker holds the cap", {caps(R"(["can-gpu"])")}, kDraftRef, "no eligible worker online"},
      {"the holder is offline", {caps(R"(["can-stale"])")}, kDraftRef, "no eligible worker online"},
      {"only the draft's own worker", {caps(R"(["can-own"])")}, kDraftRef, "no eligible worker online"},
      {"no worker holds every cap", {caps(R"(["can-test","can-gpu"])")}, kDraftRef, "no eligible worker online"},
      {"no head=",
       {caps(R"(["can-test"])")},
       "committed=true passed=true branch=feat/x base=" + kBase,
       "draft header carries no head= sha"},
      {"two gates",
       {caps(R"(["can-test"])"), caps(R"(["can-test"])")},
       kDraftRef,
       "review stage carries 2 pre-review-checks gates"},
      {"unreadable gate",
       {unreadable},
       kDraftRef,
       "pre-review-checks gate unreadable: " + config::ParseCheckGate(unreadable).error().Message()},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own parent and template, such as "N0" with "t-N0", so reports and reviews
    // from earlier rows cannot satisfy a later one.
    const std::string parent = "N" + std::to_string(n++);
    define("t-" + parent, c.gates);
    drafted(parent, "t-" + parent, c.ref, drafter);
    // No further tick is needed: the tick inside drafted() both stores the not-run report and
    // opens the review that cites it.
    const std::string cited = citedReport(parent);
    ASSERT_FALSE(cited.empty()) << c.name;
    const wire::CheckReport r = report(cited);
    EXPECT_EQ(r.Overall, "not-run") << c.name;
    EXPECT_EQ(reasonOf(r), c.reason) << c.name;
    EXPECT_EQ(r.Attempt, 0) << c.name;
    EXPECT_TRUE(checkTasksOf(parent).empty()) << c.name;
  }
}

// Nobody claims the task although the tester stays online, so the claim wait alone decides.
TEST_F(CheckStageTest, UnclaimedAfterTheWait) {
  define("checked",
         {checkGate(R"({"caps":["can-test"],"check_wait_s":600,"items":[{"kind":"fmt","command":"gofmt -l ."}]})")});
  drafted("P", "checked", kDraftRef);
  const std::string check = bound("P").CheckTask;
  ASSERT_FALSE(check.empty());
  // One second short of the 600 s wait: the task must still be queued and the review closed.
  later(599);
  tick();
  EXPECT_TRUE(reviewOf("P").empty());
  EXPECT_EQ(Get(check).Status, "queued");
  later(1);
  tick();
  // The cancel leaves the task as "failed", and its result holds the reason with the "check stage:
  // " prefix. The report below has the same reason without the prefix.
  EXPECT_EQ(Get(check).Status, "failed");
  EXPECT_EQ(Get(check).ResultRef, "check stage: unclaimed after check_wait");
  const wire::CheckReport r = report(citedReport("P"));
  EXPECT_EQ(reasonOf(r), "unclaimed after check_wait");
  // Unlike the cases where no task was made, this report names the check task that was given up.
  EXPECT_EQ(bodyOf(r).CheckTask, check);
}

TEST_F(CheckStageTest, ClaimedPastTheDeadline) {
  define("checked",
         {checkGate(R"({"caps":["can-test"],"items":[{"kind":"fmt","command":"gofmt -l .","timeout_s":120}]})")});
  drafted("P", "checked", kDraftRef);
  const std::string check = bound("P").CheckTask;
  // The default wait of 1800 s, the item's own timeout of 120 s and 60 s of slack put the deadline
  // 1980 s out.
  EXPECT_EQ(bound("P").Deadline, kNow + 1800 + 120 + 60);
  SQL("UPDATE tasks SET status = 'claimed', assigned_worker = '" + tester_ + "' WHERE id = '" + check + "'");
  // Second 1979 is past the 1800 s claim wait but before the deadline, so a stage that applied the
  // wait to claimed tasks would cancel here.
  later(1979);
  tick();
  EXPECT_TRUE(reviewOf("P").empty()) << "claimed, so the wait for a claim does not apply";
  // This makes exactly 1980 s, and the deadline second itself counts as passed.
  later(1);
  tick();
  EXPECT_EQ(Get(check).ResultRef, "check stage: deadline passed while claimed");
  const wire::CheckReport r = report(citedReport("P"));
  EXPECT_EQ(reasonOf(r), "deadline passed while claimed");
  EXPECT_EQ(bodyOf(r).CheckTask, check);
}

// A check task that ends without usable evidence: the review opens citing a
// not-run report that names it.
TEST_F(CheckStageTest, CheckTaskEndsWithoutAReport) {
  define("checked", {checkGate(R"({"caps":["can-test"],"items":[{"kind":"fmt","command":"gofmt -l ."}]})")});
  // A real stored report that belongs to another check task. The last case needs it to exist,
  // otherwise the lookup would fail first and the owner comparison would not be reached.
  auto other = store::StoreNotRunReport(*st_, ctx_, "elsewhere", 0, "unrelated", "another-check");
  ASSERT_TRUE(other.has_value());
  // Each case ends the task directly instead of posting a report. The first leaves it failed; the
  // other three leave it done with a result that names no report, an unknown one, or one belonging
  // to another task.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> end;
    std::string reason;
    // clang-format off
  } cases[] = {
      {"failed", [&](const std::string& id) { fail(id, "runner lost its sandbox"); },
       "check task failed with no report"},
      {"done without report=", [&](const std::string& id) { complete(id, "check=pass head=" + kHead); },
       "check task done with no report"},
      {"unknown report", [&](const std::string& id) { complete(id, "check=pass report=ffffffffffffffff"); },
       "check task done with no report"},
      {"another task's report", [&](const std::string& id) { complete(id, "check=pass report=" + other->ReportID); },
       "check task done with no report"},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    const std::string parent = "E" + std::to_string(n++);
    drafted(parent, "checked", kDraftRef);
    const std::string check = bound(parent).CheckTask;
    ASSERT_FALSE(check.empty()) << c.name;
    c.end(check);
    // The first tick, inside drafted(), opened the check task; this one sees it ended and must
    // open the review.
    tick();
    const std::string cited = citedReport(parent);
    ASSERT_FALSE(cited.empty()) << c.name;
    // The foreign report must not be cited; the review gets a newly stored one that carries this
    // check task's id.
    EXPECT_NE(cited, other->ReportID) << c.name;
    EXPECT_EQ(reasonOf(report(cited)), c.reason) << c.name;
    EXPECT_EQ(bodyOf(report(cited)).CheckTask, check) << c.name;
  }
}

// Reports whose failures need no fix by the executor reach the review.
TEST_F(CheckStageTest, ReportsTheReviewCites) {
  // Two items, one required by default and one marked optional, let the cases tell a failure that
  // counts from one that does not.
  define("checked", {checkGate(R"({"caps":["can-test"],"items":[{"kind":"fmt","command":"gofmt -l ."},)"
                               R"({"kind":"vet","command":"go vet ./...","required":false}]})")});
  // The second case is the subtle one: the overall result is "fail", yet the draft stays, because
  // the required failure is routed to the reviewer and the executor's failure is optional. In the
  // third case the optional failure leaves the overall result at "pass".
  struct Case {
    std::string name;
    std::vector<std::string> checks;
    std::string overall;
    // clang-format off
  } cases[] = {
      {"all pass",
       {checkJSON("fmt", "fmt", true, "executor", "pass"), checkJSON("vet", "vet", false, "executor", "pass")},
       "pass"},
      {"required reviewer failure, optional executor failure",
       {checkJSON("fmt", "fmt", true, "reviewer", "fail"), checkJSON("vet", "vet", false, "executor", "fail")},
       "fail"},
      {"optional executor failure only",
       {checkJSON("fmt", "fmt", true, "executor", "pass"), checkJSON("vet", "vet", false, "executor", "fail")},
       "pass"},
      {"required check timed out",
       {checkJSON("fmt", "fmt", true, "executor", "timeout"), checkJSON("vet", "vet", false, "executor", "pass")},
       "incomplete"},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    const std::string parent = "R" + std::to_string(n++);
    const std::string draft = drafted(parent, "checked", kDraftRef);
    const std::string id = post(bound(parent).CheckTask, c.checks);
    // The posted document has no overall field, so this checks the value the store worked out from
    // the checks before the tick acts on it.
    ASSERT_EQ(report(id).Overall, c.overall) << c.name;
    tick();
    EXPECT_EQ(citedReport(parent), id) << c.name;
    // An unchanged draft id proves that the report did not send the work back to the executor.
    EXPECT_EQ(draftOf(parent), draft) << c.name;
    EXPECT_THAT(Get(reviewOf(parent)).Brief, HasSubstr("report " + id + ": overall=" + c.overall)) << c.name;
  }
}

// A required check the executor must fix sends the draft back with the
// failure in its brief; the new draft gets a check task of its own.
TEST_F(CheckStageTest, RequiredExecutorFailureRedrafts) {
  define("checked", {checkGate(R"({"caps":["can-test"],"items":[{"kind":"fmt","command":"gofmt -l ."}]})")});
  const std::string first = drafted("P", "checked", kDraftRef);
  const std::string old_check = bound("P").CheckTask;
  const std::string id = post(old_check, {checkJSON("fmt", "fmt", true, "executor", "fail")});
  // Drops the log of the first tick, so the match further down can come only from the tick that
  // reads the failed report.
  TakeLog();
  tick();
  EXPECT_TRUE(reviewOf("P").empty());
  const std::string second = draftOf("P");
  // The pipeline must point at a new draft, and the attempt count goes from 0 to 1 with it.
  ASSERT_NE(second, first);
  EXPECT_EQ(pipeline("P").Attempts, 1);
  wire::CheckReportBody body;
  ASSERT_TRUE(base::json::Unmarshal(report(id).Body, body).has_value());
  // The expected section is built from the stored body with the same function the stage uses, so
  // the test checks that it is passed on without fixing its wording.
  const std::string section = redraftCheckSection(id, body.Checks);
  ASSERT_FALSE(section.empty());
  // The section must close the brief, after the text the executor already had.
  EXPECT_THAT(Get(second).Brief, EndsWith(section));
  EXPECT_THAT(Get(second).Brief, HasSubstr("fmt is unhappy"));
  EXPECT_THAT(TakeLog(),
              HasSubstr("pipeline P: check report " + id + " failed an executor-routed check; back to the executor\n"));

  // The binding still names the first check task at this point. Because that task's draft ref
  // differs from the second draft's id, the tick makes a new task instead of reading the old
  // report again.
  complete(second, kDraftRef);
  tick();
  const std::string new_check = bound("P").CheckTask;
  ASSERT_NE(new_check, old_check);
  EXPECT_EQ(Get(new_check).ContextRefs[0], "check-draft=" + second);
  EXPECT_THAT(Get(new_check).Brief, StartsWith("# Pre-review checks: task P, draft " + second + ", attempt 1\n"));
  // The old task keeps its finished state, since binding a new one does not touch it.
  EXPECT_EQ(Get(old_check).Status, "done");
}

// The report lands between the status read and the cancel: the refused
// cancel re-reads the task and the report is used.
TEST_F(CheckStageTest, AReportRacingTheCancelIsUsed) {
  define("checked", {checkGate(R"({"caps":["can-test"],"items":[{"kind":"fmt","command":"gofmt -l ."}]})")});
  const std::string draft = drafted("P", "checked", kDraftRef);
  const std::string check = bound("P").CheckTask;
  SQL("UPDATE tasks SET status = 'claimed', assigned_worker = '" + tester_ + "' WHERE id = '" + check + "'");
  // This copy keeps the status "claimed" while the post below finishes the real task. Passing it
  // later puts the stage where a tick would be if the report came in just after its read.
  const wire::Task seen = Get(check);
  const std::string id = post(check, {checkJSON("fmt", "fmt", true, "executor", "pass")});
  const std::string posted_ref = Get(check).ResultRef;

  // The call is put together by hand because an ordinary tick would read the finished status and
  // never try the cancel.
  tickState tick;
  const wire::Pipeline p = pipeline("P");
  const pipelineShape shape = shapeFor(*reactor_, ctx_, "checked").shape;
  const wire::Task d = Get(draft);
  const checkCall c{*reactor_, ctx_, tick, shape, p, d};
  auto got = cancelCheckTask(c, seen, "deadline passed while claimed");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The result is the posted report with no waiting, just as if the tick had seen the task done in
  // the first place.
  EXPECT_EQ(got->reportID, id);
  EXPECT_FALSE(got->wait);
  EXPECT_EQ(Get(check).Status, "done");
  EXPECT_EQ(Get(check).ResultRef, posted_ref);
  // One row means that the refused cancel did not store a not-run report beside the real one.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM check_reports WHERE parent_task = 'P'"), "1");

  // With the row gone the cancel is refused in the same way, but the second read fails too. That
  // has to come back as an error, because a not-run report would claim something about a task that
  // cannot be read.
  SQL("DELETE FROM tasks WHERE id = '" + check + "'");
  auto gone = cancelCheckTask(c, seen, "deadline passed while claimed");
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Message(),
              StartsWith("re-read check task \"" + check + "\" after a refused cancel: get task \"" + check + "\""));
}

TEST_F(CheckStageTest, AParentEndedMeanwhileCancelsThePipeline) {
  define("checked", {checkGate(R"({"caps":["can-test"],"items":[{"kind":"fmt","command":"gofmt -l ."}]})")});
  // The parent row is already "done" when the stage runs, so the gate, header and worker steps all
  // succeed and it is the creation of the check task that gets refused.
  drafted("P", "checked", kDraftRef, "", "done");
  EXPECT_TRUE(tasksOfType("check").empty());
  // The refusal ends the pipeline instead of returning an error, so later ticks do not try again
  // for a parent that is finished.
  EXPECT_EQ(PipelineStatus("P"), "cancelled");
  EXPECT_THAT(TakeLog(),
              HasSubstr("check: P went terminal outside its pipeline; no stage created, pipeline cancelled"));
}

}  // namespace
}  // namespace zk::coord::testing
