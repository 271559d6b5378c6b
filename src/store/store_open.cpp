// Opening a database: schema, additive migrations in one transaction, and
// the endpoint-rate audit. Also the handle's small shared helpers.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "store/access/tokens_internal.h"
#include "store/audit/anchor_internal.h"
#include "store/codecs_internal.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/workers.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks_internal.h"
#include "wire/tokens.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// ---- identifiers ----

std::string genID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "generate id: secure random source failed\n");
    std::abort();
  }
  return LowerHex(b, sizeof b);
}

// ---- failures ----

bool IsStorageFailure(const Error& err) {
  if (!err) return false;
  if (base::Is(err, ErrConnClosed()) || base::Is(err, base::ErrCanceled()) ||
      base::Is(err, base::ErrDeadlineExceeded()))
    return true;
  const SqliteError* e = base::As<SqliteError>(err);
  if (!e) return false;
  switch (e->code()) {
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

// ---- the handle ----

Store::Parts::Parts(std::unique_ptr<Db> d)
    : db(std::move(d)), audit_outside(std::make_unique<auditOutside>()), auth_cache(std::make_unique<AuthCache>()) {}

Store::Parts::~Parts() = default;

Store::Store(std::unique_ptr<Parts> parts, const base::Clock& clock) : clock_(&clock), parts_(std::move(parts)) {}

Store::~Store() {
  if (parts_->db) (void)parts_->db->Close();
}

Result<> Store::Close() {
  if (!parts_->db) return {};
  return parts_->db->Close();
}

Result<> Store::SetBlobDir(const std::string& dir) {
  if (auto r = base::MkdirAll(dir, 0700); !r) return Fail(Errorf("create blob dir %s: %w", dir, r.error()));
  parts_->blob_dir = dir;
  return {};
}

void Store::SetSecretKey(std::string key) { parts_->secret_key = std::move(key); }

// ---- migrations ----

namespace {

struct AddedColumn {
  const char* table;
  const char* column;
  const char* decl;
  const char* prefix;
};

// In migration order; the comment gives each group's step.
// clang-format off
const AddedColumn kAddedColumns[] = {
    // 1-48: step 6
    {"workers", "metadata", "TEXT DEFAULT '{}'", "migrate workers.metadata: %w"},
    {"tasks", "project", "TEXT DEFAULT 'default'", "migrate tasks.project: %w"},
    {"reports", "gh_url", "TEXT DEFAULT ''", "migrate reports.gh_url: %w"},
    {"projects", "status", "TEXT NOT NULL DEFAULT 'active'", "migrate projects.status: %w"},
    {"projects", "repo_url", "TEXT DEFAULT ''", "migrate projects forge columns: %w"},
    {"projects", "base_ref", "TEXT DEFAULT ''", "migrate projects forge columns: %w"},
    {"projects", "build_test", "TEXT DEFAULT ''", "migrate projects forge columns: %w"},
    {"projects", "delivery", "TEXT DEFAULT ''", "migrate projects forge columns: %w"},
    {"projects", "quarantine_branch", "TEXT DEFAULT ''", "migrate projects forge columns: %w"},
    {"projects", "quarantine_root", "TEXT DEFAULT ''", "migrate projects forge columns: %w"},
    {"endpoints", "worker_id", "TEXT", "migrate endpoints.worker_id: %w"},
    {"reports", "detail_score", "INTEGER DEFAULT 0", "migrate reports triage: %w"},
    {"reports", "cluster_id", "TEXT DEFAULT ''", "migrate reports triage: %w"},
    {"reports", "triage_status", "TEXT DEFAULT 'new'", "migrate reports triage: %w"},
    {"reports", "triage_task_id", "TEXT DEFAULT ''", "migrate reports triage: %w"},
    {"reports", "autofix_task_id", "TEXT DEFAULT ''", "migrate reports triage: %w"},
    {"tasks", "preemptions", "INTEGER DEFAULT 0", "migrate tasks.preemptions: %w"},
    {"tasks", "schedule", "TEXT DEFAULT ''", "migrate tasks.schedule: %w"},
    {"tasks", "complexity", "INTEGER DEFAULT 0", "migrate complexity routing: %w"},
    {"workers", "max_tier", "INTEGER DEFAULT 0", "migrate complexity routing: %w"},
    {"pipelines", "operational_attempts", "INTEGER DEFAULT 0", "migrate pipelines.operational_attempts: %w"},
    {"pipelines", "check_task", "TEXT DEFAULT ''", "migrate pipelines.check_task: %w"},
    {"pipelines", "check_deadline", "INTEGER DEFAULT 0", "migrate pipelines.check_deadline: %w"},
    {"workers", "pipelines", "TEXT DEFAULT '[]'", "migrate workers.pipelines: %w"},
    {"tasks", "tier_strict", "INTEGER DEFAULT 0", "migrate tasks.tier_strict: %w"},
    {"tasks", "branch", "TEXT DEFAULT ''", "migrate tasks branch/reviewed_sha: %w"},
    {"tasks", "reviewed_sha", "TEXT DEFAULT ''", "migrate tasks branch/reviewed_sha: %w"},
    {"tasks", "spawned_from", "TEXT DEFAULT ''", "migrate tasks.spawned_from: %w"},
    {"tasks", "tags", "TEXT DEFAULT ''", "migrate tasks.tags: %w"},
    {"tasks", "lessons", "TEXT DEFAULT ''", "migrate tasks.lessons: %w"},
    {"tasks", "fail_class", "TEXT DEFAULT ''", "migrate tasks fail_class/avoid_worker: %w"},
    {"tasks", "avoid_worker", "TEXT DEFAULT ''", "migrate tasks fail_class/avoid_worker: %w"},
    {"workers", "unavailable_until", "INTEGER", "migrate workers.unavailable_until: %w"},
    {"tasks", "reported_model", "TEXT DEFAULT ''", "migrate tasks reported_model: %w"},
    {"roadmap_items", "pipeline", "TEXT DEFAULT ''", "migrate roadmap_items slice fields: %w"},
    {"roadmap_items", "difficulty", "INTEGER DEFAULT 0", "migrate roadmap_items slice fields: %w"},
    {"roadmap_items", "strict", "INTEGER DEFAULT 0", "migrate roadmap_items slice fields: %w"},
    {"roadmap_items", "deps", "TEXT DEFAULT ''", "migrate roadmap_items slice fields: %w"},
    {"roadmap_items", "files", "TEXT DEFAULT ''", "migrate roadmap_items slice fields: %w"},
    {"roadmap_items", "done_checks", "TEXT DEFAULT ''", "migrate roadmap_items slice fields: %w"},
    {"roadmap_items", "risk_flags", "TEXT DEFAULT ''", "migrate roadmap_items slice fields: %w"},
    {"roadmap_items", "tags", "TEXT DEFAULT ''", "migrate roadmap_items slice fields: %w"},
    {"auth_tokens", "expires", "INTEGER DEFAULT 0", "migrate auth_tokens.expires: %w"},
    {"auth_tokens", "account", "TEXT DEFAULT ''", "migrate auth_tokens.account: %w"},
    {"auth_tokens", "caps", "TEXT DEFAULT ''", "migrate auth_tokens.caps: %w"},
    {"auth_tokens", "session", "INTEGER DEFAULT 0", "migrate auth_tokens.session: %w"},
    {"auth_tokens", "task_id", "TEXT DEFAULT ''", "migrate auth_tokens task token columns: %w"},
    {"auth_tokens", "task_worker", "TEXT DEFAULT ''", "migrate auth_tokens task token columns: %w"},
    // 49-54: step 8
    {"approval", "sha", "TEXT DEFAULT ''", "migrate approval.sha: %w"},
    {"pipelines", "review_stage", "INTEGER DEFAULT 0", "migrate pipelines.review_stage: %w"},
    {"pipelines", "continuations", "INTEGER DEFAULT 0", "migrate pipelines.continuations: %w"},
    {"pipelines", "subtasks", "TEXT DEFAULT '[]'", "migrate pipelines.subtasks: %w"},
    {"forge_config", "generic_merge_title", "INTEGER NOT NULL DEFAULT 0",
     "migrate forge_config.generic_merge_title: %w"},
    {"land_policy", "effect", "TEXT NOT NULL DEFAULT ''", "migrate land_policy.effect: %w"},
    // 55-63: step 11
    {"message_delivery", "read_at", "INTEGER NOT NULL DEFAULT 0", "migrate message_delivery.read_at: %w"},
    {"message_delivery", "woken_at", "INTEGER NOT NULL DEFAULT 0", "migrate message_delivery.woken_at: %w"},
    {"audit_log", "prev_hash", "TEXT DEFAULT ''", "migrate audit_log.prev_hash: %w"},
    {"audit_log", "hash", "TEXT DEFAULT ''", "migrate audit_log.hash: %w"},
    {"ledger", "cache_read_tokens", "INTEGER DEFAULT 0", "migrate ledger cache/model columns: %w"},
    {"ledger", "cache_write_tokens", "INTEGER DEFAULT 0", "migrate ledger cache/model columns: %w"},
    {"ledger", "model", "TEXT DEFAULT ''", "migrate ledger cache/model columns: %w"},
    {"ledger", "local", "INTEGER", "migrate ledger cache/model columns: %w"},
    {"pipelines", "draft_verdict", "TEXT DEFAULT ''", "migrate pipelines.draft_verdict: %w"},
    // 64-67: step 13
    {"project_policy", "command_mode", "TEXT", "migrate project_policy command columns: %w"},
    {"project_policy", "allowed_commands", "TEXT", "migrate project_policy command columns: %w"},
    {"forge_issue_link", "delabel_ok", "INTEGER", "migrate forge_issue_link episode columns: %w"},
    {"forge_issue_link", "attempts", "INTEGER DEFAULT 0", "migrate forge_issue_link episode columns: %w"},
    // 68-69: step 15
    {"endpoints", "pool", "TEXT", "migrate endpoints.pool: %w"},
    {"endpoints", "hosted", "INTEGER", "migrate endpoints.hosted: %w"},
    // 70: step 19
    {"workers", "kind", "TEXT NOT NULL DEFAULT ''", "migrate workers.kind: %w"},
};
// clang-format on

bool isDuplicateColumn(const Error& e) { return e.Message().find("duplicate column") != std::string::npos; }

// Adds one column; added reports whether this statement added it. The
// statement is built from the fixed table above, never from outside text.
Result<bool> addColumn(Querier& q, const AddedColumn& c) {
  std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.decl;
  auto r = q.Exec(sql);
  if (r) return true;
  if (isDuplicateColumn(r.error())) return false;
  return Fail(Errorf(c.prefix, r.error()));
}

// Adds rows [first, last] of the column table (1-based, as numbered).
Result<> addColumns(Querier& q, int first, int last) {
  for (int i = first; i <= last; ++i) {
    if (auto r = addColumn(q, kAddedColumns[i - 1]); !r) return Fail(r.error());
  }
  return {};
}

Result<> copyLegacyIntegrations(Querier& q) {
  if (auto r = q.Exec("INSERT OR IGNORE INTO forge_config (project, provider, server_url, repo, token) "
                      "SELECT project, 'github', '', repo, token FROM github_config");
      !r)
    return Fail(Errorf("migrate github_config -> forge_config: %w", r.error()));
  if (auto r = q.Exec("INSERT OR IGNORE INTO tracker_config (project, provider, base_url, email, token, query, label) "
                      "SELECT project, 'jira', base_url, email, api_token, jql, label FROM jira_config");
      !r)
    return Fail(Errorf("migrate jira_config -> tracker_config: %w", r.error()));
  if (auto r = q.Exec("INSERT OR IGNORE INTO tracker_link (item_id, project, task, last_status) "
                      "SELECT COALESCE(issue_key, ''), COALESCE(project, ''), task, last_status FROM jira_link");
      !r)
    return Fail(Errorf("migrate jira_link -> tracker_link: %w", r.error()));
  return {};
}

Result<> backfillMessageDeliveries(Querier& q) {
  auto n = q.QueryRow("SELECT COUNT(*) FROM message_delivery");
  if (!n) return Fail(n.error());
  RowReader c(*n);
  auto count = c.Done(c.Int());
  if (!count) return Fail(count.error());
  if (*count > 0) return {};
  if (auto r = q.Exec("INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts) "
                      "SELECT id, recipient, ts FROM messages WHERE recipient IS NOT NULL AND recipient <> '' "
                      "AND recipient <> 'all'");
      !r)
    return Fail(r.error());
  if (auto r = q.Exec("INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts) "
                      "SELECT m.id, w.name, m.ts FROM messages m, workers w "
                      "WHERE m.recipient = 'all' AND w.name IS NOT NULL AND w.name <> ''");
      !r)
    return Fail(r.error());
  return {};
}

Result<int64_t> countColumns(Querier& q, const char* table, const char* column) {
  auto r = q.QueryRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, column});
  if (!r) return Fail(r.error());
  RowReader c(*r);
  return c.Done(c.Int());
}

void moveLegacyAcks(Querier& q, Error& err) {
  auto n = countColumns(q, "messages", "acked");
  if (!n || *n == 0) return;  // a failed count skips the step
  if (auto r = q.Exec("INSERT OR IGNORE INTO message_ack (message_id, recipient, ts) "
                      "SELECT id, recipient, ts FROM messages WHERE acked = 1");
      !r) {
    err = Errorf("migrate message ack: %w", r.error());
    return;
  }
  (void)q.Exec("ALTER TABLE messages DROP COLUMN acked");
}

Result<> rekeyBudget(Querier& q) {
  auto n = countColumns(q, "budget", "pool");
  if (!n) return Fail(Errorf("inspect budget.pool: %w", n.error()));
  if (*n > 0) return {};
  // clang-format off
  const char* steps[] = {
      "CREATE TABLE budget_rekeyed (project TEXT NOT NULL, pool TEXT NOT NULL DEFAULT 'api_credit', "
      "monthly_limit REAL DEFAULT 0, alert_pct INTEGER DEFAULT 80, hard_stop INTEGER DEFAULT 0, "
      "PRIMARY KEY (project, pool))",
      "INSERT INTO budget_rekeyed (project, pool, monthly_limit, alert_pct, hard_stop) "
      "SELECT project, 'api_credit', monthly_limit, alert_pct, hard_stop FROM budget",
      "DROP TABLE budget",
      "ALTER TABLE budget_rekeyed RENAME TO budget",
  };
  // clang-format on
  for (const char* s : steps) {
    if (auto r = q.Exec(s); !r) return Fail(Errorf("migrate budget to (project, pool): %w", r.error()));
  }
  return {};
}

Result<> collapseDuplicateWorkerNames(Querier& q) {
  auto names =
      q.Query("SELECT name FROM workers WHERE name IS NOT NULL AND name <> '' GROUP BY name HAVING COUNT(*) > 1");
  if (!names) return Fail(Errorf("find duplicate worker names: %w", names.error()));
  for (const Row& row : *names) {
    RowReader c(row);
    auto read = c.Done(c.Text());
    if (!read) return Fail(Errorf("find duplicate worker names: %w", read.error()));
    const std::string& name = *read;
    auto keep = q.QueryRow(
        "SELECT id FROM workers WHERE name = ? "
        "ORDER BY last_heartbeat IS NULL, last_heartbeat DESC, id ASC LIMIT 1",
        {name});
    if (!keep) return Fail(Errorf("pick surviving worker row for %q: %w", name, keep.error()));
    RowReader k(*keep);
    auto kept = k.Done(k.Text());
    if (!kept) return Fail(Errorf("pick surviving worker row for %q: %w", name, kept.error()));
    const std::string& survivor = *kept;
    // clang-format off
    const char* steps[] = {
        "UPDATE tasks SET assigned_worker = ? WHERE assigned_worker IN "
        "(SELECT id FROM workers WHERE name = ? AND id <> ?)",
        "UPDATE tasks SET avoid_worker = ? WHERE avoid_worker IN "
        "(SELECT id FROM workers WHERE name = ? AND id <> ?)",
        "UPDATE endpoints SET worker_id = ? WHERE worker_id IN "
        "(SELECT id FROM workers WHERE name = ? AND id <> ?)",
    };
    // clang-format on
    for (const char* s : steps) {
      if (auto r = q.Exec(s, {survivor, name, survivor}); !r)
        return Fail(Errorf("collapse duplicate worker name %q: %w", name, r.error()));
    }
    if (auto r = q.Exec("DELETE FROM workers WHERE name = ? AND id <> ?", {name, survivor}); !r)
      return Fail(Errorf("collapse duplicate worker name %q: %w", name, r.error()));
  }
  return {};
}

Result<> backfillWorkerKinds(Querier& q) {
  auto rows = q.Query("SELECT id, metadata FROM workers");
  if (!rows) return Fail(Errorf("read worker metadata: %w", rows.error()));
  std::vector<std::string> sessions;
  for (const Row& row : *rows) {
    RowReader c(row);
    std::string id = c.Text(), meta = c.Text();
    if (auto r = c.Done(); !r) return Fail(Errorf("read worker metadata: %w", r.error()));
    if (meta.empty()) continue;
    auto members = stringMembersOfObject(meta);
    if (!members) continue;
    if (wire::DeclaredSeatKind(*members) == "session") sessions.push_back(std::move(id));
  }
  for (const std::string& id : sessions) {
    if (auto r = q.Exec("UPDATE workers SET kind = 'session' WHERE id = ?", {id}); !r)
      return Fail(Errorf("record kind for worker %s: %w", id, r.error()));
  }
  return {};
}

// ---- messages, integrations, reports, roadmaps and the wake log ----

// The lookups their per-request reads need; tracker links by (project,
// item) are served by their key.
struct AddedIndex {
  const char* name;
  const char* create;
};
// clang-format off
const AddedIndex kRecordIndexes[] = {
    {"idx_wake_log_role", "CREATE INDEX IF NOT EXISTS idx_wake_log_role ON wake_log(role)"},
    // Every message newest first (ts, then rowid, which the index carries).
    {"idx_messages_ts", "CREATE INDEX IF NOT EXISTS idx_messages_ts ON messages(ts)"},
    {"idx_roadmaps_project", "CREATE INDEX IF NOT EXISTS idx_roadmaps_project ON roadmaps(project, created)"},
    {"idx_reports_triage",
     "CREATE INDEX IF NOT EXISTS idx_reports_triage ON reports(status, triage_status, created)"},
    {"idx_reports_cluster", "CREATE INDEX IF NOT EXISTS idx_reports_cluster ON reports(cluster_id, triage_status)"},
    {"idx_reports_triage_status", "CREATE INDEX IF NOT EXISTS idx_reports_triage_status ON reports(triage_status)"},
    // The report listing by each of its filters, newest first.
    {"idx_reports_kind_created", "CREATE INDEX IF NOT EXISTS idx_reports_kind_created ON reports(kind, created)"},
    {"idx_reports_status_created",
     "CREATE INDEX IF NOT EXISTS idx_reports_status_created ON reports(status, created)"},
    {"idx_reports_project_created",
     "CREATE INDEX IF NOT EXISTS idx_reports_project_created ON reports(project, created)"},
};
// clang-format on

// Tracker links were keyed by the item alone, so an item linked in one
// project could never be linked in another; rebuild such a table keyed by
// (project, item_id), keeping every row.
Result<> rekeyTrackerLinks(Querier& q) {
  auto pk = q.QueryRow("SELECT pk FROM pragma_table_info('tracker_link') WHERE name = 'project'");
  if (!pk) return Fail(Errorf("inspect tracker_link key: %w", pk.error()));
  auto key = onlyInt(*pk);
  if (!key) return Fail(Errorf("inspect tracker_link key: %w", key.error()));
  if (*key > 0) return {};
  // clang-format off
  const char* steps[] = {
      "CREATE TABLE tracker_link_rekeyed (item_id TEXT NOT NULL, project TEXT NOT NULL DEFAULT '', "
      "task TEXT DEFAULT '', last_status TEXT DEFAULT '', PRIMARY KEY (project, item_id))",
      "INSERT INTO tracker_link_rekeyed (item_id, project, task, last_status) "
      "SELECT COALESCE(item_id, ''), COALESCE(project, ''), task, last_status FROM tracker_link",
      "DROP TABLE tracker_link",
      "ALTER TABLE tracker_link_rekeyed RENAME TO tracker_link",
  };
  // clang-format on
  for (const char* step : steps) {
    if (auto r = q.Exec(step); !r) return Fail(Errorf("migrate tracker_link to (project, item_id): %w", r.error()));
  }
  return {};
}

Result<> migrateRecordLookups(Querier& q) {
  for (const AddedIndex& ix : kRecordIndexes) {
    if (auto r = q.Exec(ix.create); !r) return Fail(Errorf("migrate %s: %w", ix.name, r.error()));
  }
  return rekeyTrackerLinks(q);
}

// ---- indexes for the hot statements ----

// Indexes for the statements that run per request, per claim or per tick,
// so that none of them reads a whole table that grows with work to answer
// a few rows. Each is created only when missing, so an older database gains
// them on its next open and keeps its rows as they are.
// clang-format off
const AddedIndex kHotIndexes[] = {
    // Queued candidates in claim order, across projects and within one.
    {"idx_tasks_queue", "CREATE INDEX IF NOT EXISTS idx_tasks_queue ON tasks(status, priority, created)"},
    {"idx_tasks_project_queue",
     "CREATE INDEX IF NOT EXISTS idx_tasks_project_queue ON tasks(project, status, priority, created)"},
    // A worker's held claims, counted inside the conditional claim update.
    {"idx_tasks_worker", "CREATE INDEX IF NOT EXISTS idx_tasks_worker ON tasks(assigned_worker, status)"},
    {"idx_tasks_spawned_from", "CREATE INDEX IF NOT EXISTS idx_tasks_spawned_from ON tasks(spawned_from)"},
    {"idx_events_task", "CREATE INDEX IF NOT EXISTS idx_events_task ON events(task_id)"},
    {"idx_ledger_task", "CREATE INDEX IF NOT EXISTS idx_ledger_task ON ledger(task_id)"},
    // Spend inside a budget window.
    {"idx_ledger_ts", "CREATE INDEX IF NOT EXISTS idx_ledger_ts ON ledger(ts)"},
    {"idx_files_task", "CREATE INDEX IF NOT EXISTS idx_files_task ON files(task_id)"},
    {"idx_auth_tokens_name", "CREATE INDEX IF NOT EXISTS idx_auth_tokens_name ON auth_tokens(name)"},
    {"idx_auth_tokens_account", "CREATE INDEX IF NOT EXISTS idx_auth_tokens_account ON auth_tokens(account)"},
};
// clang-format on

Result<> createHotIndexes(Querier& q) {
  for (const AddedIndex& ix : kHotIndexes) {
    if (auto r = q.Exec(ix.create); !r) return Fail(Errorf("migrate %s: %w", ix.name, r.error()));
  }
  return {};
}

// clang-format off
const AddedIndex kAuditIndexes[] = {
    {"idx_audit_log_actor", "CREATE INDEX IF NOT EXISTS idx_audit_log_actor ON audit_log(actor)"},
    {"idx_audit_log_action", "CREATE INDEX IF NOT EXISTS idx_audit_log_action ON audit_log(action)"},
    {"idx_audit_log_ts", "CREATE INDEX IF NOT EXISTS idx_audit_log_ts ON audit_log(ts)"},
};
// clang-format on

// ---- sign-on identities ----

Result<> migrateSSOIdentities(Querier& q) {
  // clang-format off
  const char* const steps[] = {
      "CREATE TABLE IF NOT EXISTS sso_identity (provider TEXT NOT NULL, subject TEXT NOT NULL, "
      "account_id TEXT NOT NULL, created INTEGER NOT NULL, PRIMARY KEY (provider, subject))",
      "CREATE INDEX IF NOT EXISTS idx_sso_identity_account ON sso_identity(account_id)",
  };
  // clang-format on
  for (const char* step : steps) {
    if (auto r = q.Exec(step); !r) return Fail(Errorf("migrate sso_identity: %w", r.error()));
  }
  auto added = addColumn(q, {"accounts", "sso_only", "INTEGER NOT NULL DEFAULT 0", "migrate accounts.sso_only: %w"});
  if (!added) return Fail(added.error());
  return {};
}

// How each account was made. Rows from before read '' (unknown) but those
// made by sign-on or SCIM, which read as sign-on's. Seats by role: whether a
// name is a seat's is asked on sign-on and on a session's send.
Result<> migrateAccountOrigins(Querier& q) {
  auto added = addColumn(q, {"accounts", "origin", "TEXT NOT NULL DEFAULT ''", "migrate accounts.origin: %w"});
  if (!added) return Fail(added.error());
  if (*added) {
    if (auto r = q.Exec("UPDATE accounts SET origin = 'sso' WHERE sso_only = 1"); !r)
      return Fail(Errorf("migrate accounts.origin: %w", r.error()));
  }
  if (auto r = q.Exec("CREATE INDEX IF NOT EXISTS idx_workers_role ON workers("
                      "(CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.role') END))");
      !r)
    return Fail(Errorf("migrate idx_workers_role: %w", r.error()));
  return {};
}

// ---- task counts by status ----

// The status page counts every task by status on each request. Counting the
// tasks table would read every task ever written, so the counts are kept in
// a small table of their own, one row per status, by triggers on tasks.
// clang-format off
const char* const kStatusCountTriggers[] = {
    "CREATE TRIGGER task_status_counts_insert AFTER INSERT ON tasks BEGIN "
    "INSERT INTO task_status_counts (status, n) VALUES (COALESCE(NEW.status, ''), 1) "
    "ON CONFLICT (status) DO UPDATE SET n = n + 1; END",
    "CREATE TRIGGER task_status_counts_delete AFTER DELETE ON tasks BEGIN "
    "UPDATE task_status_counts SET n = n - 1 WHERE status = COALESCE(OLD.status, ''); END",
    "CREATE TRIGGER task_status_counts_update AFTER UPDATE OF status ON tasks "
    "WHEN COALESCE(OLD.status, '') <> COALESCE(NEW.status, '') BEGIN "
    "UPDATE task_status_counts SET n = n - 1 WHERE status = COALESCE(OLD.status, ''); "
    "INSERT INTO task_status_counts (status, n) VALUES (COALESCE(NEW.status, ''), 1) "
    "ON CONFLICT (status) DO UPDATE SET n = n + 1; END",
};
// clang-format on

// Counts once from the tasks already stored when the triggers are missing
// (a database written before them, or one whose triggers were dropped), then
// creates the triggers; both in the schema transaction, so no write is missed.
Result<> maintainStatusCounts(Querier& q) {
  if (auto r = q.Exec("CREATE TABLE IF NOT EXISTS task_status_counts "
                      "(status TEXT PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID");
      !r)
    return Fail(Errorf("migrate task_status_counts: %w", r.error()));
  auto have = q.QueryRow(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
      "('task_status_counts_insert', 'task_status_counts_delete', 'task_status_counts_update')");
  if (!have) return Fail(Errorf("migrate task_status_counts: %w", have.error()));
  auto n = onlyInt(*have);
  if (!n) return Fail(Errorf("migrate task_status_counts: %w", n.error()));
  if (*n == std::ssize(kStatusCountTriggers)) return {};
  // clang-format off
  const char* const rebuild[] = {
      "DROP TRIGGER IF EXISTS task_status_counts_insert",
      "DROP TRIGGER IF EXISTS task_status_counts_delete",
      "DROP TRIGGER IF EXISTS task_status_counts_update",
      "DELETE FROM task_status_counts",
      "INSERT INTO task_status_counts (status, n) SELECT COALESCE(status, ''), COUNT(*) FROM tasks "
      "GROUP BY COALESCE(status, '')",
  };
  // clang-format on
  for (const char* step : rebuild) {
    if (auto r = q.Exec(step); !r) return Fail(Errorf("migrate task_status_counts: %w", r.error()));
  }
  for (const char* trigger : kStatusCountTriggers) {
    if (auto r = q.Exec(trigger); !r) return Fail(Errorf("migrate task_status_counts: %w", r.error()));
  }
  return {};
}

// Steps 5 to 19, inside the schema transaction.
Result<> migrate(Tx& tx, const base::Clock& clock) {
  if (auto r = tx.ExecScript(kSchemaSQL); !r) return Fail(Errorf("apply schema: %w", r.error()));
  if (auto r = addColumns(tx, 1, 48); !r) return r;
  if (auto r = tx.Exec("CREATE INDEX IF NOT EXISTS idx_auth_tokens_task ON auth_tokens(task_id)"); !r)
    return Fail(Errorf("migrate idx_auth_tokens_task: %w", r.error()));
  if (auto r = addColumns(tx, 49, 54); !r) return r;
  if (auto r = copyLegacyIntegrations(tx); !r) return r;
  if (auto r = backfillMessageDeliveries(tx); !r) return Fail(Errorf("backfill message_delivery: %w", r.error()));
  if (auto r = addColumns(tx, 55, 63); !r) return r;
  Error ack_err;
  moveLegacyAcks(tx, ack_err);
  if (ack_err) return Fail(ack_err);
  if (auto r = addColumns(tx, 64, 67); !r) return r;
  if (auto r = rekeyBudget(tx); !r) return r;
  if (auto r = addColumns(tx, 68, 69); !r) return r;
  if (auto r = tx.Exec("INSERT OR IGNORE INTO projects (name, created, status, repo_url, base_ref, build_test) "
                       "VALUES (?, ?, 'active', '', '', '')",
                       {"default", clock.NowUnix()});
      !r)
    return Fail(Errorf("seed the %q project: %w", "default", r.error()));
  if (auto r = collapseDuplicateWorkerNames(tx); !r) return r;
  if (auto r = tx.Exec("DROP INDEX IF EXISTS idx_workers_name_unique"); !r)
    return Fail(Errorf("migrate workers(name) to unique: drop the previous index: %w", r.error()));
  if (auto r = tx.Exec(
          "CREATE UNIQUE INDEX idx_workers_name_unique ON workers (name) WHERE name IS NOT NULL AND name <> ''");
      !r)
    return Fail(Errorf("migrate workers(name) to unique: %w", r.error()));
  auto added = addColumn(tx, kAddedColumns[69]);
  if (!added) return Fail(added.error());
  if (*added) {
    if (auto r = backfillWorkerKinds(tx); !r) return Fail(Errorf("backfill workers.kind: %w", r.error()));
  }
  // Pipeline lookups by status, draft, review and listed subtask.
  if (auto r = migratePipelineLookups(tx); !r) return r;
  // Land evidence: a posted check report finds its pipeline by check task,
  // and a land policy reads the templates of one project's tasks.
  for (const char* index : {"CREATE INDEX IF NOT EXISTS idx_pipelines_check_task ON pipelines(check_task)",
                            "CREATE INDEX IF NOT EXISTS idx_tasks_project_pipeline ON tasks(project, pipeline)"}) {
    if (auto r = tx.Exec(index); !r) return Fail(Errorf("migrate land evidence indexes: %w", r.error()));
  }
  // Messages, integrations, reports, roadmaps and the wake log.
  if (auto r = migrateRecordLookups(tx); !r) return r;
  // Indexes for the hot statements (after every column they name exists).
  if (auto r = createHotIndexes(tx); !r) return r;
  // The token each worker was registered under; older rows read '' and are
  // bound by their next registration.
  if (auto r = addColumn(
          tx, {"workers", "registered_token", "TEXT NOT NULL DEFAULT ''", "migrate workers.registered_token: %w"});
      !r)
    return Fail(r.error());
  // The reactor's tick: its dead-token sweep reads only the live task
  // tokens, which this partial index holds and the growing table does not.
  if (auto r = tx.Exec("CREATE INDEX IF NOT EXISTS idx_auth_tokens_live_task ON auth_tokens(task_id) "
                       "WHERE revoked = 0 AND COALESCE(task_id, '') <> ''");
      !r)
    return Fail(Errorf("migrate reactor tick indexes: %w", r.error()));
  if (auto r = maintainStatusCounts(tx); !r) return r;
  // Tasks by type: whether an approved pipeline already has its land task
  // is asked of the land tasks alone, not of every task ever created.
  if (auto r = tx.Exec("CREATE INDEX IF NOT EXISTS idx_tasks_type ON tasks(type)"); !r)
    return Fail(Errorf("migrate idx_tasks_type: %w", r.error()));
  // The audit listing by actor, by action and by time.
  for (const AddedIndex& ix : kAuditIndexes) {
    if (auto r = tx.Exec(ix.create); !r) return Fail(Errorf("migrate %s: %w", ix.name, r.error()));
  }
  // Sign-on identities bound to accounts, and the accounts whose password
  // nobody knows (made by sign-on or SCIM).
  if (auto r = migrateSSOIdentities(tx); !r) return r;
  // The workers a token registered: a message's sender is checked against
  // them on every send by a caller below admin.
  if (auto r = tx.Exec("CREATE INDEX IF NOT EXISTS idx_workers_registered_token ON workers(registered_token)"); !r)
    return Fail(Errorf("migrate idx_workers_registered_token: %w", r.error()));
  // SAML assertions already signed in with, each kept until it expires and
  // pruned by its expiry.
  for (const char* step : {"CREATE TABLE IF NOT EXISTS saml_consumed (id TEXT PRIMARY KEY, expires INTEGER NOT NULL)",
                           "CREATE INDEX IF NOT EXISTS idx_saml_consumed_expires ON saml_consumed(expires)"}) {
    if (auto r = tx.Exec(step); !r) return Fail(Errorf("migrate saml_consumed: %w", r.error()));
  }
  // Events by kind: the metrics scrape counts the landed events among all
  // the events ever written.
  if (auto r = tx.Exec("CREATE INDEX IF NOT EXISTS idx_events_kind ON events(kind)"); !r)
    return Fail(Errorf("migrate idx_events_kind: %w", r.error()));
  // Audit rows hashed with the store's key; rows already there keep their
  // plain hashes and are verified as such.
  if (auto r = addColumn(tx, {"audit_log", "keyed", "INTEGER NOT NULL DEFAULT 0", "migrate audit_log.keyed: %w"}); !r)
    return Fail(r.error());
  // The account whose login minted a token: off-boarding the account
  // revokes it. Rows from before read '' and keep working as they did.
  if (auto r =
          addColumn(tx, {"auth_tokens", "minted_by", "TEXT NOT NULL DEFAULT ''", "migrate auth_tokens.minted_by: %w"});
      !r)
    return Fail(r.error());
  if (auto r = tx.Exec("CREATE INDEX IF NOT EXISTS idx_auth_tokens_minted_by ON auth_tokens(minted_by)"); !r)
    return Fail(Errorf("migrate idx_auth_tokens_minted_by: %w", r.error()));
  if (auto r = migrateAccountOrigins(tx); !r) return r;
  // Who made each project: one a user made gets no repository derived from
  // the default forge. Rows from before read '' and keep theirs.
  if (auto r = addColumn(tx, {"projects", "made_by", "TEXT NOT NULL DEFAULT ''", "migrate projects.made_by: %w"}); !r)
    return Fail(r.error());
  // Last, after every column of tasks exists: a column added later lands
  // after the long texts and is moved before them on the next open.
  return putLongTextsLast(tx);
}

// ---- file modes ----

// Group and other bits dropped; the owner's stay as they are.
constexpr mode_t kOwnerBits = 0700;

// The database holds token digests, sealed secrets and the audit trail, so
// it is created readable by its owner alone, and one that others can read is
// tightened, with one line saying so. SQLite gives the -wal and -shm files
// it creates the database's own mode; ones left from before are tightened
// along with it.
Result<> ownerOnlyDatabase(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::MakePathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(base::MakePathError("stat", path, err));
  }
  const mode_t mode = st.st_mode & 07777;
  if (!S_ISREG(st.st_mode) || (mode & 077) == 0) {
    ::close(fd);
    return {};
  }
  const mode_t tight = mode & kOwnerBits;
  const int rc = ::fchmod(fd, tight);
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    base::Logf("database %s has mode %04o, readable by others, and could not be tightened: %v", path, mode,
               base::MakePathError("chmod", path, err));
    return {};
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat ss;
    if (::stat(side.c_str(), &ss) == 0 && S_ISREG(ss.st_mode) && (ss.st_mode & 077) != 0)
      (void)::chmod(side.c_str(), ss.st_mode & kOwnerBits);
  }
  base::Logf("database %s had mode %04o, readable by others; tightened to %04o", path, mode, tight);
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const base::Clock& clock) {
  if (auto r = ownerOnlyDatabase(path); !r) return Fail(r.error());
  auto db = std::make_unique<Db>(path);
  if (auto r = db->Exec("PRAGMA busy_timeout=5000;"); !r) return Fail(Errorf("set busy_timeout: %w", r.error()));
  if (auto r = db->Query("PRAGMA journal_mode=WAL;"); !r) return Fail(Errorf("set WAL mode: %w", r.error()));
  {
    auto tx = db->Begin(true);
    if (!tx) return Fail(Errorf("begin schema transaction: %w", tx.error()));
    if (auto r = migrate(**tx, clock); !r) return Fail(r.error());  // the Tx rolls back as it goes
    if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("commit schema transaction: %w", r.error()));
  }
  std::unique_ptr<Store> s(new Store(std::make_unique<Parts>(std::move(db)), clock));
  auto lines = RateAuditLines(*s, base::Context::Background());
  if (!lines) {
    base::Logf("endpoint rate audit: %v", lines.error());
  } else {
    for (const std::string& l : *lines) base::Log(l);
  }
  return s;
}

}  // namespace zk::store
