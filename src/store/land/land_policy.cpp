// Land policies: a project's approval count, allowed landers and land
// effect, which may only tighten the land stages of the definitions the
// project runs.
#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/land/land.h"
#include "store/land/land_internal.h"
#include "store/pipelines/pipelines.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::LandPolicy;

// Checks the count against the definitions the project runs, then writes the count and the
// landers. The effect belongs to SetLandEffect, and a policy write leaves it as it was.
Result<> SetLandPolicy(Store& s, const base::Context& ctx, std::string_view project, int64_t min_approvers,
                       const wire::StrList& allowed_landers, std::string_view effect) {
  if (project.empty()) return Fail(base::NewError("project is required"));
  // Zero means the project sets no count of its own, so a negative number would have no meaning.
  if (min_approvers < 0)
    return Fail(
        Errorf("min_approvers %d is negative: use 0 to leave the count UNSET (the pipeline definition's value "
               "then applies), or a positive number to require that many approvals",
               min_approvers));
  // The parameter is accepted only when empty. Refusing a value tells the caller that it would not
  // have been stored.
  if (!effect.empty())
    return Fail(
        Errorf("SetLandPolicy does not change the land effect (got %q): use SetLandEffect, which preserves "
               "min_approvers and allowed_landers",
               effect));
  // The list is stored comma-joined: "x,admin" would read back as two
  // entries and admit every admin.
  for (const std::string& lander : allowed_landers) {
    if (lander.find(',') != std::string::npos)
      return Fail(Errorf("allowed_landers entry %q contains a comma, which the stored list cannot hold", lander));
  }
  // Read even when the count is 0, so definitions that cannot be read stop the write before
  // anything changes.
  auto floor = projectApproverFloor(s, ctx, project);
  if (!floor)
    return Fail(
        Errorf("set land policy: cannot read project %q's pipeline definitions to check that %d approver(s) "
               "does not relax one: %w",
               project, min_approvers, floor.error()));
  // With a floor of 3, the counts 3 and 4 pass and 2 is refused. 0 passes because it leaves the
  // count unset and the definition's own minimum in force.
  if (min_approvers > 0 && min_approvers < floor->min)
    return Fail(
        Errorf("min_approvers %d would RELAX pipeline definition %q, whose land stage requires %d and which "
               "project %q runs: a project policy may only tighten a definition that applies to it, never "
               "relax it. Set %d or more, or lower that definition's land_config.min_approvers",
               min_approvers, floor->definition, floor->min, project, floor->min));
  if (Error e = ctx.Err()) return Fail(Errorf("set land policy: %w", e));
  // The update names just these two columns, which is what keeps an existing row's effect. The
  // landers are joined with commas, and GetLandPolicy splits them again.
  auto r = db(s).Exec(
      "INSERT INTO land_policy (project, min_approvers, allowed_landers) VALUES (?, ?, ?) "
      "ON CONFLICT(project) DO UPDATE SET min_approvers = excluded.min_approvers, "
      "allowed_landers = excluded.allowed_landers",
      {project, min_approvers, base::JoinStrings(allowed_landers, ",")});
  if (!r) return Fail(Errorf("set land policy: %w", r.error()));
  return {};
}

// Takes the empty string or "manual" exactly, so "Manual" is refused.
Result<> SetLandEffect(Store& s, const base::Context& ctx, std::string_view project, std::string_view effect) {
  if (project.empty()) return Fail(base::NewError("project is required"));
  if (!effect.empty() && effect != "manual")
    return Fail(Errorf("unknown land effect %q (want %q or %q)", effect, "", "manual"));
  if (Error e = ctx.Err()) return Fail(Errorf("set land effect: %w", e));
  // A new row gets 0 and an empty list, which read back as unset. An existing row keeps its count
  // and landers, because the update touches the effect alone.
  auto r = db(s).Exec(
      "INSERT INTO land_policy (project, min_approvers, allowed_landers, effect) VALUES (?, 0, '', ?) "
      "ON CONFLICT(project) DO UPDATE SET effect = excluded.effect",
      {project, effect});
  if (!r) return Fail(Errorf("set land effect: %w", r.error()));
  return {};
}

// A project without a row gives success with an empty optional, so callers must test both the
// result and the optional inside it.
Result<std::optional<LandPolicy>> GetLandPolicy(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("get land policy: %w", e));
  auto row = db(s).QueryRow(
      "SELECT project, COALESCE(min_approvers, 0), COALESCE(allowed_landers, ''), COALESCE(effect, '') "
      "FROM land_policy WHERE project = ?",
      {project});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<LandPolicy>();
    return Fail(Errorf("get land policy: %w", row.error()));
  }
  RowReader c(*row);
  LandPolicy p;
  // These reads follow the SELECT's order. NULL columns arrive as 0 or an empty string.
  p.Project = c.Text();
  p.MinApprovers = c.Int();
  // Blank entries are dropped and the rest trimmed: " alice, ,admin,, " gives alice and admin.
  p.AllowedLanders = splitCSV(c.Text());
  p.Effect = c.Text();
  if (auto r = c.Done(); !r) return Fail(Errorf("get land policy: %w", r.error()));
  return std::optional<LandPolicy>(std::move(p));
}

// The row holds count, landers and effect together, so all three go. Deleting a policy that is not
// there succeeds.
Result<> DeleteLandPolicy(Store& s, const base::Context& ctx, std::string_view project) {
  if (Error e = ctx.Err()) return Fail(Errorf("delete land policy: %w", e));
  if (auto r = db(s).Exec("DELETE FROM land_policy WHERE project = ?", {project}); !r)
    return Fail(Errorf("delete land policy: %w", r.error()));
  return {};
}

// Joins the templates of the project's pipelines with the names its tasks ask for. UNION removes
// duplicates across both halves, and the sorting decides which definition projectApproverFloor
// names on a tie.
Result<std::vector<std::string>> projectTemplates(Store& s, const base::Context& ctx, std::string_view project) {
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
  auto out = onlyTexts(*rows);
  if (!out) return Fail(Errorf("templates of project %q: %w", project, out.error()));
  return out;
}

// Walks the templates in name order and keeps the highest minimum of their land stages. A floor of
// 0 with no name means that nothing constrains the project.
Result<approverFloor> projectApproverFloor(Store& s, const base::Context& ctx, std::string_view project) {
  auto templates = projectTemplates(s, ctx, project);
  if (!templates) return Fail(templates.error());
  approverFloor floor;
  // Returns before the definitions are loaded, so a project without templates can set a policy
  // even when a definition is unreadable.
  if (templates->empty()) return floor;
  auto set = PipelineSet(s, ctx);
  if (!set) return Fail(set.error());
  for (const std::string& name : *templates) {
    auto def = set->Lookup(name);
    // A name without a definition sets no minimum and is no error.
    if (!def) continue;
    for (const config::StageDef& stage : def->Stages) {
      if (stage.Name != "land" || !stage.LandConfig) continue;
      // The strict comparison keeps the first definition on a tie: with also-three and strict-land
      // both at 3, also-three is named.
      if (stage.LandConfig->MinApprovers > floor.min) floor = {stage.LandConfig->MinApprovers, def->Name};
    }
  }
  return floor;
}

}  // namespace zk::store
