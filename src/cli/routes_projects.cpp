/*
 * Carries out the project calls by building a path from the project's name and handing it to
 * doJSON or callOf with the expected status. Reads decode into a local value and label their
 * errors with prefixed; changes return the helper's result directly and expect 204. Both config
 * getters share projectConfig, so the key names of the config answer are written in one place. In
 * the protocol calls the project goes in the query string, not in the path.
 */
#include "cli/routes_projects.h"

#include <map>

#include "base/url.h"
#include "cli/client_internal.h"

namespace zk::cli {

namespace {

struct contentAnswer {
  std::string Content;
};
template <class Io>
void JSONFields(Io& io, contentAnswer& r) {
  io.Field("content", r.Content);
}

// Reads the settings as a map of strings and picks out four keys; other keys in the answer are
// dropped.
Result<ProjectConfig> projectConfig(const Client& c, const base::Context& ctx, const std::string& name) {
  std::map<std::string, std::string> out;
  if (auto r = doJSON(c, ctx, "GET", "/projects/" + client::Segment(name) + "/config", kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("get project config", r.error()));
  }
  // operator[] inserts an empty string for a missing key, so an answer with only baseRef set to
  // main gives BaseRef main and three empty fields. The values are matched to ProjectConfig's
  // fields by position, so reordering that struct would silently mix them up.
  return ProjectConfig{out["repoUrl"], out["baseRef"], out["buildTest"], out["delivery"]};
}

}  // namespace

Result<std::vector<wire::Project>> ListProjects(const Client& c, const base::Context& ctx) {
  std::vector<wire::Project> out;
  if (auto r = doJSON(c, ctx, "GET", "/projects", kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("list projects", r.error()));
  }
  return out;
}

Result<> CreateProject(const Client& c, const base::Context& ctx, const std::string& name) {
  const wire::ProjectCreation body{name};
  return callOf(c, ctx, "POST", "/projects", &body, "", 204);
}

Result<> RetireProject(const Client& c, const base::Context& ctx, const std::string& name) {
  // The error is returned without a label of its own, as in the other calls here that change a
  // project.
  return doJSON(c, ctx, "POST", "/projects/" + client::Segment(name) + "/retire", kNoBody, kNoAnswer, 204);
}

Result<> ReactivateProject(const Client& c, const base::Context& ctx, const std::string& name) {
  return doJSON(c, ctx, "POST", "/projects/" + client::Segment(name) + "/reactivate", kNoBody, kNoAnswer, 204);
}

Result<> DeleteProject(const Client& c, const base::Context& ctx, const std::string& name) {
  return doJSON(c, ctx, "DELETE", "/projects/" + client::Segment(name), kNoBody, kNoAnswer, 204);
}

Result<> SetProjectConfig(const Client& c, const base::Context& ctx, const std::string& name,
                          const std::optional<std::string>& repo_url, const std::optional<std::string>& base_ref,
                          const std::optional<std::string>& build_test, const std::optional<std::string>& delivery) {
  // An unset optional leaves its key out, which is different from sending an empty string. With
  // only base_ref set to main, the body is an object with the single key baseRef.
  auto body = jsonObject([&](base::json::ObjectWriter& o) {
    if (delivery) o.Field("delivery", *delivery);
    if (repo_url) o.Field("repoUrl", *repo_url);
    if (base_ref) o.Field("baseRef", *base_ref);
    if (build_test) o.Field("buildTest", *build_test);
  });
  return doJSON(c, ctx, "POST", "/projects/" + client::Segment(name) + "/config", &body, kNoAnswer, 204);
}

Result<ProjectConfig> GetProjectConfig(const Client& c, const base::Context& ctx, const std::string& name) {
  return projectConfig(c, ctx, name);
}

// Fetches the whole config to return one field, so a caller who needs other settings too should
// call GetProjectConfig once. A failure carries the label "get project config".
Result<std::string> GetProjectDelivery(const Client& c, const base::Context& ctx, const std::string& name) {
  auto got = projectConfig(c, ctx, name);
  if (!got) return base::Fail(got.error());
  return got->Delivery;
}

Result<std::string> GetProtocol(const Client& c, const base::Context& ctx, const std::string& project) {
  contentAnswer out;
  if (auto r = doJSON(c, ctx, "GET", "/protocol?project=" + base::QueryEscape(project), kNoBody, &out, 200); !r) {
    return base::Fail(prefixed("get protocol", r.error()));
  }
  return out.Content;
}

Result<> SetProtocol(const Client& c, const base::Context& ctx, const std::string& project,
                     const std::string& content) {
  // The body holds the text alone; the project it belongs to is named in the query of the next
  // call.
  const wire::ProtocolPost body{content};
  return doJSON(c, ctx, "PUT", "/protocol?project=" + base::QueryEscape(project), &body, kNoAnswer, 204);
}

}  // namespace zk::cli
