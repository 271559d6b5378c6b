// Tasks: creation with the store's checks, reading and listing, and the
// status changes outside claiming. Each change is one conditional update
// whose affected-row count decides, followed by its event.
#include <cctype>

#include "base/format.h"
#include "base/text.h"
#include "config/tags.h"
#include "store/access/capabilities.h"
#include "store/access/tokens.h"
#include "store/audit/audit.h"
#include "store/codecs_internal.h"
#include "store/events_internal.h"
#include "store/fleet/policy.h"
#include "store/store_internal.h"
#include "store/tasks/reviews_internal.h"
#include "store/tasks/tasks.h"
#include "store/tasks/tasks_internal.h"
#include "wire/branch.h"
#include "wire/resultref.h"
#include "wire/schedule.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::EncodeStrList;
using wire::StrList;
using wire::Task;
using wire::TaskFilter;

// These are returned wrapped with %w, so callers should test for them with base::Is and not
// compare messages, which carry the operation and the task id in front.
ZK_FIXED_ERROR(ErrSpawnerTerminal, "spawning task is already in a terminal state")
ZK_FIXED_ERROR(ErrTaskRetired, "task was retired by a pipeline cancel: its result must not be overwritten")
ZK_FIXED_ERROR(ErrTaskAlreadyCompleted, "task already completed")
ZK_FIXED_ERROR(ErrTaskTerminal, "task is already in a terminal state")
ZK_FIXED_ERROR(ErrApproverLooksLikeSHA, "the approver field received a value shaped like a git commit id")

bool IsRetiredResult(std::string_view result_ref) {
  // CompleteTaskOn makes the same prefix test in SQL with substr and calls this to explain a row
  // its update left alone. A new retired prefix has to be added in both places.
  return result_ref.starts_with(kRetiredByPipelineCancel) || result_ref.starts_with(kRetiredWhileQueued);
}

namespace {

constexpr std::string_view kContinuePrefix = "continue=";

// Which columns a scan reads: kTaskColumns, kListColumns, or a summary's
// short columns and then the long texts it asks for.
enum class scanKind { full, listing, summary };
struct scanShape {
  scanKind kind = scanKind::full;
  TaskTexts texts;  // for a summary
};

// The short columns in the order scanTask reads them; a summary's texts
// are read after them.
const std::string kSummaryColumns =
    "id, COALESCE(type, ''), COALESCE(priority, 0), required_caps, COALESCE(pipeline, ''), COALESCE(status, ''), "
    "COALESCE(assigned_worker, ''), deps, COALESCE(created, 0), COALESCE(updated, 0), COALESCE(project, ''), "
    "COALESCE(complexity, 0), COALESCE(tier_strict, 0), COALESCE(schedule, ''), COALESCE(spawned_from, ''), tags, "
    "COALESCE(fail_class, ''), COALESCE(avoid_worker, ''), COALESCE(branch, ''), COALESCE(reviewed_sha, '')";

// A listing: the short columns and every long text but the lessons (its
// records carry no lessons, branch or reviewed commit).
const std::string kListColumns = kSummaryColumns + ", context_refs, COALESCE(result_ref, ''), COALESCE(brief, '')";
// All 24 record columns: a listing's and the lessons.
const std::string kTaskColumns = kListColumns + ", COALESCE(lessons, '')";

scanShape summaryShape(const TaskTexts& texts) { return scanShape{scanKind::summary, texts}; }

}  // namespace

// The optional texts are appended in the order scanTask reads them: context_refs, result_ref,
// brief. Columns are matched by position, so swapping two here would put one text into another's
// field without an error.
std::string taskSummaryColumns(const TaskTexts& texts) {
  std::string cols = kSummaryColumns;
  if (texts.ContextRefs) cols += ", context_refs";
  if (texts.ResultRef) cols += ", COALESCE(result_ref, '')";
  if (texts.Brief) cols += ", COALESCE(brief, '')";
  return cols;
}

namespace {

// The short columns of a summary, in kSummaryColumns order.
Result<> scanSummaryColumns(RowReader& c, Task& t) {
  // Each call takes the next column, so these lines must follow kSummaryColumns one for one. A
  // column added there needs its read at the same place here.
  t.ID = c.Text();
  t.Type = c.Text();
  t.Priority = c.Int();
  auto caps = scanStrList(c);
  // A list column is decoded from its stored text and can fail on its own, so it is checked before
  // the reader moves on.
  if (!caps) return Fail(caps.error());
  t.RequiredCaps = std::move(*caps);
  t.Pipeline = c.Text();
  t.Status = c.Text();
  t.AssignedWorker = c.Text();
  auto deps = scanStrList(c);
  if (!deps) return Fail(deps.error());
  t.Deps = std::move(*deps);
  t.Created = c.Int();
  t.Updated = c.Int();
  t.Project = c.Text();
  t.Complexity = c.Int();
  t.TierStrict = c.Int() != 0;
  t.Schedule = c.Text();
  t.SpawnedFrom = c.Text();
  auto tags = scanStrList(c);
  if (!tags) return Fail(tags.error());
  t.Tags = std::move(*tags);
  t.FailClass = c.Text();
  t.AvoidWorker = c.Text();
  t.Branch = c.Text();
  t.ReviewedSHA = c.Text();
  return {};
}

// A row of the columns shape names; a Row or a Cursor's row read in place.
template <class R>
Result<Task> scanTask(const R& row, const scanShape& shape) {
  RowReader c(row);
  Task t;
  if (auto r = scanSummaryColumns(c, t); !r) return Fail(r.error());
  // Full and listing scans carry all three texts below, so only a summary looks at shape.texts.
  const bool whole = shape.kind != scanKind::summary;
  if (whole || shape.texts.ContextRefs) {
    auto refs = scanStrList(c);
    if (!refs) return Fail(refs.error());
    t.ContextRefs = std::move(*refs);
  }
  if (whole || shape.texts.ResultRef) t.ResultRef = c.Text();
  if (whole || shape.texts.Brief) t.Brief = c.Text();
  if (shape.kind == scanKind::full) t.Lessons = c.Text();
  // The listing's SQL is built on kSummaryColumns and so does select these two columns. They have
  // to be read to keep the position right and are emptied afterwards.
  if (shape.kind == scanKind::listing) {
    t.Branch.clear();
    t.ReviewedSHA.clear();
  }
  // Text and Int hand back bare values; Done closes the row and gives the Result that tells
  // whether the reads went well.
  return c.Done(std::move(t));
}

const scanShape kFullShape{scanKind::full, {}};
const scanShape kListShape{scanKind::listing, {}};

// Every non-empty "continue=" ref must name a branch git would accept: the
// claim hands it to the runner as the branch to work on.
Result<> checkContinueRefs(const StrList& refs) {
  for (const std::string& ref : refs) {
    if (!ref.starts_with(kContinuePrefix)) continue;
    // The name is checked without its surrounding blanks: "continue= fix/a " is validated as
    // "fix/a". The ref itself is stored as it was given.
    std::string branch = base::TrimSpace(std::string_view(ref).substr(kContinuePrefix.size()));
    if (branch.empty()) continue;
    if (auto r = wire::ValidateBranchName(branch); !r)
      return Fail(Errorf("create task: context ref %q: %w", ref, r.error()));
  }
  return {};
}

// The nullopt is bound as NULL in the completion updates, where COALESCE(?, branch) then keeps the
// branch already stored. A result that names no branch therefore does not erase an earlier one.
std::optional<std::string> branchOf(std::string_view ref) {
  auto [branch, ok] = wire::ParseBranch(ref);
  if (!ok || branch.empty()) return std::nullopt;
  return branch;
}

}  // namespace

// Looks only at the argument and needs no database, so callers can run it before they open a
// transaction.
Result<> checkApproverNotSHA(std::string_view id, std::string_view approver) {
  if (!isHex40(approver)) return {};
  return Fail(Errorf("complete review verdict %q: %w (len %d); use CompleteReviewWithSHA with a store.ReviewedSHA", id,
                     ErrApproverLooksLikeSHA(), approver.size()));
}

// ---- creation and reading ----

Result<Task> PrepareTask(Store& s, const base::Context& ctx, const Task& task) {
  // Works on a copy and writes nothing. InsertTaskOn does not repeat these checks, so a caller
  // that inserts by itself should pass it the task returned here.
  Task t = task;
  // The defaults come first because later steps use them: the local-only test below asks about
  // t.Project, which must no longer be empty.
  if (t.ID.empty()) t.ID = genID();
  if (t.Status.empty()) t.Status = "queued";
  if (t.Project.empty()) t.Project = "default";

  if (auto r = ValidateCapabilities(t.RequiredCaps); !r) return Fail(r.error());
  if (LocalOnly(s, ctx, t.Project)) {
    auto [any, workers, err] = AnyLocalWorker(s, ctx);
    // Not knowing the workers counts as a refusal, since a local-only project must not get a task
    // whose data might leave.
    if (err)
      return Fail(
          Errorf("project %q is local-only and its dispatchable workers could not be determined: %w", t.Project, err));
    // With no worker registered the task is accepted and can wait. With three registered and none
    // of them local it is refused.
    if (workers > 0 && !any)
      return Fail(
          Errorf("project %q is local-only, and none of the %d registered worker(s) keeps its data on the "
                 "configured network, so this task could only be dispatched somewhere its data would leave",
                 t.Project, workers));
  }
  if (auto r = wire::ParseSchedule(t.Schedule); !r) return Fail(r.error());
  if (auto r = checkContinueRefs(t.ContextRefs); !r) return Fail(r.error());
  // A review's result_ref holds a verdict such as "approve" and not a reference to work, so the
  // format check is left out for that type.
  if (t.Type != "review") {
    if (auto r = wire::ValidateResultRef(t.ResultRef); !r) return Fail(Errorf("create task: %w", r.error()));
  }
  if (!t.Tags.empty()) {
    auto tags = config::ValidateTags(t.Tags);
    if (!tags) return Fail(Errorf("create task: %w", tags.error()));
    // The validated list replaces the caller's, so what ValidateTags returned is what gets stored.
    t.Tags = std::move(*tags);
  }
  // InsertTaskOn stores these two values as they are; its own now argument dates only the event.
  t.Created = t.Updated = unixNow(s);
  return t;
}

// Writes the row and then its task.created event on the same Querier. Given a transaction, as
// CreateTask does for audited tasks, both last or vanish together.
Result<> InsertTaskOn(Querier& q, int64_t now, const Task& t) {
  auto caps = EncodeStrList(t.RequiredCaps);
  auto deps = EncodeStrList(t.Deps);
  auto refs = EncodeStrList(t.ContextRefs);
  auto tags = EncodeStrList(t.Tags);
  // All four lists are checked before the insert, because the parameter list below dereferences
  // each of them.
  for (const auto* enc : {&caps, &deps, &refs, &tags}) {
    if (!*enc) return Fail(Errorf("create task: %w", enc->error()));
  }
  // The spawned-from check is part of the insert, so a spawner finishing
  // concurrently cannot slip a child in after its end.
  auto ins = q.Exec(
      "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, assigned_worker, deps, "
      "context_refs, result_ref, created, updated, project, complexity, tier_strict, schedule, spawned_from, tags, "
      "avoid_worker) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
      "WHERE ? = '' OR NOT EXISTS (SELECT 1 FROM tasks WHERE id = ? AND status IN ('done', 'failed'))",
      {t.ID,          t.Brief,       t.Type,       t.Priority,
       *caps,         t.Pipeline,    t.Status,     t.AssignedWorker,
       *deps,         *refs,         t.ResultRef,  t.Created,
       t.Updated,     t.Project,     t.Complexity, t.TierStrict ? 1 : 0,
       t.Schedule,    t.SpawnedFrom, *tags,        t.AvoidWorker,
       t.SpawnedFrom, t.SpawnedFrom});
  if (!ins) return Fail(Errorf("create task: %w", ins.error()));
  // An empty spawned_from makes the WHERE true, so zero rows means that the spawner is done or
  // failed. A spawner id with no row in tasks does not block the insert, since NOT EXISTS holds
  // for it as well.
  if (ins->RowsAffected == 0)
    return Fail(Errorf("create task: spawned from %q: %w", t.SpawnedFrom, ErrSpawnerTerminal()));
  return appendEventOn(q, now, "task.created", t.ID, "", t.Type);
}

// Without an audit entry the task is inserted directly. With one, the task, its event and the
// audit row share a transaction, so no audited task exists without its audit row. The id is
// returned because PrepareTask may have generated it.
Result<std::string> CreateTask(Store& s, const base::Context& ctx, const Task& task, wire::AuditEntry* audit) {
  auto t = PrepareTask(s, ctx, task);
  if (!t) return Fail(t.error());
  if (Error e = ctx.Err()) return Fail(Errorf("create task: %w", e));
  if (!audit) {
    if (auto r = InsertTaskOn(db(s), unixNow(s), *t); !r) return Fail(r.error());
    return t->ID;
  }
  // The audit lock before the connection, as every audit append takes them.
  std::lock_guard<std::mutex> lk(auditMu(s));
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("create task: %w", tx.error()));
  // A return before Commit leaves none of the rows behind, so the failures in this block need no
  // cleanup of their own.
  if (auto r = InsertTaskOn(**tx, unixNow(s), *t); !r) return Fail(r.error());
  auto row = AppendChangeAuditOn(s, **tx, audit);
  if (!row) return Fail(Errorf("create task: %w", row.error()));
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("create task: %w", c.error()));
  // Called only once the commit has succeeded, and still under the audit lock, so no other audit
  // append that takes the lock comes between the two.
  AuditRowCommitted(s, audit, *row);
  return t->ID;
}

namespace {

// One task read through the id key with the columns of sql.
Result<Task> getTaskAs(Store& s, const base::Context& ctx, std::string_view id, const std::string& sql,
                       const scanShape& shape) {
  // The context is looked at once, before the query; a cancellation after this point does not stop
  // the read.
  if (Error e = ctx.Err()) return Fail(Errorf("get task %q: %w", id, e));
  // Read in place: the record takes the only copy of each column.
  auto row = db(s).OpenCursor(sql, {id});
  if (!row) return Fail(Errorf("get task %q: %w", id, row.error()));
  auto found = row->Next();
  if (!found) return Fail(Errorf("get task %q: %w", id, found.error()));
  // An unknown id is an error here and not an empty Task. The sentinel stays wrapped, so callers
  // can tell it from a failed read with base::Is.
  if (!*found) return Fail(Errorf("get task %q: %w", id, base::ErrNoRows()));
  auto t = scanTask(*row, shape);
  if (!t) return Fail(Errorf("get task %q: %w", id, t.error()));
  return t;
}

}  // namespace

Result<Task> GetTask(Store& s, const base::Context& ctx, std::string_view id) {
  // Built on the first call and then reused, since the full column list does not change.
  // GetTaskSummary has to build its statement each time because its columns depend on texts.
  static const std::string sql = "SELECT " + kTaskColumns + " FROM tasks WHERE id = ?";
  return getTaskAs(s, ctx, id, sql, kFullShape);
}

Result<Task> GetTaskSummary(Store& s, const base::Context& ctx, std::string_view id, TaskTexts texts) {
  // The statement and the shape must come from the same texts; otherwise the scan would expect
  // other columns than the query returns.
  return getTaskAs(s, ctx, id, "SELECT " + taskSummaryColumns(texts) + " FROM tasks WHERE id = ?", summaryShape(texts));
}

// Returns the ids that have no task, each once and in the order they first appear. For b, a, b, c
// with only a stored, the array keys of b are 0 and 2 and that of c is 3, so MIN(j.key) gives b,
// c.
Result<StrList> MissingTasks(Store& s, const base::Context& ctx, const StrList& ids) {
  if (ids.empty()) return StrList{};
  if (Error e = ctx.Err()) return Fail(Errorf("look up tasks: %w", e));
  auto list = EncodeStrList(ids);
  // The ids travel as one JSON array in a single parameter, so the statement text stays the same
  // for one id or a thousand.
  if (!list) return Fail(Errorf("look up tasks: %w", list.error()));
  // One statement, each id a primary-key probe.
  auto rows = db(s).Query(
      "SELECT j.value FROM json_each(?) j WHERE NOT EXISTS (SELECT 1 FROM tasks t WHERE t.id = j.value) "
      "GROUP BY j.value ORDER BY MIN(j.key)",
      {*list});
  if (!rows) return Fail(Errorf("look up tasks: %w", rows.error()));
  StrList missing;
  for (const auto& row : *rows) {
    RowReader c(row);
    auto id = c.Done(c.Text());
    if (!id) return Fail(Errorf("look up tasks: %w", id.error()));
    missing.push_back(std::move(*id));
  }
  return missing;
}

// Reads the one column without decoding the rest of the record, so a task with a broken list
// column still yields its brief. A NULL brief comes back as "", while an unknown id is ErrNoRows.
Result<std::string> TaskBrief(Store& s, const base::Context& ctx, std::string_view id) {
  if (Error e = ctx.Err()) return Fail(Errorf("get brief of %q: %w", id, e));
  auto row = db(s).OpenCursor("SELECT COALESCE(brief, '') FROM tasks WHERE id = ?", {id});
  if (!row) return Fail(Errorf("get brief of %q: %w", id, row.error()));
  auto found = row->Next();
  if (!found) return Fail(Errorf("get brief of %q: %w", id, found.error()));
  if (!*found) return Fail(Errorf("get brief of %q: %w", id, base::ErrNoRows()));
  RowReader c(*row);
  return c.Done(c.Text());
}

// Kept by triggers on tasks (see the schema): one row per status ever seen,
// so the read is bounded by the statuses, not by the tasks.
const std::string kCountByStatusSQL = "SELECT status, n FROM task_status_counts WHERE n > 0 ORDER BY status";

Result<std::vector<StatusCount>> CountTasksByStatus(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return Fail(Errorf("count tasks: %w", e));
  auto rows = db(s).Query(kCountByStatusSQL, {});
  if (!rows) return Fail(Errorf("count tasks: %w", rows.error()));
  std::vector<StatusCount> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    RowReader c(r);
    StatusCount n;
    n.Status = c.Text();
    n.N = c.Int();
    // Checked for each row, so one unreadable count fails the whole call and no partial list is
    // returned.
    if (auto done = c.Done(); !done) return Fail(Errorf("count tasks: %w", done.error()));
    out.push_back(std::move(n));
  }
  return out;
}

// An estimate for limiting a listing's memory. It counts lengths and not capacities, and adds a
// string object for each list item: tags "go" and "gpu" add 2 * sizeof(std::string) + 5. A new
// text or list field of Task has to be added here to be counted.
std::uint64_t TaskRecordBytes(const Task& t) {
  std::uint64_t n = sizeof(Task);
  for (const std::string* text :
       {&t.ID, &t.Brief, &t.Type, &t.Pipeline, &t.Status, &t.AssignedWorker, &t.ResultRef, &t.Project, &t.Schedule,
        &t.Lessons, &t.Branch, &t.ReviewedSHA, &t.SpawnedFrom, &t.FailClass, &t.AvoidWorker}) {
    n += text->size();
  }
  for (const StrList* list : {&t.RequiredCaps, &t.Deps, &t.ContextRefs, &t.Tags}) {
    for (const std::string& item : *list) n += sizeof(std::string) + item.size();
  }
  return n;
}

namespace {

// The listing's rows; a row that does not decode fails the listing unless
// skipped collects it.
Result<std::vector<Task>> listTasks(Store& s, const base::Context& ctx, const TaskFilter& filter,
                                    const std::string& columns, const scanShape& shape,
                                    std::vector<SkippedRow>* skipped, const ListingRoom& room = {}) {
  if (Error e = ctx.Err()) return Fail(Errorf("list tasks: %w", e));
  std::string sql = "SELECT " + columns + " FROM tasks";
  std::vector<std::string> conds;
  // Every condition pushes its placeholder and its value together, which keeps the values in the
  // order of the question marks.
  Params params;
  if (!filter.Status.empty()) {
    conds.push_back("status = ?");
    params.emplace_back(filter.Status);
  }
  if (!filter.Worker.empty()) {
    conds.push_back("assigned_worker = ?");
    params.emplace_back(filter.Worker);
  }
  if (!filter.Project.empty()) {
    conds.push_back("project = ?");
    params.emplace_back(filter.Project);
  }
  // With Status and Project set this yields " WHERE status = ? AND project = ?". With no filter
  // set nothing is added and the whole table is listed.
  for (size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  // Lower priority numbers come first, older tasks before newer ones. Rows equal in both have no
  // promised order.
  sql += " ORDER BY priority ASC, created ASC";
  // Stepped in place: each record takes the only copy of its columns.
  auto cur = db(s).OpenCursor(sql, params);
  if (!cur) return Fail(Errorf("list tasks: %w", cur.error()));
  std::vector<Task> out;
  std::uint64_t held = 0;
  for (;;) {
    auto more = cur->Next();
    if (!more) return Fail(Errorf("list tasks: %w", more.error()));
    if (!*more) break;
    auto t = scanTask(*cur, shape);
    if (!t) {
      // No skipped list means strict: the first bad row ends the listing and the records read so
      // far are dropped.
      if (!skipped) return Fail(Errorf("scan task: %w", t.error()));
      // Column 0 is the id in every column list used here, so the bad row can be named although
      // its record could not be built.
      skipped->push_back(SkippedRow{cur->Text(0), Errorf("scan task: %w", t.error())});
      continue;
    }
    if (room) {
      // The running total already includes this record when room is asked. Two records of 700 and
      // 600 bytes lead to room(700) and then room(1300). A refusal fails the listing instead of
      // cutting it short, so a caller never takes part of the tasks for all of them.
      held += TaskRecordBytes(*t);
      if (!room(held)) return Fail(Errorf("list tasks: no room for the listing past %d bytes", held));
    }
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

Result<std::vector<Task>> ListTasks(Store& s, const base::Context& ctx, const TaskFilter& filter,
                                    const ListingRoom& room) {
  // Passing nullptr for skipped makes a row that does not decode an error. Use
  // ListTasksSkippingUndecodable where one bad row must not hide the others.
  return listTasks(s, ctx, filter, kListColumns, kListShape, nullptr, room);
}

Result<TaskListing> ListTasksSkippingUndecodable(Store& s, const base::Context& ctx, const TaskFilter& filter) {
  TaskListing out;
  auto tasks = listTasks(s, ctx, filter, kListColumns, kListShape, &out.Skipped);
  if (!tasks) return Fail(tasks.error());
  // The skipped rows were written into out during the scan; a failed listing returns neither them
  // nor the tasks.
  out.Tasks = std::move(*tasks);
  return out;
}

Result<std::vector<Task>> listTasksWhere(Store& s, std::string_view what, std::string_view where,
                                         const Params& params) {
  // The where text becomes part of the statement, so values belong in params and not in the text.
  // It stands last and no order is added, so a caller that needs one must put the ORDER BY into
  // it.
  auto rows = db(s).Query("SELECT " + kListColumns + " FROM tasks WHERE " + std::string(where), params);
  if (!rows) return Fail(Errorf("%s: %w", what, rows.error()));
  std::vector<Task> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto t = scanTask(row, kListShape);
    // A row that does not decode fails the whole call, and this error does not carry the caller's
    // what.
    if (!t) return Fail(Errorf("scan task: %w", t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

Result<TaskListing> ListTaskSummaries(Store& s, const base::Context& ctx, const TaskFilter& filter, TaskTexts texts) {
  TaskListing out;
  // Undecodable rows are collected, not fatal. No room function is passed, so the size of this
  // listing is not limited.
  auto tasks = listTasks(s, ctx, filter, taskSummaryColumns(texts), summaryShape(texts), &out.Skipped);
  if (!tasks) return Fail(tasks.error());
  out.Tasks = std::move(*tasks);
  return out;
}

Result<std::string> ReportedModel(Store& s, const base::Context& ctx, std::string_view id) {
  if (Error e = ctx.Err()) return Fail(Errorf("read reported model for %q: %w", id, e));
  auto row = db(s).QueryRow("SELECT COALESCE(reported_model, '') FROM tasks WHERE id = ?", {id});
  if (!row) {
    // Unlike GetTask and TaskBrief, an unknown id is no error here. The caller gets the same empty
    // string as for a task that reported no model.
    if (base::Is(row.error(), base::ErrNoRows())) return std::string();
    return Fail(Errorf("read reported model for %q: %w", id, row.error()));
  }
  RowReader c(*row);
  return c.Done(c.Text());
}

// ---- completion ----

Result<std::string> CompleteTaskOn(Querier& q, int64_t now, std::string_view id, std::string_view result_ref,
                                   const std::optional<std::string>& lessons, const std::optional<std::string>& model) {
  // Resolved on the caller's Querier, so it sees what the same transaction has already written.
  // The resolved form is stored and returned, and callers put that into the event, not the
  // argument.
  auto stored = resultRefForOn(q, id, result_ref);
  if (!stored) return Fail(Errorf("complete task %q: %w", id, stored.error()));
  std::optional<std::string> reported;
  if (model) {
    // A model of blanks only counts as none given and leaves reported empty. The update then binds
    // NULL and keeps the stored column.
    std::string m = base::TrimSpace(*model);
    if (!m.empty()) reported = std::move(m);
  }
  // SET expressions read the row as it was, so the model is written only by
  // the first completion that names one.
  auto up = q.Exec(
      "UPDATE tasks SET status = 'done', result_ref = ?, branch = COALESCE(?, branch), lessons = COALESCE(?, lessons), "
      "reported_model = CASE WHEN ? IS NOT NULL AND COALESCE(status, '') <> 'done' "
      "AND COALESCE(reported_model, '') = '' THEN ? ELSE reported_model END, updated = ? "
      "WHERE id = ? AND substr(COALESCE(result_ref, ''), 1, ?) <> ? AND substr(COALESCE(result_ref, ''), 1, ?) <> ?",
      {*stored, branchOf(*stored), lessons, reported, reported, now, id,
       static_cast<int64_t>(kRetiredByPipelineCancel.size()), kRetiredByPipelineCancel,
       static_cast<int64_t>(kRetiredWhileQueued.size()), kRetiredWhileQueued});
  // A done task can be completed again: the result is replaced, and lessons given as nullopt stay
  // as they were. The model is different, because its CASE also needs a status other than done, so
  // one named only in a repeat completion is not written.
  if (!up) return Fail(Errorf("complete task: %w", up.error()));
  // The update matches nothing either because the id is unknown or because the result carries a
  // retired prefix. The row is read again only to tell which; for an unknown id that read itself
  // returns the error.
  if (up->RowsAffected == 0) {
    auto row = q.QueryRow("SELECT COALESCE(result_ref, '') FROM tasks WHERE id = ?", {id});
    if (!row) return Fail(Errorf("complete task %q: %w", id, row.error()));
    RowReader c(*row);
    auto ref = c.Done(c.Text());
    if (!ref) return Fail(Errorf("complete task %q: %w", id, ref.error()));
    if (IsRetiredResult(*ref)) return Fail(Errorf("complete task %q: %w", id, ErrTaskRetired()));
    return Fail(Errorf("complete task %q: %w", id, base::ErrNoRows()));
  }
  return *stored;
}

// Shared by the four public completions, where nullopt means that the caller said nothing about
// lessons or model. The steps run in order: a refused update returns before any token is revoked
// or event appended.
Result<> completeTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref,
                      std::optional<std::string> lessons, std::optional<std::string> model) {
  if (Error e = ctx.Err()) return Fail(Errorf("complete task: %w", e));
  auto stored = CompleteTaskOn(db(s), unixNow(s), id, result_ref, lessons, model);
  if (!stored) return Fail(stored.error());
  RevokeTaskTokensAfter(s, ctx, id, "complete");
  // Each successful call appends an event, a repeat completion too, so readers of the log may find
  // several for one task.
  return appendEventOn(db(s), unixNow(s), "task.completed", id, "", *stored);
}

Result<> CompleteTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref) {
  return completeTask(s, ctx, id, result_ref, std::nullopt, std::nullopt);
}

Result<> CompleteTaskWithLessons(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref,
                                 std::string_view lessons) {
  // The lessons are passed as a value even when empty, which is not the same as the nullopt
  // CompleteTask uses to keep the stored ones.
  return completeTask(s, ctx, id, result_ref, std::string(lessons), std::nullopt);
}

Result<> CompleteTaskWithModel(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref,
                               std::string_view model) {
  return completeTask(s, ctx, id, result_ref, std::nullopt, std::string(model));
}

Result<> CompleteTaskWithLessonsAndModel(Store& s, const base::Context& ctx, std::string_view id,
                                         std::string_view result_ref, std::string_view lessons,
                                         std::string_view model) {
  return completeTask(s, ctx, id, result_ref, std::string(lessons), std::string(model));
}

// The status test is part of the update, so of two callers racing to finish one task only one
// changes the row; the other gets ErrTaskAlreadyCompleted. A failed task can still be completed
// this way.
Result<> CompleteTaskOnce(Store& s, const base::Context& ctx, std::string_view id, std::string_view result_ref) {
  if (Error e = ctx.Err()) return Fail(Errorf("complete task once: %w", e));
  auto stored = resultRefForOn(db(s), id, result_ref);
  if (!stored) return Fail(Errorf("complete task once %q: %w", id, stored.error()));
  auto up = db(s).Exec(
      "UPDATE tasks SET status = 'done', result_ref = ?, branch = COALESCE(?, branch), updated = ? "
      "WHERE id = ? AND COALESCE(status, '') <> 'done'",
      {*stored, branchOf(*stored), unixNow(s), id});
  // The COALESCE in the statement matters: in SQL, NULL <> 'done' is NULL and not true, so without
  // it a task with no status could not be completed.
  if (!up) return Fail(Errorf("complete task once: %w", up.error()));
  if (up->RowsAffected == 0) {
    auto row = db(s).QueryRow("SELECT status FROM tasks WHERE id = ?", {id});
    // An unknown id fails in this read. If the row is found, its status was what stopped the
    // update.
    if (!row) return Fail(Errorf("complete task once %q: %w", id, row.error()));
    return Fail(Errorf("complete task once %q: %w", id, ErrTaskAlreadyCompleted()));
  }
  RevokeTaskTokensAfter(s, ctx, id, "complete");
  return appendEventOn(db(s), unixNow(s), "task.completed", id, "", *stored);
}

Result<> CompleteReviewVerdict(Store& s, const base::Context& ctx, std::string_view id, std::string_view verdict,
                               std::string_view approver) {
  // Comes before the transaction, so a commit id passed as approver is refused with nothing
  // written.
  if (auto r = checkApproverNotSHA(id, approver); !r) return r;
  if (Error e = ctx.Err()) return Fail(Errorf("complete review verdict: %w", e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("complete review verdict: %w", tx.error()));
  auto stored = recordReviewVerdictOn(**tx, unixNow(s), id, verdict, approver, std::nullopt);
  // Returns without Commit, so whatever the verdict step had written does not last.
  if (!stored) return Fail(stored.error());
  // The event is appended only after the commit, so the log does not announce a verdict that was
  // rolled back.
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("complete review verdict %q: commit: %w", id, r.error()));
  // The review's token dies with its claim; the reactor's sweep revokes it.
  return appendEventOn(db(s), unixNow(s), "task.completed", id, "", *stored);
}

// ---- failure and cancellation ----

namespace {

// The one body of the two failures; they differ only in which statuses the
// update leaves alone, named in full by its statement.
Result<> failTaskWhere(Store& s, const base::Context& ctx, std::string_view update, std::string_view id,
                       std::string_view reason, std::string_view fail_class) {
  if (Error e = ctx.Err()) return Fail(Errorf("fail task: %w", e));
  // The values are bound by position, so each statement passed in must ask for reason, class, time
  // and id in exactly this order.
  auto up = db(s).Exec(update, {reason, fail_class, unixNow(s), id});
  if (!up) return Fail(Errorf("fail task: %w", up.error()));
  // The second read separates the two causes: it fails for an unknown id, and a row that is found
  // had a status the statement excludes.
  if (up->RowsAffected == 0) {
    auto row = db(s).QueryRow("SELECT status FROM tasks WHERE id = ?", {id});
    if (!row) return Fail(Errorf("fail task %q: %w", id, row.error()));
    return Fail(Errorf("fail task %q: %w", id, ErrTaskTerminal()));
  }
  RevokeTaskTokensAfter(s, ctx, id, "fail");
  return appendEventOn(db(s), unixNow(s), "task.failed", id, "", reason);
}

}  // namespace

// Only done is protected. Failing a failed task again replaces its reason and class and appends
// another task.failed event.
Result<> FailTaskWithClass(Store& s, const base::Context& ctx, std::string_view id, std::string_view reason,
                           std::string_view fail_class) {
  return failTaskWhere(s, ctx,
                       "UPDATE tasks SET status = 'failed', result_ref = ?, fail_class = ?, updated = ? "
                       "WHERE id = ? AND COALESCE(status, '') <> 'done'",
                       id, reason, fail_class);
}

// Also leaves failed tasks alone, so the first recorded reason survives. A second call returns
// ErrTaskTerminal, where FailTaskWithClass would overwrite.
Result<> FailLiveTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view reason,
                      std::string_view fail_class) {
  return failTaskWhere(s, ctx,
                       "UPDATE tasks SET status = 'failed', result_ref = ?, fail_class = ?, updated = ? "
                       "WHERE id = ? AND COALESCE(status, '') NOT IN ('done', 'failed')",
                       id, reason, fail_class);
}

Result<> FailTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view reason) {
  // The empty class is written like any other, so a class from an earlier failure is cleared.
  return FailTaskWithClass(s, ctx, id, reason, "");
}

// A cancelled task is stored as failed with the reason as its result; only the event kind tells a
// cancel from a failure. The fail_class column is left as it was.
Result<> CancelTask(Store& s, const base::Context& ctx, std::string_view id, std::string_view reason) {
  if (Error e = ctx.Err()) return Fail(Errorf("cancel task: %w", e));
  auto up = db(s).Exec(
      "UPDATE tasks SET status = 'failed', result_ref = ?, updated = ? WHERE id = ? AND COALESCE(status, '') <> 'done'",
      {reason, unixNow(s), id});
  if (!up) return Fail(Errorf("cancel task: %w", up.error()));
  // Unlike the failures above, there is no second read here: an unknown id and a done task both
  // come back as ErrNoRows.
  if (up->RowsAffected == 0) return Fail(Errorf("cancel task %q: %w", id, base::ErrNoRows()));
  RevokeTaskTokensAfter(s, ctx, id, "cancel");
  return appendEventOn(db(s), unixNow(s), "task.cancelled", id, "", reason);
}

// Sets the status whatever the current one is, done included. It appends no event, revokes no
// tokens and leaves result_ref alone, so a caller that needs those must see to them itself.
Result<> SetTaskStatus(Store& s, const base::Context& ctx, std::string_view id, std::string_view status) {
  if (Error e = ctx.Err()) return Fail(Errorf("set task status: %w", e));
  auto r = db(s).Exec("UPDATE tasks SET status = ?, updated = ? WHERE id = ?", {status, unixNow(s), id});
  if (!r) return Fail(Errorf("set task status: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(Errorf("set task status for %q: %w", id, base::ErrNoRows()));
  return {};
}

}  // namespace zk::store
