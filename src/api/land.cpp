/*
 * Serves the routes for landing a task, approving a landing, and reading or changing the land
 * capability and a project's land policy. The handlers hold no state: they decode the request,
 * pass it to the land package or the store, and write the outcome as JSON. Results of the land
 * package carry their own HTTP status and text, while store errors go through writeFailure, with
 * 400 added where a client's value may be refused. Project routes treat an empty project as
 * "default" before they reach the store.
 */
#include "api/land_internal.h"

#include <optional>

#include "api/audit_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/text.h"
#include "land/land.h"
#include "store/land/land.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tasks/tasks.h"
#include "wire/evidence.h"

namespace zk::api {

namespace json = base::json;

namespace {

// Keys decoded before a type error stay; a body that is not JSON at all, or
// none, leaves every key unset.
zk::wire::LandPost readLandRequest(Request& r) {
  // Returned with its defaults when the body cannot be read, so landTask goes on instead of
  // answering 400 as the readJSONBody handlers do.
  zk::wire::LandPost out;
  auto body = r.Body();
  if (!body) return out;
  json::Decoder d(*body);
  (void)d.Decode(out);
  return out;
}

std::string projectOrDefault(std::string project) { return project.empty() ? "default" : project; }

void writeLandCapState(Response& w, const std::string& capability) {
  writeJSON(w, 200, zk::wire::LandCapability{capability});
}

}  // namespace

void landTask(Server& s, Request& r, Response& w) {
  const zk::wire::LandPost body = readLandRequest(r);
  const std::string id = r.PathValue("id");
  // Declared first so that it reads the answer last, on every way out.
  std::optional<autoLandRecorder> recorder;
  // Only automatic landings are recorded. The recorder is tied to w, so both returns below write
  // their answer before it goes out of scope.
  if (body.Auto) recorder.emplace(s.StoreFor(r), id, w);
  land::LandResult res = land::Land(*s.StoreFor(r), r.ctx,
                                    {.TaskID = id,
                                     .Branch = body.Branch,
                                     .Base = body.Base,
                                     .Force = body.Force,
                                     .Squash = body.Squash,
                                     .HeadSHA = body.HeadSHA,
                                     .Auto = body.Auto,
                                     .Caller = PrincipalFrom(r)});
  // Any status but 200 comes with a text for the client; the fields of the result are used only on
  // 200.
  if (res.Status != 200) return writeError(w, res.Status, res.Text);
  writeJSON(w, 200, zk::wire::LandAnswer{res.Result, res.Merged, res.Branch, "", res.Warning});
}

void approveForLand(Server& s, Request& r, Response& w) {
  zk::wire::LandApprovalPost body;
  if (!readJSONBody(r, w, body)) return;
  // The approver's name comes from the authenticated caller, not from the body, so a client cannot
  // approve under another name. The audit row is made for a 200 before the outcome is known and
  // handed over with the approval.
  land::ApprovalResult res = land::ApproveForLand(
      *s.StoreFor(r), r.ctx,
      {.Parent = r.PathValue("id"), .SHA = body.SHA, .Approver = PrincipalFrom(r).Name, .Audit = auditRowFor(r, 200)});
  if (res.Status != 200) return writeError(w, res.Status, res.Text);
  writeJSON(w, 200, zk::wire::LandApproval{res.Parent, res.Approver, res.SHA, res.Approvals});
}

void getLandCapability(Server& s, Request& r, Response& w) {
  auto cap = zk::store::LandTaskCapability(*s.StoreFor(r), r.ctx);
  if (!cap) return writeFailure(w, cap.error());
  writeLandCapState(w, *cap);
}

void setLandCapability(Server& s, Request& r, Response& w) {
  zk::wire::LandCapabilityPost body;
  if (!readJSONBody(r, w, body)) return;
  // Capability is optional, so a missing field differs from an empty one: {} is refused here,
  // while {"capability":""} goes on and turns the emission off.
  if (!body.Capability) {
    writeError(w, 400,
               "land-capability: the \"capability\" field is required. To turn land-task emission OFF, send it "
               "explicitly as \"\" \u2014 omitting it is refused so that a malformed or wrong-shaped body cannot "
               "disable the land stage silently.");
    return;
  }
  // Trimmed before it is stored, so a value of blanks alone also counts as empty and turns the
  // emission off. The answer shows the trimmed value.
  std::string cap = base::TrimSpace(*body.Capability);
  if (auto res = zk::store::SetLandTaskCapability(*s.StoreFor(r), r.ctx, cap); !res)
    return writeFailure(w, res.error(), {}, {400});
  writeLandCapState(w, cap);
}

void setLandPolicy(Server& s, Request& r, Response& w) {
  zk::wire::LandPolicy body;
  if (!readJSONBody(r, w, body)) return;
  // Done on the body itself, so the store and the answer name the same project.
  body.Project = projectOrDefault(body.Project);
  if (auto res = zk::store::SetLandPolicy(*s.StoreFor(r), r.ctx, body.Project, body.MinApprovers, body.AllowedLanders,
                                          body.Effect);
      !res) {
    writeFailure(w, res.error(), {}, {400});
    return;
  }
  // Confirms only the project and the number of approvers; allowed landers and effect can be read
  // through getLandPolicy.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("project", body.Project).Field("minApprovers", body.MinApprovers);
  });
}

void setLandEffect(Server& s, Request& r, Response& w) {
  zk::wire::LandEffect body;
  if (!readJSONBody(r, w, body)) return;
  body.Project = projectOrDefault(body.Project);
  if (auto res = zk::store::SetLandEffect(*s.StoreFor(r), r.ctx, body.Project, body.Effect); !res)
    return writeFailure(w, res.error(), {}, {400});
  // Echoes the whole body after the project was filled in, so a post without one is answered with
  // "default".
  writeJSON(w, 200, body);
}

void getLandPolicy(Server& s, Request& r, Response& w) {
  const std::string project = projectOrDefault(r.Query("project"));
  auto policy = zk::store::GetLandPolicy(*s.StoreFor(r), r.ctx, project);
  if (!policy) return writeFailure(w, policy.error());
  // A project without a policy shows the default values. The has_value() flag in the answer is
  // what tells it apart from a stored policy with the same values.
  zk::wire::LandPolicy p = policy->value_or(zk::wire::LandPolicy{});
  writeJSON(w, 200,
            zk::wire::LandPolicyView{project, policy->has_value(), p.MinApprovers, nullWhenEmpty(p.AllowedLanders),
                                     p.Effect});
}

void deleteLandPolicy(Server& s, Request& r, Response& w) {
  // An empty or missing project in the query deletes the policy of "default", not those of all
  // projects.
  if (auto res = zk::store::DeleteLandPolicy(*s.StoreFor(r), r.ctx, projectOrDefault(r.Query("project"))); !res)
    return writeFailure(w, res.error());
  w.SetStatus(204);
}

}  // namespace zk::api
