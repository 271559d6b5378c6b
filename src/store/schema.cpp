// The embedded schema. Every statement creates its table, index or trigger
// only when it is missing, so the script runs at every open; columns added
// after a table first shipped come from the migrations in store_open.cpp.
#include "store/store_internal.h"

namespace zk::store {

// The trigger bodies contain semicolons, so the script cannot be split into statements at each
// one. Both insert-only triggers act on UPDATE. In check_reports a 'not-run' row must have null
// check_task, head_sha and base_sha, and every other row must have all three set. SQLite treats
// nulls as distinct under UNIQUE, so many 'not-run' rows can coexist while a check task has at
// most one report. A column default applies only when an insert leaves the column out, so an
// explicit null is stored as null unless the column is NOT NULL.
const char* const kSchemaSQL = R"sql(
-- Model endpoints that workers offer.
CREATE TABLE IF NOT EXISTS endpoints (
  id TEXT PRIMARY KEY,
  provider TEXT,
  address TEXT,
  model TEXT,
  cost_in_per_mtok REAL,
  cost_out_per_mtok REAL,
  capability_tier INTEGER,
  context INTEGER,
  machine TEXT,
  available INTEGER DEFAULT 1,
  pool TEXT,
  worker_id TEXT,
  hosted INTEGER
);

-- Operator mapping of a model to a spend pool.
CREATE TABLE IF NOT EXISTS model_pool (
  model TEXT PRIMARY KEY,
  pool TEXT
);

CREATE TABLE IF NOT EXISTS workers (
  id TEXT PRIMARY KEY,
  name TEXT,
  capabilities TEXT,
  status TEXT DEFAULT 'idle',
  last_heartbeat INTEGER,
  metadata TEXT DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  brief TEXT,
  type TEXT,
  priority INTEGER,
  required_caps TEXT,
  pipeline TEXT,
  status TEXT DEFAULT 'queued',
  assigned_worker TEXT,
  deps TEXT,
  context_refs TEXT,
  result_ref TEXT,
  created INTEGER,
  updated INTEGER,
  project TEXT DEFAULT 'default',
  branch TEXT DEFAULT '',
  reviewed_sha TEXT DEFAULT '',
  lessons TEXT DEFAULT ''
);

-- Model spend, one row per model use.
CREATE TABLE IF NOT EXISTS ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT,
  endpoint_id TEXT,
  stage TEXT,
  tokens_in INTEGER,
  tokens_out INTEGER,
  cost REAL,
  frontier_equiv_cost REAL,
  ts INTEGER
);

-- Append-only change records.
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT,
  task_id TEXT,
  worker_id TEXT,
  data TEXT,
  ts INTEGER
);

-- Running pipelines, one row per parent task.
CREATE TABLE IF NOT EXISTS pipelines (
  parent_task TEXT PRIMARY KEY,
  template TEXT,
  draft_task TEXT DEFAULT '',
  review_task TEXT DEFAULT '',
  attempts INTEGER DEFAULT 0,
  status TEXT DEFAULT 'active',
  updated INTEGER,
  review_stage INTEGER DEFAULT 0,
  continuations INTEGER DEFAULT 0,
  subtasks TEXT DEFAULT '[]',
  draft_verdict TEXT DEFAULT '',
  operational_attempts INTEGER DEFAULT 0,
  check_task TEXT DEFAULT '',
  check_deadline INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS projects (
  name TEXT PRIMARY KEY,
  created INTEGER,
  status TEXT NOT NULL DEFAULT 'active'
);

CREATE TABLE IF NOT EXISTS protocols (
  project TEXT PRIMARY KEY,
  content TEXT,
  updated INTEGER
);

-- Advisory path claims.
CREATE TABLE IF NOT EXISTS claims (
  id TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  worker TEXT,
  paths TEXT,
  branch TEXT,
  note TEXT,
  created INTEGER
);

-- Directed messages; the body is stored once.
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  sender TEXT,
  recipient TEXT,
  body TEXT,
  kind TEXT DEFAULT 'msg',
  ts INTEGER
);

CREATE TABLE IF NOT EXISTS message_ack (
  message_id TEXT NOT NULL REFERENCES messages(id),
  recipient TEXT NOT NULL,
  ts INTEGER DEFAULT 0,
  PRIMARY KEY (message_id, recipient)
);

-- One row per message and actual addressee; the inbox reads only these.
CREATE TABLE IF NOT EXISTS message_delivery (
  message_id TEXT NOT NULL REFERENCES messages(id),
  recipient TEXT NOT NULL,
  ts INTEGER NOT NULL DEFAULT 0,
  read_at INTEGER NOT NULL DEFAULT 0,
  woken_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_id, recipient)
);
CREATE INDEX IF NOT EXISTS idx_message_delivery_recipient ON message_delivery(recipient);

-- Recovery records of scheduled jobs and watchers.
CREATE TABLE IF NOT EXISTS jobs (
  name TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  host TEXT,
  schedule TEXT,
  recipe TEXT,
  status TEXT,
  updated INTEGER
);

-- Project-scoped shared memory.
CREATE TABLE IF NOT EXISTS facts (
  project TEXT DEFAULT 'default',
  key TEXT,
  value TEXT,
  updated INTEGER,
  PRIMARY KEY (project, key)
);

CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  task_id TEXT DEFAULT '',
  name TEXT,
  sha256 TEXT DEFAULT '',
  size INTEGER DEFAULT 0,
  mode TEXT DEFAULT 'inline',
  src TEXT DEFAULT '',
  kind TEXT DEFAULT 'input',
  created INTEGER
);

-- Bearer tokens, stored as hashes.
CREATE TABLE IF NOT EXISTS auth_tokens (
  id TEXT PRIMARY KEY,
  name TEXT,
  hash TEXT UNIQUE,
  role TEXT DEFAULT 'user',
  project TEXT DEFAULT '',
  created INTEGER,
  revoked INTEGER DEFAULT 0,
  expires INTEGER DEFAULT 0,
  account TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  username TEXT UNIQUE,
  pass_hash TEXT,
  display_name TEXT DEFAULT '',
  role TEXT DEFAULT 'user',
  project TEXT DEFAULT '',
  created INTEGER,
  disabled INTEGER DEFAULT 0
);

-- Bug reports and feature requests.
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  kind TEXT,
  title TEXT,
  body TEXT DEFAULT '',
  status TEXT DEFAULT 'open',
  reporter TEXT DEFAULT '',
  project TEXT DEFAULT 'default',
  created INTEGER,
  updated INTEGER,
  gh_url TEXT DEFAULT ''
);

-- Legacy GitHub integration; copied into forge_config at open.
CREATE TABLE IF NOT EXISTS github_config (
  project TEXT PRIMARY KEY,
  repo TEXT,
  token TEXT
);

CREATE TABLE IF NOT EXISTS forge_config (
  project TEXT PRIMARY KEY,
  provider TEXT DEFAULT 'forgejo',
  server_url TEXT DEFAULT '',
  repo TEXT,
  token TEXT
);

-- Legacy Jira integration; copied into tracker_config at open.
CREATE TABLE IF NOT EXISTS jira_config (
  project TEXT PRIMARY KEY,
  base_url TEXT DEFAULT '',
  email TEXT DEFAULT '',
  api_token TEXT DEFAULT '',
  project_key TEXT DEFAULT '',
  jql TEXT DEFAULT '',
  label TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS jira_link (
  issue_key TEXT PRIMARY KEY,
  project TEXT DEFAULT '',
  task TEXT DEFAULT '',
  last_status TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS tracker_config (
  project TEXT PRIMARY KEY,
  provider TEXT DEFAULT 'jira',
  base_url TEXT DEFAULT '',
  email TEXT DEFAULT '',
  token TEXT DEFAULT '',
  query TEXT DEFAULT '',
  label TEXT DEFAULT '',
  status_start TEXT DEFAULT '',
  status_done TEXT DEFAULT ''
);

-- One link per tracker item and project.
CREATE TABLE IF NOT EXISTS tracker_link (
  item_id TEXT NOT NULL,
  project TEXT NOT NULL DEFAULT '',
  task TEXT DEFAULT '',
  last_status TEXT DEFAULT '',
  PRIMARY KEY (project, item_id)
);

-- One row per labelled forge issue.
CREATE TABLE IF NOT EXISTS forge_issue_link (
  issue_url TEXT PRIMARY KEY,
  project TEXT DEFAULT '',
  task TEXT DEFAULT '',
  created INTEGER DEFAULT 0,
  delabel_ok INTEGER,
  attempts INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS notify_target (
  project TEXT NOT NULL,
  target TEXT NOT NULL,
  url TEXT DEFAULT '',
  token TEXT DEFAULT '',
  channel TEXT DEFAULT '',
  recipients TEXT DEFAULT '',
  min_severity TEXT DEFAULT 'info',
  PRIMARY KEY (project, target)
);

CREATE TABLE IF NOT EXISTS notify_sent (
  key TEXT PRIMARY KEY
);

-- Account-wide spend pools.
CREATE TABLE IF NOT EXISTS budget_pool (
  pool TEXT PRIMARY KEY,
  cap REAL,
  unit TEXT,
  window_kind TEXT,
  anchor INTEGER,
  hard_stop INTEGER DEFAULT 1,
  alert_pct INTEGER DEFAULT 80
);

CREATE TABLE IF NOT EXISTS budget (
  project TEXT NOT NULL,
  pool TEXT NOT NULL DEFAULT 'api_credit',
  monthly_limit REAL DEFAULT 0,
  alert_pct INTEGER DEFAULT 80,
  hard_stop INTEGER DEFAULT 0,
  PRIMARY KEY (project, pool)
);

CREATE TABLE IF NOT EXISTS project_policy (
  project TEXT PRIMARY KEY,
  local_only INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS identity_denylist (
  project TEXT NOT NULL,
  email TEXT NOT NULL,
  added INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (project, email)
);

CREATE TABLE IF NOT EXISTS land_policy (
  project TEXT PRIMARY KEY,
  min_approvers INTEGER DEFAULT 1,
  allowed_landers TEXT DEFAULT '',
  effect TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS approval (
  parent_task TEXT NOT NULL,
  approver TEXT NOT NULL,
  ts INTEGER,
  sha TEXT DEFAULT '',
  PRIMARY KEY (parent_task, approver)
);

CREATE TABLE IF NOT EXISTS review_condition_heads (
  review_task TEXT NOT NULL,
  seq INTEGER NOT NULL,
  from_sha TEXT NOT NULL,
  head_sha TEXT NOT NULL,
  commits INTEGER NOT NULL,
  diffstat TEXT NOT NULL,
  reviewer TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY (review_task, seq)
);

CREATE TABLE IF NOT EXISTS sso_config (
  id TEXT PRIMARY KEY DEFAULT 'default',
  issuer TEXT DEFAULT '',
  client_id TEXT DEFAULT '',
  client_secret TEXT DEFAULT '',
  redirect_url TEXT DEFAULT '',
  default_role TEXT DEFAULT 'user',
  default_project TEXT DEFAULT '',
  enabled INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS saml_config (
  id TEXT PRIMARY KEY DEFAULT 'default',
  sp_entity_id TEXT DEFAULT '',
  acs_url TEXT DEFAULT '',
  idp_metadata_url TEXT DEFAULT '',
  idp_metadata_xml TEXT DEFAULT '',
  sp_cert TEXT DEFAULT '',
  sp_key TEXT DEFAULT '',
  default_role TEXT DEFAULT 'user',
  default_project TEXT DEFAULT '',
  allow_idp_initiated INTEGER DEFAULT 0,
  enabled INTEGER DEFAULT 0
);

-- Hash-chained log of security-relevant changes; keyed marks a row hashed
-- with the store's key rather than plain SHA-256.
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER,
  actor TEXT,
  action TEXT,
  target TEXT,
  status INTEGER,
  project TEXT DEFAULT '',
  prev_hash TEXT DEFAULT '',
  hash TEXT DEFAULT '',
  keyed INTEGER NOT NULL DEFAULT 0
);

-- Operational trace: metadata only, never task content.
CREATE TABLE IF NOT EXISTS diag_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER,
  level TEXT DEFAULT 'info',
  component TEXT DEFAULT '',
  event TEXT DEFAULT '',
  task_id TEXT DEFAULT '',
  task_type TEXT DEFAULT '',
  project TEXT DEFAULT '',
  worker TEXT DEFAULT '',
  model TEXT DEFAULT '',
  stage TEXT DEFAULT '',
  dur_ms INTEGER DEFAULT 0,
  tokens_in INTEGER DEFAULT 0,
  tokens_out INTEGER DEFAULT 0,
  err_class TEXT DEFAULT '',
  detail TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_diag_ts ON diag_log(ts);
CREATE INDEX IF NOT EXISTS idx_diag_level ON diag_log(level);

CREATE TABLE IF NOT EXISTS model_capability (
  model TEXT PRIMARY KEY,
  score REAL DEFAULT 0,
  updated INTEGER
);

-- Each wake's decision; append-only by construction.
CREATE TABLE IF NOT EXISTS wake_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  role TEXT NOT NULL,
  ts INTEGER NOT NULL,
  decision TEXT NOT NULL,
  detail TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS recurring (
  id TEXT PRIMARY KEY,
  brief TEXT,
  type TEXT DEFAULT '',
  project TEXT DEFAULT 'default',
  priority INTEGER DEFAULT 3,
  required_caps TEXT DEFAULT '[]',
  complexity INTEGER DEFAULT 0,
  tier_strict INTEGER DEFAULT 0,
  schedule TEXT DEFAULT '',
  cadence TEXT NOT NULL,
  pileup_policy TEXT DEFAULT 'skip',
  last_minted INTEGER DEFAULT 0,
  enabled INTEGER DEFAULT 1
);

CREATE TABLE IF NOT EXISTS roadmaps (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  title TEXT DEFAULT '',
  created INTEGER
);

CREATE TABLE IF NOT EXISTS roadmap_items (
  id TEXT PRIMARY KEY,
  roadmap_id TEXT NOT NULL,
  title TEXT NOT NULL,
  intent TEXT DEFAULT '',
  priority INTEGER DEFAULT 3,
  status TEXT DEFAULT 'planned',
  position INTEGER NOT NULL,
  task_id TEXT DEFAULT '',
  created INTEGER,
  pipeline TEXT DEFAULT '',
  difficulty INTEGER DEFAULT 0,
  strict INTEGER DEFAULT 0,
  deps TEXT DEFAULT '',
  files TEXT DEFAULT '',
  done_checks TEXT DEFAULT '',
  risk_flags TEXT DEFAULT '',
  tags TEXT DEFAULT '',
  FOREIGN KEY (roadmap_id) REFERENCES roadmaps(id),
  UNIQUE (roadmap_id, position)
);

-- Stored pipeline definitions that override or add to the shipped ones.
CREATE TABLE IF NOT EXISTS pipeline_config (
  name TEXT PRIMARY KEY,
  definition TEXT NOT NULL,
  updated INTEGER NOT NULL
);

-- Evidence reports of the pre-review checks; insert-only.
CREATE TABLE IF NOT EXISTS check_reports (
  report_id TEXT PRIMARY KEY,
  check_task TEXT UNIQUE,
  parent_task TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  head_sha TEXT,
  base_sha TEXT,
  overall TEXT NOT NULL CHECK (overall IN ('pass', 'fail', 'incomplete', 'not-run')),
  body TEXT NOT NULL,
  body_sha256 TEXT NOT NULL,
  created INTEGER NOT NULL,
  CHECK ((overall = 'not-run') = (check_task IS NULL)),
  CHECK ((check_task IS NULL) = (head_sha IS NULL) AND (check_task IS NULL) = (base_sha IS NULL))
);
CREATE INDEX IF NOT EXISTS idx_check_reports_parent ON check_reports(parent_task);
CREATE TRIGGER IF NOT EXISTS check_reports_insert_only
BEFORE UPDATE ON check_reports
BEGIN
  SELECT RAISE(ABORT, 'check_reports is insert-only');
END;

CREATE TABLE IF NOT EXISTS check_logs (
  log_ref TEXT PRIMARY KEY,
  report_id TEXT NOT NULL,
  bytes BLOB NOT NULL,
  sha256 TEXT NOT NULL,
  full_bytes INTEGER NOT NULL
);

-- The commit landed from each branch, frozen at land time.
CREATE TABLE IF NOT EXISTS landed_shas (
  repo TEXT NOT NULL,
  branch TEXT NOT NULL,
  sha TEXT NOT NULL,
  task_id TEXT NOT NULL,
  landed INTEGER NOT NULL,
  PRIMARY KEY (repo, branch, sha)
);
CREATE TRIGGER IF NOT EXISTS landed_shas_insert_only
BEFORE UPDATE ON landed_shas
BEGIN
  SELECT RAISE(ABORT, 'landed_shas is insert-only');
END;
)sql";

}  // namespace zk::store
