// GitLab issues of one project, named by id or by its path.
#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// iid is the number within the project, which GitLab's issue paths take, and not the id that is
// unique across the whole instance.
struct glIssue {
  int64_t IID = 0;
  std::string Title;
  std::string State;
};
template <class Io>
void JSONFields(Io& io, glIssue& i) {
  io.Field("iid", i.IID);
  io.Field("title", i.Title);
  io.Field("state", i.State);
}

// The project as one path segment: a group path's "/" goes as %2F.
Result<std::string> glProject(const Config& cfg) { return pathSegment("gitlab", "query", base::TrimSpace(cfg.Query)); }

authHook glAuth(const Config& cfg) {
  // GitLab takes the bare token in a header of its own, with no scheme word before it. The token
  // is copied into the hook.
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "PRIVATE-TOKEN", token); };
}

class gitlabProvider final : public Provider {
 public:
  std::string Name() const override { return "gitlab"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    auto project = glProject(cfg);
    if (!project) return base::Fail(project.error());
    // An empty project would leave "/projects//issues", so the search stops with a text that says
    // what the query should hold.
    if (project->empty()) return base::Fail(base::NewError("gitlab: query must be the project id or path"));
    std::string params;
    if (!cfg.Label.empty()) params = "labels=" + base::QueryEscape(cfg.Label) + "&";
    // GitLab's word for the state is "opened", where GitHub says "open".
    params += "per_page=100&state=opened";
    std::vector<glIssue> answer;
    // With the query "group/app" and the label "bug", the target ends in
    // /projects/group%2Fapp/issues?labels=bug&per_page=100&state=opened. One page is read, so at
    // most 100 items come back.
    auto r = httpJSON(ctx, "GET", base::Sprintf("%s/projects/%s/issues?%s", glBase(cfg), *project, params),
                      std::nullopt, &answer, glAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& i : answer) items.push_back({std::to_string(i.IID), i.Title, i.State});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto project = glProject(cfg);
    if (!project) return base::Fail(project.error());
    // Project and issue are both settled before the request, so a bad id sends nothing.
    auto issue = pathSegment("gitlab", "item id", id);
    if (!issue) return base::Fail(issue.error());
    return httpJSON(ctx, "POST", base::Sprintf("%s/projects/%s/issues/%s/notes", glBase(cfg), *project, *issue),
                    jsonBody(jsonObject({{"body", json::Value::String(std::string(text))}})), glAuth(cfg));
  }

  // Any name but "reopen" closes.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto project = glProject(cfg);
    if (!project) return base::Fail(project.error());
    auto issue = pathSegment("gitlab", "item id", id);
    if (!issue) return base::Fail(issue.error());
    // state_event takes a verb, not the state that Search reports: "closed" and "Done" both turn
    // into "close", and "opened" does too, since just the exact "reopen" reopens.
    const std::string event = status == "close" || status == "reopen" ? std::string(status) : "close";
    return httpJSON(ctx, "PUT", base::Sprintf("%s/projects/%s/issues/%s", glBase(cfg), *project, *issue),
                    jsonBody(jsonObject({{"state_event", json::Value::String(event)}})), glAuth(cfg));
  }
};

}  // namespace

std::string glBase(const Config& cfg) {
  // "/projects" is appended directly, so a configured base has to include the API's path prefix;
  // its trailing slashes are dropped.
  return cfg.BaseURL.empty() ? std::string(kGitlabPublicBase) : base::TrimRight(cfg.BaseURL, '/');
}

const Provider& gitlabConnector() {
  // One shared instance is enough, as the provider has no fields and takes its settings from cfg
  // on each call.
  static const gitlabProvider p;
  return p;
}

}  // namespace zk::tracker
