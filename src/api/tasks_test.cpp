/*
 * Drives the task endpoints of a live server over HTTP and checks each answer's status and body
 * text. The fixture's store and the server share one database, so a test prepares projects,
 * workers and tasks directly in the store, sends requests, and then reads the stored rows to see
 * what really changed. Where no store function is used for a change, a second connection to the
 * same file writes or reads raw SQL. Most checks are tables of requests run in order against one
 * server, so what an early row creates is still there for the later ones.
 */
#include "store/tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "base/clock.h"
#include "config/definition.h"
#include "store/claim/claim.h"
#include "store/fleet/workers.h"
#include "store/projects/projects.h"
#include "store/settings.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// One request and the answer it must get. The name only labels a failure, and body_has is matched
// as a substring, so a row may give the whole message or just its telling part.
struct TasksCase {
  std::string name, method, target, body;
  int status;
  std::string body_has;  // "" = not checked
};

class TaskEndpointsTest : public ServerTest {
 protected:
  // Rows run in order and a mismatch does not stop the later ones, so one run shows every failing
  // row. With an empty token, Send leaves the Authorization header out altogether.
  void Run(const std::vector<TasksCase>& cases, const std::string& token = "") {
    for (const TasksCase& c : cases) {
      Reply r = Send(c.method, c.target, token, c.body);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      if (!c.body_has.empty()) {
        EXPECT_THAT(r.body, HasSubstr(c.body_has)) << c.name;
      }
    }
  }

  // Opens its own connection to the file the server is using, so a change made here reaches a
  // running server from outside its store object. A failed ASSERT only leaves this helper; the
  // test that called it goes on.
  void Exec(const std::string& sql, const zk::store::Params& params = {}) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, params).has_value()) << sql;
  }

  // A shipped template's definition under another name, as the JSON text the pipeline_config table
  // holds. The stages stay those of the shipped one, which lets a test store a custom template
  // without writing its stages out.
  std::string StoredDefinition(const std::string& shipped, const std::string& name) {
    auto d = config::ForTemplate(shipped);
    EXPECT_TRUE(d.has_value());
    d->Name = name;
    auto text = base::json::Marshal(*d);
    EXPECT_TRUE(text.has_value());
    return text ? *text : "";
  }

  // Reads from the store and not through the API, so a test sees what was saved and not what an
  // answer claimed. A missing task fails the test and comes back blank, which keeps the caller's
  // field checks from dereferencing nothing.
  zk::wire::Task Task(const std::string& id) {
    auto t = zk::store::GetTask(*store_, ctx_, id);
    EXPECT_TRUE(t.has_value()) << id;
    return t ? *t : zk::wire::Task{};
  }

  // Gives back the id the store assigned, which is what the worker query parameter must carry; the
  // name is only what the worker registered with.
  std::string Worker(const std::string& name) {
    auto w = zk::store::RegisterWorker(*store_, ctx_, name, {});
    EXPECT_TRUE(w.has_value());
    return w ? w->ID : "";
  }
};

// The table runs with a user's token because the refusals of status, resultRef and the like depend
// on the role: the admin request at the end sends some of the same fields and is accepted. The
// default project is in the list of known ones though the test never creates it, and retired
// projects are listed too.
TEST_F(TaskEndpointsTest, CreateTask) {
  options_.AuthEnabled = true;
  std::string user = Token("user"), admin = Token("admin");
  ASSERT_TRUE(zk::store::CreateProject(*store_, ctx_, "old").has_value());
  ASSERT_TRUE(zk::store::SetProjectStatus(*store_, ctx_, "old", "retired").has_value());
  ASSERT_TRUE(zk::store::CreateProject(*store_, ctx_, "paused").has_value());
  ASSERT_TRUE(zk::store::SetProjectStatus(*store_, ctx_, "paused", "Retired").has_value());
  auto dep = zk::store::CreateTask(*store_, ctx_, testing::NewTask("first"));
  ASSERT_TRUE(dep.has_value());
  Start();
  Run(
      {
          {"empty body", "POST", "/tasks", "", 400, "EOF\n"},
          {"plain task", "POST", "/tasks", R"({"brief":"b","pipeline":""})", 200, "{\"id\":\""},
          {"unknown pipeline", "POST", "/tasks", R"({"pipeline":"nope"})", 400,
           "pipeline \"nope\" is not a template this coordinator can dispatch -- known templates: execute-review, "
           "draft-review, plan-execute, plan-execute-shared, solo, solo-human, bench (or empty for a plain task)\n"},
          {"unknown project", "POST", "/tasks", R"({"project":"nope"})", 400,
           "project \"nope\" does not exist -- known projects: default, old, paused\n"},
          {"retired project", "POST", "/tasks", R"({"project":"old"})", 409,
           "project \"old\" is retired \u2014 reactivate it before adding work\n"},
          {"retired only ignoring case", "POST", "/tasks", R"({"brief":"b","project":"paused"})", 200, ""},
          {"assigned worker", "POST", "/tasks", R"({"assignedWorker":"w1"})", 400,
           "assignedWorker is set by the coordinator, not by whoever creates a task\n"},
          {"result ref", "POST", "/tasks", R"({"resultRef":"branch=x"})", 400, "resultRef is set by the coordinator"},
          {"status", "POST", "/tasks", R"({"status":"claimed"})", 400, "status is set by the coordinator"},
          {"status queued", "POST", "/tasks", R"({"brief":"b","status":"queued"})", 200, ""},
          {"bad tag", "POST", "/tasks", R"({"tags":["nosuch:thing"]})", 400, "1 invalid tag(s):"},
          {"unknown capability", "POST", "/tasks", R"({"brief":"b","requiredCaps":["can-execute","bogus"]})", 400,
           "unknown capability: \"bogus\"\n"},
          {"no brief", "POST", "/tasks", R"({"pipeline":""})", 400,
           "brief is empty: a task is run from its brief, so say what it should do\n"},
          {"a blank brief", "POST", "/tasks", R"({"brief":" \n\t "})", 400, "brief is empty"},
          {"deps that exist", "POST", "/tasks", R"({"brief":"b","deps":[")" + *dep + R"("]})", 200, ""},
          {"deps that do not", "POST", "/tasks", R"({"brief":"b","deps":["nosuch",")" + *dep + R"(","gone","nosuch"]})",
           400,
           "deps name no task: nosuch, gone. A task waits until every dependency is done, so it would never run; "
           "`zelto board --all` lists the task ids\n"},
      },
      user);
  // An admin may set what the coordinator owns; spawnedFrom never sticks.
  Reply r = Send("POST", "/tasks", admin, R"({"brief":"b","status":"blocked","resultRef":"r","spawnedFrom":"t0"})");
  // Must stop the test here, since the next line cuts the id out of the body by position.
  ASSERT_EQ(r.status, 200) << r.body;
  // The body starts with {"id":" which is 7 characters, so the 16-character id begins at index 7.
  zk::wire::Task t = Task(r.body.substr(7, 16));
  EXPECT_EQ(t.Status, "blocked");
  EXPECT_EQ(t.ResultRef, "r");
  EXPECT_EQ(t.SpawnedFrom, "");
}

// The refused rows carry no brief and still expect 403, so the shared-host rule has to answer
// before the empty-brief check, which would give 400. The accepted rows need a brief to get
// through.
TEST_F(TaskEndpointsTest, SharedHostRefusesExecutorTasks) {
  options_.SharedHost = true;
  Start();
  const std::string refused = "the agentic executor is not available on the shared host \u2014 self-host to run code\n";
  Run({
      {"execute type", "POST", "/tasks", R"({"type":"execute"})", 403, refused},
      {"review type", "POST", "/tasks", R"({"type":"review"})", 403, refused},
      {"execute-shaped template", "POST", "/tasks", R"({"pipeline":"execute-review"})", 403, refused},
      {"solo-human", "POST", "/tasks", R"({"pipeline":"solo-human"})", 403, refused},
      {"draft-review", "POST", "/tasks", R"({"brief":"x","pipeline":"draft-review"})", 200, ""},
      {"plan-execute", "POST", "/tasks", R"({"brief":"x","pipeline":"plan-execute"})", 200, ""},
      {"plain", "POST", "/tasks", R"({"brief":"x"})", 200, ""},
  });
  // A stored draft-review has an execute stage: refused.
  Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES (?, ?, 1)",
       {"draft-review", StoredDefinition("draft-review", "draft-review")});
  // The same template name was accepted in the table above. The stored row now takes the place of
  // the shipped definition, and without a restart, so a definition must not be kept from an
  // earlier request.
  Run({{"stored draft-review", "POST", "/tasks", R"({"pipeline":"draft-review"})", 403, refused}});
  // A custom template is judged by its stages too.
  Exec("INSERT INTO pipeline_config (name, definition, updated) VALUES (?, ?, 1)",
       {"custom", StoredDefinition("draft-review", "custom")});
  Run({{"custom with an execute stage", "POST", "/tasks", R"({"pipeline":"custom"})", 403, refused}});
  // Definitions that cannot be read refuse rather than let executor work in.
  Exec("UPDATE pipeline_config SET definition = 'not json' WHERE name = 'draft-review'");
  // Starts capturing just before the request it is meant for, so a matching line cannot come from
  // the earlier refusals.
  testing::LogCapture log;
  Run({{"unreadable definitions", "POST", "/tasks", R"({"pipeline":"draft-review"})", 403, refused}});
  EXPECT_THAT(log.Text(), HasSubstr("refusing it on the shared host"));
}

// A parameter that is present but blank is an error and not a missing filter, and %20 counts as
// blank once decoded. An unknown project is 404 here, while creating a task in one is 400.
TEST_F(TaskEndpointsTest, ListTasks) {
  Start();
  Run({
      {"empty", "GET", "/tasks", "", 200, "[]\n"},
      {"present but empty", "GET", "/tasks?status=", "", 400,
       "status query parameter is present but empty; omit it to match every status\n"},
      {"blank project", "GET", "/tasks?project=%20", "", 400, "project query parameter is present but empty"},
      {"unknown key", "GET", "/tasks?owner=me", "", 400,
       "unknown query parameter \"owner\" \u2014 accepted: project, status, worker\n"},
      {"unknown project", "GET", "/tasks?project=nope", "", 404, "unknown project \"nope\"\n"},
  });
  // Created in the order 3, 1, 2 so that neither creation order nor its reverse could pass for
  // priority order.
  for (int p : {3, 1, 2}) {
    ASSERT_TRUE(zk::store::CreateTask(*store_, ctx_, testing::NewTask("p" + std::to_string(p), p)).has_value());
  }
  Reply r = Send("GET", "/tasks?project=default&status=queued", "", "");
  EXPECT_EQ(r.status, 200);
  // Positions in the body stand for the order of the list: the lowest priority number has to come
  // first.
  const auto p1 = r.body.find("\"brief\":\"p1\""), p2 = r.body.find("\"brief\":\"p2\""),
             p3 = r.body.find("\"brief\":\"p3\"");
  EXPECT_TRUE(p1 < p2 && p2 < p3) << r.body;
  // An unknown worker simply matches nothing, unlike an unknown project, which is refused.
  EXPECT_EQ(Send("GET", "/tasks?worker=w9", "", "").body, "[]\n");
}

TEST_F(TaskEndpointsTest, NextClaimsAndIssuesATaskToken) {
  options_.TaskTokens = true;
  Start();
  const std::string w = Worker("w1");
  Run({
      {"no worker", "GET", "/next", "", 400, "missing worker\n"},
      {"unknown worker", "GET", "/next?worker=nope", "", 404, "unknown worker\n"},
  });
  // With an empty queue the answer is 204 without a refusal header; that absence is how a worker
  // tells "no work" from "not allowed to claim".
  Reply none = Send("GET", "/next?worker=" + w, "", "");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.Header("X-Zelto-Claim-Refusal"), "");

  auto id = zk::store::CreateTask(*store_, ctx_, testing::NewTask("b"));
  ASSERT_TRUE(id.has_value());
  Reply got = Send("GET", "/next?worker=" + w, "", "");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, HasSubstr("\"id\":\"" + *id + "\""));
  EXPECT_THAT(got.body, HasSubstr("\"status\":\"claimed\""));
  EXPECT_THAT(got.body, HasSubstr("\"taskToken\":\""));

  // At the held-claim cap nothing is claimed, and the answer says why.
  ASSERT_TRUE(zk::store::CreateTask(*store_, ctx_, testing::NewTask("c")).has_value());
  // The worker still holds the task claimed above and another is queued, so with a cap of 1 only
  // the cap can explain an empty answer. The setting is written while the server runs and has to
  // count for the very next claim.
  zk::store::Db d(dir_ + "/zelto.db");
  ASSERT_TRUE(d.Exec("INSERT INTO settings (key, value) VALUES ('max_held_claims', '1')").has_value());
  Reply capped = Send("GET", "/next?worker=" + w, "", "");
  EXPECT_EQ(capped.status, 204);
  EXPECT_EQ(capped.Header("X-Zelto-Claim-Refusal"),
            "worker already holds 1 claimed row(s) and the cap is 1 (max_held_claims); finish or release one before "
            "claiming another");
}

// With the option left alone, the field must be missing from the answer entirely, not present with
// an empty value.
TEST_F(TaskEndpointsTest, NextWithoutTaskTokensAnswersThePlainTask) {
  Start();
  const std::string w = Worker("w1");
  ASSERT_TRUE(zk::store::CreateTask(*store_, ctx_, testing::NewTask("b")).has_value());
  Reply got = Send("GET", "/next?worker=" + w, "", "");
  EXPECT_EQ(got.status, 200);
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("taskToken")));
}

TEST_F(TaskEndpointsTest, ReleaseFailAndLedger) {
  Start();
  auto& st = *store_;
  const std::string w1 = Worker("w1"), w2 = Worker("w2");
  auto done = zk::store::CreateTask(st, ctx_, testing::NewTask("done"));
  auto held = zk::store::CreateTask(st, ctx_, testing::NewTask("held"));
  auto other = zk::store::CreateTask(st, ctx_, testing::NewTask("other"));
  // All three are checked before any is dereferenced below.
  ASSERT_TRUE(done && held && other);
  // Claims by id instead of through /next, so each task reaches its state whatever the queue
  // order: one completed, one held by w1, and one never claimed.
  ASSERT_TRUE(zk::store::ClaimTaskAsWithTier(st, ctx_, *done, w1, 0).has_value());
  ASSERT_TRUE(zk::store::CompleteTask(st, ctx_, *done, "ok").has_value());
  ASSERT_TRUE(zk::store::ClaimTaskAsWithTier(st, ctx_, *held, w1, 0).has_value());
  // The order of rows matters. The release by w2 must come while w1 still holds the task, and the
  // refused failClass must come before the same task is really failed. The ledger row then bills a
  // task that has already failed.
  Run({
      {"release without worker", "POST", "/tasks/" + *held + "/release", "", 400, "missing worker\n"},
      {"release of a done task", "POST", "/tasks/" + *done + "/release?worker=" + w1, "", 409,
       "is already in a terminal state"},
      {"release by another worker", "POST", "/tasks/" + *held + "/release?worker=" + w2, "", 404,
       "release task \"" + *held + "\" by \"" + w2 + "\"\n"},
      {"release of an unknown task", "POST", "/tasks/nope/release?worker=" + w1, "", 404, ""},
      {"release", "POST", "/tasks/" + *held + "/release?worker=" + w1, "", 204, ""},
      {"fail class in another case", "POST", "/tasks/" + *other + "/fail", R"({"reason":"r","failClass":"Push"})", 400,
       "unknown failClass \"Push\"; this coordinator accepts [push claim runner_config provider limit] (or none)\n"},
      {"fail without a class", "POST", "/tasks/" + *other + "/fail", R"({"reason":"gone"})", 204, ""},
      {"fail a done task", "POST", "/tasks/" + *done + "/fail", R"({"reason":"r","failClass":"limit"})", 500,
       "is already in a terminal state"},
      {"fail an unknown task", "POST", "/tasks/nope/fail", R"({"reason":"r"})", 404, ""},
      {"ledger", "POST", "/ledger", R"({"taskId":")" + *other + R"(","cost":0.5,"ts":0})", 204, ""},
      {"ledger body", "POST", "/ledger", R"({"ts":"x"})", 400, "cannot unmarshal string"},
  });
  // A 204 carries no body, so the effects of release and fail are read back from the store.
  EXPECT_EQ(Task(*held).Status, "queued");
  zk::wire::Task failed = Task(*other);
  EXPECT_EQ(failed.Status, "failed");
  // The reason given to fail is kept in ResultRef, and the refused "Push" has left no class
  // behind.
  EXPECT_EQ(failed.ResultRef, "gone");
  EXPECT_EQ(failed.FailClass, "");
  zk::store::Db d(dir_ + "/zelto.db");
  auto row = d.QueryRow("SELECT ts, local IS NULL FROM ledger WHERE task_id = ?", {*other});
  ASSERT_TRUE(row.has_value());
  // The request sent ts 0, which the coordinator replaces with its own time; a stored 0 would fail
  // here. The 60 seconds leave room for a slow run.
  EXPECT_GE(row->Int(0), base::SystemClock().NowUnix() - 60);
  EXPECT_EQ(row->Int(1), 1);  // an absent local stays unknown
}

}  // namespace
}  // namespace zk::api
