/*
 * Checks how Store::Open builds a new database, upgrades an older one, and undoes its work when a
 * step fails, along with transactions, the endpoint rate audit and generated ids. The upgrade
 * tests share one path: plant an old shape through a plain Db, close it, call Store::Open on the
 * same file, then query the result. Dump turns a whole database into text, so "nothing changed"
 * becomes a string comparison of the states before and after. That comparison needs the first dump
 * to be taken before Store::Open runs, or before the earlier store is released.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/clock.h"
#include "base/error.h"
#include "store/events.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/workers.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;
using testing::TempDirTest;

// Every schema object and every row, as text, so two states compare.
std::string Dump(Querier& q) {
  // Objects are sorted by type and name and rows by their first column, so the text does not
  // depend on the order in which SQLite happens to list objects. Indexes, triggers and views
  // contribute their SQL alone; for tables the rows follow.
  std::ostringstream out;
  // SQLite stores a NULL sql for the indexes it creates itself for PRIMARY KEY and UNIQUE, hence
  // the COALESCE.
  auto objs = q.Query("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(objs.has_value());
  for (const Row& r : *objs) {
    out << r.Text(0) << " " << r.Text(1) << ": " << r.Text(2) << "\n";
    if (r.Text(0) != "table") continue;
    auto rows = q.Query("SELECT * FROM \"" + r.Text(1) + "\" ORDER BY 1");
    EXPECT_TRUE(rows.has_value()) << r.Text(1);
    for (const Row& row : *rows) {
      out << "  ";
      // NULL gets its own word so that a migration which turned NULL into an empty string, or the
      // reverse, would show up as a difference.
      for (size_t i = 0; i < row.size(); ++i) out << (row.IsNull(i) ? "NULL" : row.Text(i)) << "|";
      out << "\n";
    }
  }
  return out.str();
}

// Gives the user tables as a set, so comparisons ignore creation order. Names starting with
// sqlite_ are left out because SQLite creates those tables itself, for instance for its
// statistics.
std::set<std::string> Tables(Querier& q) {
  std::set<std::string> out;
  auto rows = q.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(rows.has_value());
  for (const Row& r : *rows) out.insert(r.Text(0));
  return out;
}

std::vector<std::string> Columns(Querier& q, const std::string& table) {
  std::vector<std::string> out;
  auto rows = q.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
  EXPECT_TRUE(rows.has_value());
  for (const Row& r : *rows) out.push_back(r.Text(0));
  return out;
}

// Pins down what a first open produces, then opens the same file again and expects identical text.
// The rows inserted along the way are part of that comparison, so the second open must also leave
// ordinary data alone.
TEST_F(StoreTest, FreshDatabaseHasEveryTableAndReopeningChangesNothing) {
  // clang-format off
  const std::set<std::string> want = {
      "endpoints", "model_pool", "workers", "tasks", "ledger", "events", "pipelines", "settings",
      "projects", "protocols", "claims", "messages", "message_ack", "message_delivery", "jobs",
      "facts", "files", "auth_tokens", "accounts", "reports", "github_config", "forge_config",
      "jira_config", "jira_link", "tracker_config", "tracker_link", "forge_issue_link", "notify_target",
      "notify_sent", "budget_pool", "budget", "project_policy", "identity_denylist", "land_policy",
      "approval", "review_condition_heads", "sso_config", "saml_config", "audit_log", "diag_log",
      "model_capability", "wake_log", "recurring", "roadmaps", "roadmap_items", "pipeline_config",
      "check_reports", "check_logs", "landed_shas", "pipeline_subtasks", "task_status_counts", "sso_identity",
      "saml_consumed"};
  // clang-format on
  ASSERT_EQ(want.size(), 53u);
  // Equality of sets catches both a missing table and an unexpected extra one, so a new table in
  // the schema has to be added to the list and to the count above it.
  EXPECT_EQ(Tables(db()), want);

  auto p = db().QueryRow("SELECT status, repo_url, base_ref, build_test FROM projects WHERE name = 'default'");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Text(0), "active");
  EXPECT_EQ(p->Text(1) + p->Text(2) + p->Text(3), "");

  // Migration-only columns land after the schema's own, in migration order.
  std::vector<std::string> workers = {
      "id",       "name",      "capabilities",      "status", "last_heartbeat",  "metadata",
      "max_tier", "pipelines", "unavailable_until", "kind",   "registered_token"};
  EXPECT_EQ(Columns(db(), "workers"), workers);

  // The unique index has to exist by name and also behave as a partial one: two empty names and
  // two NULL names go in beside 'w', while a second 'w' is refused.
  auto idx = db().QueryRow("SELECT sql FROM sqlite_master WHERE name = 'idx_workers_name_unique'");
  ASSERT_TRUE(idx.has_value());
  Exec("INSERT INTO workers (id, name) VALUES ('a', 'w'), ('b', ''), ('c', ''), ('d', NULL), ('e', NULL)");
  EXPECT_FALSE(db().Exec("INSERT INTO workers (id, name) VALUES ('f', 'w')").has_value());

  // With no endpoints registered the audit succeeds with an empty list; having nothing to report
  // is not an error.
  auto lines = RateAuditLines(*store_, ctx_);
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());

  std::string before = Dump(db());
  // Releases the first store before the path is opened again, so the second open works from what
  // the first one left in the file.
  store_.reset();
  auto again = Store::Open(DbPath());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Dump(store::db(**again)), before);
}

// Shows that a row, once stored, cannot be updated in these two tables. Each insert has to come
// before its update because SQLite triggers fire per row: an UPDATE on an empty table would touch
// nothing and succeed.
TEST_F(StoreTest, TriggersKeepInsertOnlyTables) {
  Exec("INSERT INTO landed_shas VALUES ('r', 'b', 's', 't', 1)");
  auto r = db().Exec("UPDATE landed_shas SET sha = 'x'");
  ASSERT_FALSE(r.has_value());
  // Searches for the trigger's text inside the message instead of comparing the whole, so wording
  // added around it does not matter.
  EXPECT_NE(r.error().Message().find("landed_shas is insert-only"), std::string::npos);
  Exec("INSERT INTO check_reports VALUES ('r1', NULL, 'p', 1, NULL, NULL, 'not-run', '{}', 'h', 1)");
  r = db().Exec("UPDATE check_reports SET body = 'x'");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("check_reports is insert-only"), std::string::npos);
}

// A database from before many columns and tables existed.
const char* kOldShape = R"sql(
CREATE TABLE workers (id TEXT PRIMARY KEY, name TEXT, capabilities TEXT, status TEXT DEFAULT 'idle',
  last_heartbeat INTEGER, metadata TEXT DEFAULT '{}');
CREATE TABLE tasks (id TEXT PRIMARY KEY, brief TEXT, type TEXT, priority INTEGER, required_caps TEXT,
  pipeline TEXT, status TEXT DEFAULT 'queued', assigned_worker TEXT, deps TEXT, context_refs TEXT,
  result_ref TEXT, created INTEGER, updated INTEGER, avoid_worker TEXT DEFAULT '');
CREATE TABLE endpoints (id TEXT PRIMARY KEY, provider TEXT, address TEXT, model TEXT,
  cost_in_per_mtok REAL, cost_out_per_mtok REAL, capability_tier INTEGER, context INTEGER,
  machine TEXT, available INTEGER DEFAULT 1, worker_id TEXT);
CREATE TABLE budget (project TEXT PRIMARY KEY, monthly_limit REAL DEFAULT 0, alert_pct INTEGER DEFAULT 80,
  hard_stop INTEGER DEFAULT 0);
CREATE TABLE messages (id TEXT PRIMARY KEY, project TEXT DEFAULT 'default', sender TEXT, recipient TEXT,
  body TEXT, kind TEXT DEFAULT 'msg', ts INTEGER, acked INTEGER DEFAULT 0);
CREATE TABLE message_delivery (message_id TEXT NOT NULL, recipient TEXT NOT NULL, ts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_id, recipient));
CREATE TABLE projects (name TEXT PRIMARY KEY, created INTEGER);
CREATE TABLE github_config (project TEXT PRIMARY KEY, repo TEXT, token TEXT);
CREATE TABLE forge_config (project TEXT PRIMARY KEY, provider TEXT DEFAULT 'forgejo', server_url TEXT DEFAULT '',
  repo TEXT, token TEXT);
CREATE TABLE jira_config (project TEXT PRIMARY KEY, base_url TEXT DEFAULT '', email TEXT DEFAULT '',
  api_token TEXT DEFAULT '', project_key TEXT DEFAULT '', jql TEXT DEFAULT '', label TEXT DEFAULT '');
CREATE TABLE jira_link (issue_key TEXT PRIMARY KEY, project TEXT DEFAULT '', task TEXT DEFAULT '',
  last_status TEXT DEFAULT '');

INSERT INTO workers (id, name, last_heartbeat, metadata) VALUES
  ('a', 'w1', 100, '{"role":"lead"}'),
  ('b', 'w1', 200, '{"role":"worker"}'),
  ('c', 's1', 50, '{"kind":" Session "}'),
  ('d', '', NULL, '{}'),
  ('e', '', NULL, '{"role":"lead","n":1}'),
  ('f', 'x', 10, 'not json');
INSERT INTO tasks (id, assigned_worker, avoid_worker) VALUES ('t1', 'a', ''), ('t2', 'c', 'a');
INSERT INTO endpoints (id, worker_id) VALUES ('e1', 'a');
INSERT INTO budget VALUES ('p1', 50.5, 70, 1), ('p2', 0, 80, 0);
INSERT INTO messages (id, sender, recipient, body, ts, acked) VALUES
  ('m1', 'x', 'w1', 'hi', 10, 1), ('m2', 'x', 'all', 'all hands', 20, 0), ('m3', 'x', '', 'lost', 30, 1);
INSERT INTO projects VALUES ('p1', 5);
INSERT INTO github_config VALUES ('p', 'gh/p', 'tok-gh-p'), ('q', 'gh/q', 'tok-gh-q');
INSERT INTO forge_config (project, provider, repo, token) VALUES ('p', 'forgejo', 'fj/p', 'tok-fj-p');
INSERT INTO jira_config VALUES ('j', 'https://jira', 'me@x', 'jtok', 'KEY', 'project = X', 'lbl');
INSERT INTO jira_link VALUES ('KEY-1', 'j', 't1', 'Done');
)sql";

// Gives each test a file in the old shape. It is written through a bare Db, so no migration has
// run when the test body starts.
class OldDatabaseTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A local handle, closed when SetUp returns, so the test's own Store::Open does not compete
    // with it for the file.
    Db db(DbPath());
    auto r = db.ExecScript(kOldShape);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  std::string DbPath() const { return Path("old.db"); }
};

// Follows the planted rows through the whole upgrade. Several rows are there for an edge case: two
// workers named w1, a message with an empty recipient, metadata that is not JSON, and a project
// present in both github_config and forge_config.
TEST_F(OldDatabaseTest, MigratesWithBackfills) {
  auto opened = Store::Open(DbPath());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  Db& db = store::db(**opened);
  EXPECT_EQ(Tables(db).size(), 53u);

  // Budget re-keyed by (project, pool).
  auto budget = db.Query("SELECT project, pool, monthly_limit, alert_pct, hard_stop FROM budget ORDER BY project");
  ASSERT_TRUE(budget.has_value());
  ASSERT_EQ(budget->size(), 2u);
  // The old budget table had no pool, so its rows land in api_credit with their limit, percentage
  // and hard stop kept: p1 still reads 50.5, 70 and 1.
  EXPECT_EQ((*budget)[0].Text(1), "api_credit");
  EXPECT_EQ((*budget)[0].Real(2), 50.5);
  EXPECT_EQ((*budget)[0].Int(3), 70);
  EXPECT_EQ((*budget)[0].Int(4), 1);
  // A second row for p1 would collide if the key were still the project alone; it is accepted
  // because the pool differs.
  EXPECT_TRUE(db.Exec("INSERT INTO budget (project, pool) VALUES ('p1', 'subscription')").has_value());

  // Acknowledgements moved and the column dropped.
  auto acks = db.Query("SELECT message_id, recipient, ts FROM message_ack ORDER BY message_id");
  ASSERT_TRUE(acks.has_value());
  // m1 and m3 were acknowledged and m2 was not, so two rows move. m3 counts although its recipient
  // is empty.
  ASSERT_EQ(acks->size(), 2u);
  // The acknowledgement takes its time from the message's own ts, here 10.
  EXPECT_EQ((*acks)[0].Text(0) + "/" + (*acks)[0].Text(1) + "/" + (*acks)[0].Text(2), "m1/w1/10");
  for (const auto& c : Columns(db, "messages")) EXPECT_NE(c, "acked");

  // Deliveries back-filled: direct, and the broadcast to every named worker.
  auto del = db.Query("SELECT message_id || ':' || recipient || ':' || ts FROM message_delivery ORDER BY 1");
  ASSERT_TRUE(del.has_value());
  std::vector<std::string> got;
  for (const Row& r : *del) got.push_back(r.Text(0));
  // m2 went to 'all' and becomes one row per distinct worker name: s1, w1 and x. The two workers
  // called w1 yield a single row, the unnamed ones yield none, and x is included although it sent
  // the message. m3 has no recipient and so gets no delivery.
  EXPECT_EQ(got, (std::vector<std::string>{"m1:w1:10", "m2:s1:20", "m2:w1:20", "m2:x:20"}));

  // Duplicate names collapsed onto the newest heartbeat; references follow.
  auto workers = db.Query("SELECT id, kind FROM workers ORDER BY id");
  ASSERT_TRUE(workers.has_value());
  std::vector<std::string> kinds;
  for (const Row& r : *workers) kinds.push_back(r.Text(0) + "=" + r.Text(1));
  // Worker a (heartbeat 100) gave way to b (200). For the rest, kind comes from metadata: "
  // Session " is trimmed and lower-cased for c, and the role "lead" makes e a session. The role
  // "worker", an empty object and unparsable text leave kind empty, and the bad text does not make
  // the open fail.
  EXPECT_EQ(kinds, (std::vector<std::string>{"b=", "c=session", "d=", "e=session", "f="}));
  auto t = db.Query("SELECT assigned_worker, avoid_worker FROM tasks ORDER BY id");
  ASSERT_TRUE(t.has_value());
  // t1 was assigned to a and t2 avoided a. Both must now name b, or they would point at a worker
  // that no longer exists.
  EXPECT_EQ((*t)[0].Text(0), "b");
  EXPECT_EQ((*t)[1].Text(1), "b");
  auto e = db.QueryRow("SELECT worker_id FROM endpoints WHERE id = 'e1'");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Text(0), "b");

  // Legacy integrations carried forward without overwriting.
  auto forge = db.Query("SELECT project, provider, repo, token FROM forge_config ORDER BY project");
  ASSERT_TRUE(forge.has_value());
  ASSERT_EQ(forge->size(), 2u);
  // p already had a forge_config row, so its github_config row is not copied over it. q had none
  // and arrives with the provider set to github.
  EXPECT_EQ((*forge)[0].Text(1) + " " + (*forge)[0].Text(2), "forgejo fj/p");
  EXPECT_EQ((*forge)[1].Text(1) + " " + (*forge)[1].Text(2) + " " + (*forge)[1].Text(3), "github gh/q tok-gh-q");
  auto tracker = db.QueryRow("SELECT provider, base_url, email, token, query, label FROM tracker_config");
  ASSERT_TRUE(tracker.has_value());
  // The jira_config row becomes a tracker_config row: api_token is read back as token and jql as
  // query.
  EXPECT_EQ(tracker->Text(0) + "|" + tracker->Text(3) + "|" + tracker->Text(4), "jira|jtok|project = X");
  auto link = db.QueryRow("SELECT item_id, project, task, last_status FROM tracker_link");
  ASSERT_TRUE(link.has_value());
  // issue_key becomes item_id, and the last status travels with it.
  EXPECT_EQ(link->Text(0) + link->Text(3), "KEY-1Done");

  // Added columns read their defaults; the default project is seeded.
  auto proj = db.QueryRow("SELECT status, repo_url FROM projects WHERE name = 'p1'");
  ASSERT_TRUE(proj.has_value());
  EXPECT_EQ(proj->Text(0), "active");
  EXPECT_TRUE(db.QueryRow("SELECT 1 FROM projects WHERE name = 'default'").has_value());
  auto task = db.QueryRow("SELECT project, tier_strict, reported_model FROM tasks WHERE id = 't1'");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->Text(0), "default");

  // A later open back-fills no kinds and changes nothing.
  ASSERT_TRUE(db.Exec("UPDATE workers SET kind = '' WHERE id = 'c'").has_value());
  std::string before = Dump(db);
  // db refers into this store and must not be used after the reset, which is why the dump is taken
  // first.
  opened->reset();
  auto again = Store::Open(DbPath());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Dump(store::db(**again)), before);
}

// Shows that the open is all or nothing. The planted table has the name the budget re-key needs
// for its own use, so that step fails and the work done before it has to disappear too.
TEST_F(OldDatabaseTest, FailureMidOpenLeavesEverythingAsItWas) {
  {
    Db db(DbPath());
    // Makes the budget re-key fail after earlier steps have changed things.
    ASSERT_TRUE(db.Exec("CREATE TABLE budget_rekeyed (x INTEGER)").has_value());
  }
  std::string before;
  {
    Db db(DbPath());
    before = Dump(db);
  }
  auto opened = Store::Open(DbPath());
  ASSERT_FALSE(opened.has_value());
  // rfind with position 0 tests for a prefix. The tail of the message comes from the failure
  // underneath and is not pinned down.
  EXPECT_EQ(opened.error().Message().rfind("migrate budget to (project, pool): ", 0), 0u) << opened.error().Message();
  // Reads the file through a new connection, so the comparison is with what is stored on disk.
  Db db(DbPath());
  EXPECT_EQ(Dump(db), before);
}

// Store::Open does not create missing parent directories. The message names the step and the full
// path, then the cause.
TEST_F(TempDirTest, OpenReportsTheFailingStep) {
  auto s = Store::Open(Path("missing/dir/zelto.db"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "open " + Path("missing/dir/zelto.db") + ": no such file or directory");
}

// Stores of different tenants share the process, never a clock: each
// records the time its own clock reads, the seeded project included.
TEST_F(TempDirTest, EachStoreRecordsByItsOwnClock) {
  // The clocks are declared before the stores and so are destroyed after them, which matters
  // because a store goes on reading its clock after Open.
  base::FakeClock early(1000), late(2000);
  auto a = Store::Open(Path("a.db"), early);
  auto b = Store::Open(Path("b.db"), late);
  ASSERT_TRUE(a.has_value() && b.has_value());
  for (auto* st : {&**a, &**b}) ASSERT_TRUE(AppendEvent(*st, base::Context{}, "k", "", "", "").has_value());
  // Moves one clock after its store was opened. The next event in b must read 2000 + 5 = 2005,
  // while b's project keeps 2000 and nothing in a moves from 1000.
  late.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(AppendEvent(**b, base::Context{}, "k", "", "", "").has_value());
  auto time_of = [](Store& st, const char* sql) { return store::db(st).QueryRow(sql)->Int(0); };
  EXPECT_EQ(time_of(**a, "SELECT created FROM projects WHERE name = 'default'"), 1000);
  EXPECT_EQ(time_of(**b, "SELECT created FROM projects WHERE name = 'default'"), 2000);
  EXPECT_EQ(time_of(**a, "SELECT MAX(ts) FROM events"), 1000);
  EXPECT_EQ(time_of(**b, "SELECT MAX(ts) FROM events"), 2005);
}

TEST_F(StoreTest, RateAuditNamesFreeAndNegativeEndpoints) {
  // The rows cover combinations of rate, provider, worker and address. Both rates at zero is
  // reported as free unless an exemption applies, and one negative rate is enough for the other
  // message. A NULL means unpriced, so e3 (both NULL) and e4 (0 and NULL) give no line. e6 is
  // exempt although its provider is capitalised, so that match ignores case, and e8 shows that the
  // exemption does not cover a negative rate.
  Exec(
      "INSERT INTO endpoints (id, provider, model, address, worker_id, cost_in_per_mtok, cost_out_per_mtok) VALUES "
      "('e1', 'p', 'm', 'a', NULL, 0, 0), ('e2', 'p', 'm', 'a', 'w', -1, NULL), "
      "('e3', 'p', 'm', 'a', NULL, NULL, NULL), ('e4', 'p', 'm', 'a', NULL, 0, NULL), "
      "('e5', 'p', 'm', 'a', NULL, 0.5, -0.25), ('e6', 'Ollama', 'm', 'a', 'w', 0, 0), "
      "('e7', 'ollama', 'm', 'a', NULL, 0, 0), ('e8', 'ollama', 'm', 'a', 'w', -1, 0), "
      "('e9', 'ollama', 'm', 'http://localhost:11434', NULL, 0, 0), "
      "('f1', 'ollama', 'm', 'http://127.0.0.1:11434', NULL, 0, 0), "
      "('f2', 'ollama', 'm', 'http://gpu.example:11434', NULL, 0, 0), "
      "('f3', 'p', 'm', 'http://localhost:8080', NULL, 0, 0)");
  auto lines = RateAuditLines(*store_, ctx_);
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  // Compares whole texts and their order, which follows the ids. A NULL worker prints as an empty
  // name, rates print with four decimals, and a NULL rate prints as "unpriced".
  EXPECT_EQ(*lines,
            (std::vector<std::string>{
                "endpoint rate audit: e1 p/m at \"a\" (worker \"\") is recorded FREE (0 in, 0 out); confirm it is "
                "free (zelto endpoints --zero-rate lists every such endpoint), or re-register it with its rates "
                "(costInPerMtok and costOutPerMtok in the runner's configuration, or zelto endpoint add --cost-in "
                "--cost-out)",
                "endpoint rate audit: e2 p/m at \"a\" (worker \"w\") holds a NEGATIVE rate (in -1.0000, out "
                "unpriced) and reads paid; re-register it",
                "endpoint rate audit: e5 p/m at \"a\" (worker \"\") holds a NEGATIVE rate (in 0.5000, out -0.2500) "
                "and reads paid; re-register it",
                // A runner's own Ollama model (e6) is free as registered, and
                // so is one on this machine that init registered (e9, f1);
                // one no runner registered elsewhere (e7, f2), or another
                // provider's on this machine (f3), is still for an operator
                // to confirm.
                "endpoint rate audit: e7 ollama/m at \"a\" (worker \"\") is recorded FREE (0 in, 0 out); confirm "
                "it is free (zelto endpoints --zero-rate lists every such endpoint), or re-register it with its "
                "rates (costInPerMtok and costOutPerMtok in the runner's configuration, or zelto endpoint add "
                "--cost-in --cost-out)",
                "endpoint rate audit: e8 ollama/m at \"a\" (worker \"w\") holds a NEGATIVE rate (in -1.0000, out "
                "0.0000) and reads paid; re-register it",
                "endpoint rate audit: f2 ollama/m at \"http://gpu.example:11434\" (worker \"\") is recorded FREE (0 "
                "in, 0 out); confirm it is free (zelto endpoints --zero-rate lists every such endpoint), or "
                "re-register it with its rates (costInPerMtok and costOutPerMtok in the runner's configuration, or "
                "zelto endpoint add --cost-in --cost-out)",
                "endpoint rate audit: f3 p/m at \"http://localhost:8080\" (worker \"\") is recorded FREE (0 in, 0 "
                "out); confirm it is free (zelto endpoints --zero-rate lists every such endpoint), or re-register it "
                "with its rates (costInPerMtok and costOutPerMtok in the runner's configuration, or zelto endpoint "
                "add --cost-in --cost-out)"}));
}

// Covers the three ways a transaction ends: destroyed without a commit, committed, and rolled back
// explicitly. While one is open, statements have to go through the transaction object and not
// through the handle.
TEST_F(StoreTest, TransactionOwnsTheConnection) {
  {
    auto tx = db().Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO settings (key, value) VALUES ('k', 'v')").has_value());
    // The handle refuses a statement from the thread holding the transaction.
    auto r = db().Exec("SELECT 1");
    ASSERT_FALSE(r.has_value());
    // The refusal is a distinct error, so a caller can tell it from a failed statement.
    EXPECT_TRUE(base::Is(r.error(), ErrConnBusy()));
  }  // not committed: rolled back
  auto row = db().QueryRow("SELECT value FROM settings WHERE key = 'k'");
  ASSERT_FALSE(row.has_value());
  // Checking for the no-rows error matters: a connection still busy would also make the query
  // fail, and that would prove nothing about the rollback.
  EXPECT_TRUE(base::Is(row.error(), base::ErrNoRows()));

  auto tx = db().Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Exec("INSERT INTO settings (key, value) VALUES (?, ?)", {"k", "v"}).has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());
  // The connection is free again as soon as the transaction ends, even while
  // the transaction object still exists.
  EXPECT_TRUE(db().QueryRow("SELECT value FROM settings WHERE key = 'k'").has_value());

  // The right side runs first, so Begin has to succeed while tx still holds the committed
  // transaction. The assignment then drops that old object, which must not disturb the new
  // transaction; the Rollback that follows confirms it.
  tx = db().Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Rollback().has_value());
  EXPECT_TRUE(db().Exec("SELECT 1").has_value());
}

// Each case plants one obstacle in an older database; Open must fail with
// the prefix of the step that meets it and leave every table and row as
// they were.
TEST_F(TempDirTest, FailingMigrationStepRollsBackWholeOpen) {
  // Obstacles come in three forms. A view named reports stands where a table is expected, so no
  // column can be added to it; triggers raise an abort on the insert, update or delete a step
  // performs; and tracker_link_rekeyed occupies a name the re-key needs. Each script creates just
  // the tables its step works on and leaves the others to Open.
  struct Case {
    // Serves as the trace label and also as the database's file name, so it has to be unique among
    // the cases and valid in a path.
    const char* name;
    const char* script;
    // Ends in a colon and a space, after which the underlying error follows.
    const char* prefix;
    // clang-format off
  } cases[] = {
      {"added column", "CREATE VIEW reports AS SELECT 1 AS id;", "migrate reports.gh_url: "},
      {"legacy copy",
       "CREATE TABLE jira_link (issue_key TEXT PRIMARY KEY, project TEXT, task TEXT, last_status TEXT);"
       "INSERT INTO jira_link VALUES ('K-1', 'p', 't', 'Done');"
       "CREATE TABLE tracker_link (item_id TEXT PRIMARY KEY, project TEXT, task TEXT, last_status TEXT);"
       "CREATE TRIGGER no_link BEFORE INSERT ON tracker_link BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "migrate jira_link -> tracker_link: "},
      {"delivery back-fill",
       "CREATE TABLE messages (id TEXT PRIMARY KEY, recipient TEXT, ts INTEGER);"
       "INSERT INTO messages VALUES ('m1', 'w', 5);"
       "CREATE TABLE message_delivery (message_id TEXT NOT NULL, recipient TEXT NOT NULL, ts INTEGER NOT NULL "
       "DEFAULT 0, PRIMARY KEY (message_id, recipient));"
       "CREATE TRIGGER no_delivery BEFORE INSERT ON message_delivery BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "backfill message_delivery: "},
      {"acknowledgement move",
       "CREATE TABLE messages (id TEXT PRIMARY KEY, recipient TEXT, ts INTEGER, acked INTEGER DEFAULT 0);"
       "INSERT INTO messages VALUES ('m1', 'w', 5, 1);"
       "CREATE TABLE message_ack (message_id TEXT NOT NULL, recipient TEXT NOT NULL, ts INTEGER DEFAULT 0, "
       "PRIMARY KEY (message_id, recipient));"
       "CREATE TRIGGER no_ack BEFORE INSERT ON message_ack BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "migrate message ack: "},
      {"seed", "CREATE TABLE projects (name TEXT PRIMARY KEY, created INTEGER);"
               "CREATE TRIGGER no_seed BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "seed the \"default\" project: "},
      {"worker collapse",
       "CREATE TABLE workers (id TEXT PRIMARY KEY, name TEXT, capabilities TEXT, status TEXT, "
       "last_heartbeat INTEGER, metadata TEXT DEFAULT '{}');"
       "INSERT INTO workers (id, name, last_heartbeat) VALUES ('a', 'w', 1), ('b', 'w', 2);"
       "CREATE TRIGGER no_delete BEFORE DELETE ON workers BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "collapse duplicate worker name \"w\": "},
      {"tracker link rekey",
       "CREATE TABLE tracker_link (item_id TEXT PRIMARY KEY, project TEXT, task TEXT, last_status TEXT);"
       "INSERT INTO tracker_link VALUES ('K-1', 'p', 't', 'Done');"
       "CREATE TABLE tracker_link_rekeyed (x TEXT);",
       "migrate tracker_link to (project, item_id): "},
      {"kind back-fill",
       "CREATE TABLE workers (id TEXT PRIMARY KEY, name TEXT, capabilities TEXT, status TEXT, "
       "last_heartbeat INTEGER, metadata TEXT DEFAULT '{}');"
       "INSERT INTO workers (id, name, metadata) VALUES ('a', 'lead', '{\"role\":\"lead\"}');"
       "CREATE TRIGGER no_update BEFORE UPDATE ON workers BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "backfill workers.kind: record kind for worker a: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One file per case, so an obstacle planted for one step cannot stop the open in another case.
    std::string path = Path(std::string(c.name) + ".db");
    std::string before;
    {
      // The block closes this handle before Store::Open runs on the same path.
      Db db(path);
      ASSERT_TRUE(db.ExecScript(c.script).has_value());
      before = Dump(db);
    }
    auto opened = Store::Open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message().rfind(c.prefix, 0), 0u) << opened.error().Message();
    Db db(path);
    EXPECT_EQ(Dump(db), before);
  }
}

// Duplicates are settled by newest heartbeat, with NULL losing to any number, and then by the
// lowest id. So x beats y at 50 each, n2 (5) beats n1 (NULL), and q1 beats q2 with both NULL.
// Empty and NULL names do not count as duplicates.
TEST_F(TempDirTest, DuplicateWorkerNamesKeepNewestHeartbeatThenLowestID) {
  {
    Db db(Path("w.db"));
    ASSERT_TRUE(db.ExecScript(R"sql(
CREATE TABLE workers (id TEXT PRIMARY KEY, name TEXT, capabilities TEXT, status TEXT,
  last_heartbeat INTEGER, metadata TEXT DEFAULT '{}');
INSERT INTO workers (id, name, last_heartbeat) VALUES
  ('y', 'equal', 50), ('x', 'equal', 50),
  ('n1', 'silent', NULL), ('n2', 'silent', 5),
  ('q2', 'never', NULL), ('q1', 'never', NULL),
  ('e1', '', 1), ('e2', '', 1), ('z1', NULL, 1), ('z2', NULL, 1);
)sql")
                    .has_value());
  }
  auto opened = Store::Open(Path("w.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto rows = store::db(**opened).Query("SELECT id FROM workers ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ids;
  for (const Row& r : *rows) ids.push_back(r.Text(0));
  // Ten workers went in and three were removed: y, n1 and q2.
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "n2", "q1", "x", "z1", "z2"}));
}

// The message to 'all' would fan out to a and b if the back-fill ran, giving two rows. One
// delivery already exists, so the step is skipped and the count stays at 1. Without that rule,
// each open could bring back deliveries that were not recorded at the time.
TEST_F(StoreTest, DeliveryBackfillLeavesANonEmptyTableAlone) {
  Exec("INSERT INTO workers (id, name) VALUES ('1', 'a'), ('2', 'b')");
  Exec("INSERT INTO messages (id, recipient, ts) VALUES ('m1', 'all', 7)");
  Exec("INSERT INTO message_delivery (message_id, recipient, ts) VALUES ('m1', 'a', 7)");
  store_.reset();
  auto again = Store::Open(DbPath());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  auto n = store::db(**again).QueryRow("SELECT COUNT(*) FROM message_delivery");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Int(0), 1);
}

// A database made by the schema text alone, as an older build left it,
// ends with the same columns as a fresh one; existing rows read the
// defaults of the columns the migrations add.
TEST_F(TempDirTest, SchemaTextAloneThenOpenMatchesAFreshDatabase) {
  std::string old_path = Path("schema-only.db");
  {
    Db db(old_path);
    ASSERT_TRUE(db.ExecScript(kSchemaSQL).has_value());
    // Running the schema text a second time must change nothing, so its statements have to
    // tolerate objects that already exist.
    std::string once = Dump(db);
    ASSERT_TRUE(db.ExecScript(kSchemaSQL).has_value());
    EXPECT_EQ(Dump(db), once);
    // These rows exist before the migrations add their columns, which is what lets the later
    // queries see defaults applied to old rows. The unknown status must survive the upgrade as it
    // is.
    ASSERT_TRUE(db.Exec("INSERT INTO tasks (id, status) VALUES ('t', 'no-such-status')").has_value());
    ASSERT_TRUE(db.Exec("INSERT INTO workers (id, name) VALUES ('w', 'w')").has_value());
    ASSERT_TRUE(db.Exec("INSERT INTO ledger (task_id) VALUES ('t')").has_value());
    ASSERT_TRUE(db.Exec("INSERT INTO auth_tokens (id, hash) VALUES ('a', 'h')").has_value());
    ASSERT_TRUE(db.Exec("INSERT INTO forge_config (project) VALUES ('p')").has_value());
  }
  auto old = Store::Open(old_path);
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  auto fresh = Store::Open(Path("fresh.db"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  Db& db = store::db(**old);
  // Walks the fresh database's tables. A table missing from the upgraded one would give an empty
  // column list and fail here too, and the comparison includes column order.
  for (const std::string& table : Tables(store::db(**fresh))) {
    EXPECT_EQ(Columns(db, table), Columns(store::db(**fresh), table)) << table;
  }
  // Several queries join columns with || to check them at once. In SQLite a single NULL makes the
  // whole result NULL, so "|||||" proves that all six columns are empty strings and none is NULL.
  struct Want {
    const char* sql;
    const char* value;  // "NULL" for a NULL
    // clang-format off
  } wants[] = {
      {"SELECT status FROM tasks", "no-such-status"},
      {"SELECT preemptions FROM tasks", "0"},
      {"SELECT schedule || '|' || spawned_from || '|' || tags || '|' || fail_class || '|' || avoid_worker || '|' "
       "|| reported_model FROM tasks",
       "|||||"},
      {"SELECT complexity + tier_strict FROM tasks", "0"},
      {"SELECT max_tier FROM workers", "0"},
      {"SELECT pipelines FROM workers", "[]"},
      {"SELECT unavailable_until FROM workers", "NULL"},
      {"SELECT kind FROM workers", ""},
      {"SELECT cache_read_tokens + cache_write_tokens FROM ledger", "0"},
      {"SELECT local FROM ledger", "NULL"},
      {"SELECT caps || session || task_id || task_worker FROM auth_tokens", "0"},
      {"SELECT generic_merge_title FROM forge_config", "0"},
  };
  // clang-format on
  for (const auto& w : wants) {
    auto row = db.QueryRow(w.sql);
    // The streamed part is evaluated when the assertion fails, so error() is not called on a
    // result that holds a row.
    ASSERT_TRUE(row.has_value()) << w.sql << ": " << row.error().Message();
    // NULL is tested before the text is read, which keeps an empty kind apart from an
    // unavailable_until that is NULL.
    EXPECT_EQ(row->IsNull(0) ? "NULL" : row->Text(0), w.value) << w.sql;
  }
}

// Sixteen hexadecimal digits carry 64 bits, so a repeat among 100 random ids is vanishingly
// unlikely and would point to a broken generator.
TEST(IdentifiersTest, GenIDIsSixteenLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = genID();
    ASSERT_EQ(id.size(), 16u);
    // Finds the first character outside the lower-case hexadecimal digits; npos means there is
    // none, so upper-case letters would fail.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops repeats, so its size equals the number of draws when all the ids differ.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zk::store
