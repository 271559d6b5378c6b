/*
 * Answers the project and protocol requests by checking their input and calling the store that
 * StoreFor picks for the request. A handler returns at its first failure, with the error already
 * written, and sets its success status last. Retire, reactivate, delete and the config read look
 * the project up through projectOrAnswer, so an unknown name ends in a 404 before anything is
 * written; the config write leaves that to the store's own error. A project has to be retired
 * before it can be deleted.
 */
#include <optional>

#include "api/auth_internal.h"
#include "api/projects_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "store/projects/projects.h"
#include "store/store.h"
#include "wire/project.h"

namespace zk::api {

namespace json = base::json;

namespace {

// A delivery that is absent (or null) leaves the stored one; an empty one
// goes back to pushing branches.
struct projectConfigRequest {
  // These three are plain strings, so a missing key and an empty value look the same here. As the
  // Config test shows, either one keeps the stored value.
  std::string RepoURL;
  std::string BaseRef;
  std::string BuildTest;
  std::optional<std::string> Delivery;
};

template <class Io>
void JSONFields(Io& io, projectConfigRequest& c) {
  io.Field("repoUrl", c.RepoURL);
  io.Field("baseRef", c.BaseRef);
  io.Field("buildTest", c.BuildTest);
  io.Field("delivery", c.Delivery);
}

// The named project; nullopt once a failed read or a missing row is
// answered.
std::optional<zk::wire::Project> projectOrAnswer(Server& s, Request& r, Response& w, const std::string& name) {
  auto p = zk::store::GetProject(*s.StoreFor(r), r.ctx, name);
  const zk::wire::Project* found = foundOr404(w, p, base::Sprintf("project %q not found", name));
  // The 404 or the failure is already written at this point, so a caller that gets nullopt must
  // return without touching the response.
  if (!found) return std::nullopt;
  return *found;
}

// An admin's projects, and every project with authentication off, are
// served by the repository derived from the default forge; a user's not.
zk::store::ProjectMaker projectMaker(const Server& s, const Request& r) {
  return callerIsAdmin(s, r) ? zk::store::ProjectMaker::Admin : zk::store::ProjectMaker::User;
}

}  // namespace

// Creating a name that already exists also gives 204 and leaves that project's status alone, even
// when it is retired.
void createProject(Server& s, Request& r, Response& w) {
  zk::wire::ProjectCreation body;
  if (!readJSONBody(r, w, body)) return;
  // Tested here so that an empty name gets its own short message instead of the store's text on
  // which names are valid.
  if (body.Name.empty()) return writeError(w, 400, "missing name");
  // An invalid name is the caller's to mend (400), not a failure.
  if (auto res = zk::store::CreateProject(*s.StoreFor(r), r.ctx, body.Name, projectMaker(s, r)); !res) {
    return writeFailure(w, res.error(), {missingRow()});
  }
  w.SetStatus(204);
}

void listProjects(Server& s, Request& r, Response& w) {
  auto projects = zk::store::ListProjects(*s.StoreFor(r), r.ctx);
  if (!projects) return writeFailure(w, projects.error());
  writeJSON(w, 200, *projects);
}

void retireProject(Server& s, Request& r, Response& w) {
  const std::string name = r.PathValue("name");
  if (name == "default") return writeError(w, 400, "the default project cannot be retired");
  // Only existence matters here. The status is not looked at, so retiring a retired project is
  // written again and gives 204.
  if (!projectOrAnswer(s, r, w, name)) return;
  if (auto res = zk::store::SetProjectStatus(*s.StoreFor(r), r.ctx, name, "retired"); !res) {
    return writeFailure(w, res.error());
  }
  w.SetStatus(204);
}

void reactivateProject(Server& s, Request& r, Response& w) {
  const std::string name = r.PathValue("name");
  auto project = projectOrAnswer(s, r, w, name);
  if (!project) return;
  // An active project is left unwritten but still answered with 204, so repeating the request
  // changes nothing.
  if (project->Status != "active") {
    if (auto res = zk::store::SetProjectStatus(*s.StoreFor(r), r.ctx, name, "active"); !res) {
      return writeFailure(w, res.error());
    }
  }
  w.SetStatus(204);
}

void deleteProject(Server& s, Request& r, Response& w) {
  const std::string name = r.PathValue("name");
  if (name == "default") return writeError(w, 400, "the default project cannot be deleted");
  auto project = projectOrAnswer(s, r, w, name);
  if (!project) return;
  // The status comes from the row just looked up: an active project stops here with 409, before
  // the store is asked to delete.
  if (project->Status != "retired") return writeError(w, 409, "project must be retired before it can be deleted");
  // Live work refused by the store is a conflict (409) in its own words.
  if (auto res = zk::store::DeleteProject(*s.StoreFor(r), r.ctx, name); !res)
    return writeFailure(w, res.error(), {missingRow()});
  w.SetStatus(204);
}

void getProjectConfig(Server& s, Request& r, Response& w) {
  auto project = projectOrAnswer(s, r, w, r.PathValue("name"));
  if (!project) return;
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("name", project->Name)
        .Field("repoUrl", project->RepoURL)
        .Field("baseRef", project->BaseRef)
        .Field("buildTest", project->BuildTest)
        .Field("delivery", project->Delivery);
  });
}

void setProjectConfig(Server& s, Request& r, Response& w) {
  projectConfigRequest body;
  if (!readStoredTextBody(r, w, body)) return;
  // Checked before either write below, so a bad delivery such as "push" leaves the repository
  // settings sent with it unstored too.
  if (body.Delivery && !body.Delivery->empty() && *body.Delivery != "bundle") {
    return writeError(w, 400, base::Sprintf("unknown delivery %q (want %q or %q)", *body.Delivery, "", "bundle"));
  }
  const std::string name = r.PathValue("name");
  zk::store::Store& st = *s.StoreFor(r);
  if (auto res = zk::store::SetProjectConfig(st, r.ctx, name, body.RepoURL, body.BaseRef, body.BuildTest); !res) {
    // There is no lookup first: an unknown project comes back as the store's error and is answered
    // with 404, even when the body is just {}.
    return writeFailure(w, res.error(), {}, {404});
  }
  // The test is for presence, not for emptiness: "" must get through to reset the delivery, while
  // null or a missing key skips the write.
  if (body.Delivery) {
    if (auto res = zk::store::SetProjectDelivery(st, r.ctx, name, *body.Delivery); !res) {
      return writeFailure(w, res.error(), {}, {404});
    }
  }
  w.SetStatus(204);
}

void getProtocol(Server& s, Request& r, Response& w) {
  const std::string project = r.Query("project");
  if (project.empty()) return writeError(w, 400, "missing project");
  // The name is not checked for existence: a project without a protocol reads as 200 with empty
  // content.
  auto content = zk::store::GetProtocol(*s.StoreFor(r), r.ctx, project);
  if (!content) return writeFailure(w, content.error());
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("project", project).Field("content", *content); });
}

void setProtocol(Server& s, Request& r, Response& w) {
  const std::string project = r.Query("project");
  // Comes before the body is read, so a request without a project gets this message whatever its
  // body holds.
  if (project.empty()) return writeError(w, 400, "missing project");
  zk::wire::ProtocolPost body;
  if (!readStoredTextBody(r, w, body)) return;
  // The store creates a missing project, so an invalid name is refused (400).
  if (auto res = zk::store::SetProtocol(*s.StoreFor(r), r.ctx, project, body.Content, projectMaker(s, r)); !res) {
    return writeFailure(w, res.error(), {missingRow()});
  }
  w.SetStatus(204);
}

}  // namespace zk::api
