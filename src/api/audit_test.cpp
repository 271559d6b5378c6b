/*
 * Exercises the audit routes and the rows that requests leave behind. The fixture empties the
 * chain, and tests then fill it either through the store with chosen timestamps or by sending
 * requests that the server records, and read it back over HTTP as an admin. Raw SQL on the
 * server's database file supplies the trouble: an edited row, a dropped table, or a trigger that
 * refuses each audit insert. With that trigger the last tests show that a task change and its
 * audit row commit together or not at all.
 */
#include "store/audit/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/audit_internal.h"
#include "api/testserver_test.h"
#include "store/access/accounts.h"
#include "store/projects/roadmaps.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

class AuditEndpointsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    options_.AuthEnabled = true;
    // The token's name is the actor of the rows its requests leave, which is why the hook's test
    // expects auditor.
    admin_ = NamedToken("auditor", "admin").Secret;
    // The token's issue is a row of its own; each test starts from an empty
    // chain.
    Exec("DELETE FROM audit_log");
  }
  // Opens its own connection to the server's database file on each call, so it works while the
  // server runs and goes around the store and its hashing of rows. A failed ASSERT leaves only
  // this helper; the calling test goes on with the failure recorded.
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto r = d.Exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  // Goes through the store, so the row is hashed onto the chain, and takes the time from the
  // caller so that filters can be tested against fixed numbers.
  void Append(const std::string& actor, const std::string& action, int64_t ts) {
    zk::wire::AuditEntry e;
    e.Actor = actor;
    e.Action = action;
    e.Target = "/t";
    e.Status = 200;
    e.TS = ts;
    ASSERT_TRUE(zk::store::AppendAudit(*store_, ctx_, e).has_value());
  }
  // Reading leaves no audit row, so a test can call this repeatedly without changing the chain it
  // is looking at.
  Reply Get(const std::string& target) { return Do("GET", target, admin_); }
  // The ids of a JSON array of rows, in order.
  static std::vector<int64_t> Ids(const Reply& r) {
    std::vector<int64_t> ids;
    for (const auto& row : nlohmann::json::parse(r.body)) ids.push_back(row["id"]);
    return ids;
  }

  std::string admin_;
};

TEST_F(AuditEndpointsTest, ListFiltersNewestFirst) {
  Start();
  Reply empty = Get("/audit");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  // Here i runs from 0 to 119 and the timestamp is 1000 + i, so the counts below can be worked
  // out. Odd i is bob and even i is amy, 60 rows each; multiples of three are the 40 deletes, the
  // last at 1117.
  for (int i = 0; i < 120; ++i) Append(i % 2 ? "bob" : "amy", i % 3 ? "POST" : "DELETE", 1000 + i);
  struct Case {
    std::string target;
    size_t rows;
    int64_t first_ts;  // of the newest row answered
  };
  // The since bound is inclusive: 1110 to 1119 is 10 rows. Bob's deletes from 1100 on are the odd
  // multiples of three, 1105, 1111 and 1117, so 3 rows. Of a repeated limit the first value, 5,
  // counts.
  const std::vector<Case> cases = {
      {"/audit", 100, 1119},
      {"/audit?limit=0", 100, 1119},
      {"/audit?limit=x", 100, 1119},
      {"/audit?limit=-3", 100, 1119},
      {"/audit?limit=5&limit=7", 5, 1119},
      {"/audit?limit=500", 120, 1119},
      {"/audit?since=x&limit=500", 120, 1119},
      {"/audit?since=1110", 10, 1119},
      {"/audit?actor=amy&limit=500", 60, 1118},
      {"/audit?action=DELETE&limit=500", 40, 1117},
      {"/audit?actor=bob&action=DELETE&since=1100", 3, 1117},
      {"/audit?actor=nobody", 0, 0},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    auto rows = nlohmann::json::parse(r.body);
    EXPECT_EQ(rows.size(), c.rows) << c.target;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0]["ts"], c.first_ts) << c.target;
    }
    auto ids = Ids(r);
    // Read from the back, the ids must ascend, which makes the answer newest first throughout and
    // not just in its first row.
    EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend())) << c.target;
  }
  auto row = nlohmann::json::parse(Get("/audit?limit=1").body)[0];
  EXPECT_EQ(row.size(), 9u) << row.dump();  // prevHash and hash included once set
}

TEST_F(AuditEndpointsTest, VerifyFindsAnEditedRow) {
  Start();
  EXPECT_EQ(Get("/audit/verify").body, R"({"ok":true,"entries":0})"
                                       "\n");
  // Rows from before hashing: counted as legacy, the chain starts after them.
  Exec(
      "INSERT INTO audit_log (ts, actor, action, target, status, project, prev_hash, hash) "
      "VALUES (1, 'old', 'POST', '/x', 200, '', '', '')");
  // These go through the store and are hashed, so they count as entries, while the row inserted by
  // SQL with empty hashes counts as legacy.
  for (int i = 0; i < 3; ++i) Append("amy", "POST", 2000 + i);
  EXPECT_EQ(Get("/audit/verify").body, R"({"ok":true,"entries":3,"legacy":1})"
                                       "\n");
  auto ids = Ids(Get("/audit?actor=amy"));
  ASSERT_EQ(ids.size(), 3u);
  // The middle of three is the same row whichever way they are sorted. The update changes its
  // target and leaves its stored hash, so the two no longer agree.
  const int64_t middle = ids[1];
  Exec("UPDATE audit_log SET target = '/elsewhere' WHERE id = " + std::to_string(middle));
  Reply broken = Get("/audit/verify");
  // A broken chain is a finding and not a failure of the request, so the status stays 200 and the
  // body carries ok false with the id of the edited row.
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, R"({"ok":false,"entries":2,"legacy":1,"brokenAt":)" + std::to_string(middle) + "}\n");
}

TEST_F(AuditEndpointsTest, ExportAsCSVOrJSON) {
  Start();
  Reply none = Get("/audit/export?format=csv");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Header("Content-Type"), "text/csv");
  EXPECT_EQ(none.Header("Content-Disposition"), "attachment; filename=\"audit.csv\"");
  // With no rows the CSV is still its header line, so an empty export keeps its column names.
  EXPECT_EQ(none.body, "id,ts,actor,action,target,status,project,hash\n");
  // 150 rows exceed a listing's page of 100. The last actor holds a comma and a carriage return,
  // to test the quoting; the other 149 are amy.
  for (int i = 0; i < 150; ++i) Append(i == 149 ? "a,b\r" : "amy", "POST", 3000 + i);
  // The export is not cut at a listing's page.
  Reply csv = Get("/audit/export?format=csv");
  // One header line and 150 rows make 151 line feeds. The carriage return inside the actor is not
  // one of them.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 151);
  // The match begins at the comma after the id, so it does not depend on the id's value.
  EXPECT_THAT(csv.body, HasSubstr(",3149,\"a,b\r\",POST,/t,200,,"));
  // The limit of 3 is raised to the export's own, so the body is as long as the full one.
  EXPECT_EQ(Get("/audit/export?format=csv&limit=3").body.size(), csv.body.size());
  // The format is matched exactly, so CSV in capitals falls back to JSON. The actor filter still
  // applies and leaves 149 rows.
  Reply upper = Get("/audit/export?format=CSV&actor=amy");
  EXPECT_EQ(upper.status, 200);
  EXPECT_THAT(upper.Header("Content-Type"), HasSubstr("application/json"));
  EXPECT_EQ(upper.Header("Content-Disposition"), "attachment; filename=\"audit.json\"");
  auto ids = Ids(upper);
  EXPECT_EQ(ids.size(), 149u);
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
  EXPECT_EQ(Get("/audit/export").body, Get("/audit/export?limit=100000").body);
}

// A chain that cannot be read is a 500 in plain text; a row that cannot be
// appended is logged, and the answer it was about stands.
TEST_F(AuditEndpointsTest, FailuresAnswer500AndAFailedAppendIsLogged) {
  Start();
  // The table goes only after Start, so the server comes up normally and then fails at each read
  // and append.
  Exec("DROP TABLE audit_log");
  for (const char* target : {"/audit", "/audit/verify", "/audit/export?format=csv"}) {
    Reply r = Get(target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_THAT(r.body, HasSubstr("no such table: audit_log")) << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << target;
  }
  testing::LogCapture log;
  Reply made = Send("POST", "/accounts", admin_, R"({"username":"ann","password":"password1"})");
  // The row of a new account is appended by the hook, apart from the change itself, so losing it
  // does not undo the account. A task's row, tested further down, is part of the change.
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_THAT(log.Text(), HasSubstr("audit: append POST /accounts: append audit: no such table: audit_log"));
}

// The hook records every change that reached the router with the status
// its handler gave, and skips the noisy paths by their text alone.
TEST_F(AuditEndpointsTest, TheHookRecordsChangesByPath) {
  Start();
  // Made through the store and not the route, so the account's creation leaves no row to appear in
  // the expected list.
  ASSERT_TRUE(zk::store::CreateAccount(*store_, ctx_, "ivy", "password1", "", "", "").has_value());
  const std::string login = R"({"username":"ivy","password":"password1"})";
  // Without a credential the actor is anon, even though the login succeeds; the same login sent
  // with the admin token is recorded as auditor.
  EXPECT_EQ(Send("POST", "/login", "", login).status, 200);
  EXPECT_EQ(Send("POST", "/login", admin_, login).status, 200);
  EXPECT_EQ(Send("DELETE", "/accounts/ghost", admin_, "").status, 404);
  for (const char* noisy : {"/tasks/t1/complete", "/tasks/t1/fail", "/workers/w/heartbeat", "/ledger"}) {
    // The answers are not checked, because these paths are to be skipped whatever the status.
    Send("POST", noisy, admin_, "");
  }
  // No such route exists, yet the request is recorded with its 404: the path holds the words of a
  // noisy one in another order and must not be taken for it.
  EXPECT_EQ(Send("POST", "/complete/tasks", admin_, "").status, 404);
  // A read between the changes and the listing; it must not show up in the rows.
  Get("/audit");
  std::vector<std::string> rows;
  for (const auto& row : nlohmann::json::parse(Get("/audit").body)) {
    rows.push_back(std::string(row["actor"]) + " " + std::string(row["action"]) + " " + std::string(row["target"]) +
                   " " + std::to_string(int(row["status"])));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"auditor POST /complete/tasks 404", "auditor DELETE /accounts/ghost 404",
                                            "auditor POST /login 200", "anon POST /login 200"}));
}

// A created task and its audit row are one transaction: the row is written
// once, and a refused row takes the task with it.
TEST_F(AuditEndpointsTest, ATaskIsCreatedWithItsAuditRowOrNotAtAll) {
  store_->SetSecretKey(std::string(32, 'k'));
  Start();
  Reply made = Send("POST", "/tasks", admin_, R"({"brief":"kept"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto rows = nlohmann::json::parse(Get("/audit").body);
  // One row and not two: the change wrote it in its own transaction, so the hook must not append
  // another for the same request.
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["target"], "/tasks");
  EXPECT_EQ(rows[0]["status"], 200);

  // The audit insert now aborts, and since it belongs to the task's transaction the task has to be
  // undone with it.
  Exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  testing::LogCapture log;
  Reply lost = Send("POST", "/tasks", admin_, R"({"brief":"lost"})");
  EXPECT_EQ(lost.status, 500) << lost.body;
  EXPECT_THAT(lost.body, HasSubstr("audit refused"));
  auto tasks = nlohmann::json::parse(Get("/tasks").body);
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["brief"], "kept");
  // The hook's own row for the refusal is refused as well, and logged.
  EXPECT_THAT(log.Text(), HasSubstr("audit: append POST /tasks: append audit: audit refused"));
  Exec("DROP TRIGGER refuse_audit");
  // Only the kept task's row is in the chain, and it still verifies: the refused inserts took no
  // place in it.
  EXPECT_EQ(Get("/audit/verify").body, R"({"ok":true,"entries":1})"
                                       "\n");
}

// Each task change a request makes commits with the request's audit row:
// a refused row leaves the task as it was, and an accepted one is written
// once, with the status the caller was answered.
TEST_F(AuditEndpointsTest, TaskChangesCommitWithTheirAuditRow) {
  store_->SetSecretKey(std::string(32, 'k'));
  Start();
  // The worker and the tasks are inserted by SQL, so the audit rows found later come only from the
  // requests under test.
  Exec(
      "INSERT INTO workers (id, name, capabilities, status, last_heartbeat) "
      "VALUES ('w1', 'w1', '[]', 'idle', strftime('%s','now'))");
  // The arguments are pasted into the SQL unescaped, so they must hold no single quote.
  auto task = [&](const std::string& id, const std::string& status, const std::string& worker) {
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, status, assigned_worker, pipeline, required_caps, deps, "
        "context_refs, tags, created, updated, project) VALUES ('" +
        id + "', 'b', '', 2, '" + status + "', '" + worker +
        "', '', '[]', '[]', '[]', '[]', strftime('%s','now'), strftime('%s','now'), 'default')");
  };
  // Joins the three columns the changes touch into one string for comparing. A queued task without
  // a worker reads as "queued  default", with two blanks around the empty worker.
  auto state = [&](const std::string& id) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(
        "SELECT status || ' ' || COALESCE(assigned_worker, '') || ' ' || project FROM tasks "
        "WHERE id = ?",
        {id});
    return row ? row->Text(0) : std::string("<none>");
  };
  struct Case {
    std::string id, status, worker;  // the task before
    std::string method, target, body;
    // A refused row is a 500 for most of the changes, but a 400 when the cancelled task has a
    // pipeline, as x2 does.
    int refused;  // the answer when the row is refused
    int answered;
    std::string after;
    std::string extra = "";  // a row the case needs beside its task
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"c1", "queued", "", "POST", "/tasks/c1/claim", R"({"worker":"w1"})", 500, 204, "claimed w1 default"},
      {"r1", "claimed", "w1", "POST", "/tasks/r1/release?worker=w1", "{}", 500, 204, "queued  default"},
      {"p1", "queued", "", "POST", "/tasks/p1/project", R"({"project":"other"})", 500, 204, "queued  other"},
      {"x1", "queued", "", "POST", "/tasks/x1/cancel", "{}", 500, 200, "done  default"},
      {"x2", "queued", "", "POST", "/tasks/x2/cancel", "{}", 400, 200, "done  default",
       "INSERT INTO pipelines (parent_task, template, status, updated) VALUES ('x2', 'solo', 'active', 1)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    task(c.id, c.status, c.worker);
    if (!c.extra.empty()) Exec(c.extra);
    const std::string before = state(c.id);
    // The audit row's target has no query string, so the release is looked up without its worker
    // parameter.
    const std::string path = c.target.substr(0, c.target.find('?'));
    // The refused try comes first and on the same task: the identical request below can reach its
    // expected state only if this one left nothing behind.
    Exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    Reply refused = Send(c.method, c.target, admin_, c.body);
    EXPECT_EQ(refused.status, c.refused) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("audit refused"));
    EXPECT_EQ(state(c.id), before);
    Exec("DROP TRIGGER refuse_audit");

    Reply done = Send(c.method, c.target, admin_, c.body);
    EXPECT_EQ(done.status, c.answered) << done.body;
    EXPECT_EQ(state(c.id), c.after);
    // The request is sent twice but leaves one row: while the trigger stood, neither the change
    // nor the hook could write any.
    int rows = 0;
    for (const auto& row : nlohmann::json::parse(Get("/audit?limit=500").body)) {
      if (row["target"] != path) continue;
      ++rows;
      EXPECT_EQ(row["status"], c.answered);
    }
    EXPECT_EQ(rows, 1);
  }
  // A task made for a roadmap item: a refused row leaves the item unlinked
  // and no task behind.
  auto& st = *store_;
  auto roadmap = zk::store::CreateRoadmap(st, ctx_, "default", "plan");
  ASSERT_TRUE(roadmap.has_value());
  auto item = zk::store::AddRoadmapItem(st, ctx_, roadmap->ID, "step", "do it", 0, "");
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  zk::wire::Slice slice;
  slice.Pipeline = "solo";
  ASSERT_TRUE(zk::store::SetRoadmapItemSlice(st, ctx_, item->ID, slice).has_value());
  const std::string start = "/roadmaps/items/" + item->ID + "/task";
  auto linked = [&] {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow("SELECT COALESCE(task_id, '') FROM roadmap_items WHERE id = ?", {item->ID});
    return row ? row->Text(0) : std::string("<none>");
  };
  Exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  // Compared with a count and not with zero, because the cases above left their tasks in the same
  // database.
  const size_t tasks_before = nlohmann::json::parse(Get("/tasks").body).size();
  Reply refused = Send("POST", start, admin_, "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("audit refused"));
  EXPECT_EQ(linked(), "");
  EXPECT_EQ(nlohmann::json::parse(Get("/tasks").body).size(), tasks_before);
  Exec("DROP TRIGGER refuse_audit");
  Reply made = Send("POST", start, admin_, "{}");
  ASSERT_EQ(made.status, 200) << made.body;
  // The item names the very task that was answered, so the link and the task were committed
  // together.
  EXPECT_EQ(linked(), nlohmann::json::parse(made.body)["taskId"]);
  // Asking again finds the task already made: the request's row comes after.
  EXPECT_EQ(Send("POST", start, admin_, "{}").status, 200);
  // Both accepted requests are recorded, the one that made the task and the one that only found
  // it, which gives 2. The refused one left none.
  int rows = 0;
  for (const auto& row : nlohmann::json::parse(Get("/audit?limit=500").body)) rows += row["target"] == start ? 1 : 0;
  EXPECT_EQ(rows, 2);

  // The rows were written inside different transactions with refusals in between, and they must
  // still form one unbroken chain.
  Reply verdict = Get("/audit/verify");
  EXPECT_THAT(verdict.body, HasSubstr(R"("ok":true)"));
}

}  // namespace
}  // namespace zk::api
