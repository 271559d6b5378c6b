/*
 * Answers the policy, denied-identity and playbook requests. Each handler settles the project or
 * task, calls the store picked by StoreFor for the request, and turns the result into JSON or a
 * failure answer. Operators and runners read the same policy row through different views. The
 * playbook handler also parses a size limit and loads lessons from a directory.
 */
#include "store/fleet/policy.h"
#include "api/policy_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "playbook/playbook.h"
#include "store/land/land.h"
#include "store/store.h"
#include "store/tasks/tasks.h"
#include "wire/evidence.h"
#include "wire/task.h"

namespace zk::api {

namespace json = base::json;

namespace {

// Used on writes and reads alike, so a row saved without a project is found again by a request
// that names none or says "default".
std::string policyProject(std::string project) { return project.empty() ? "default" : project; }

}  // namespace

void setPolicy(Server& s, Request& r, Response& w) {
  zk::wire::ProjectPolicy body;
  // readJSONBody has already answered when it returns false; writing to w again would spoil that
  // answer.
  if (!readJSONBody(r, w, body)) return;
  body.Project = policyProject(body.Project);
  if (auto res = zk::store::SetProjectPolicy(*s.StoreFor(r), r.ctx, body.Project, body.LocalOnly, body.CommandMode,
                                             body.AllowedCommands);
      !res) {
    // A refusal by the store, such as strict mode with an empty allowlist, reaches the client as a
    // 400.
    return writeFailure(w, res.error(), {}, {400});
  }
  writeJSONObject(w, 200,
                  [&](json::ObjectWriter& o) { o.Field("project", body.Project).Field("localOnly", body.LocalOnly); });
}

void getPolicy(Server& s, Request& r, Response& w) {
  const std::string project = policyProject(r.Query("project"));
  auto policy = zk::store::GetProjectPolicy(*s.StoreFor(r), r.ctx, project);
  if (!policy) return writeFailure(w, policy.error());
  // Two layers: a failed lookup was answered above, and an empty optional here means no row, shown
  // as configured=false. The && keeps the dereference from touching an empty value.
  writeJSON(w, 200, zk::wire::PolicyView{project, policy->has_value(), policy->has_value() && (*policy)->LocalOnly});
}

void deletePolicy(Server& s, Request& r, Response& w) {
  if (auto res = zk::store::DeleteProjectPolicy(*s.StoreFor(r), r.ctx, policyProject(r.Query("project"))); !res) {
    return writeFailure(w, res.error());
  }
  w.SetStatus(204);
}

void runnerPolicy(Server& s, Request& r, Response& w) {
  auto policy = zk::store::GetProjectPolicy(*s.StoreFor(r), r.ctx, policyProject(r.Query("project")));
  if (!policy) return writeFailure(w, policy.error());
  // Without a row the default policy stands in, so the runner gets an empty commandMode, not an
  // error.
  zk::wire::ProjectPolicy p = policy->value_or(zk::wire::ProjectPolicy{});
  // No list is null, the permissive answer runners expect.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("commandMode", p.CommandMode).Field("allowedCommands", nullWhenEmpty(p.AllowedCommands));
  });
}

void setDeniedIdentity(Server& s, Request& r, Response& w) {
  zk::wire::DeniedIdentity body;
  if (!readJSONBody(r, w, body)) return;
  body.Project = policyProject(body.Project);
  if (auto res = zk::store::AddDeniedIdentity(*s.StoreFor(r), r.ctx, body.Project, body.Email); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("project", body.Project).Field("added", true); });
}

void getDeniedIdentities(Server& s, Request& r, Response& w) {
  const std::string project = policyProject(r.Query("project"));
  auto denied = zk::store::DeniedIdentities(*s.StoreFor(r), r.ctx, project);
  if (!denied) return writeFailure(w, denied.error());
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("project", project).Field("denied", *denied); });
}

void deleteDeniedIdentity(Server& s, Request& r, Response& w) {
  const std::string project = policyProject(r.Query("project"));
  if (auto res = zk::store::RemoveDeniedIdentity(*s.StoreFor(r), r.ctx, project, r.Query("email")); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  // Says removed even when the address was not on the list, so the request can be repeated.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("project", project).Field("removed", true); });
}

void taskPlaybook(Server& s, Request& r, Response& w) {
  const std::string& dir = s.Options().PlaybookDir;
  // Checked before the task is looked up, so without a directory the answer is the same for any
  // id.
  if (dir.empty()) {
    return writeError(w, 404, "playbook retrieval is not configured on this coordinator: no playbook directory is set");
  }
  const std::string id = r.PathValue("id");
  auto task = zk::store::GetTaskSummary(*s.StoreFor(r), r.ctx, id);
  if (!task) {
    return writeFailure(w, base::Errorf("looking up task %q: %w", id, task.error()),
                        {notFound(base::Sprintf("no such task %q", id))});
  }
  // 0 stands for "not given" and leaves the cap to Select. A negative number parses here and is
  // refused there.
  int64_t max_bytes = 0;
  if (const std::string text = r.Query("max-bytes"); !text.empty()) {
    auto n = base::Atoi(text);
    if (!n) return writeError(w, 400, base::Sprintf("max-bytes %q is not a number", text));
    max_bytes = *n;
  }
  auto corpus = playbook::Load(dir);
  if (!corpus) {
    // A corpus that does not load is the server's trouble, hence 500; a selection that fails is
    // put down to the request's stage, role or size, hence 400.
    return writeError(w, 500, base::Sprintf("the playbook corpus at %s does not load:\n%v", dir, corpus.error()));
  }
  auto selection = playbook::Select(*corpus, task->Tags, r.Query("stage"), r.Query("role"), max_bytes);
  if (!selection) return writeError(w, 400, selection.error().Message());
  writeJSON(w, 200, *selection);
}

}  // namespace zk::api
