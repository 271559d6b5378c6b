// Land policies: a project's approval count, allowed landers and land
// effect, and the templates the project runs.
#include "base/format.h"
#include "base/text.h"
#include "store/land.h"
#include "store/land_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// Upserts only the effect column: a project that already has a row keeps its min_approvers and
// allowed_landers, and a new one starts with 0 and an empty lander list.
Result<> SetLandEffect(Store& s, const Ctx& ctx, std::string_view project, std::string_view effect) {
  if (project.empty()) return Fail(base::NewError("project is required"));
  // An empty effect is valid and is stored as '', so passing it clears an earlier "manual" while
  // the row stays.
  if (!effect.empty() && effect != "manual")
    return Fail(Errorf("unknown land effect %q (want %q or %q)", effect, "", "manual"));
  if (Error e = ctx.Err()) return Fail(Errorf("set land effect: %w", e));
  auto r = db(s).Exec(
      "INSERT INTO land_policy (project, min_approvers, allowed_landers, effect) VALUES (?, 0, '', ?) "
      "ON CONFLICT(project) DO UPDATE SET effect = excluded.effect",
      {project, effect});
  if (!r) return Fail(Errorf("set land effect: %w", r.error()));
  return {};
}

Result<std::optional<LandPolicy>> GetLandPolicy(Store& s, const Ctx& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("get land policy: %w", e));
  // COALESCE turns NULL columns into 0 or '', so the reads below never meet a NULL.
  auto row = db(s).QueryRow(
      "SELECT project, COALESCE(min_approvers, 0), COALESCE(allowed_landers, ''), COALESCE(effect, '') "
      "FROM land_policy WHERE project = ?",
      {project});
  if (!row) {
    // A project without a row is a success holding an empty optional; this test must precede the
    // general error return, or having no policy would look like a failed read.
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<LandPolicy>();
    return Fail(Errorf("get land policy: %w", row.error()));
  }
  // Column indexes follow the SELECT order. Stored landers "a, b," come back as {"a", "b"}.
  return std::optional<LandPolicy>(LandPolicy{row->Text(0), row->Int(1), splitCSV(row->Text(2)), row->Text(3)});
}

// Drops count, landers and effect together. Deleting a project that has no row also succeeds,
// since the number of rows removed isn't checked.
Result<> DeleteLandPolicy(Store& s, const Ctx& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("delete land policy: %w", e));
  if (auto r = db(s).Exec("DELETE FROM land_policy WHERE project = ?", {project}); !r)
    return Fail(Errorf("delete land policy: %w", r.error()));
  return {};
}

// UNION removes duplicates across both halves: a task whose pipeline is 'build' and whose
// pipelines row has template 'build' yields one 'build'. The second half also catches tasks with
// no pipelines row yet.
Result<std::vector<std::string>> projectTemplates(Store& s, const Ctx& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("templates of project %q: %w", project, e));
  // Both halves start from the project's tasks through their index, never
  // from every pipeline row. An inline template (with a colon) is no name.
  auto rows = db(s).Query(
      "SELECT p.template FROM tasks t JOIN pipelines p ON p.parent_task = t.id "
      "WHERE t.project = ? AND p.template <> '' "
      "UNION SELECT t.pipeline FROM tasks t WHERE t.project = ? AND t.pipeline <> '' AND instr(t.pipeline, ':') = 0 "
      "ORDER BY 1",
      {project, project});
  if (!rows) return Fail(Errorf("templates of project %q: %w", project, rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(r.Text(0));
  return out;
}

}  // namespace zk::store
