// Redmine issues of one project, narrowed by raw extra query parameters.
#include <algorithm>

#include "base/format.h"
#include "tracker/tracker_internal.h"

namespace zk::tracker {

namespace {

// Lists the open issues of a Redmine project and updates single issues. Search maps each issue to
// an Item, with the numeric id as decimal text that the write calls later put into the issue's
// path. Comments and status changes are both a PUT to that same path and differ only in the field
// they send. A status change first needs a GET, since Redmine takes a status id while the caller
// gives a name.
struct rmName {
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, rmName& n) {
  io.Field("name", n.Name);
}

struct rmIssue {
  int64_t ID = 0;
  std::string Subject;
  rmName Status;
};
template <class Io>
void JSONFields(Io& io, rmIssue& i) {
  io.Field("id", i.ID);
  io.Field("subject", i.Subject);
  io.Field("status", i.Status);
}

struct rmIssues {
  std::vector<rmIssue> Issues;
};
template <class Io>
void JSONFields(Io& io, rmIssues& i) {
  io.Field("issues", i.Issues);
}

struct rmStatus {
  int64_t ID = 0;
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, rmStatus& s) {
  io.Field("id", s.ID);
  io.Field("name", s.Name);
}

struct rmStatuses {
  std::vector<rmStatus> IssueStatuses;
};
template <class Io>
void JSONFields(Io& io, rmStatuses& s) {
  io.Field("issue_statuses", s.IssueStatuses);
}

authHook redmineAuth(const Config& cfg) {
  // The key is sent bare in Redmine's own header, without a scheme word such as "Bearer".
  return [token = cfg.Token](httpc::Request& req) { setHeader(req, "X-Redmine-API-Key", token); };
}

class redmineProvider final : public Provider {
 public:
  std::string Name() const override { return "redmine"; }

  Result<std::vector<Item>> Search(const Context& ctx, const Config& cfg) const override {
    // Redmine is hosted by its users, so there is no public base to fall back on. Without this
    // check an empty BaseURL would give a URL that starts at "/issues.json".
    if (cfg.BaseURL.empty() || cfg.Query.empty()) {
      return base::Fail(base::NewError("redmine: baseUrl and query (project id) required"));
    }
    std::string url = base::Sprintf("%s/issues.json?project_id=%s&status_id=open", redmineBase(cfg), cfg.Query);
    // Label is ready-made query text and is added as it stands: "tracker_id=2" ends the URL in
    // "&status_id=open&tracker_id=2". Its values must therefore already be escaped.
    if (!cfg.Label.empty()) url += "&" + cfg.Label;
    rmIssues answer;
    auto r = httpJSON(ctx, "GET", url, std::nullopt, &answer, redmineAuth(cfg));
    if (!r) return base::Fail(r.error());
    std::vector<Item> items;
    for (const auto& i : answer.Issues) items.push_back({std::to_string(i.ID), i.Subject, i.Status.Name});
    return items;
  }

  Result<> AddComment(const Context& ctx, const Config& cfg, std::string_view id,
                      std::string_view text) const override {
    auto issue = pathSegment("redmine", "item id", id);
    if (!issue) return base::Fail(issue.error());
    // Redmine adds a comment as the notes of an issue update, hence a PUT on the issue and not a
    // POST of a new object.
    auto body = jsonObject({{"issue", jsonObject({{"notes", json::Value::String(std::string(text))}})}});
    return httpJSON(ctx, "PUT", base::Sprintf("%s/issues/%s.json", redmineBase(cfg), *issue), jsonBody(body),
                    redmineAuth(cfg));
  }

  // The first issue status of exactly that name.
  Result<> SetStatus(const Context& ctx, const Config& cfg, std::string_view id,
                     std::string_view status) const override {
    // Tested before the status list is fetched, so a refused id costs no request.
    auto issue = pathSegment("redmine", "item id", id);
    if (!issue) return base::Fail(issue.error());
    rmStatuses statuses;
    auto r = httpJSON(ctx, "GET", redmineBase(cfg) + "/issue_statuses.json", std::nullopt, &statuses, redmineAuth(cfg));
    if (!r) return base::Fail(r.error());
    // The comparison is case-sensitive: "closed" does not find "Closed". An empty answer leaves
    // the list empty and so ends in the error below, before anything is changed.
    auto it = std::ranges::find_if(statuses.IssueStatuses, [&](const rmStatus& s) { return s.Name == status; });
    if (it == statuses.IssueStatuses.end())
      return base::Fail(base::Errorf("redmine: no issue status named %q", status));
    // If the matching status has id 5, the body is {"issue":{"status_id":5}}.
    auto body = jsonObject({{"issue", jsonObject({{"status_id", json::Value::Int(it->ID)}})}});
    return httpJSON(ctx, "PUT", base::Sprintf("%s/issues/%s.json", redmineBase(cfg), *issue), jsonBody(body),
                    redmineAuth(cfg));
  }
};

}  // namespace

std::string redmineBase(const Config& cfg) { return base::TrimRight(cfg.BaseURL, '/'); }

const Provider& redmineConnector() {
  // One instance for the whole run; the registry keeps a pointer to it.
  static const redmineProvider p;
  return p;
}

}  // namespace zk::tracker
