// The land verdict: a project's policy combined with the land config of the
// parent's pipeline definition, and the approvals that count for the commit
// the land will merge.
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/land.h"
#include "store/land_internal.h"
#include "store/pipelines.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

// A parent with no pipeline row, an empty template name or a template absent from the set gives an
// empty config, not an error. Other lookup failures are passed on, so a store fault is not
// mistaken for a parent without requirements.
Result<parentLandConfig> landConfigForParent(Store& s, const base::Context& ctx, std::string_view parent) {
  auto pipeline = PipelineFor(s, ctx, parent);
  if (!pipeline) {
    if (base::Is(pipeline.error(), base::ErrNoRows())) return parentLandConfig{};
    return Fail(Errorf("land config for %q: %w", parent, pipeline.error()));
  }
  parentLandConfig out;
  out.template_name = pipeline->Template;
  if (out.template_name.empty()) return out;
  auto set = PipelineSet(s, ctx);
  if (!set) return Fail(Errorf("land config for %q: %w", parent, set.error()));
  auto def = set->Lookup(out.template_name);
  if (!def) return out;
  // The first stage named "land" that carries a config wins; a land stage without one is passed
  // over and the search goes on.
  for (const config::StageDef& stage : def->Stages) {
    if (stage.Name == "land" && stage.LandConfig) {
      out.config = stage.LandConfig;
      break;
    }
  }
  return out;
}

// Combines both sources towards the stricter side: the larger approver minimum wins, while the
// lander lists stay separate so that each must admit the principal. With a policy minimum of 2 and
// a pipeline minimum of 3 the result is 3; with 3 and 2 it stays 3 and no pipeline note is added.
Result<landRequirements> resolveLandRequirements(Store& s, const base::Context& ctx, std::string_view project,
                                                 std::string_view parent) {
  landRequirements req;
  auto policy = GetLandPolicy(s, ctx, project);
  if (!policy) return Fail(policy.error());
  // Two layers: the outer check caught a failed read, this one tells a project with a policy from
  // one without.
  if (*policy) {
    const LandPolicy& p = **policy;
    if (p.MinApprovers >= 1) {
      req.approvals = p.MinApprovers;
      req.notes.push_back(base::Sprintf("project %q land_policy min_approvers=%d", project, p.MinApprovers));
    }
    if (!p.AllowedLanders.empty()) {
      req.landers.push_back(p.AllowedLanders);
      req.notes.push_back(base::Sprintf("project %q land_policy allowed_landers=%v", project, p.AllowedLanders));
    }
  }
  auto land = landConfigForParent(s, ctx, parent);
  if (!land) return Fail(land.error());
  if (land->config) {
    const config::LandConfig& c = *land->config;
    if (req.approvals < c.MinApprovers) {
      req.approvals = c.MinApprovers;
      req.notes.push_back(
          base::Sprintf("pipeline %q land_config min_approvers=%d", land->template_name, c.MinApprovers));
    }
    if (!c.AllowedLanders.empty()) {
      req.landers.push_back(c.AllowedLanders);
      req.notes.push_back(
          base::Sprintf("pipeline %q land_config allowed_landers=%v", land->template_name, c.AllowedLanders));
    }
  }
  return req;
}

// A refusal is a successful result holding false and a text; the error side means the question
// could not be answered. Callers have to tell the two apart.
Result<LandVerdict> LandAllowed(Store& s, const base::Context& ctx, std::string_view project, std::string_view parent,
                                std::string_view principal_name, std::string_view principal_role) {
  auto req = resolveLandRequirements(s, ctx, project, parent);
  if (!req) return Fail(req.error());
  // With nothing required, the landing commit is never looked up, so a parent that has none can
  // still pass here.
  if (req->approvals == 0 && req->landers.empty()) return LandVerdict{true, ""};
  // The notes on which rules are in force go to the log alone; the caller gets the bare verdict
  // text.
  auto refuse = [&](std::string verdict) {
    base::Logf("land refused for %s in project %q: %s (in force: %s)", parent, project, verdict,
               base::JoinStrings(req->notes, "; "));
    return LandVerdict{false, std::move(verdict)};
  };
  for (const std::vector<std::string>& list : req->landers) {
    // Name or role is enough for one list, but one list that admits neither refuses the land. The
    // empty checks keep a missing name or role from matching an empty list entry.
    bool belongs = (!principal_name.empty() && Contains(list, principal_name)) ||
                   (!principal_role.empty() && Contains(list, principal_role));
    if (!belongs)
      return refuse(base::Sprintf("principal %q is not permitted to land in project %q", principal_name, project));
  }
  if (req->approvals > 0) {
    auto landing = LandingSHAForParent(s, ctx, parent);
    if (!landing) return Fail(landing.error());
    auto counts = countApprovals(s, ctx, parent, *landing);
    if (!counts) return Fail(counts.error());
    if (counts->counting < req->approvals) {
      if (counts->other > 0)
        base::Logf(
            "land refused for %s: %d approval(s) not counted because they are for a commit other than the "
            "landing commit %s",
            parent, counts->other, *landing);
      // IsApproverCountRefusal recognises this wording by its start. With 2 required, 1 counting
      // and 1 given for another commit, the text is "needs 2 approver(s), has 1".
      return refuse(base::Sprintf("needs %d approver(s), has %d", req->approvals, counts->counting));
    }
  }
  return LandVerdict{true, ""};
}

}  // namespace zk::store
