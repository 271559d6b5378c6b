/*
 * Sends requests to the pipeline endpoints of a test server and checks the status, the body and
 * the rows left behind. The fixture's helpers write tasks and pipelines into the SQLite file with
 * plain SQL, so a test can build states such as an undecodable subtask list, and read one column
 * back after a call. Server options are set before Start(), rows are seeded after it. Several
 * tests run a table of cases in order against one database, where a case may depend on what an
 * earlier one changed. The attempt cap also has a test that needs no server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "api/pipelines_internal.h"
#include "api/testserver_test.h"
#include "base/format.h"
#include "base/json.h"
#include "store/pipelines/pipelines.h"
#include "store/sqlite.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

class PipelineRoutesTest : public testing::ServerTest {
 protected:
  // Opens its own connection to the database file for each call. A failed ASSERT_TRUE returns from
  // this helper alone, so the calling test is marked failed but carries on.
  void Exec(const std::string& sql, const zk::store::Params& params = {}) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, params).has_value()) << sql;
  }
  std::string Text(const std::string& sql, const zk::store::Params& params = {}) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql, params);
    return row ? row->Text(0) : "<none>";
  }
  // Inserts a task with fixed brief, type, priority and project. ref lands in result_ref, where
  // revalidation looks for the draft's branch and outcome; spawned_from ties a task to the parent
  // it was spawned from.
  void Task(const std::string& id, const std::string& status, const std::string& ref = "",
            const std::string& spawned_from = "") {
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, status, result_ref, spawned_from, project, created, updated) "
        "VALUES (?, 'b', 'execute', 2, ?, ?, ?, 'default', 1, 1)",
        {id, status, ref, spawned_from});
  }
  // Inserts a pipeline without checking that its tasks exist, which some tests rely on: a draft id
  // may point at nothing. subtasks is stored as the raw text given, so "{" makes a row whose list
  // cannot be decoded.
  void Row(const std::string& parent, const std::string& tmpl, const std::string& status, const std::string& draft = "",
           const std::string& review = "", const std::string& subtasks = "[]") {
    Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task, status, subtasks, updated) "
        "VALUES (?, ?, ?, ?, ?, ?, 1)",
        {parent, tmpl, draft, review, status, subtasks});
    // The side table the store keeps beside the list; a list that does not
    // decode has none.
    Exec(
        "INSERT OR IGNORE INTO pipeline_subtasks (subtask, parent_task) SELECT j.value, ? "
        "FROM json_each(CASE WHEN json_valid(?) THEN ? ELSE '[]' END) j",
        {parent, subtasks, subtasks});
  }
  // A body that does not parse fails the test but still yields a default Value, so the caller goes
  // on with an empty document.
  base::json::Value JSON(const Reply& r) {
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : base::json::Value();
  }
};

// With a server limit of 7, "fails-third" gives 3 because its "fail" is the third rung,
// "never-ends" gives 2 + 1 = 3, and an empty or absent ladder gives 0 + 1 = 1. Without a failure
// policy the limit itself, 7, comes back.
TEST(ReportedMaxAttempts, WalksTheWorkLadderToItsFirstEnd) {
  // Builds a two-stage definition in one of three shapes: no failure policy, a policy without a
  // ladder (nullopt), or a policy with the listed rungs.
  auto def = [](std::string name, std::optional<std::vector<std::string>> ladder, bool policy = true) {
    config::Definition d;
    d.Name = std::move(name);
    d.Stages = {config::StageDef{.Name = "brief"}, config::StageDef{.Name = "execute"}};
    if (policy) {
      config::FailurePolicy p;
      if (ladder) {
        // Assigned before the loop so that an empty list still produces a ladder that is present
        // but has no rungs, distinct from the nullopt case.
        p.WorkLadder = std::vector<config::Rung>{};
        for (auto& a : *ladder) {
          config::Rung rung{.Action = a};
          if (a == "handoff") rung.To = "lead";
          p.WorkLadder->push_back(rung);
        }
      }
      d.OnFailure = p;
    }
    return d;
  };
  auto set = config::NewSet({
      def("fails-third", std::vector<std::string>{"retry", "rebrief", "fail"}),
      def("never-ends", std::vector<std::string>{"retry", "escalate"}),
      def("hands-off", std::vector<std::string>{"handoff"}),
      def("empty", std::vector<std::string>{}),
      def("absent-ladder", std::nullopt),
      def("no-policy", std::nullopt, false),
  });
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  // clang-format off
  const std::pair<const char*, int64_t> cases[] = {
      {"fails-third", 3}, {"never-ends", 3}, {"hands-off", 1}, {"empty", 1}, {"absent-ladder", 1},
      {"no-policy", 7}, {"unknown", 7},
  };
  // clang-format on
  for (const auto& [name, want] : cases) EXPECT_EQ(reportedMaxAttempts(7, &*set, name), want) << name;
  // Without a set the name is not looked up: the template that gave 3 above now gives the server's
  // 7.
  EXPECT_EQ(reportedMaxAttempts(7, nullptr, "fails-third"), 7);
}

// Checks the status filter and that the cap comes from each row's template: p1 reports 2 and p3
// reports 1, while p2 falls back to the server's limit.
TEST_F(PipelineRoutesTest, ListsByStatusWithTheReportedCap) {
  // 5 differs from the 2 and the 1 the other two templates yield, so a row that fell back to the
  // server's limit can be recognised.
  options_.MaxAttempts = 5;
  Start();
  Row("p1", "execute-review", "approved");
  Row("p2", "plan-execute", "approved");
  Row("p3", "plan-execute-shared", "approved");
  Row("p4", "solo", "active");
  Reply none = Do("GET", "/pipelines");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "status query parameter is required\n");
  EXPECT_EQ(Do("GET", "/pipelines?status=nothing").body, "[]\n");

  // With status given twice the first value decides: p4 is active and stays out of the three rows
  // expected.
  Reply r = Do("GET", "/pipelines?status=approved&status=active");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto list = JSON(r);
  ASSERT_EQ(list.Items.size(), 3u) << r.body;
  const std::pair<const char*, const char*> want[] = {{"p1", "2"}, {"p2", "5"}, {"p3", "1"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.Items[i].Find("parentTask")->Text, want[i].first);
    // Stops the test before the next line would dereference a missing field.
    ASSERT_NE(list.Items[i].Find("maxAttempts"), nullptr) << r.body;
    EXPECT_EQ(list.Items[i].Find("maxAttempts")->Text, want[i].second) << want[i].first;
  }

  // A definition set that does not build leaves every row at the server's
  // limit, and the pipeline of a task without its execute settings.
  Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES ('broken', '{', 1)");
  // The same three rows as before, without a restart: p1 goes from 2 to 5 and p3 from 1 to 5, so a
  // stored definition counts from the next request on.
  auto broken = JSON(Do("GET", "/pipelines?status=approved"));
  ASSERT_EQ(broken.Items.size(), 3u);
  for (const auto& p : broken.Items) EXPECT_EQ(p.Find("maxAttempts")->Text, "5");
}

// Parent, draft, review and subtask ids all lead to the same record. executeConfig is present for
// the bench template and left out entirely, not sent as null, for execute-review.
TEST_F(PipelineRoutesTest, PipelineOfATaskCarriesTheExecuteSettings) {
  Start();
  Row("b", "bench", "active", "bd", "br", R"(["bs"])");
  Row("e", "execute-review", "active", "ed");
  Task("plain", "queued");
  for (const char* id : {"b", "bd", "br", "bs"}) {
    Reply r = Do("GET", std::string("/pipelines/by-task/") + id);
    ASSERT_EQ(r.status, 200) << id << ": " << r.body;
    // Compares raw text instead of parsed JSON, which pins the order of the fields as well as
    // their values.
    EXPECT_THAT(r.body, StartsWith(R"({"parentTask":"b","template":"bench","draftTask":"bd","reviewTask":"br",)"));
    EXPECT_THAT(r.body, HasSubstr(R"("maxAttempts":2,)"));
    // The closing braces are part of the match: executeConfig must be the last field of the
    // record.
    EXPECT_THAT(r.body, HasSubstr(R"("draftVerdict":"","executeConfig":{"base_ref":"bench/main"}})"));
  }
  Reply e = Do("GET", "/pipelines/by-task/ed");
  ASSERT_EQ(e.status, 200);
  EXPECT_THAT(e.body, ::testing::Not(HasSubstr("executeConfig")));
  Reply plain = Do("GET", "/pipelines/by-task/plain");
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.body, "task is not part of any pipeline\n");

  Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES ('broken', '{', 1)");
  // The record is still served with status 200; a broken definition set costs it the one field.
  Reply unbuilt = Do("GET", "/pipelines/by-task/br");
  ASSERT_EQ(unbuilt.status, 200);
  EXPECT_THAT(unbuilt.body, ::testing::Not(HasSubstr("executeConfig")));
}

// The probe answers 200 in each case here and puts its doubt in the body: known=false means it
// could not decide, so a fault is not mistaken for "not cancelled". A task counts as cancelled
// through its own pipeline or through the pipeline of the task it was spawned from.
TEST_F(PipelineRoutesTest, CancelProbeFollowsEveryRelation) {
  Start();
  // dc, rc and sc get no task rows: their place in the pipeline row is enough for the probe to
  // know them.
  Row("pc", "execute-review", "cancelled", "dc", "rc", R"(["sc"])");
  Row("pa", "execute-review", "active", "da", "ra", R"(["sa"])");
  Task("pc", "done");
  // Belongs to no pipeline itself, so spawned_from is its one link to the cancelled pc.
  Task("retry", "queued", "", "pc");   // spawned from the cancelled parent
  Task("retry2", "queued", "", "pa");  // spawned from a live one
  Task("plain", "queued");
  Task("sa", "queued");
  // A row that no longer decodes: every lookup that reaches it faults.
  Row("pbad", "execute-review", "active", "dbad", "", "{");
  // The task itself is sound; its answer becomes unknown because the lookup of its spawning parent
  // reaches the row that does not decode.
  Task("child", "queued", "", "pbad");
  struct Case {
    std::string id;
    bool cancelled, known;
  };
  // clang-format off
  const Case cases[] = {
      {"pc", true, true},  {"dc", true, true},  {"rc", true, true},  {"sc", true, true},
      {"retry", true, true},
      {"pa", false, true}, {"da", false, true}, {"ra", false, true}, {"sa", false, true},
      {"retry2", false, true}, {"plain", false, true},
      {"nope", false, false},   // no such task: unknown, never "not cancelled"
      {"dbad", false, false},   // the draft lookup faulted
      {"child", false, false},  // the spawning pipeline's lookup faulted
  };
  // clang-format on
  testing::LogCapture logs;
  for (const Case& c : cases) {
    Reply r = Do("GET", "/tasks/" + c.id + "/cancelled");
    ASSERT_EQ(r.status, 200) << c.id;
    EXPECT_EQ(r.body, base::Sprintf("{\"cancelled\":%t,\"known\":%t}\n", c.cancelled, c.known)) << c.id;
  }
  // The three unknown answers are identical on the wire. The log is what separates a missing task,
  // a faulted draft lookup and a faulted lookup of the spawning pipeline.
  const std::string log = logs.Text();
  EXPECT_THAT(log, HasSubstr("cancel check nope: no such task; reporting unknown (ruled)"));
  EXPECT_THAT(log, HasSubstr("cancel check dbad: lookup failed, reporting unknown (spawn fault: false; draft: "));
  EXPECT_THAT(log, HasSubstr("cancel check child: spawned-from pipeline lookup faulted for parent pbad: "));
}

// The cases run in order on one database. Cancelling p twice succeeds both times, and the second
// answer names "cancelled" as the previous status, so a caller may repeat the request. Outside a
// pipeline a queued task can be cancelled, while a claimed or failed one is refused with 409.
TEST_F(PipelineRoutesTest, CancelAPipelineOrAQueuedTask) {
  Start();
  Task("p", "blocked");
  Row("p", "execute-review", "active", "d");
  Task("d", "claimed");
  Task("done", "done");
  Row("done", "execute-review", "done");
  Task("q", "queued");
  Task("c", "claimed");
  Task("f", "failed");
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // clang-format off
  const Case cases[] = {
      {"p", 200, "{\"cancelled\":true,\"previous\":\"active\"}\n"},
      {"p", 200, "{\"cancelled\":true,\"previous\":\"cancelled\"}\n"},
      {"done", 409, "pipeline \"done\" is already done — cannot cancel completed work: pipeline is already done\n"},
      {"nope", 404, "task not found: nope\n"},
      {"q", 200, "{\"cancelled\":true,\"previous\":\"queued\"}\n"},
      {"c", 409, ""},
      {"f", 409, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    Reply r = Do("POST", "/tasks/" + c.id + "/cancel");
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
    // An empty body in the table means the text is not compared, as for c and f, where the status
    // alone is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.id;
    }
  }
  // Cancelling the pipeline also closed its claimed draft. Both this task and the queued one end
  // as "done", not as a status of their own; for q the result_ref records that it was retired and
  // not completed.
  EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'd'"), "done");
  EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'q'"), "done");
  EXPECT_THAT(Text("SELECT result_ref FROM tasks WHERE id = 'q'"),
              StartsWith("committed=false no-branch\n\nRetired: this task was cancelled while still queued"));
}

// The project name is stored as sent: it need not exist, and an empty one stays empty instead of
// turning into "default". A malformed body is a 400 and an unknown task a 404.
TEST_F(PipelineRoutesTest, MoveATaskToAnyProject) {
  Start();
  Task("t", "queued");
  // clang-format off
  const std::tuple<std::string, int, std::string> cases[] = {
      {R"({"project":"elsewhere"})", 204, "elsewhere"},  // need not exist
      {R"({"project":""})", 204, ""},
      {"{", 400, ""},
  };
  // clang-format on
  for (const auto& [body, status, project] : cases) {
    Reply r = Send("POST", "/tasks/t/project", "", body);
    EXPECT_EQ(r.status, status) << body << ": " << r.body;
    // The row is read back for accepted moves; the 400 case has no project to compare.
    if (status == 204) {
      EXPECT_EQ(Text("SELECT project FROM tasks WHERE id = 't'"), project) << body;
    }
  }
  EXPECT_EQ(Send("POST", "/tasks/nope/project", "", R"({"project":"x"})").status, 404);
}

// The verdict is taken from the draft's stored result. The refusals cover each thing that can be
// missing on the way there: the pipeline, its draft id, the draft's task, a branch and an outcome.
TEST_F(PipelineRoutesTest, RevalidateRecordsTheDraftsVerdict) {
  Start();
  // The outcome stands on the first line and the branch in the text below it, so both parts of the
  // result have to be searched.
  const std::string ref = "committed=true passed=true\n\ntests ran on branch=zk/d1";
  Row("p", "execute-review", "active", "d");
  Task("d", "done", ref);
  // nob has an outcome but no branch, and nop below has a branch but no outcome, so each reaches a
  // different refusal.
  Row("nob", "execute-review", "active", "db");
  Task("db", "done", "committed=true passed=true");
  Row("nop", "execute-review", "active", "dp");
  Task("dp", "done", "branch=zk/x committed=true");
  Row("nod", "execute-review", "active");
  // Names a draft for which no task row exists, unlike nod, which names none.
  Row("gone", "execute-review", "active", "ghost");
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // clang-format off
  const Case cases[] = {
      {"p", 200, R"({"task":"p","pipeline":"p","draft":"d","branch":"zk/d1","passed":true})" "\n"},
      {"d", 200, R"({"task":"d","pipeline":"p","draft":"d","branch":"zk/d1","passed":true})" "\n"},
      {"nope", 404, "no pipeline found for task nope\n"},
      {"nod", 400, "pipeline nod has no draft task; nothing to revalidate\n"},
      {"gone", 404, "draft task ghost not found: get task \"ghost\": sql: no rows in result set\n"},
      {"nob", 400, "no branch recorded for the draft of pipeline nob; cannot revalidate without a known branch\n"},
      {"nop", 400, "no verification result recorded for branch zk/x; nothing to revalidate\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Asking by parent p or by draft d reaches the same pipeline; the "task" field repeats the id
    // that was asked for.
    Reply r = Do("POST", "/tasks/" + c.id + "/revalidate");
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.id;
  }
  // The stored verdict is "passed:" followed by the draft's whole result text. The refused nop
  // keeps its empty verdict.
  EXPECT_EQ(Text("SELECT draft_verdict FROM pipelines WHERE parent_task = 'p'"), "passed:" + ref);
  EXPECT_EQ(Text("SELECT draft_verdict FROM pipelines WHERE parent_task = 'nop'"), "");
}

// p is a failed pipeline whose draft finished green, which can be recovered; live has the same
// draft but is still active, which is refused.
TEST_F(PipelineRoutesTest, RecoverStalled) {
  Start();
  Task("p", "failed", "pipeline stalled: no stage left to run");
  Task("d1", "done", "branch=zk/d1 committed=true passed=true\n\nall green");
  Row("p", "execute-review", "failed", "d1");
  Task("live", "blocked");
  Row("live", "execute-review", "active", "d1");
  Task("plain", "queued");

  // A dry run, asked exactly, changes nothing.
  Reply dry = Do("POST", "/tasks/p/recover-stalled?dryRun=true");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_THAT(dry.body, HasSubstr(R"("recoverable":true,"recovered":false})"));
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'p'"), "failed");

  // A refusal carries the plan beside the error, so the caller can read the checks that were made.
  Reply refused = Do("POST", "/tasks/live/recover-stalled?dryRun=TRUE");
  ASSERT_EQ(refused.status, 409) << refused.body;
  auto body = JSON(refused);
  ASSERT_NE(body.Find("error"), nullptr);
  EXPECT_THAT(body.Find("error")->Text, StartsWith("recover stalled \"live\": refused — "));
  ASSERT_NE(body.Find("plan"), nullptr);
  EXPECT_EQ(body.Find("plan")->Find("parent")->Text, "live");
  EXPECT_FALSE(body.Find("plan")->Find("checks")->Items.empty());

  // plain is an existing task without a pipeline row; that is a 404 with or without dryRun.
  Reply missing = Do("POST", "/tasks/plain/recover-stalled");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_THAT(missing.body, StartsWith("task plain: recover stalled \"plain\": no pipeline row: "));
  EXPECT_EQ(Do("POST", "/tasks/plain/recover-stalled?dryRun=true").status, 404);

  // Runs on the row the dry run looked at. Its move from "failed" to "active" comes from this
  // call, since the status was read back as "failed" after the dry run.
  Reply done = Do("POST", "/tasks/p/recover-stalled");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_THAT(done.body, HasSubstr(R"("recovered":true})"));
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'p'"), "active");
}

}  // namespace
}  // namespace zk::api
