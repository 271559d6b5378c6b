// Projects, protocols and the whole-project deletion.
#include "store/projects/projects.h"

#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/projects/projects_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Project;

// Both are wrapped with %w into longer messages below, so callers can test for them with base::Is
// and need not compare text.
ZK_FIXED_ERROR(ErrInvalidProjectName, "invalid project name")
ZK_FIXED_ERROR(ErrProjectHasLiveWork, "project has live work")

namespace {

// The tables a project's rows are deleted from, in this order.
// clang-format off
constexpr const char* kPerProjectTables[] = {
    "tasks", "protocols", "claims", "messages", "jobs", "facts", "reports", "github_config", "forge_config",
    "jira_config", "jira_link", "tracker_config", "tracker_link", "notify_target", "budget", "project_policy",
    "land_policy",
};
// clang-format on

// The exact operator text, still answered as a missing row.
Error projectNotFound(std::string_view name) {
  return base::WrapWithMessage(base::Sprintf("project %q not found", name), {base::ErrNoRows()});
}

// Compares plain ASCII ranges, so the result does not depend on the locale, and the bytes of a
// non-ASCII letter are refused.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The columns every read selects first, in this order.
constexpr const char* kProjectColumns =
    "name, COALESCE(created, 0), COALESCE(status, ''), COALESCE(repo_url, ''), COALESCE(base_ref, ''), "
    "COALESCE(build_test, ''), COALESCE(delivery, '')";

// Reads kProjectColumns, leaving c after them.
Project readProject(RowReader& c) {
  // One read per column of kProjectColumns, in that order. The caller must call Done on the reader
  // afterwards, because a read error is not reported here.
  Project p;
  p.Name = c.Text();
  p.Created = c.Int();
  p.Status = c.Text();
  p.RepoURL = c.Text();
  p.BaseRef = c.Text();
  p.BuildTest = c.Text();
  p.Delivery = c.Text();
  return p;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Runs one UPDATE of the project's row; no row is "project %q not found".
Result<> updateProject(Store& s, std::string_view name, const std::string& sql, Params params, const char* prefix) {
  // The prefix is a format string and must hold one %w for the database error.
  auto r = db(s).Exec(sql, params);
  if (!r) return Fail(Errorf(prefix, r.error()));
  // SQLite counts the rows matched by the WHERE clause even when the new value equals the old, so
  // zero means that the project does not exist and not that nothing changed.
  if (r->RowsAffected == 0) return Fail(projectNotFound(name));
  return {};
}

}  // namespace

Result<> ValidateProjectName(std::string_view name) {
  // The check for an empty name must come first, because front() on an empty view is undefined.
  // The length counts bytes, which equals characters here since only ASCII passes. "a-b" is
  // accepted, "-ab" and "a b" are not.
  bool ok = !name.empty() && name.size() <= 100 && name.front() != '.' && name.front() != '_' && name.front() != '-';
  for (char c : name) ok = ok && isNameChar(c);
  if (ok) return {};
  return Fail(Errorf("%w %q: use 1 to 100 letters, digits, '.', '_' or '-', starting with a letter or digit",
                     ErrInvalidProjectName(), name));
}

std::string QuarantineBranchName(std::string_view ref) {
  static constexpr std::string_view kPrefixes[] = {"refs/heads/", "refs/remotes/origin/", "remotes/origin/", "origin/"};
  std::string cur(ref);
  // Repeats until a pass changes nothing, since removing one prefix can uncover another. "
  // refs/heads/origin/main/ " becomes "origin/main" in the first pass and "main" in the second,
  // and the third confirms it. Every step only shortens the text, so the loop ends. Input made of
  // prefixes alone, such as "origin/", ends up empty, and the caller has to handle that.
  while (true) {
    std::string next = base::TrimSpace(cur);
    for (std::string_view p : kPrefixes) {
      if (next.starts_with(p)) {
        next.erase(0, p.size());
        break;
      }
    }
    while (!next.empty() && next.back() == '/') next.pop_back();
    if (next == cur) return next;
    cur = std::move(next);
  }
}

Result<> CreateProject(Store& s, const base::Context& ctx, std::string_view name, ProjectMaker maker) {
  if (Error e = ctx.Err()) return Fail(Errorf("create project: %w", e));
  if (auto valid = ValidateProjectName(name); !valid) {
    // A row made before names were checked stays usable.
    auto n = db(s).QueryRow("SELECT COUNT(*) FROM projects WHERE name = ?", {name});
    if (!n) return Fail(Errorf("create project: %w", n.error()));
    auto rows = onlyInt(*n);
    if (!rows) return Fail(Errorf("create project: %w", rows.error()));
    // A name that fails the check but already has a row counts as success, and the row is left as
    // it is, maker included.
    if (*rows > 0) return {};
    return valid;
  }
  const bool by_admin = maker == ProjectMaker::Admin;
  // An existing project is not an error: the insert is ignored, its settings stay and RowsAffected
  // is 0. That zero is what the step below relies on.
  auto r = db(s).Exec(
      "INSERT OR IGNORE INTO projects (name, created, status, repo_url, base_ref, build_test, made_by) "
      "VALUES (?, ?, 'active', '', '', '', ?)",
      {name, unixNow(s), by_admin ? kProjectMadeByAdmin : kProjectMadeByUser});
  if (!r) return Fail(Errorf("create project: %w", r.error()));
  // An admin who creates an existing project takes it over from a user. The condition on the old
  // maker leaves rows with no recorded maker alone, and there is no step the other way, so a user
  // cannot turn an admin's project into their own. GetForgeConfig depends on this mark before it
  // gives out the default forge's token.
  if (by_admin && r->RowsAffected == 0) {
    auto up = db(s).Exec("UPDATE projects SET made_by = ? WHERE name = ? AND made_by = ?",
                         {kProjectMadeByAdmin, name, kProjectMadeByUser});
    if (!up) return Fail(Errorf("create project: %w", up.error()));
  }
  return {};
}

Result<bool> projectMadeByUser(Store& s, std::string_view name) {
  auto row = db(s).QueryRow(kProjectMadeBySQL, {name});
  if (!row) {
    // A name without a project row was not made by a user. The same answer holds for a row whose
    // maker is empty, since only the user mark compares equal below.
    if (base::Is(row.error(), base::ErrNoRows())) return false;
    return Fail(Errorf("who made project %q: %w", name, row.error()));
  }
  auto made_by = onlyText(*row);
  if (!made_by) return Fail(Errorf("who made project %q: %w", name, made_by.error()));
  return *made_by == kProjectMadeByUser;
}

Result<std::vector<Project>> ListProjects(Store& s, const base::Context& ctx) {
  if (Error e = ctx.Err()) return Fail(Errorf("list projects: %w", e));
  // The quarantine fields are not selected here, so they stay empty in listed projects; GetProject
  // fills them.
  auto rows = db(s).Query(std::string("SELECT ") + kProjectColumns + " FROM projects ORDER BY name");
  if (!rows) return Fail(Errorf("list projects: %w", rows.error()));
  std::vector<Project> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    RowReader c(row);
    Project p = readProject(c);
    if (auto r = c.Done(); !r) return Fail(Errorf("list projects: %w", r.error()));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::optional<Project>> GetProject(Store& s, const base::Context& ctx, std::string_view name) {
  if (Error e = ctx.Err()) return Fail(Errorf("get project %q: %w", name, e));
  // The extra columns must follow the shared ones: readProject consumes its own columns first and
  // leaves the reader at the quarantine branch.
  auto r = db(s).QueryRow(std::string("SELECT ") + kProjectColumns +
                              ", COALESCE(quarantine_branch, ''), COALESCE(quarantine_root, '') FROM projects "
                              "WHERE name = ?",
                          {name});
  if (!r) {
    // An unknown project is nullopt and not an error, unlike in the setters below, which answer
    // "not found".
    if (base::Is(r.error(), base::ErrNoRows())) return std::optional<Project>();
    return Fail(Errorf("get project %q: %w", name, r.error()));
  }
  RowReader c(*r);
  Project p = readProject(c);
  p.QuarantineBranch = c.Text();
  p.QuarantineRoot = c.Text();
  if (auto done = c.Done(); !done) return Fail(Errorf("get project %q: %w", name, done.error()));
  return std::optional<Project>(std::move(p));
}

Result<> SetProjectConfig(Store& s, const base::Context& ctx, std::string_view name, std::string_view repo_url,
                          std::string_view base_ref, std::string_view build_test) {
  if (Error e = ctx.Err()) return Fail(Errorf("set project config: %w", e));
  std::string sets;
  Params params;
  const std::pair<const char*, std::string_view> fields[] = {
      {"repo_url", repo_url}, {"base_ref", base_ref}, {"build_test", build_test}};
  // An empty value means "leave unchanged", so a field cannot be cleared through this function.
  // Passing only a base ref of "main" builds "base_ref = ?" with "main" as its parameter. Just the
  // fixed column names are joined into the SQL, while the values are bound.
  for (const auto& [column, value] : fields) {
    if (value.empty()) continue;
    if (!sets.empty()) sets += ", ";
    sets += std::string(column) + " = ?";
    params.emplace_back(value);
  }
  // With nothing to set there is no UPDATE whose row count could reveal a missing project, so it
  // is looked up here to give the same "not found" answer.
  if (sets.empty()) {
    auto n = db(s).QueryRow("SELECT COUNT(*) FROM projects WHERE name = ?", {name});
    if (!n) return Fail(Errorf("set project config: %w", n.error()));
    auto rows = onlyInt(*n);
    if (!rows) return Fail(Errorf("set project config: %w", rows.error()));
    if (*rows == 0) return Fail(projectNotFound(name));
    return {};
  }
  // The name belongs to the last placeholder, in the WHERE clause, so it must be added after all
  // the values.
  params.emplace_back(name);
  return updateProject(s, name, "UPDATE projects SET " + sets + " WHERE name = ?", std::move(params),
                       "set project config: %w");
}

Result<> SetProjectDelivery(Store& s, const base::Context& ctx, std::string_view name, std::string_view delivery) {
  // An empty delivery is a valid value and is written, unlike the empty values in
  // SetProjectConfig, which are skipped.
  if (!delivery.empty() && delivery != "bundle")
    return Fail(Errorf("unknown delivery %q (want %q or %q)", delivery, "", "bundle"));
  if (Error e = ctx.Err()) return Fail(Errorf("set project delivery: %w", e));
  return updateProject(s, name, "UPDATE projects SET delivery = ? WHERE name = ?", {delivery, name},
                       "set project delivery: %w");
}

Result<> SetProjectQuarantine(Store& s, const base::Context& ctx, std::string_view name, std::string_view branch,
                              std::string_view root) {
  std::string normal;
  // An empty branch skips this block, as it is the way to clear the setting. A branch that becomes
  // empty only through normalising, such as "refs/heads/", is refused so that it is not taken for
  // a request to clear.
  if (!branch.empty()) {
    normal = QuarantineBranchName(branch);
    if (normal.empty())
      return Fail(Errorf("quarantine branch %q names no branch once its ref prefix is removed", branch));
  }
  // True when exactly one of the two is set. Both empty passes and clears the pair, so branch and
  // root are stored together or not at all.
  if (normal.empty() != root.empty())
    return Fail(Errorf("quarantine branch %q and root %q: set both or neither", normal, root));
  if (!root.empty()) {
    // Accepts a shortened commit id from 7 characters up to the full 40 of a SHA-1. Capital
    // letters are refused, so "ABCDEF1" fails while "abcdef1" passes.
    bool hex = root.size() >= 7 && root.size() <= 40;
    for (char c : root) hex = hex && isLowerHex(c);
    if (!hex) return Fail(Errorf("quarantine root %q is not a 7 to 40 character lowercase hex commit id", root));
  }
  if (Error e = ctx.Err()) return Fail(Errorf("set project quarantine: %w", e));
  // The normalised branch is stored, so "origin/main" and "refs/heads/main" both end up as "main".
  return updateProject(s, name, "UPDATE projects SET quarantine_branch = ?, quarantine_root = ? WHERE name = ?",
                       {normal, root, name}, "set project quarantine: %w");
}

Result<> SetProjectStatus(Store& s, const base::Context& ctx, std::string_view name, std::string_view status) {
  if (Error e = ctx.Err()) return Fail(Errorf("set project status: %w", e));
  return updateProject(s, name, "UPDATE projects SET status = ? WHERE name = ?", {status, name},
                       "set project status: %w");
}

Result<> DeleteProject(Store& s, const base::Context& ctx, std::string_view name) {
  if (Error e = ctx.Err()) return Fail(Errorf("delete project: begin: %w", e));
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("delete project: begin: %w", tx.error()));
  // The project row goes first because the count shows at once whether the project exists. As a
  // write it also takes SQLite's single write lock, so no other connection can add work between
  // the check below and the commit. Every early return from here on leaves without Commit, and the
  // promise that nothing was deleted rests on the transaction being undone when it is dropped.
  auto gone = (*tx)->Exec("DELETE FROM projects WHERE name = ?", {name});
  if (!gone) return Fail(Errorf("delete project: %w", gone.error()));
  if (gone->RowsAffected == 0) return Fail(projectNotFound(name));
  // Live pipeline rows would lose their parent task, which the reactor
  // still works on.
  auto live = (*tx)->QueryRow(
      "SELECT (SELECT COUNT(*) FROM tasks WHERE project = ? AND status IN ('queued', 'claimed', 'blocked')), "
      "(SELECT COUNT(*) FROM pipelines WHERE status IN ('active', 'approved') "
      "AND parent_task IN (SELECT id FROM tasks WHERE project = ?))",
      {name, name});
  if (!live) return Fail(Errorf("delete project: %w", live.error()));
  RowReader c(*live);
  // The two reads are separate declarators and run in this order, matching the tasks count and
  // then the pipelines count in the SELECT.
  const int64_t live_tasks = c.Int(), live_pipelines = c.Int();
  if (auto r = c.Done(); !r) return Fail(Errorf("delete project: %w", r.error()));
  // Either kind of live work blocks the deletion. The pipelines are found through their parent
  // task, so this check has to run before the loop below removes the tasks.
  if (live_tasks > 0 || live_pipelines > 0)
    return Fail(
        Errorf("delete project %q: %d task(s) still queued, claimed or blocked and %d pipeline(s) active or approved; "
               "cancel them first, nothing was deleted: %w",
               name, live_tasks, live_pipelines, ErrProjectHasLiveWork()));
  // A table name cannot be bound as a parameter, so it is joined into the SQL from the constant
  // list. A new table with rows per project has to be added to that list, and it needs a column
  // named project.
  for (const char* table : kPerProjectTables) {
    auto r = (*tx)->Exec(std::string("DELETE FROM ") + table + " WHERE project = ?", {name});
    if (!r) return Fail(Errorf("delete project data from %s: %w", table, r.error()));
  }
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("delete project: commit: %w", r.error()));
  return {};
}

Result<> SetProtocol(Store& s, const base::Context& ctx, std::string_view project, std::string_view content,
                     ProjectMaker maker) {
  // The project is created first, so an invalid name with no existing row fails before a protocol
  // is written. CreateProject also does the context check for this function. For an existing
  // project, only the maker can change in this step.
  if (auto r = CreateProject(s, ctx, project, maker); !r) return r;
  auto r = db(s).Exec("INSERT OR REPLACE INTO protocols (project, content, updated) VALUES (?, ?, ?)",
                      {project, content, unixNow(s)});
  if (!r) return Fail(Errorf("set protocol: %w", r.error()));
  return {};
}

Result<std::string> GetProtocol(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("get protocol %q: %w", project, e));
  auto r = db(s).QueryRow("SELECT COALESCE(content, '') FROM protocols WHERE project = ?", {project});
  if (!r) {
    // No stored protocol reads as empty text, so callers cannot tell it apart from one stored
    // empty, or from a project that does not exist.
    if (base::Is(r.error(), base::ErrNoRows())) return std::string();
    return Fail(Errorf("get protocol %q: %w", project, r.error()));
  }
  auto content = onlyText(*r);
  if (!content) return Fail(Errorf("get protocol %q: %w", project, content.error()));
  return content;
}

}  // namespace zk::store
