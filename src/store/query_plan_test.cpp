// The statements that run per request, per claim or per tick, each with the
// index that must serve it: SQLite's own plan is asked on a real database,
// and a full scan of a table that grows with work, or a sort where the index
// gives the order, fails the case.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "store/access/accounts_internal.h"
#include "store/access/tokens_internal.h"
#include "store/audit/audit_internal.h"
#include "store/claim/claim_internal.h"
#include "store/fleet/messages_internal.h"
#include "store/fleet/workers_internal.h"
#include "store/integrations/integrations_internal.h"
#include "store/metrics_internal.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/projects/projects_internal.h"
#include "store/projects/reports_internal.h"
#include "store/tasks/tasks_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;
using testing::TempDirTest;

// One statement and what its plan has to show. A case fails when its index is not used or when a
// table is scanned; ordered adds a ban on sorting, while partial, covering and every_row each
// permit one kind of scan. The table fills the fields by position and leaves trailing flags at
// false, so a new field belongs at the end: inserted earlier, it would shift the flags of cases
// such as "every message, newest first", which sets all four.
struct PlanCase {
  // Appears only in the failure message, to tell apart cases that run the same SQL, such as the
  // two for a bearer token.
  const char* what;
  // A unary plus before a column, as in +kind or +t.project, keeps SQLite from using an index on
  // that column. The events of a task are thus reached through task_id, and the monthly spend
  // through the ledger's time. Dropping the plus would give the planner the choice back.
  std::string sql;
  // Bound to the placeholders in order. EXPLAIN QUERY PLAN only describes the work, so the UPDATE
  // and DELETE cases change no row. The sent-keys case shows how a prefix becomes a range: ';'
  // directly follows ':' in ASCII, so key >= "fail:" AND key < "fail;" matches the keys that begin
  // with "fail:".
  Params params;
  // Looked up as the text "INDEX " plus this name, with no check of where the name ends. That is
  // why idx_tasks_project also accepts idx_tasks_project_queue. A case names a single index, so a
  // statement that needs two is listed twice: the bearer token query once for the token's digest
  // and once for the task's key.
  const char* index;     // must appear in the plan
  // Left false where a sort is accepted, as for the audit rows found by time, or where the
  // statement has no ORDER BY to serve.
  bool ordered;          // the index gives the ORDER BY: no sort step allowed
  bool partial = false;  // a partial index of the live rows: scanning it is bounded
  // A count over every row of its kind: the covering index alone is read,
  // never the table.
  bool covering = false;
  // The answer is every row, newest first: the index walked in its order is
  // the least any plan reads, and a sort of the whole table is what it saves.
  bool every_row = false;
};

// The common head of the task list cases. Each appends its own WHERE and ORDER BY, the parts that
// decide which index can serve it.
const std::string kListColumns = "SELECT id, COALESCE(status, '') FROM tasks";

// Builds the list afresh on each call: once for the main check and once per index dropped further
// down. Statements taken from the store's constants and query builders follow any change made
// there. Those spelled out here are planned exactly as written, so changing the matching SQL
// elsewhere does not change the case, and the two have to be kept in step by hand.
std::vector<PlanCase> hotStatements() {
  // The arguments are kind, status and project, and an empty string leaves that filter out. The
  // SQL therefore differs from call to call, and each shape needs its own case.
  auto reports_of_kind = reportsListed("bug", "", "");
  auto reports_in_status = reportsListed("", "open", "");
  auto reports_of_project = reportsListed("", "", "p");
  // With two filters only one index can lead: this one is expected on the status index, with the
  // kind checked on the rows it finds.
  auto reports_of_kind_in_status = reportsListed("bug", "open", "");
  // With all three filters the project index is expected. Together with the case before, that
  // makes the preference project, then status, then kind, and in each case the rows must still
  // come out without a sort.
  auto reports_by_every_filter = reportsListed("bug", "open", "p");
  // Fills a filter the way a request would and lets auditQueryFor write the SQL, so text and
  // parameters come from the same call and cannot drift apart. An empty string or 0 stands for a
  // condition the case does not set.
  auto audit = [](std::string actor, std::string action, int64_t since, int64_t limit) {
    wire::AuditFilter f;
    f.Actor = std::move(actor);
    f.Action = std::move(action);
    f.Since = since;
    f.Limit = limit;
    return auditQueryFor(f);
  };
  auto audit_actor = audit("alice", "", 0, 100);
  auto audit_action = audit("", "DELETE", 0, 0);
  // Only a time bound is given, so this one must use the time index and is allowed to sort.
  auto audit_since = audit("", "", 1700000000, 0);
  // Actor and time together must stay on the actor's index and keep its order, even with a limit
  // of 100000; moving to the time index would fail the case twice, for the wrong index and for the
  // sort.
  auto audit_export = audit("alice", "", 1700000000, 100000);
  // An empty project asks for candidates from any project. The two forms need different indexes,
  // idx_tasks_queue here and idx_tasks_project_queue for a named project, because the project has
  // to come before the ordering columns for the index to give the order within it.
  auto claim_any = queuedCandidateQuery("");
  auto claim_one = queuedCandidateQuery("p");
  // The second argument adds a priority condition. It must not cost the query its index or its
  // order, so these two cases expect the same as the two without it.
  auto preempt_any = queuedCandidateQuery("", 3);
  auto preempt_one = queuedCandidateQuery("p", 3);
  // clang-format off
  return {
      {"claim candidates", claim_any.sql, claim_any.params, "idx_tasks_queue", true},
      {"claim candidates in one project", claim_one.sql, claim_one.params, "idx_tasks_project_queue", true},
      {"higher-priority scan", preempt_any.sql, preempt_any.params, "idx_tasks_queue", true},
      {"higher-priority scan in one project", preempt_one.sql, preempt_one.params, "idx_tasks_project_queue", true},
      {"held claims", kHeldClaimsSQL, {"w"}, "idx_tasks_worker", false},
      {"who books a task's spend", kTaskSpendBookerSQL, {"t", "tok"}, "idx_events_task", false},
      {"who books an endpoint's spend", kEndpointSpendBookerSQL, {"e", "tok"}, "sqlite_autoindex_endpoints_1", false},
      {"conditional claim", kClaimUpdateSQL, {"w", "b", 1, "t", 3, "w", 3}, "idx_tasks_worker", false},
      {"stale claims",
       "SELECT t.id, t.assigned_worker FROM tasks t LEFT JOIN workers w ON w.id = t.assigned_worker "
       "WHERE t.status = 'claimed' AND COALESCE(t.assigned_worker, '') <> '' "
       "AND (w.id IS NULL OR w.last_heartbeat < ?) ORDER BY t.id",
       {1}, "idx_tasks_queue", false},
      {"tasks by status", kListColumns + " WHERE status = ? ORDER BY priority ASC, created ASC", {"queued"},
       "idx_tasks_queue", true},
      {"tasks by status in one project",
       kListColumns + " WHERE status = ? AND project = ? ORDER BY priority ASC, created ASC", {"queued", "p"},
       "idx_tasks_project_queue", true},
      {"tasks of a worker", kListColumns + " WHERE assigned_worker = ? ORDER BY priority ASC, created ASC", {"w"},
       "idx_tasks_worker", false},
      {"retries of a task",
       "SELECT COALESCE(status, ''), COALESCE(fail_class, '') FROM tasks "
       "WHERE spawned_from = ? AND status IN ('done', 'failed') ORDER BY rowid DESC",
       {"t"}, "idx_tasks_spawned_from", false},
      // The kind is not the index: a task has a few events, a kind very many.
      {"events of a task", "SELECT MIN(ts) FROM events WHERE +kind = 'task.completed' AND task_id = ?", {"t"},
       "idx_events_task", false},
      {"operational failures of a pipeline",
       "SELECT COALESCE(data,''), COALESCE(worker_id,''), ts FROM events "
       "WHERE +kind = 'pipeline.operational' AND task_id = ? ORDER BY ts ASC, id ASC",
       {"p"}, "idx_events_task", false},
      {"pipeline by draft task",
       "SELECT p.parent_task, COALESCE(t.status, '') FROM pipelines p LEFT JOIN tasks t ON t.id = p.parent_task "
       "WHERE p.draft_task = ? LIMIT 1",
       {"t"}, "idx_pipelines_draft_task", false},
      {"pipeline by review task", "SELECT parent_task FROM pipelines WHERE review_task = ?", {"t"},
       "idx_pipelines_review_task", false},
      {"pipelines of a candidate", kPipelinesOfStageSQL, {"t"}, "idx_pipelines_draft_task", false},
      {"spend of a task", "SELECT id, COALESCE(cost, 0) FROM ledger WHERE task_id = ? ORDER BY ts, id", {"t"},
       "idx_ledger_task", false},
      {"spend of a project this month",
       "SELECT COALESCE(SUM(l.cost), 0) FROM ledger l JOIN tasks t ON t.id = l.task_id WHERE +t.project = ? AND "
       "l.ts >= CAST(strftime('%s', 'now', 'start of month') AS INTEGER)",
       {"p"}, "idx_ledger_ts", false},
      {"unpriced spend in a window",
       "SELECT COUNT(*), COALESCE(SUM(cost), 0) FROM ledger WHERE ts >= ? AND ts < ? "
       "AND COALESCE(endpoint_id, '') = '' AND COALESCE(model, '') = ''",
       {1, 2}, "idx_ledger_ts", false},
      {"files of a task",
       "SELECT id, COALESCE(name, '') FROM files WHERE task_id = ? AND (? = '' OR kind = ?) ORDER BY created",
       {"t", "", ""}, "idx_files_task", false},
      // The UNIQUE constraint on the digest is the index; the task's row by
      // its key.
      {"bearer token", std::string(kAuthenticateSQL), {"h"}, "sqlite_autoindex_auth_tokens_2", false},
      {"bearer token's task", std::string(kAuthenticateSQL), {"h"}, "sqlite_autoindex_tasks_1", false},
      {"live tokens by name",
       "SELECT id, COALESCE(account, '') FROM auth_tokens WHERE name = ? AND revoked = 0 ORDER BY id", {"n"},
       "idx_auth_tokens_name", false},
      {"tokens of an account", "UPDATE auth_tokens SET revoked = 1 WHERE account = ? AND revoked = 0", {"a"},
       "idx_auth_tokens_account", false},
      // Either index that leads with the project serves it.
      {"tasks of a project", kListColumns + " WHERE project = ? ORDER BY priority ASC, created ASC", {"p"},
       "idx_tasks_project", false},
      // The worker binding: the seat's token and whether that token lives.
      {"token a worker was registered under", "SELECT registered_token FROM workers WHERE id = ?", {"w"},
       "sqlite_autoindex_workers_1", false},
      {"whether a token lives",
       "SELECT COALESCE(revoked, 0), COALESCE(expires, 0) FROM auth_tokens WHERE id = ?", {"k"},
       "sqlite_autoindex_auth_tokens_1", false},
      {"worker of an endpoint", "SELECT COALESCE(worker_id, '') FROM endpoints WHERE id = ?", {"e"},
       "sqlite_autoindex_endpoints_1", false},
      // The notify sync's tick.
      {"sent keys with a prefix", "SELECT key FROM notify_sent WHERE key >= ? AND key < ? ORDER BY key",
       {"fail:", "fail;"}, "sqlite_autoindex_notify_sent_1", true},
      // The reactor's tick.
      {"active pipelines",
       "SELECT parent_task, COALESCE(template, ''), subtasks FROM pipelines WHERE status = ? ORDER BY rowid",
       {"active"}, "idx_pipelines_status", true},
      {"pipeline of a parent", "SELECT COALESCE(template, ''), subtasks FROM pipelines WHERE parent_task = ?", {"p"},
       "sqlite_autoindex_pipelines_1", false},
      // A runner's cancel probe: from the subtask side table to its rows.
      {"cancelled pipeline listing a subtask", kCancelledPipelineBySubtaskQuery, {"s"}, "sqlite_autoindex_pipelines_1",
       false},
      {"stage task", "SELECT COALESCE(status, '') FROM tasks WHERE id = ?", {"t"}, "sqlite_autoindex_tasks_1", false},
      {"task summary", "SELECT " + taskSummaryColumns({}) + " FROM tasks WHERE id = ?", {"t"},
       "sqlite_autoindex_tasks_1", false},
      {"task summary with its texts", "SELECT " + taskSummaryColumns({true, true, true}) + " FROM tasks WHERE id = ?",
       {"t"}, "sqlite_autoindex_tasks_1", false},
      {"brief of a task", "SELECT COALESCE(brief, '') FROM tasks WHERE id = ?", {"t"}, "sqlite_autoindex_tasks_1",
       false},
      {"task summaries by status",
       "SELECT " + taskSummaryColumns({}) + " FROM tasks WHERE status = ? ORDER BY priority ASC, created ASC",
       {"queued"}, "idx_tasks_queue", true},
      {"failed tasks' results",
       "SELECT " + taskSummaryColumns({.ResultRef = true}) +
           " FROM tasks WHERE status = ? ORDER BY priority ASC, created ASC",
       {"failed"}, "idx_tasks_queue", true},
      {"enroll profile", "SELECT value FROM settings WHERE key = ?", {"enroll_profile"}, "sqlite_autoindex_settings_1",
       false},
      {"dead task tokens",
       "SELECT DISTINCT t.task_id FROM auth_tokens t LEFT JOIN tasks k ON k.id = t.task_id "
       "WHERE COALESCE(t.task_id, '') <> '' AND t.revoked = 0 AND "
       "(k.id IS NULL OR COALESCE(k.status, '') <> 'claimed' "
       "OR COALESCE(k.assigned_worker, '') <> COALESCE(t.task_worker, ''))",
       {}, "idx_auth_tokens_live_task", false, true},
      {"land tasks", "SELECT id, context_refs FROM tasks WHERE type = ?", {"land"}, "idx_tasks_type", false},
      // The tracker sync's, the brief poll's and the feedback triage's ticks.
      {"item link of a project", "SELECT COUNT(*) FROM tracker_link WHERE project = ? AND item_id = ?", {"p", "7"},
       "sqlite_autoindex_tracker_link_1", false},
      {"item links of a project",
       "SELECT item_id, project, COALESCE(task, ''), COALESCE(last_status, '') FROM tracker_link WHERE project = ?",
       {"p"}, "sqlite_autoindex_tracker_link_1", false},
      {"item link status", "UPDATE tracker_link SET last_status = ? WHERE project = ? AND item_id = ?",
       {"done", "p", "7"}, "sqlite_autoindex_tracker_link_1", false},
      {"forge issue link state",
       "SELECT delabel_ok, COALESCE(attempts, 0) FROM forge_issue_link WHERE issue_url = ?", {"u"},
       "sqlite_autoindex_forge_issue_link_1", false},
      {"reports awaiting triage",
       "SELECT id FROM reports WHERE status = 'open' AND triage_status = 'new' ORDER BY created ASC LIMIT ?", {50},
       "idx_reports_triage", true},
      {"open reports of a cluster", "SELECT COUNT(*) FROM reports WHERE cluster_id = ? AND +status = 'open'", {"c"},
       "idx_reports_cluster", false},
      {"promoted reports of a cluster",
       "SELECT COUNT(*) FROM reports WHERE cluster_id = ? AND triage_status = 'promoted'", {"c"},
       "idx_reports_cluster", false},
      {"fix tasks in flight",
       "SELECT COUNT(*) FROM reports r JOIN tasks t ON t.id = r.autofix_task_id "
       "WHERE r.triage_status = 'promoted' AND t.status NOT IN ('done', 'failed')",
       {}, "idx_reports_triage_status", false},
      // The feedback report routes.
      {"reports of a kind", reports_of_kind.sql, reports_of_kind.params, "idx_reports_kind_created", true},
      {"reports in a status", reports_in_status.sql, reports_in_status.params, "idx_reports_status_created", true},
      {"reports of a project", reports_of_project.sql, reports_of_project.params, "idx_reports_project_created",
       true},
      {"reports of a kind in a status", reports_of_kind_in_status.sql, reports_of_kind_in_status.params,
       "idx_reports_status_created", true},
      {"reports by every filter", reports_by_every_filter.sql, reports_by_every_filter.params,
       "idx_reports_project_created", true},
      {"report by id", "SELECT id, COALESCE(gh_url, '') FROM reports WHERE id = ?", {"r"},
       "sqlite_autoindex_reports_1", false},
      {"report status", "UPDATE reports SET status = ?, updated = ? WHERE id = ?", {"done", 1, "r"},
       "sqlite_autoindex_reports_1", false},
      {"report issue link", "UPDATE reports SET gh_url = ? WHERE id = ?", {"u", "r"}, "sqlite_autoindex_reports_1",
       false},
      // The integration settings routes.
      {"forge config of a project",
       "SELECT COALESCE(project, ''), COALESCE(provider, ''), COALESCE(token, '') FROM forge_config WHERE project = ?",
       {"p"}, "sqlite_autoindex_forge_config_1", false},
      {"generic merge title of a project", "UPDATE forge_config SET generic_merge_title = ? WHERE project = ?",
       {1, "p"}, "sqlite_autoindex_forge_config_1", false},
      {"notify targets of a project",
       "SELECT project, target, COALESCE(url, '') FROM notify_target WHERE project = ? ORDER BY target", {"p"},
       "sqlite_autoindex_notify_target_1", true},
      {"notify targets deleted", "DELETE FROM notify_target WHERE project = ?", {"p"},
       "sqlite_autoindex_notify_target_1", false},
      {"notify target deleted", "DELETE FROM notify_target WHERE project = ? AND target = ?", {"p", "slack"},
       "sqlite_autoindex_notify_target_1", false},
      {"tracker config of a project",
       "SELECT project, COALESCE(provider, ''), COALESCE(base_url, '') FROM tracker_config WHERE project = ?",
       {"p"}, "sqlite_autoindex_tracker_config_1", false},
      {"tokens of a disabled account", "UPDATE auth_tokens SET revoked = 1 WHERE account = ? AND revoked = 0", {"a"},
       "idx_auth_tokens_account", false},
      {"audit rows of an actor", audit_actor.sql, audit_actor.params, "idx_audit_log_actor", true},
      {"audit rows of an action", audit_action.sql, audit_action.params, "idx_audit_log_action", true},
      // The rows found by time are sorted: no index orders them by id.
      {"audit rows since a time", audit_since.sql, audit_since.params, "idx_audit_log_ts", false},
      {"audit export of an actor since a time", audit_export.sql, audit_export.params, "idx_audit_log_actor", true},
      {"account bound to a sign-on identity", std::string(kAccountBySSOIdentitySQL), {"oidc https://idp", "s"},
       "sqlite_autoindex_sso_identity_1", false},
      {"sign-on bindings of a deleted account", std::string(kDeleteSSOIdentitiesSQL), {"a"},
       "idx_sso_identity_account", false},
      {"whether an account is bound to a sign-on", std::string(kAccountSSOBoundSQL), {"a"},
       "idx_sso_identity_account", false},
      {"a binding made only for an unbound account", std::string(kBindSSOIdentitySQL),
       {"oidc https://idp", "s", "a", 1, "a"}, "idx_sso_identity_account", false},
      {"account by username", "SELECT id, disabled FROM accounts WHERE username = ?", {"alice"},
       "sqlite_autoindex_accounts_2", false},
      {"whether an account is sign-on only", "SELECT sso_only FROM accounts WHERE id = ?", {"a"},
       "sqlite_autoindex_accounts_1", false},
      {"how an account was made", "SELECT origin FROM accounts WHERE id = ?", {"a"}, "sqlite_autoindex_accounts_1",
       false},
      {"who made a project", std::string(kProjectMadeBySQL), {"p"}, "sqlite_autoindex_projects_1", false},
      // Whether a sign-on's or a session's name is a seat's.
      {"a worker of the name", std::string(kWorkerNamedSQL), {"n"}, "idx_workers_name_unique", false},
      {"a worker of the role", std::string(kWorkerOfRoleSQL), {"reviewer"}, "idx_workers_role", false},
      {"a seat's address", std::string(kSeatAddressSQL), {"n", "reviewer"}, "idx_workers_name_unique", false},
      {"tokens above a lowered role", std::string(kRevokeAccountTokensAboveSQL), {"a", "a", "runner", "admin"},
       "idx_auth_tokens_account", false},
      {"minted tokens above a lowered role", std::string(kRevokeAccountTokensAboveSQL),
       {"a", "a", "runner", "admin"}, "idx_auth_tokens_minted_by", false},
      {"tokens of an off-boarded account", std::string(kRevokeAccountTokensSQL), {"a", "a"},
       "idx_auth_tokens_account", false},
      {"tokens an off-boarded account minted", std::string(kRevokeAccountTokensSQL), {"a", "a"},
       "idx_auth_tokens_minted_by", false},
      // A message's sender checked against the caller's own workers; an
      // inbox, the roadmaps of a project and the items of one roadmap.
      {"workers a token registered", kWorkersByTokenSQL, {"k"}, "idx_workers_registered_token", false},
      {"inbox of a recipient",
       "SELECT m.id, COALESCE(a.ts, 0), d.ts, d.read_at FROM message_delivery d JOIN messages m ON m.id = "
       "d.message_id LEFT JOIN message_ack a ON a.message_id = d.message_id AND a.recipient = d.recipient "
       "WHERE d.recipient = ? ORDER BY m.ts DESC, m.rowid DESC",
       {"r"}, "idx_message_delivery_recipient", false},
      // GET /messages without a recipient.
      {"every message, newest first", kAllMessagesSQL, {}, "idx_messages_ts", true, false, false, true},
      {"roadmaps of a project",
       "SELECT id, project, COALESCE(title, ''), COALESCE(created, 0) FROM roadmaps WHERE project = ? ORDER BY created",
       {"p"}, "idx_roadmaps_project", true},
      {"items of a roadmap", "SELECT id, position FROM roadmap_items WHERE roadmap_id = ? ORDER BY position", {"m"},
       "sqlite_autoindex_roadmap_items_2", true},
      // SAML sign-on: the replay record of each assertion consumed.
      {"expired saml assertions pruned", kPruneSAMLConsumedSQL, {1}, "idx_saml_consumed_expires", false},
      // The metrics scrape: lands through the land tasks and the landed
      // events, pipeline outcomes through the status index.
      {"lands by project", std::string(kLandsByProjectSQL),
       {std::string(kRetiredByPipelineCancel), std::string(kRetiredWhileQueued)}, "idx_events_kind", false},
      {"land tasks of the lands by project", std::string(kLandsByProjectSQL),
       {std::string(kRetiredByPipelineCancel), std::string(kRetiredWhileQueued)}, "idx_tasks_type", false},
      {"pipeline outcomes", std::string(kPipelineOutcomesSQL), {}, "idx_pipelines_status", false, false, true},
      // The gateway, per request: a candidate model's score and whether an
      // endpoint outside the fleet's networks is marked hosted.
      {"score of a model", "SELECT score FROM model_capability WHERE model = ?", {"m"},
       "sqlite_autoindex_model_capability_1", false},
      {"hosted flag of an endpoint", "SELECT hosted FROM endpoints WHERE id = ?", {"e"}, "sqlite_autoindex_endpoints_1",
       false},
  };
  // clang-format on
}

// What is wrong with the plan of c on q; empty when nothing is.
std::string planFault(Querier& q, const PlanCase& c) {
  auto rows = q.Query("EXPLAIN QUERY PLAN " + c.sql, c.params);
  // Returned as a fault instead of asserted, so a statement that no longer fits the schema, say
  // through a renamed column, is reported under its own name and the other cases still run.
  if (!rows) return "plan failed: " + rows.error().Message();
  std::ostringstream plan;
  // A plan has a row for each table read and each sort, so these are gathered over all the rows
  // and judged after the loop. A join may well name the expected index in one row and scan a
  // second table in another.
  bool uses_index = false, scans = false, sorts = false;
  for (const Row& r : *rows) {
    // EXPLAIN QUERY PLAN returns id, parent, an unused column and the detail text; column 3 is
    // that text, for instance "SEARCH tasks USING INDEX idx_tasks_queue (status=?)".
    const std::string detail = r.Text(3);
    plan << "\n    " << detail;
    // Matches "USING INDEX" and "USING COVERING INDEX" alike, since both end in the word INDEX
    // followed by the name.
    if (detail.find(std::string("INDEX ") + c.index) != std::string::npos) uses_index = true;
    // "SCAN CONSTANT ROW" reads no table and is let through. The three flags excuse a scan only in
    // a row that names the case's own index, so a scan of another table in the same plan still
    // counts. They differ in strictness: partial takes the index in either form, covering insists
    // on a covering read, and every_row accepts only the plain "USING INDEX" form.
    if (detail.starts_with("SCAN ") && detail.find("CONSTANT ROW") == std::string::npos &&
        !(c.partial && detail.find(std::string("INDEX ") + c.index) != std::string::npos) &&
        !(c.covering && detail.find(std::string("COVERING INDEX ") + c.index) != std::string::npos) &&
        !(c.every_row && detail.find(std::string("USING INDEX ") + c.index) != std::string::npos))
      scans = true;
    // Looks for the ORDER BY sort alone. A temporary B-tree for DISTINCT, which the dead task
    // tokens query may need, is not held against a case.
    if (detail.find("TEMP B-TREE FOR ORDER BY") != std::string::npos) sorts = true;
  }
  std::string fault;
  if (!uses_index) fault += " does not use " + std::string(c.index) + ";";
  if (scans) fault += " scans a whole table;";
  // The sort is a fault only where the case promised order; elsewhere it stays visible in the plan
  // text but does not fail anything.
  if (c.ordered && sorts) fault += " sorts what the index orders;";
  // A good plan returns the empty string without its rows, because the callers compare with "" or
  // test empty(). The rows are added only to a fault, one per line, to show what SQLite chose
  // instead.
  if (fault.empty()) return "";
  return fault + plan.str();
}

TEST_F(StoreTest, EveryHotStatementIsServedByItsIndex) {
  for (const PlanCase& c : hotStatements()) {
    // A non-fatal check, so one run lists each statement that lost its index. Comparing with ""
    // makes the failure message print the fault and the plan.
    EXPECT_EQ(planFault(db(), c), "") << c.what << "\n  " << c.sql;
  }
}

// The status page's counts come from the kept per-status table, whose rows
// are bounded by the statuses; the tasks table is not read.
TEST_F(StoreTest, TaskCountsReadOnlyTheKeptCounts) {
  // Asks for the plan of the constant itself, so a change to that SQL is checked here without
  // touching the test.
  auto rows = db().Query("EXPLAIN QUERY PLAN " + kCountByStatusSQL);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  for (const Row& r : *rows) {
    const std::string detail = r.Text(3);
    // Holds for each row of the plan, so an added sort or a join to another table fails too, not
    // just a switch away from the kept counts.
    EXPECT_NE(detail.find("task_status_counts"), std::string::npos) << detail;
    // The leading space ties the match to the table, as in "SCAN tasks". Without it an index name
    // such as idx_tasks_queue would match as well.
    EXPECT_EQ(detail.find(" tasks"), std::string::npos) << detail;
  }
}

// The table above is only worth its name if it notices a missing index:
// with any one of them gone, some statement must fail its case.
TEST_F(StoreTest, DroppingAnyHotIndexFailsSomeStatement) {
  // clang-format off
  const char* const indexes[] = {
      "idx_tasks_queue",          "idx_tasks_project_queue",   "idx_tasks_worker", "idx_tasks_spawned_from",
      "idx_events_task",          "idx_pipelines_draft_task",  "idx_pipelines_review_task",
      "idx_ledger_task",          "idx_ledger_ts",             "idx_files_task",   "idx_auth_tokens_name",
      "idx_auth_tokens_account",  "idx_pipelines_status",      "idx_auth_tokens_live_task",
      "idx_tasks_type",           "idx_reports_triage",        "idx_reports_cluster",
      "idx_reports_triage_status", "idx_reports_kind_created", "idx_reports_status_created",
      "idx_reports_project_created", "idx_audit_log_actor",    "idx_audit_log_action",
      "idx_audit_log_ts",          "idx_sso_identity_account", "idx_workers_registered_token",
      "idx_message_delivery_recipient", "idx_roadmaps_project", "idx_saml_consumed_expires", "idx_events_kind",
      "idx_messages_ts", "idx_auth_tokens_minted_by", "idx_workers_role"};
  // clang-format on
  for (const char* index : indexes) {
    // SQLite can undo a DROP INDEX with its transaction. Each pass therefore starts from the full
    // schema and misses exactly one index, without building a new database each time.
    auto tx = db().Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    // Works only for indexes made by CREATE INDEX: SQLite refuses to drop the sqlite_autoindex
    // ones behind UNIQUE and PRIMARY KEY, so those cannot be added to the list. idx_tasks_project
    // is not listed either; its case also accepts idx_tasks_project_queue.
    ASSERT_TRUE((*tx)->Exec(std::string("DROP INDEX ") + index).has_value()) << index;
    int failing = 0;
    // Planned through the transaction, where the index is gone. Each statement with a fault counts
    // as one, whatever the fault is.
    for (const PlanCase& c : hotStatements()) failing += planFault(**tx, c).empty() ? 0 : 1;
    // One failing statement is enough. When an index is added to the list, hotStatements needs a
    // case that depends on it, or this check fails.
    EXPECT_GT(failing, 0) << "nothing noticed " << index << " missing";
    // Fatal on failure, because the next passes would otherwise run with this index still missing
    // and could blame the wrong one.
    ASSERT_TRUE((*tx)->Rollback().has_value());
  }
}

// A database written before the indexes existed gains them on its next
// open, and every row reads as before.
TEST_F(TempDirTest, AnOlderDatabaseGainsTheIndexesWithItsRowsUnchanged) {
  // A file on disk, since the test closes the database and opens it again twice.
  const std::string path = Path("older.db");
  auto rowsOf = [](Querier& q) {
    std::ostringstream out;
    for (const char* table : {"tasks", "events", "ledger", "files", "pipelines", "auth_tokens"}) {
      // The explicit rowid order keeps the dump comparable: without it SQLite may return rows in
      // the order of whichever index it picks, and the indexes are what changes between the two
      // dumps. SELECT * also means that a column added to one of these tables on opening would
      // show up as a difference.
      auto rows = q.Query(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      EXPECT_TRUE(rows.has_value()) << table;
      if (!rows) continue;
      for (const Row& r : *rows) {
        out << table << ":";
        // NULL is written out as a word so that it differs from an empty string. The seed has
        // both: t1 has no assigned worker but an empty spawned_from.
        for (size_t i = 0; i < r.size(); ++i) out << (r.IsNull(i) ? "NULL" : r.Text(i)) << "|";
        out << "\n";
      }
    }
    return out.str();
  };
  auto indexCount = [](Querier& q) {
    auto row = q.QueryRow(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
        "'idx_tasks_queue', 'idx_tasks_project_queue', 'idx_tasks_worker', "
        "'idx_tasks_spawned_from', 'idx_events_task', 'idx_ledger_task', 'idx_ledger_ts', "
        "'idx_files_task', 'idx_auth_tokens_name', 'idx_auth_tokens_account')");
    // A failed query gives -1, which matches neither the 0 expected after the drops nor the 10
    // expected after reopening.
    return row ? row->Int(0) : -1;
  };
  // Declared outside the block so that the dump outlives the first store, which is closed at the
  // closing brace before the file is opened again.
  std::string before;
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    Db& d = db(**s);
    // clang-format off
    const char* const seed[] = {
        "INSERT INTO tasks (id, status, priority, created, project, assigned_worker, spawned_from) VALUES "
        "('t1', 'queued', 2, 10, 'p', NULL, ''), ('t2', 'claimed', 1, 11, 'default', 'w', 't1')",
        "INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES ('task.created', 't1', '', '', 10)",
        "INSERT INTO ledger (task_id, cost, ts) VALUES ('t2', 0.5, 12)",
        "INSERT INTO files (id, task_id, name) VALUES ('f', 't2', 'a.txt')",
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task) VALUES ('t1', 'solo', 't2', '')",
        "INSERT INTO auth_tokens (id, name, hash, account) VALUES ('k', 'seat', 'h', '')",
        // As an older build left it: none of the indexes.
        "DROP INDEX idx_tasks_queue",   "DROP INDEX idx_tasks_project_queue", "DROP INDEX idx_tasks_worker",
        "DROP INDEX idx_tasks_spawned_from", "DROP INDEX idx_events_task",  "DROP INDEX idx_ledger_task",
        "DROP INDEX idx_ledger_ts",     "DROP INDEX idx_files_task",          "DROP INDEX idx_auth_tokens_name",
        "DROP INDEX idx_auth_tokens_account",
    };
    // clang-format on
    for (const char* sql : seed) ASSERT_TRUE(d.Exec(sql).has_value()) << sql;
    // Confirms that the ten drops took effect. If an index had survived, finding ten after
    // reopening would not show that opening created them.
    ASSERT_EQ(indexCount(d), 0);
    // Taken after the drops, so it describes the rows exactly as the next open finds them.
    before = rowsOf(d);
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Opening alone must bring back all ten; the test creates none itself.
  EXPECT_EQ(indexCount(db(**s)), 10);
  EXPECT_EQ(rowsOf(db(**s)), before);
  // Destroys the store inside the result, so the third open works on a file that the second has
  // let go.
  s->reset();
  // Opening a database that already has the indexes must succeed as well and still leave ten, so
  // creating them has to tolerate their being there.
  auto again = Store::Open(path);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(indexCount(db(**again)), 10);
}

}  // namespace
}  // namespace zk::store
