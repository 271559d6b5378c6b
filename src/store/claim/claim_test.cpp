/*
 * Checks who may claim a task, in what order, and how a claim ends again, against a store whose
 * clock is pinned to a fixed second. Tests write worker, endpoint, task and pipeline rows by plain
 * SQL, then call the claim functions and compare refusal sentences, row states and events word for
 * word. Table tests that need a clean store rebuild it between cases, and several rename tables or
 * damage stored lists to reach the error paths. The last test drives both claim paths from many
 * threads and lets a database trigger record any broken rule.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "store/claim/claim.h"
#include "store/claim/claim_internal.h"
#include "store/fleet/policy.h"
#include "store/pipelines/pipelines.h"
#include "store/settings_internal.h"
#include "store/spend/budgets.h"
#include "store/tasks/tasks.h"
#include "store/testutil_test.h"

// Designated initialisers of TaskRow name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zk::store {
namespace {

using wire::EncodeStrList;
using wire::StrList;

// This is 2023-11-14T22:13:20Z. Ages, holds and heartbeats are offsets from it, so a hold at kT0 +
// 90 must print as 22:14:50Z.
constexpr int64_t kT0 = 1'700'000'000;

// The defaults describe a task that no rule holds back: queued, no capabilities, dependencies,
// window or avoided worker, and complexity 0. A case therefore sets just the fields its rule looks
// at, and a refusal can be traced to them.
struct TaskRow {
  std::string id;
  // A lower number is served first, so 0 goes ahead of 1 and this default waits behind the tasks
  // the ordering cases set.
  int64_t priority = 5;
  // The default lies beyond both the 120s tier grace and the 600s avoidance hold, so a case about
  // either must set its own age.
  int64_t age = 1000;  // seconds before kT0
  std::string type = "execute";
  std::string project = "default";
  // A template name here makes the row a pipeline parent, which is refused to runners. A stage of
  // a pipeline leaves this empty and is linked through Pipeline() instead.
  std::string pipeline;
  StrList required;
  StrList deps;
  // Entries are key=value strings; the cases here use model=, check-draft= and continue=.
  StrList refs;
  int64_t complexity = 0;
  bool strict = false;
  std::string schedule;
  std::string avoid;
  std::string status = "queued";
  // Stored as given whatever the status is, so a case can leave a worker's name on a queued or
  // finished row.
  std::string worker;
  // The dependency check reads this text too: a done task whose result says it was retired counts
  // as cancelled.
  std::string result;
  // The model the finished work reported, which a solo review compares with the models its worker
  // can reach.
  std::string model;
};

// Helpers insert rows directly instead of going through the store's own create calls, so a case
// can begin in any state, such as a claim already held, without the events that would normally
// lead there.
class ClaimTest : public testing::ClockedStoreTest {
 protected:
  ClaimTest() : ClockedStoreTest(kT0) {}

  // The name differs from the id on purpose: branches and removal reasons carry the name "w-w"
  // where rows carry the id "w". The heartbeat is kT0, so a worker is fresh until a test moves the
  // clock or the column. No endpoint comes with it; tests add those separately.
  void Worker(const std::string& id, const StrList& caps = {"can-execute", "can-review"}, int64_t max_tier = 100,
              const StrList& pipelines = {}, const Value& hold = Value()) {
    Exec(
        "INSERT INTO workers (id, name, capabilities, status, last_heartbeat, metadata, max_tier, pipelines, "
        "unavailable_until) VALUES (?, ?, ?, 'idle', ?, '{}', ?, ?, ?)",
        {id, "w-" + id, *EncodeStrList(caps), kT0, max_tier, *EncodeStrList(pipelines), hold});
  }
  // A free endpoint on this host: the worker's dispatch costs nothing and
  // stays local.
  void FreeLocalEndpoint(const std::string& worker, const std::string& model = "qwen3:8b", int64_t tier = 50) {
    // The model is part of the endpoint id, so one worker can be given several endpoints with
    // different models, as the solo review test does.
    Exec(
        "INSERT INTO endpoints (id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, capability_tier, "
        "available, worker_id) VALUES (?, 'ollama', 'http://127.0.0.1:11434', ?, 0, 0, ?, 1, ?)",
        {"e-" + worker + "-" + model, model, tier, worker});
  }
  // The non-zero rates make the dispatch paid and the public address takes it off this host, so
  // one endpoint serves the frontier, budget and local-only cases alike.
  void PaidRemoteEndpoint(const std::string& worker) {
    Exec(
        "INSERT INTO endpoints (id, provider, address, model, cost_in_per_mtok, cost_out_per_mtok, capability_tier, "
        "available, worker_id) VALUES (?, 'anthropic', 'https://api.anthropic.com', 'claude-x', 3, 15, 90, 1, ?)",
        {"e-paid-" + worker, worker});
  }
  void AddTask(const TaskRow& t) {
    // Creation and update times are both kT0 less the age, so an age of 100 gives a task created
    // exactly 100 seconds before the pinned now.
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, assigned_worker, deps, "
        "context_refs, result_ref, created, updated, project, complexity, tier_strict, schedule, avoid_worker, "
        "reported_model) VALUES (?, 'b', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t.id, t.type, t.priority, *EncodeStrList(t.required), t.pipeline, t.status, t.worker, *EncodeStrList(t.deps),
         *EncodeStrList(t.refs), t.result, kT0 - t.age, kT0 - t.age, t.project, t.complexity, t.strict ? 1 : 0,
         t.schedule, t.avoid, t.model});
  }
  // Links a draft and a review task to a parent by id alone; an empty id means that role has no
  // task. The subtask list is not set here, so tests that need one call SetSubtasks afterwards.
  void Pipeline(const std::string& parent, const std::string& tmpl, const std::string& draft, const std::string& review,
                const std::string& status = "active") {
    Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task, status, updated) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {parent, tmpl, draft, review, status, kT0});
  }
  void Setting(const std::string& key, const std::string& value) {
    // A failed ASSERT returns from this helper only, not from the test that called it, though the
    // test is still marked failed.
    ASSERT_TRUE(setSetting(*store_, ctx_, key, value).has_value());
  }
  // "" when eligible, else the refusal; an error fails the test.
  std::string Refusal(const std::string& worker, const std::string& task) {
    // Asks without claiming, so the task stays queued for a later Next. It is not free of effects,
    // though: with an unreadable budget this call can raise an alert, which the outage test
    // counts.
    auto r = WouldClaim(*store_, ctx_, worker, task);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // This marker matches neither an empty string nor a real sentence, so an error cannot pass for
    // an eligible answer.
    if (!r) return "<error>";
    // The flag and the sentence must agree: eligible exactly when there is no refusal text.
    EXPECT_EQ(r->Eligible, r->Refusal.empty());
    return r->Refusal;
  }
  // Claims for real and gives the task's id. An empty string means nothing was claimable; an error
  // also gives an empty string, but has already failed the test through the expectation.
  std::string Next(const std::string& worker, const std::string& project = "") {
    auto t = ClaimNext(*store_, ctx_, worker, project);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t && *t ? (*t)->ID : "";
  }
  std::string Text(const std::string& sql, const Params& params = {}) {
    auto row = db().QueryRow(sql, params);
    return row ? row->Text(0) : "<none>";
  }
};

TEST_F(ClaimTest, OrderIsPriorityThenAge) {
  Worker("w");
  FreeLocalEndpoint("w");
  // Zero lifts the cap. Under the default of 3, the worker would be full after its third claim,
  // and the last empty answer would say nothing about the parent being passed over.
  Setting("max_held_claims", "0");
  AddTask({.id = "p2-old", .priority = 2, .age = 500});
  AddTask({.id = "p1-new", .priority = 1, .age = 10});
  AddTask({.id = "p1-newer", .priority = 1, .age = 5, .project = "other"});
  // With priority 0 this row and the next would come first if they could be dispatched, so each
  // claim below also shows that they are skipped.
  AddTask({.id = "parent", .priority = 0, .pipeline = "execute-review"});
  AddTask({.id = "claimed", .priority = 0, .status = "claimed", .worker = "x"});

  EXPECT_EQ(Refusal("w", "parent"), "task is a pipeline parent, which is never dispatched to a runner");
  EXPECT_EQ(Refusal("w", "claimed"), "task is claimed, not queued");
  // The project argument narrows the queue, so the task in "other" is handed out before p1-new
  // even though p1-new is older.
  EXPECT_EQ(Next("w", "other"), "p1-newer");
  EXPECT_EQ(Next("w"), "p1-new");
  EXPECT_EQ(Next("w"), "p2-old");
  EXPECT_EQ(Next("w"), "");
  // Being passed over leaves the parent as it was; it is not marked or moved.
  EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'parent'"), "queued");

  auto t = GetTask(*store_, ctx_, "p1-new");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Status, "claimed");
  EXPECT_EQ(t->AssignedWorker, "w");
  // The branch is built from the worker's name, "w-w", not from its id "w".
  EXPECT_EQ(t->Branch, "co/w-w/p1-new");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.assigned' AND worker_id = 'w'"), 3);

  // An unknown worker is an error, unlike an empty queue, which is a successful answer holding no
  // task.
  auto missing = ClaimNext(*store_, ctx_, "nobody", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  EXPECT_EQ(missing.error().Message(), "load worker \"nobody\": sql: no rows in result set");
}

TEST_F(ClaimTest, HeldClaimCapSetting) {
  // The worker already holds three tasks. An absent or unparsable setting falls back to a cap of
  // 3, so 3 held refuses; " 4 " is trimmed and leaves room for one more; zero and negative values
  // switch the cap off.
  struct Case {
    const char* setting;  // nullptr: absent
    bool claims;
  } cases[] = {{nullptr, false}, {"0", true}, {"abc", false}, {" 4 ", true}, {"-1", true}};
  for (const auto& c : cases) {
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM workers");
    Exec("DELETE FROM endpoints");
    // The setting's row must go as well, or the value of the previous case would still apply to a
    // case that sets none.
    Exec("DELETE FROM settings WHERE key = 'max_held_claims'");
    Worker("w");
    FreeLocalEndpoint("w");
    if (c.setting) Setting("max_held_claims", c.setting);
    for (const char* id : {"h1", "h2", "h3"}) AddTask({.id = id, .status = "claimed", .worker = "w"});
    AddTask({.id = "q"});
    auto refusal = ClaimRefusal(*store_, ctx_, "w");
    ASSERT_TRUE(refusal.has_value());
    if (c.claims) {
      EXPECT_EQ(*refusal, "") << (c.setting ? c.setting : "absent");
      EXPECT_EQ(Next("w"), "q");
    } else {
      EXPECT_EQ(*refusal,
                "worker already holds 3 claimed row(s) and the cap is 3 (max_held_claims); finish or release one "
                "before claiming another");
      EXPECT_EQ(Next("w"), "") << (c.setting ? c.setting : "absent");
      // Claiming by id meets the same cap. It reports an error that can be matched, with the same
      // sentence appended, where ClaimNext just comes back empty.
      auto direct = ClaimTaskAsWithTier(*store_, ctx_, "q", "w", 100);
      ASSERT_FALSE(direct.has_value());
      EXPECT_TRUE(base::Is(direct.error(), ErrHeldClaimCap()));
      EXPECT_EQ(direct.error().Message(), "claim task \"q\": worker is at its held-claim cap: " + *refusal);
    }
  }
}

// The first claim itself uses up the cap, held going from 0 to 1, so the second call must count it
// and leave b in the queue.
TEST_F(ClaimTest, CapOfOneServesOneOfTwo) {
  Worker("w");
  FreeLocalEndpoint("w");
  Setting("max_held_claims", "1");
  AddTask({.id = "a"});
  AddTask({.id = "b"});
  EXPECT_EQ(Next("w"), "a");
  EXPECT_EQ(Next("w"), "");
  EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'b'"), "queued");
}

// Every rule that can refuse, in order, with its exact sentence.
TEST_F(ClaimTest, RefusalTexts) {
  std::tm local{};
  time_t t0 = kT0;
  localtime_r(&t0, &local);
  // The window opens two hours after the local hour of kT0 and lasts one hour, so it is shut in
  // whatever time zone the test runs. The modulo carries it past midnight: local hour 22 gives
  // "00:00-01:00".
  const std::string closed_window =
      base::Sprintf("%02d:00-%02d:00", (local.tm_hour + 2) % 24, (local.tm_hour + 3) % 24);

  // The expected text is a function because some sentences include an egress reason that can be
  // asked for only once setup has filled the store.
  struct Case {
    std::string name;
    std::function<void()> setup;  // worker "w" and task "t"
    std::function<std::string()> want;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"usage-limit hold",
       [&] {
         Worker("w", {"can-execute"}, 100, {}, kT0 + 90);
         AddTask({.id = "t"});
       },
       [] {
         return std::string("the worker's provider reported its usage limit spent, so it claims nothing until "
                            "2023-11-14T22:14:50Z (90s from now)");
       }},
      {"capabilities",
       [&] {
         Worker("w", {"can-execute"});
         // One missing capability is enough to refuse, and the sentence prints both full lists
         // instead of naming just the missing one.
         AddTask({.id = "t", .required = {"can-execute", "gpu"}});
       },
       [] {
         return std::string("worker lacks a required capability (task needs [can-execute gpu], worker has "
                            "[can-execute])");
       }},
      {"pipeline scope",
       [&] {
         // An empty scope is not a pass for everything: it covers the listed templates, and
         // "custom-x" is not among them.
         Worker("w", {"can-execute"}, 100, {});
         AddTask({.id = "t"});
         Pipeline("par", "custom-x", "t", "");
       },
       [] {
         return std::string("worker is not scoped to the \"custom-x\" pipeline (worker scope []; an unscoped seat "
                            "serves [execute-review draft-review plan-execute plan-execute-shared solo solo-human "
                            "bench])");
       }},
      {"held-claim cap",
       [&] {
         Worker("w");
         Setting("max_held_claims", "1");
         AddTask({.id = "held", .status = "claimed", .worker = "w"});
         AddTask({.id = "t"});
       },
       [] {
         return std::string("worker already holds 1 claimed row(s) and the cap is 1 (max_held_claims); finish or "
                            "release one before claiming another");
       }},
      {"dispatch window",
       [&] {
         Worker("w");
         AddTask({.id = "t", .schedule = closed_window});
       },
       [&] { return "outside the task's dispatch window (" + closed_window + ")"; }},
      {"model tier",
       [&] {
         Worker("w", {"can-execute"}, 40);
         // At 100 seconds the task is still in its grace window, and tier 40 is below complexity
         // 60, so it is kept for a stronger worker.
         AddTask({.id = "t", .age = 100, .complexity = 60});
       },
       [] {
         return std::string("worker max tier 40 is below the task's complexity 60 and the task is still inside its "
                            "120s grace window");
       }},
      {"avoided worker",
       [&] {
         Worker("w");
         // One second short of the 600s hold, so the elapsed time in the sentence is 599.
         AddTask({.id = "t", .age = 599, .avoid = "w"});
       },
       [] {
         return std::string("the previous attempt failed on this worker for infrastructure reasons, so the retry is "
                            "held off it for 600s (599s elapsed); it falls back to this worker after that if nobody "
                            "else takes it");
       }},
      {"frontier switch",
       [&] {
         Worker("w");
         PaidRemoteEndpoint("w");
         // The switch refuses paid dispatch only, which is why this worker has a priced endpoint.
         Setting("frontier_mode", "off");
         AddTask({.id = "t"});
       },
       [] {
         return std::string("paid dispatch is paused fleet-wide (1 of worker w's 1 linked endpoint(s) bill a "
                            "non-zero or unrecorded rate)");
       }},
      {"local-only egress",
       [&] {
         Worker("w");
         PaidRemoteEndpoint("w");
         ASSERT_TRUE(SetProjectPolicy(*store_, ctx_, "lp", true, "", {}).has_value());
         AddTask({.id = "t", .project = "lp"});
       },
       [&] {
         return "project \"lp\" is local-only, and this dispatch would send its data off the configured network: " +
                DispatchEgress(*store_, ctx_, "w").Value.Reason;
       }},
      {"pinned model",
       [&] {
         Worker("w");
         // The worker itself is local, so the refusal has to come from the model the task pins,
         // not from the endpoint.
         FreeLocalEndpoint("w");
         ASSERT_TRUE(SetProjectPolicy(*store_, ctx_, "lp", true, "", {}).has_value());
         AddTask({.id = "t", .project = "lp", .refs = {"model=qwen3-coder:480b-cloud"}});
       },
       [&] {
         auto refusal =
             DispatchEgress(*store_, ctx_, "w").Value.TaskModelEgress({"model=qwen3-coder:480b-cloud"}).first;
         // Guards the comparison: if the egress check found nothing to refuse, the expected text
         // would end after its fixed part and the case would test little.
         EXPECT_NE(refusal, "");
         return "project \"lp\" is local-only, and this dispatch would send its data off the configured network: " +
                refusal;
       }},
      {"hard-stop budget",
       [&] {
         Worker("w");
         PaidRemoteEndpoint("w");
         AddTask({.id = "t", .project = "bp"});
         wire::Budget b;
         b.Project = "bp";
         b.MonthlyLimit = 1;
         b.HardStop = true;
         ASSERT_TRUE(SetBudget(*store_, ctx_, b).has_value());
         // The month-to-date spend is read by the database's own clock.
         Exec("INSERT INTO ledger (task_id, cost, ts) VALUES ('t', 5, CAST(strftime('%s', 'now') AS INTEGER))");
       },
       [] { return std::string("project \"bp\" is over a hard-stop budget"); }},
      {"unreadable budget",
       [&] {
         Worker("w");
         PaidRemoteEndpoint("w");
         AddTask({.id = "t", .project = "bp"});
         // Renaming the table makes the read fail, and paid work is then refused instead of being
         // treated as within budget.
         Exec("ALTER TABLE budget RENAME TO budget_gone");
       },
       [] {
         return std::string("project \"bp\": budget spend could not be read, so paid dispatch is refused until it "
                            "can be (get budget: no such table: budget)");
       }},
      {"drafter of a review",
       [&] {
         Worker("w");
         // The draft is finished, so it cannot be claimed itself, but its row still records who
         // wrote it.
         AddTask({.id = "draft", .status = "done", .worker = "w"});
         AddTask({.id = "t", .type = "review"});
         Pipeline("par", "execute-review", "draft", "t");
       },
       [] { return std::string("this worker is recorded as the drafter of the change under review"); }},
      {"solo draft without a model",
       [&] {
         Worker("w");
         // AddTask leaves the reported model empty here. In a solo pipeline the same worker may
         // review its own draft with another model, so an unknown draft model has to refuse.
         AddTask({.id = "draft", .status = "done", .worker = "w"});
         AddTask({.id = "t", .type = "review"});
         Pipeline("par", "solo", "draft", "t");
       },
       [] {
         return std::string("draft model unknown: the draft of this change recorded no model, so a different-model "
                            "review cannot be proven");
       }},
      {"check without a draft ref",
       [&] {
         Worker("w");
         AddTask({.id = "t", .type = "check"});
       },
       [] {
         return std::string("this check task names no draft (no check-draft= ref), so its drafter cannot be "
                            "excluded");
       }},
      {"check of an unreadable draft",
       [&] {
         Worker("w");
         // The id is trimmed to "gone", which has no row, so the drafter cannot be looked up.
         AddTask({.id = "t", .type = "check", .refs = {"check-draft= gone "}});
       },
       [] {
         return std::string("the draft this check task checks cannot be read, so its drafter cannot be excluded");
       }},
      {"drafter of a check",
       [&] {
         Worker("w");
         AddTask({.id = "draft", .status = "done", .worker = "w"});
         // The first check-draft entry decides. "other" has no row, so reading that one would give
         // the unreadable-draft sentence instead.
         AddTask({.id = "t", .type = "check", .refs = {"check-draft= draft ", "check-draft=other"}});
       },
       [] { return std::string("this worker is recorded as the drafter of the change under check"); }},
      {"dependencies",
       [&] {
         Worker("w");
         AddTask({.id = "dep", .status = "claimed", .worker = "x"});
         AddTask({.id = "t", .deps = {"dep"}});
       },
       [] { return std::string("dependency dep is claimed, not done"); }},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new store. The framework has already called SetUp once and will call
    // TearDown once more at the end, so this order keeps the calls paired.
    TearDown();
    SetUp();
    c.setup();
    EXPECT_EQ(Refusal("w", "t"), c.want());
    // ClaimNext must reach the same verdict as WouldClaim. This holds only while no setup leaves
    // another claimable row, so helper tasks are done or already claimed.
    EXPECT_EQ(Next("w"), "");
  }
}

// Scope matters only for tasks that belong to a pipeline: a worker scoped to "custom-x" still
// takes a task with none. Naming a scope also replaces the default list, so a "solo" worker is
// refused execute-review, which an unscoped one would serve.
TEST_F(ClaimTest, PipelineScope) {
  const std::string shipped =
      "an unscoped seat serves [execute-review draft-review plan-execute plan-execute-shared solo solo-human bench])";
  struct Case {
    StrList scope;
    std::string tmpl;  // "" : the task belongs to no pipeline
    std::string want;
    // clang-format off
  } cases[] = {
      {{}, "", ""},
      {{}, "solo", ""},
      {{}, "bench", ""},
      {{}, "custom-x", "worker is not scoped to the \"custom-x\" pipeline (worker scope []; " + shipped},
      {{"custom-x"}, "custom-x", ""},
      {{"custom-x"}, "", ""},
      {{"solo"}, "execute-review",
       "worker is not scoped to the \"execute-review\" pipeline (worker scope [solo]; " + shipped},
  };
  // clang-format on
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    Worker("w", {"can-execute"}, 100, c.scope);
    FreeLocalEndpoint("w");
    AddTask({.id = "t"});
    if (!c.tmpl.empty()) Pipeline("par", c.tmpl, "t", "");
    EXPECT_EQ(Refusal("w", "t"), c.want) << c.tmpl;
  }
}

// The template a task's pipeline scope is judged by: the first pipeline row
// naming it as parent, then as draft, then as review, the first whose
// subtask list reads; else the first row started that lists it, which is
// an error when its list no longer reads.
TEST_F(ClaimTest, PipelineOfATaskByRoleThenSubtaskList) {
  // One pipelines row. The list is first stored through SetSubtasks, and for an unreadable row
  // then overwritten with text that does not parse.
  struct Row {
    std::string parent, tmpl, draft, review;
    StrList subtasks;
    bool unreadable = false;  // the stored list is damaged after it was set
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // in the order they were started
    std::string want;       // the template named by the refusal; "" : none; "!" : an error
    // clang-format off
  } cases[] = {
      {"no pipeline", {{"p1", "custom-a", "", "", {"x"}}}, ""},
      {"subtask", {{"p1", "custom-a", "", "", {"x", "t"}}}, "custom-a"},
      {"first started wins", {{"p1", "custom-a", "", "", {"t"}}, {"p2", "custom-b", "", "", {"t"}}}, "custom-a"},
      {"draft before an earlier listing", {{"p1", "custom-a", "", "", {"t"}}, {"p2", "custom-b", "t", "", {}}},
       "custom-b"},
      {"review", {{"p1", "custom-c", "", "t", {}}}, "custom-c"},
      {"unreadable draft row moves on to review",
       {{"p1", "custom-b", "t", "", {}, true}, {"p2", "custom-c", "", "t", {}}}, "custom-c"},
      {"unreadable row elsewhere", {{"p1", "custom-a", "", "", {"t"}}, {"p2", "custom-b", "", "", {"x"}, true}},
       "custom-a"},
      {"unreadable row that lists it first", {{"p1", "custom-b", "", "", {"t"}, true}, {"p2", "custom-a", "", "", {"t"}}},
       "!"},
  };
  // clang-format on
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    // No row below uses the solo template, so whichever template is found causes a refusal, and
    // the refusal names it. An empty refusal therefore means that no pipeline was found.
    Worker("w", {"can-execute"}, 100, {"solo"});
    FreeLocalEndpoint("w");
    AddTask({.id = "t"});
    // Rows go in one after another, as this insertion order is what "first started" rests on; they
    // all carry the same update time.
    for (const auto& r : c.rows) {
      Pipeline(r.parent, r.tmpl, r.draft, r.review);
      ASSERT_TRUE(SetSubtasks(*store_, ctx_, r.parent, r.subtasks).has_value()) << c.name;
      if (r.unreadable) Exec("UPDATE pipelines SET subtasks = 'not a list' WHERE parent_task = ?", {r.parent});
    }
    auto got = WouldClaim(*store_, ctx_, "w", "t");
    if (c.want == "!") {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rest of the message comes from the list decoder and is left open.
      EXPECT_EQ(got.error().Message().rfind("template for task \"t\": scan pipeline for subtask: ", 0), 0u)
          << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    std::string want = c.want.empty() ? "" : "worker is not scoped to the \"" + c.want + "\" pipeline";
    // Compares just the beginning, since the scope details follow. For an empty want it compares
    // nothing, and the next line is what checks that there is no refusal.
    EXPECT_EQ(got->Refusal.substr(0, want.size()), want) << c.name << ": " << got->Refusal;
    EXPECT_EQ(got->Refusal.empty(), c.want.empty()) << c.name;
  }
}

// Candidates are judged as the queue is read: a row that cannot be judged
// fails only the claim that reaches it.
TEST_F(ClaimTest, UnreadableRowsFailOnlyTheClaimThatReachesThem) {
  Worker("w");
  FreeLocalEndpoint("w");
  Setting("max_held_claims", "0");
  AddTask({.id = "stage", .priority = 1});
  AddTask({.id = "listed", .priority = 2});
  AddTask({.id = "broken", .priority = 3});
  Exec("UPDATE tasks SET deps = '{' WHERE id = 'broken'");
  // "stage" is found by its draft role, so the damaged subtask list below is not needed to judge
  // it. "listed" has no role and can be found only through that list.
  Pipeline("par", "solo", "stage", "");
  Pipeline("odd", "solo", "", "");
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "odd", {"listed"}).has_value());
  Exec("UPDATE pipelines SET subtasks = 'not a list' WHERE parent_task = 'odd'");

  // Two rows behind this one cannot be judged, yet the claim succeeds, because the scan stops at
  // the first task it can hand out.
  EXPECT_EQ(Next("w"), "stage");
  auto t = ClaimNext(*store_, ctx_, "w", "");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message().rfind("template for task \"listed\": scan pipeline for subtask: ", 0), 0u)
      << t.error().Message();
  // With the damaged pipeline gone, "listed" belongs to none and is claimable. That puts "broken"
  // next, whose dependency list fails already when the row is decoded.
  Exec("DELETE FROM pipelines WHERE parent_task = 'odd'");
  EXPECT_EQ(Next("w"), "listed");
  t = ClaimNext(*store_, ctx_, "w", "");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message().rfind("scan candidate: ", 0), 0u) << t.error().Message();
}

// A claim lost between judging a task and claiming it goes on with the
// candidates behind it, and hands the lost one to nobody twice.
TEST_F(ClaimTest, ALostClaimGoesOnBehindTheLostTask) {
  Worker("w");
  FreeLocalEndpoint("w");
  Worker("rival");
  // Sits in front of the contested task so that carrying on after the loss has a refused row
  // behind it, which must stay queued.
  AddTask({.id = "refused", .priority = 1, .required = {"gpu-render"}});
  AddTask({.id = "contested", .priority = 2});
  AddTask({.id = "next", .priority = 3});
  // The live token of the contested task is revoked just before the claim;
  // the revocation is where a rival claim lands in this test.
  Exec(
      "INSERT INTO auth_tokens (id, name, hash, role, created, revoked, task_id, task_worker) "
      "VALUES ('k', 'tok', 'h', 'runner', ?, 0, 'contested', 'rival')",
      {kT0});
  // Claiming revokes the task's live tokens before it takes the row, so the trigger hands the task
  // to the rival in between. A TEMP trigger exists only on the connection that made it, so the
  // claim has to run on the same one.
  Exec(
      "CREATE TEMP TRIGGER rival_claims AFTER UPDATE OF revoked ON auth_tokens BEGIN "
      "UPDATE tasks SET status = 'claimed', assigned_worker = 'rival' WHERE id = NEW.task_id; END");

  EXPECT_EQ(Next("w"), "next");
  EXPECT_EQ(Text("SELECT assigned_worker FROM tasks WHERE id = 'contested'"), "rival");
  EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'refused'"), "queued");
  // Only the claim that succeeded is recorded; the lost attempt leaves no assignment event.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.assigned'"), 1);
  EXPECT_EQ(Next("w"), "");
}

// One task that breaks every rule at once: each rule put right in turn
// uncovers the next one in order.
TEST_F(ClaimTest, RulesRefuseInOrder) {
  std::tm local{};
  time_t t0 = kT0;
  localtime_r(&t0, &local);
  // Breaks several rules in one row: a hold until kT0 + 90, no "gpu", a scope of solo only, and
  // tier 40 against complexity 60.
  Worker("w", {"can-execute"}, 40, {"solo"}, kT0 + 90);
  PaidRemoteEndpoint("w");
  Setting("max_held_claims", "1");
  Setting("frontier_mode", "off");
  ASSERT_TRUE(SetProjectPolicy(*store_, ctx_, "lp", true, "", {}).has_value());
  wire::Budget b;
  b.Project = "lp";
  b.MonthlyLimit = 1;
  b.HardStop = true;
  ASSERT_TRUE(SetBudget(*store_, ctx_, b).has_value());
  AddTask({.id = "held", .status = "claimed", .worker = "w"});
  AddTask({.id = "draft", .status = "done", .worker = "w"});
  // Queued and free of restrictions, so ClaimNext could hand it out. The last step marks it done,
  // which unblocks "t" and also leaves "t" as the only task to claim at the end.
  AddTask({.id = "dep"});
  AddTask({.id = "t",
           .age = 100,
           .type = "review",
           .project = "lp",
           .required = {"can-execute", "gpu"},
           .deps = {"dep"},
           .complexity = 60,
           .schedule = base::Sprintf("%02d:00-%02d:00", (local.tm_hour + 2) % 24, (local.tm_hour + 3) % 24),
           .avoid = "w"});
  Pipeline("par", "execute-review", "draft", "t");
  Exec("INSERT INTO ledger (task_id, cost, ts) VALUES ('t', 5, CAST(strftime('%s', 'now') AS INTEGER))");

  // Steps depend on their order: each expects the rules before it to be mended already, so moving
  // a rule in the claim code means moving its step here.
  struct Step {
    std::string stem;            // the refusal begins so
    std::function<void()> mend;  // then this rule is put right
    // clang-format off
  } steps[] = {
      {"the worker's provider reported its usage limit spent",
       [&] { Exec("UPDATE workers SET unavailable_until = NULL WHERE id = 'w'"); }},
      {"worker lacks a required capability",
       [&] { Exec("UPDATE workers SET capabilities = '[\"can-execute\",\"gpu\"]' WHERE id = 'w'"); }},
      {"worker is not scoped to the \"execute-review\" pipeline",
       [&] { Exec("UPDATE workers SET pipelines = '[]' WHERE id = 'w'"); }},
      {"worker already holds 1 claimed row(s)", [&] { Setting("max_held_claims", "0"); }},
      {"outside the task's dispatch window", [&] { Exec("UPDATE tasks SET schedule = '' WHERE id = 't'"); }},
      {"worker max tier 40 is below", [&] { Exec("UPDATE workers SET max_tier = 100 WHERE id = 'w'"); }},
      {"the previous attempt failed on this worker",
       [&] { Exec("UPDATE tasks SET avoid_worker = '' WHERE id = 't'"); }},
      {"paid dispatch is paused fleet-wide", [&] { Setting("frontier_mode", "auto"); }},
      {"project \"lp\" is local-only",
       [&] { ASSERT_TRUE(SetProjectPolicy(*store_, ctx_, "lp", false, "", {}).has_value()); }},
      {"project \"lp\" is over a hard-stop budget", [&] { ASSERT_TRUE(DeleteBudget(*store_, ctx_, "lp")); }},
      {"this worker is recorded as the drafter of the change under review",
       [&] { Exec("UPDATE tasks SET assigned_worker = 'x' WHERE id = 'draft'"); }},
      {"dependency dep is queued, not done", [&] { Exec("UPDATE tasks SET status = 'done' WHERE id = 'dep'"); }},
  };
  // clang-format on
  for (const auto& step : steps) {
    // The refusal is read before the mend, so it shows the first rule still broken.
    std::string got = Refusal("w", "t");
    EXPECT_EQ(got.rfind(step.stem, 0), 0u) << "want " << step.stem << "\ngot  " << got;
    step.mend();
  }
  EXPECT_EQ(Refusal("w", "t"), "");
  EXPECT_EQ(Next("w"), "t");
}

// Pins the edge of the grace window: 120 seconds is still inside, 121 is out. A strict task has no
// such fallback, however old it gets.
TEST_F(ClaimTest, TierGraceAndStrictness) {
  struct Case {
    int64_t age;
    bool strict;
    std::string want;
    // clang-format off
  } cases[] = {
      {100, false,
       "worker max tier 40 is below the task's complexity 60 and the task is still inside its 120s grace window"},
      {120, false,
       "worker max tier 40 is below the task's complexity 60 and the task is still inside its 120s grace window"},
      {121, false, ""},
      {121, true,
       "worker max tier 40 is below the task's complexity 60 and the task is complexity-strict, so the grace fallback "
       "does not apply"},
      {100000, true,
       "worker max tier 40 is below the task's complexity 60 and the task is complexity-strict, so the grace fallback "
       "does not apply"},
  };
  // clang-format on
  Worker("w", {"can-execute"}, 40);
  FreeLocalEndpoint("w");
  // Tier 60 equals the complexity, and equal is enough, so this worker is accepted at each age.
  Worker("big", {"can-execute"}, 60);
  FreeLocalEndpoint("big");
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(n++);
    AddTask({.id = id, .age = c.age, .complexity = 60, .strict = c.strict});
    EXPECT_EQ(Refusal("w", id), c.want) << c.age << " strict=" << c.strict;
    EXPECT_EQ(Refusal("big", id), "");
  }
  // "t2" is the non-strict task aged 121, which the grace rule already opens to "w". Claiming by
  // id still refuses tier 59, and accepts 60 although the worker's stored tier is 40: the tier
  // passed in decides, without any grace.
  auto below = ClaimTaskAsWithTier(*store_, ctx_, "t2", "w", 59);
  ASSERT_FALSE(below.has_value());
  EXPECT_TRUE(base::Is(below.error(), ErrBelowRequiredTier()));
  EXPECT_TRUE(ClaimTaskAsWithTier(*store_, ctx_, "t2", "w", 60).has_value());
}

// Just one endpoint can serve this review. model-a is the draft's own model, since letter case is
// ignored; the blank model at tier 99 names nothing; model-c at tier 95 is not available. That
// leaves model-b at tier 50.
TEST_F(ClaimTest, SoloReviewNeedsADifferentModel) {
  Worker("w", {"can-review"}, 40);
  FreeLocalEndpoint("w", "model-a", 90);
  FreeLocalEndpoint("w", "model-b", 50);
  FreeLocalEndpoint("w", " ", 99);
  Exec(
      "INSERT INTO endpoints (id, model, capability_tier, available, worker_id, cost_in_per_mtok, "
      "cost_out_per_mtok, address) VALUES ('off', 'model-c', 95, 0, 'w', 0, 0, 'http://127.0.0.1:1')");
  AddTask({.id = "draft", .status = "done", .worker = "w", .model = "Model-A"});
  // The link is by id, so it may name a review that does not exist yet and keeps working when each
  // case deletes and adds that task again.
  Pipeline("par", "solo", "draft", "review");

  // Tier 50 falls short of complexity 60, inside the grace window and after it, with a different
  // sentence for each. At complexity 50 it is enough even at age 30, although the worker's own
  // tier is 40: the endpoint's tier is the one that counts here.
  struct Case {
    int64_t age;
    int64_t complexity;
    std::string want;
    // clang-format off
  } cases[] = {
      {30, 60,
       "best different-model endpoint tier 50 is below the task's complexity 60 and the task is still inside its "
       "120s grace window"},
      {121, 60,
       "no eligible different-model endpoint: this worker reaches no available endpoint at the review's tier whose "
       "model differs from the draft's"},
      {30, 50, ""},
      {500, 50, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    Exec("DELETE FROM tasks WHERE id = 'review'");
    AddTask({.id = "review", .age = c.age, .type = "review", .required = {"can-review"}, .complexity = c.complexity});
    EXPECT_EQ(Refusal("w", "review"), c.want) << c.age << "/" << c.complexity;
  }
}

TEST_F(ClaimTest, HoldsAndAvoidance) {
  Worker("held", {"can-execute"}, 100, {}, kT0);
  FreeLocalEndpoint("held");
  AddTask({.id = "any"});
  EXPECT_EQ(Refusal("held", "any"), "");  // a hold equal to now allows

  Worker("w");
  FreeLocalEndpoint("w");
  AddTask({.id = "retry-599", .age = 599, .avoid = "w"});
  // The hold ends at exactly 600 seconds, so the same worker may take this one but not the one a
  // second younger.
  AddTask({.id = "retry-600", .age = 600, .avoid = "w"});
  EXPECT_NE(Refusal("w", "retry-599"), "");
  EXPECT_EQ(Refusal("w", "retry-600"), "");
  // Avoidance concerns the named worker only; others may take the retry straight away.
  EXPECT_EQ(Refusal("held", "retry-599"), "");
}

TEST_F(ClaimTest, FrontierOffStopsOnlyPaidDispatch) {
  Setting("frontier_mode", "off");
  Worker("free");
  FreeLocalEndpoint("free");
  Worker("unpriced");
  // The output rate is left out. An unrecorded price counts as paid even though the input rate is
  // 0.
  Exec(
      "INSERT INTO endpoints (id, model, worker_id, cost_in_per_mtok, address) VALUES "
      "('u', 'm', 'unpriced', 0, 'http://127.0.0.1:1')");
  Worker("seat");
  // A session worker without endpoints is not treated as paid, so the switch leaves it alone.
  Exec("UPDATE workers SET kind = 'session' WHERE id = 'seat'");
  AddTask({.id = "t"});
  EXPECT_EQ(Refusal("free", "t"), "");
  EXPECT_EQ(Refusal("seat", "t"), "");
  EXPECT_EQ(Refusal("unpriced", "t").rfind("paid dispatch is paused fleet-wide (", 0), 0u);
  Setting("frontier_mode", "auto");
  EXPECT_EQ(Refusal("unpriced", "t"), "");
}

// A fact that cannot be read takes the value that refuses paid or off-network
// work, and the refusal says which fact it was; free work is not held up.
TEST_F(ClaimTest, UnreadableFactsFailClosed) {
  // With prefix set, the text must begin with want and go on beyond it; otherwise it must match
  // exactly. An empty want means the task is claimable.
  struct Case {
    std::string name;
    std::function<void()> setup;  // worker "w" and task "t"
    std::string want;
    bool prefix = false;  // the egress reason that follows is another store's text
    // clang-format off
  } cases[] = {
      {"cost counts as paid",
       [&] {
         Worker("w");
         FreeLocalEndpoint("w");
         // Needed for the failure to show: a dispatch counted as paid is refused only while paid
         // dispatch is off.
         Setting("frontier_mode", "off");
         AddTask({.id = "t"});
         Exec("ALTER TABLE endpoints RENAME TO endpoints_gone");
       },
       "paid dispatch is paused fleet-wide (the worker's endpoint cost could not be read, so the dispatch counts as "
       "paid (dispatch cost for worker w: no such table: endpoints))"},
      {"egress counts as not local",
       [&] {
         Worker("w");
         FreeLocalEndpoint("w");
         ASSERT_TRUE(SetProjectPolicy(*store_, ctx_, "lp", true, "", {}).has_value());
         AddTask({.id = "t", .project = "lp"});
         Exec("ALTER TABLE endpoints RENAME TO endpoints_gone");
       },
       "project \"lp\" is local-only, and this dispatch would send its data off the configured network: the "
       "worker's locality could not be established (dispatch egress for worker w: no such table: endpoints)"},
      {"policy counts as local-only",
       [&] {
         Worker("w");
         // The failed policy read makes the project local-only, which has an effect only on a
         // worker whose dispatch leaves the host.
         PaidRemoteEndpoint("w");
         AddTask({.id = "t", .project = "p"});
         Exec("ALTER TABLE project_policy RENAME TO project_policy_gone");
       },
       "project \"p\" is local-only, and this dispatch would send its data off the configured network: ", true},
      {"unreadable budget leaves free work alone",
       [&] {
         Worker("w");
         FreeLocalEndpoint("w");
         AddTask({.id = "t", .project = "bp"});
         // The same damage refuses paid work elsewhere in these tests; a free dispatch does not
         // depend on the budget.
         Exec("ALTER TABLE budget RENAME TO budget_gone");
       },
       ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup();
    std::string got = Refusal("w", "t");
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      EXPECT_GT(got.size(), c.want.size());
    } else {
      EXPECT_EQ(got, c.want);
    }
    // The real claim has to agree with the verdict: the task is handed out only where no refusal
    // was expected.
    EXPECT_EQ(Next("w"), c.want.empty() ? "t" : "");
  }
}

// One alert per episode of unreadable spend: a readable verdict in a later
// claim pass ends the episode, and the next outage alerts again.
TEST_F(ClaimTest, BudgetOutageAlertsOncePerEpisode) {
  Worker("w");
  PaidRemoteEndpoint("w");
  AddTask({.id = "t", .project = "bp"});
  Exec(
      "INSERT INTO workers (id, name, status, last_heartbeat, metadata) VALUES ('m', 'seat1:manager', 'idle', ?, "
      "'{\"role\":\"manager\"}')",
      {kT0});
  auto alerts = [&] { return Count("SELECT COUNT(*) FROM messages WHERE sender = 'budget-guard' AND project = 'bp'"); };
  // The setting that remembers an open episode, one per project. It is "1" while spend cannot be
  // read and becomes empty once a verdict succeeds.
  auto mark = [&] { return Text("SELECT value FROM settings WHERE key = 'budget-spend-outage:bp'"); };

  Exec("ALTER TABLE budget RENAME TO budget_gone");
  EXPECT_NE(Refusal("w", "t"), "");
  EXPECT_EQ(Next("w"), "");
  // Two passes met the outage, the question and then the claim, but only the first raised an
  // alert.
  EXPECT_EQ(alerts(), 1);
  EXPECT_EQ(mark(), "1");

  // The renamed table comes back without a budget for "bp", so the spend check passes and closes
  // the episode.
  Exec("ALTER TABLE budget_gone RENAME TO budget");
  EXPECT_EQ(Refusal("w", "t"), "");
  EXPECT_EQ(mark(), "");

  Exec("ALTER TABLE budget RENAME TO budget_gone");
  EXPECT_NE(Refusal("w", "t"), "");
  EXPECT_EQ(alerts(), 2);
}

TEST_F(ClaimTest, Dependencies) {
  Worker("w");
  AddTask({.id = "done", .status = "done"});
  AddTask({.id = "failed", .status = "failed"});
  // The status is done, but the retirement note in the result marks it as cancelled, so work that
  // depends on it must not start.
  AddTask({.id = "retired",
           .status = "done",
           .result = "committed=false no-branch\n\nRetired: this stage was abandoned when its pipeline parent p was "
                     "cancelled"});
  AddTask({.id = "retired-queued",
           .status = "done",
           .result = "committed=false no-branch\n\nRetired: this task was cancelled while still queued, before any "
                     "pipeline started. "});
  AddTask({.id = "cancelled-parent", .status = "done"});
  // The parent is done as well; here it is the cancelled state of its own pipeline that makes it
  // count as cancelled.
  Pipeline("cancelled-parent", "solo", "", "", "cancelled");
  AddTask({.id = "queued"});
  // Dependencies are checked in list order and the first one that blocks is reported: with
  // "queued" ahead of "failed", the sentence is about "queued". Only a done task that was not
  // cancelled lets the check move on.
  struct Case {
    StrList deps;
    std::string want;
    // clang-format off
  } cases[] = {
      {{}, ""},
      {{"done"}, ""},
      {{"gone"}, "dependency gone does not exist"},
      {{"failed"}, "dependency failed failed"},
      {{"done", "retired"}, "dependency retired was cancelled"},
      {{"retired-queued"}, "dependency retired-queued was cancelled"},
      {{"cancelled-parent"}, "dependency cancelled-parent was cancelled"},
      {{"queued", "failed"}, "dependency queued is queued, not done"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = DepsBlockReason(*store_, ctx_, c.deps);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(ClaimTest, DirectClaimAndRelease) {
  Worker("w");
  // An empty name makes the branch fall back to the worker's id, giving co/anon/abcdef01 with the
  // task id cut to its first eight characters.
  Exec("INSERT INTO workers (id, name) VALUES ('anon', '')");
  AddTask({.id = "abcdef0123456789"});
  // The empty continue= entry is skipped and the next one is trimmed, so the claim goes on with
  // feature/x instead of making a new branch.
  AddTask({.id = "cont", .refs = {"continue=", "continue= feature/x "}});
  AddTask({.id = "done", .status = "done", .worker = "w"});

  ASSERT_TRUE(ClaimTaskAsWithTier(*store_, ctx_, "abcdef0123456789", "anon", 0).has_value());
  EXPECT_EQ(Text("SELECT branch FROM tasks WHERE id = 'abcdef0123456789'"), "co/anon/abcdef01");
  auto again = ClaimTaskAsWithTier(*store_, ctx_, "abcdef0123456789", "w", 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrNoRows()));
  // A task that does not exist and one already claimed give the same error, so a caller cannot
  // tell them apart by it.
  EXPECT_TRUE(base::Is(ClaimTaskAsWithTier(*store_, ctx_, "missing", "w", 0).error(), base::ErrNoRows()));
  EXPECT_EQ(Next("w"), "cont");
  EXPECT_EQ(Text("SELECT branch FROM tasks WHERE id = 'cont'"), "feature/x");
  // Claiming by id is logged as task.claimed, while ClaimNext logs task.assigned; counts of all
  // claims need both kinds.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.claimed' AND worker_id = 'anon'"), 1);

  // Only the holder can release. Another worker gets the no-rows error and the claim stays in
  // place.
  auto other = Release(*store_, ctx_, "cont", "anon");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), base::ErrNoRows()));
  auto terminal = Release(*store_, ctx_, "done", "w");
  ASSERT_FALSE(terminal.has_value());
  EXPECT_TRUE(base::Is(terminal.error(), ErrTaskTerminal()));
  EXPECT_EQ(terminal.error().Message(),
            "release task \"done\": status is \"done\": task is already in a terminal state");
  ASSERT_TRUE(Release(*store_, ctx_, "cont", "w").has_value());
  // Release clears the worker but keeps the branch, so whoever claims the task next can go on from
  // the same work.
  EXPECT_EQ(Text("SELECT status || '/' || assigned_worker || '/' || branch FROM tasks WHERE id = 'cont'"),
            "queued//feature/x");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.released' AND task_id = 'cont'"), 1);
}

TEST_F(ClaimTest, ReleaseStaleClaims) {
  Worker("fresh");
  Worker("stale");
  // 301 seconds old against a limit of 300, just past the point where a claim is taken back.
  Exec("UPDATE workers SET last_heartbeat = ? WHERE id = 'stale'", {kT0 - 301});
  Exec("INSERT INTO workers (id, name) VALUES ('silent', 'silent')");  // never heartbeat
  AddTask({.id = "a", .status = "claimed", .worker = "stale"});
  AddTask({.id = "b", .status = "claimed", .worker = "fresh"});
  AddTask({.id = "c", .status = "claimed", .worker = "deleted"});
  AddTask({.id = "d", .status = "claimed", .worker = "silent"});
  AddTask({.id = "e", .status = "queued", .worker = "deleted"});

  // A limit of zero switches the sweep off altogether, so even the deleted worker's claim survives
  // this call.
  auto none = ReleaseStaleClaims(*store_, ctx_, 0);
  EXPECT_FALSE(none.Err);
  EXPECT_TRUE(none.Value.empty());
  auto [ids, err] = ReleaseStaleClaims(*store_, ctx_, 300);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // Left claimed are "b", whose worker is fresh, and "d", whose worker has not sent a heartbeat at
  // all; having none is not the same as being stale.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE status = 'claimed'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'task.released' AND data = "
                  "'claiming worker stopped heartbeating (>300s)'"),
            2);
  // The deleted worker's claim goes whatever the time-to-live.
  AddTask({.id = "f", .status = "claimed", .worker = "deleted"});
  EXPECT_EQ(ReleaseStaleClaims(*store_, ctx_, 1'000'000'000).Value, (std::vector<std::string>{"f"}));
}

// What the personal view tells a person about tasks that left their list:
// only a queued task whose claim last ended with one of theirs, with why.
TEST_F(ClaimTest, TakenBackFromNamesHowTheLastClaimEnded) {
  Worker("me");
  Worker("alias");
  Worker("other");
  Setting("max_held_claims", "0");  // one worker holds them all at once
  // Each id names how its claim ends. All but "others" begin as claims of "me"; "reaped" is left
  // alone so that the sweep finds it.
  for (const char* id : {"reaped", "let-go", "preempted", "retaken", "claimed-again", "others", "failed"}) {
    AddTask({.id = id});
    ASSERT_TRUE(ClaimTaskAsWithTier(*store_, ctx_, id, std::string(id) == "others" ? "other" : "me", 100)) << id;
  }
  ASSERT_TRUE(Release(*store_, ctx_, "let-go", "me"));
  EXPECT_TRUE(PreemptTask(*store_, ctx_, "preempted", "me", "urgent work").Value);
  for (const char* id : {"retaken", "claimed-again", "failed"}) ASSERT_TRUE(Release(*store_, ctx_, id, "me"));
  // After "me" let go, another worker claimed and released this task, so its last claim was not
  // one of theirs and it must not be listed.
  ASSERT_TRUE(ClaimTaskAsWithTier(*store_, ctx_, "retaken", "other", 100));
  ASSERT_TRUE(Release(*store_, ctx_, "retaken", "other"));
  // Held by "me" a second time, so it is the sweep that ends the last claim, and the earlier
  // release must not supply the reason.
  ASSERT_TRUE(ClaimTaskAsWithTier(*store_, ctx_, "claimed-again", "me", 100));
  ASSERT_TRUE(Release(*store_, ctx_, "others", "other"));
  // It was released by "me", but it is not queued any longer, so it drops out of the list.
  Exec("UPDATE tasks SET status = 'failed' WHERE id = 'failed'");
  clock_.Advance(std::chrono::seconds(400));
  // Everyone else sends a heartbeat at the new time. "me" stays at kT0, 400 seconds back against a
  // limit of 300, so just its two open claims are swept.
  Exec("UPDATE workers SET last_heartbeat = ? WHERE id <> 'me'", {kT0 + 400});
  ASSERT_EQ(ReleaseStaleClaims(*store_, ctx_, 300).Value, (std::vector<std::string>{"claimed-again", "reaped"}));

  auto back = TakenBackFrom(*store_, ctx_, {"me", "alias"}, "w-me");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  std::vector<std::string> got;
  for (const TakenBack& t : *back) got.push_back(t.TaskID + " " + t.WorkerID + " " + t.Kind + " " + t.Why);
  // A plain release has an empty reason, hence the trailing space after "let-go me task.released".
  EXPECT_EQ(got, (std::vector<std::string>{
                     "claimed-again me task.released claiming worker stopped heartbeating (>300s)",
                     "let-go me task.released ",
                     "preempted me task.preempted urgent work",
                     "reaped me task.released claiming worker stopped heartbeating (>300s)",
                 }));
  EXPECT_TRUE(TakenBackFrom(*store_, ctx_, {"alias"}, "w-alias")->empty());
  EXPECT_TRUE(TakenBackFrom(*store_, ctx_, {}, "")->empty());
}

// A removed worker's claims go back to the queue as it goes, each release
// saying so, and the person of its name is shown them; what it finished and
// what others hold stay as they were, and the sweep finds nothing left.
TEST_F(ClaimTest, RemovingAWorkerReleasesItsClaimsSayingWhy) {
  Worker("gone");
  Worker("stays");
  AddTask({.id = "held", .status = "claimed", .worker = "gone"});
  AddTask({.id = "also-held", .status = "claimed", .worker = "gone"});
  // Finished work keeps the removed worker's id, so the record of who did it outlives the worker's
  // row.
  AddTask({.id = "finished", .status = "done", .worker = "gone"});
  AddTask({.id = "others", .status = "claimed", .worker = "stays"});
  auto released = DeleteWorker(*store_, ctx_, "gone");
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  EXPECT_EQ(*released, (std::vector<std::string>{"also-held", "held"}));
  const std::string why = "its worker \"w-gone\" was removed by an administrator";
  // The sentence is built from the worker's name, because a lookup by name has to work after its
  // row is gone.
  EXPECT_EQ(RemovedWorkerReason("w-gone"), why);
  for (const char* id : {"held", "also-held"}) {
    EXPECT_EQ(Text("SELECT status || '/' || assigned_worker FROM tasks WHERE id = ?", {id}), "queued/") << id;
    EXPECT_EQ(Text("SELECT worker_id || ' ' || data FROM events WHERE task_id = ? AND kind = 'task.released'", {id}),
              "gone " + why)
        << id;
  }
  EXPECT_EQ(Text("SELECT status || '/' || assigned_worker FROM tasks WHERE id = 'finished'"), "done/gone");
  EXPECT_EQ(Text("SELECT status || '/' || assigned_worker FROM tasks WHERE id = 'others'"), "claimed/stays");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM workers WHERE id = 'gone'"), "0");
  clock_.Advance(std::chrono::seconds(400));
  Exec("UPDATE workers SET last_heartbeat = ?", {kT0 + 400});
  // The sweep takes back claims of workers that no longer exist whatever the limit, so a claim
  // missed by the removal would turn up here.
  EXPECT_TRUE(ReleaseStaleClaims(*store_, ctx_, 300).Value.empty());

  // Its id is no longer a worker's: its person is found by its name.
  auto back = TakenBackFrom(*store_, ctx_, {"w-gone"}, "w-gone");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  std::vector<std::string> got;
  for (const TakenBack& t : *back) got.push_back(t.TaskID + " " + t.Kind + " " + t.Why);
  EXPECT_EQ(got, (std::vector<std::string>{"also-held task.released " + why, "held task.released " + why}));
  EXPECT_TRUE(TakenBackFrom(*store_, ctx_, {"w-stays", "stays"}, "w-stays")->empty());

  // A second removal is an error, not a removal that released nothing.
  auto again = DeleteWorker(*store_, ctx_, "gone");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrNoRows())) << again.error().Message();
}

TEST_F(ClaimTest, Preemption) {
  Worker("w");
  // The scan counts candidates only for a worker whose dispatch is free and local, so without this
  // endpoint each case would be false.
  FreeLocalEndpoint("w");
  AddTask({.id = "urgent", .priority = 1});
  AddTask({.id = "running", .priority = 3, .status = "claimed", .worker = "w"});
  // Urgent work waits at priority 1, so the answer is true when priority less margin is at least
  // 1. A margin of 0 counts as 1: 3-0 looks up to 2 and finds it, while 1-0 looks up to 0 and does
  // not. 3-2 lands on 1 exactly and still matches.
  struct Case {
    int64_t priority, margin;
    bool want;
  } cases[] = {{3, 0, true}, {3, 2, true}, {2, 1, true}, {1, 0, false}, {3, 3, false}};
  for (const auto& c : cases) {
    auto r = HasHigherPriorityWork(*store_, ctx_, "w", "", c.priority, c.margin);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want) << c.priority << "-" << c.margin;
  }
  // The urgent task is in another project, so it does not count here.
  EXPECT_FALSE(*HasHigherPriorityWork(*store_, ctx_, "w", "elsewhere", 3, 0));

  auto [first, err] = PreemptTask(*store_, ctx_, "running", "w", "urgent work");
  EXPECT_TRUE(first);
  EXPECT_FALSE(err);
  // The first call already put the task back in the queue, so the second matches no claimed row;
  // it adds neither to the counter nor to the events, as the next two lines show.
  EXPECT_FALSE(PreemptTask(*store_, ctx_, "running", "w", "again").Value);
  EXPECT_EQ(*Preemptions(*store_, ctx_, "running"), 1);
  EXPECT_EQ(Text("SELECT data FROM events WHERE kind = 'task.preempted'"), "urgent work");
  EXPECT_TRUE(base::Is(Preemptions(*store_, ctx_, "gone").error(), base::ErrNoRows()));
}

// Many claimants against one database: a task goes to one worker only, and
// no worker ever holds more than its cap, whichever claim path is used.
TEST_F(ClaimTest, ConcurrentClaimsNeverDoubleAssignOrPassTheCap) {
  // Four threads share each worker, so they compete for its cap as well as for tasks: 32 threads
  // of 12 rounds make 384 attempts on 150 tasks. The cap must equal the default of 3, as no
  // setting is written.
  constexpr int kWorkers = 8, kThreads = 32, kRounds = 12, kTasks = 150, kCap = 3;
  for (int w = 0; w < kWorkers; ++w) {
    Worker("w" + std::to_string(w));
    FreeLocalEndpoint("w" + std::to_string(w));
  }
  for (int i = 0; i < kTasks; ++i) AddTask({.id = base::Sprintf("t%03d", i), .priority = i % 4 + 1, .age = i});
  // The database itself records every claim that takes a worker past the cap
  // or lands on a task that was not queued, at the statement that does it.
  Exec("CREATE TABLE breach (task_id TEXT, worker TEXT, what TEXT)");
  // Counting from outside could miss a breach that lasts a moment. The trigger runs with the
  // claiming statement, after the row has changed, so its count includes the new claim. Marking a
  // task done does not set it off.
  Exec(base::Sprintf(
      "CREATE TRIGGER watch_claims AFTER UPDATE OF status ON tasks WHEN NEW.status = 'claimed' BEGIN "
      "INSERT INTO breach SELECT NEW.id, NEW.assigned_worker, 'over cap' WHERE (SELECT COUNT(*) FROM tasks "
      "WHERE status = 'claimed' AND assigned_worker = NEW.assigned_worker) > %d; "
      "INSERT INTO breach SELECT NEW.id, NEW.assigned_worker, 'was ' || OLD.status WHERE OLD.status <> 'queued'; "
      "END",
      kCap));

  std::atomic<int64_t> worst_held{0};
  std::atomic<int> failures{0}, at_cap{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    // The thread number is captured by value, since the loop goes on changing it while the threads
    // run; everything shared between them is atomic or lives in the store.
    threads.emplace_back([&, th] {
      const std::string worker = "w" + std::to_string(th % kWorkers);
      for (int round = 0; round < kRounds; ++round) {
        bool claimed = false;
        // Half of the attempts take the next task and half name one, mixed over threads and
        // rounds, so both paths run against the same worker at the same time.
        if ((th + round) % 2 == 0) {
          auto t = ClaimNext(*store_, ctx_, worker, "");
          // An empty answer is fine, as the worker may be full or the queue empty; only an error
          // counts as a failure.
          if (!t) failures++;
          claimed = t && *t;
        } else {
          auto r =
              ClaimTaskAsWithTier(*store_, ctx_, base::Sprintf("t%03d", (th * 7 + round * 13) % kTasks), worker, 0);
          claimed = r.has_value();
          // Losing the task or meeting the cap are the only refusals.
          if (!r && base::Is(r.error(), ErrHeldClaimCap())) at_cap++;
          if (!r && !base::Is(r.error(), ErrHeldClaimCap()) && !base::Is(r.error(), base::ErrNoRows())) failures++;
        }
        auto held =
            db().QueryRow("SELECT COUNT(*) FROM tasks WHERE status = 'claimed' AND assigned_worker = ?", {worker});
        if (!held) {
          failures++;
          continue;
        }
        // Another thread may claim or finish a task for this worker between the claim and this
        // count, but no reading may ever be above the cap.
        int64_t n = held->Int(0);
        // Keeps the highest count seen. When another thread gets in first, the failed exchange
        // reloads the current value into seen, and the loop ends once that is no lower than n.
        for (int64_t seen = worst_held.load(); n > seen && !worst_held.compare_exchange_weak(seen, n);) {
        }
        // Finish one held task now and then so that claiming goes on.
        if (claimed && round % 3 == 0) {
          (void)db().Exec(
              "UPDATE tasks SET status = 'done' WHERE id = (SELECT id FROM tasks WHERE status = 'claimed' "
              "AND assigned_worker = ? ORDER BY id LIMIT 1)",
              {worker});
        }
      }
    });
  }
  // The checks below read the final totals, so every thread must have finished first.
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM breach"), 0)
      << Text("SELECT group_concat(task_id || ' ' || worker || ' ' || what, '; ') FROM breach");
  EXPECT_LE(worst_held.load(), kCap);
  EXPECT_GT(at_cap.load(), 0);  // the cap was actually contended
  // Eight workers with three claims each make 24, so more than that shows that finishing tasks
  // made room for new claims.
  EXPECT_GT(Count("SELECT COUNT(*) FROM events WHERE kind IN ('task.assigned', 'task.claimed')"), kWorkers * kCap);
  // Nothing here puts a task back in the queue, so a second claim event for the same task would
  // mean it was handed out twice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT task_id FROM events WHERE kind IN ('task.assigned', 'task.claimed') "
                  "GROUP BY task_id HAVING COUNT(*) > 1)"),
            0);
  // The worker on each row must be the one its claim event names, which would catch a claim that
  // was logged for one worker and stored for another.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks t WHERE status IN ('claimed', 'done') AND assigned_worker <> "
                  "(SELECT worker_id FROM events e WHERE e.task_id = t.id AND e.kind IN ('task.assigned', "
                  "'task.claimed'))"),
            0);
}

}  // namespace
}  // namespace zk::store
