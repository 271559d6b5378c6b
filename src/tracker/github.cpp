// GitHub issues of one repository (pull requests left out).
#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// One element of the issue list. GitHub's issues endpoint returns pull requests as well, which is
// why the flag is needed.
struct ghIssue {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  bool PullRequest = false;  // the member is there and not null
};
// Read by hand because the presence of pull_request matters and not its content: the value is
// taken raw and dropped, and an absent or null member leaves the flag false.
void ReadJSON(json::ObjectReader& r, ghIssue& i) {
  r.Field("number", i.Number);
  r.Field("title", i.Title);
  r.Field("state", i.State);
  json::RawMessage pr;
  i.PullRequest = r.Field("pull_request", pr) == json::Presence::Present;
}

struct ghRepoName {
  std::string Owner;
  std::string Repo;
};

// Owner and name, split at the first "/"; a further "/" stays in the name.
Result<ghRepoName> ghRepo(const Config& cfg) {
  const std::string q = base::TrimSpace(cfg.Query);
  const size_t slash = q.find('/');
  // Both halves must be non-empty. "/repo" has its slash at 0 and "owner/" has it at the last
  // position, so both are refused, as is a query without a slash.
  if (slash == std::string::npos || slash == 0 || slash + 1 == q.size()) {
    return base::Fail(base::NewError("github: query must be owner/repo"));
  }
  return ghRepoName{q.substr(0, slash), q.substr(slash + 1)};
}

authHook ghAuth(const Config& cfg) {
  // The hook holds its own copy of the token, so it doesn't depend on cfg staying alive.
  return [token = cfg.Token](httpc::Request& req) {
    setHeader(req, "Authorization", "Bearer " + token);
    setHeader(req, "X-GitHub-Api-Version", "2022-11-28");
  };
}

class githubProvider final : public Provider {
 public:
  std::string Name() const override { return "github"; }

  // Asks for one page of up to 100 open issues. Pull requests take up places in that page before
  // they are dropped, so fewer items can come back.
  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    auto repo = ghRepo(cfg);
    if (!repo) return base::Fail(repo.error());
    std::string params;
    // The label is escaped because it lands in a query string, and its trailing "&" lets the fixed
    // parameters follow with or without it.
    if (!cfg.Label.empty()) params = "labels=" + base::QueryEscape(cfg.Label) + "&";
    params += "per_page=100&state=open";
    std::vector<ghIssue> answer;
    auto r =
        httpJSON(ctx, "GET", base::Sprintf("%s/repos/%s/%s/issues?%s", ghBase(cfg), repo->Owner, repo->Repo, params),
                 std::nullopt, &answer, ghAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& i : answer) {
      if (i.PullRequest) continue;
      items.push_back({std::to_string(i.Number), i.Title, i.State});
    }
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto repo = ghRepo(cfg);
    if (!repo) return base::Fail(repo.error());
    // The id becomes part of the path, so it is checked and encoded first; a refused id returns
    // before any request.
    auto issue = pathSegment("github", "item id", id);
    if (!issue) return base::Fail(issue.error());
    return httpJSON(ctx, "POST",
                    base::Sprintf("%s/repos/%s/%s/issues/%s/comments", ghBase(cfg), repo->Owner, repo->Repo, *issue),
                    jsonBody(jsonObject({{"body", json::Value::String(std::string(text))}})), ghAuth(cfg));
  }

  // Any name but "open" closes, so both sync statuses close unless one is
  // configured as "open".
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    auto repo = ghRepo(cfg);
    if (!repo) return base::Fail(repo.error());
    auto issue = pathSegment("github", "item id", id);
    if (!issue) return base::Fail(issue.error());
    // The comparison is exact: "Done" becomes "closed", and so does "Open" with a capital.
    const std::string state = status == "open" || status == "closed" ? std::string(status) : "closed";
    return httpJSON(ctx, "PATCH",
                    base::Sprintf("%s/repos/%s/%s/issues/%s", ghBase(cfg), repo->Owner, repo->Repo, *issue),
                    jsonBody(jsonObject({{"state", json::Value::String(state)}})), ghAuth(cfg));
  }
};

}  // namespace

std::string ghBase(const Config& cfg) {
  return cfg.BaseURL.empty() ? std::string(kGithubPublicBase) : base::TrimRight(cfg.BaseURL, '/');
}

const Provider& githubConnector() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const githubProvider p;
  return p;
}

}  // namespace zk::tracker
