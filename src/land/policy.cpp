// The policy gate: a project's land policy combined with the land config of
// the parent's pipeline definition, and the approvals that count for the
// commit the land will merge.
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "land/gates_internal.h"
#include "store/land/land.h"
#include "wire/common.h"

namespace zk::land {

namespace {

// Approvals needed, the lander lists a principal must belong to (the
// project's first), and the notes naming where each requirement comes from.
struct landRequirements {
  // The higher of the two minimums; 0 means that no approval is needed.
  int64_t approvals = 0;
  // An empty outer list lets anyone land.
  std::vector<std::vector<std::string>> landers;
  // These go to the log only; the refusal text does not carry them.
  std::vector<std::string> notes;
};

// A failed read of either source is returned as an error, so a policy that could not be read is
// not mistaken for no policy.
base::Result<landRequirements> landRequirementsFor(store::Store& st, const base::Context& ctx, std::string_view project,
                                                   std::string_view parent) {
  landRequirements req;
  auto policy = store::GetLandPolicy(st, ctx, project);
  if (!policy) return base::Fail(policy.error());
  if (*policy) {
    const zk::wire::LandPolicy& p = **policy;
    if (p.MinApprovers >= 1) {
      req.approvals = p.MinApprovers;
      req.notes.push_back(base::Sprintf("project %q land_policy min_approvers=%d", project, p.MinApprovers));
    }
    if (!p.AllowedLanders.empty()) {
      req.landers.push_back(p.AllowedLanders);
      req.notes.push_back(base::Sprintf("project %q land_policy allowed_landers=%v", project, p.AllowedLanders));
    }
  }
  auto land = store::LandConfigForParent(st, ctx, parent);
  if (!land) return base::Fail(land.error());
  if (land->Config) {
    const config::LandConfig& c = *land->Config;
    // The definition can raise the project's minimum but not lower it. With 2 from the project and
    // 3 from the definition the result is 3 with both notes; with 3 and 2 it stays 3 and only the
    // project is noted.
    if (req.approvals < c.MinApprovers) {
      req.approvals = c.MinApprovers;
      req.notes.push_back(base::Sprintf("pipeline %q land_config min_approvers=%d", land->Template, c.MinApprovers));
    }
    if (!c.AllowedLanders.empty()) {
      req.landers.push_back(c.AllowedLanders);
      req.notes.push_back(
          base::Sprintf("pipeline %q land_config allowed_landers=%v", land->Template, c.AllowedLanders));
    }
  }
  return req;
}

// An empty name or role matches nothing, even if a list held an empty entry.
bool listed(const std::vector<std::string>& list, std::string_view who) {
  return !who.empty() && zk::wire::Contains(list, who);
}

}  // namespace

// Checks the lander lists first and the approvals second, so a principal who may not land is told
// that and not the approval count. A refusal is a normal verdict; an error means that the store
// could not answer.
base::Result<LandVerdict> landVerdict(store::Store& st, const base::Context& ctx, std::string_view project,
                                      std::string_view parent, std::string_view name, std::string_view role) {
  auto req = landRequirementsFor(st, ctx, project, parent);
  if (!req) return base::Fail(req.error());
  if (req->approvals == 0 && req->landers.empty()) return LandVerdict{};
  auto refuse = [&](VerdictKind kind, std::string text) {
    base::Logf("land refused for %s in project %q: %s (in force: %s)", parent, project, text,
               base::JoinStrings(req->notes, "; "));
    return LandVerdict{kind, std::move(text)};
  };
  // Each list must contain the name or the role, but one list may match by name and another by
  // role.
  for (const std::vector<std::string>& list : req->landers) {
    if (!listed(list, name) && !listed(list, role)) {
      return refuse(VerdictKind::NotALander,
                    base::Sprintf("principal %q is not permitted to land in project %q", name, project));
    }
  }
  if (req->approvals > 0) {
    // Approvals count only for the commit this land would merge, so that commit is looked up
    // first.
    auto landing = store::LandingSHAForParent(st, ctx, parent);
    if (!landing) return base::Fail(landing.error());
    auto counts = store::ApprovalsAt(st, ctx, parent, *landing);
    if (!counts) return base::Fail(counts.error());
    if (counts->Counting < req->approvals) {
      // The caller sees only the counting approvals, so the log explains why the others were left
      // out.
      if (counts->Other > 0)
        base::Logf(
            "land refused for %s: %d approval(s) not counted because they are for a commit other than the "
            "landing commit %s",
            parent, counts->Other, *landing);
      return refuse(VerdictKind::TooFewApprovers,
                    base::Sprintf("needs %d approver(s), has %d", req->approvals, counts->Counting));
    }
  }
  return LandVerdict{};
}

}  // namespace zk::land
