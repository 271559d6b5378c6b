// The Forgejo and Gitea provider: issues, labels, visibility and commits.
#include "base/format.h"
#include "forge/forgejo_internal.h"

namespace zk::forge {

namespace {

namespace json = base::json;

// A label as a listed issue carries it. The name is enough here, because ListIssuesByLabel matches
// on names.
struct issueLabel {
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, issueLabel& l) {
  io.Field("name", l.Name);
}

// An entry of the repository's own label list. The ID matters because the removal URL takes a
// number while callers pass a name; resolveLabelID maps one to the other.
struct repoLabel {
  int64_t ID = 0;
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, repoLabel& l) {
  io.Field("id", l.ID);
  io.Field("name", l.Name);
}

// An element of the issue list, which on this API can hold pull requests as well. PullRequest and
// Labels serve to filter the element, and the other fields are copied into the Issue handed to the
// caller.
struct listedIssue {
  int64_t Number = 0;
  std::string Title;
  std::string Body;
  std::string HTMLURL;
  std::string UpdatedAt;
  std::optional<json::Value> PullRequest;  // present and not null only on pull requests
  std::vector<issueLabel> Labels;
};
template <class Io>
void JSONFields(Io& io, listedIssue& i) {
  io.Field("number", i.Number);
  io.Field("title", i.Title);
  io.Field("body", i.Body);
  io.Field("html_url", i.HTMLURL);
  io.Field("updated_at", i.UpdatedAt);
  io.Field("pull_request", i.PullRequest);
  io.Field("labels", i.Labels);
}

struct createdIssue {
  std::string HTMLURL;
};
template <class Io>
void JSONFields(Io& io, createdIssue& i) {
  io.Field("html_url", i.HTMLURL);
}

// Visibility has three outcomes: private, public and not stated. A lone bool would read the third
// as public, so the second flag keeps it apart.
struct repository {
  bool Private = false;
  bool PrivateGiven = false;  // present and not null
};
void ReadJSON(json::ObjectReader& r, repository& repo) {
  repo.PrivateGiven = r.Field("private", repo.Private) == json::Presence::Present;
}

struct person {
  std::string Name;
  std::string Email;
};
template <class Io>
void JSONFields(Io& io, person& p) {
  io.Field("name", p.Name);
  io.Field("email", p.Email);
}

struct commitDetail {
  person Author;
  person Committer;
};
template <class Io>
void JSONFields(Io& io, commitDetail& c) {
  io.Field("author", c.Author);
  io.Field("committer", c.Committer);
}

struct compareCommit {
  std::string SHA;
  commitDetail Commit;
};
template <class Io>
void JSONFields(Io& io, compareCommit& c) {
  io.Field("sha", c.SHA);
  io.Field("commit", c.Commit);
}

struct comparison {
  // Optional so that a missing count stays distinct from a count of 0; ListCommits compares it
  // with the length of the list when it is there.
  std::optional<int64_t> TotalCommits;
  std::vector<compareCommit> Commits;
};
template <class Io>
void JSONFields(Io& io, comparison& c) {
  io.Field("total_commits", c.TotalCommits);
  io.Field("commits", c.Commits);
}

constexpr int kPageSize = 50;
// Stops the paged loops of this file even when the forge keeps sending full pages: 100 pages of 50
// are at most 5000 entries.
constexpr int kMaxListPages = 100;

// Walks the label list page by page and returns the id of the first exact, case-sensitive match.
// The caller passes its own client, so the lookup and the call that uses the id share one.
Result<int64_t> resolveLabelID(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                               std::string_view label) {
  for (int page = 1; page <= kMaxListPages; ++page) {
    auto req = forgejoRequest(api, "GET", api.Root + base::Sprintf("/labels?limit=%d&page=%d", kPageSize, page));
    if (!req) return base::Fail(base::Errorf("forgejo resolve label id: %w", req.error()));
    auto resp = doAPI(ctx, client, *req);
    if (!resp) return base::Fail(base::Errorf("forgejo resolve label id: %w", resp.error()));
    if (auto ok = expectStatus(*resp, "forgejo list labels", {200}); !ok) return base::Fail(ok.error());
    std::vector<repoLabel> labels;
    if (auto r = decodeBody(*resp, labels); !r)
      return base::Fail(base::Errorf("forgejo list labels: decode: %w", r.error()));
    // An empty page marks the end of the list. A short page does not end this loop, so it still
    // works when the forge returns fewer than the 50 entries asked for.
    if (labels.empty()) break;
    for (const auto& l : labels) {
      if (l.Name == label) return l.ID;
    }
  }
  // Reached both when the list ended and when the page cap was used up without a match.
  return base::Fail(base::Errorf("forgejo: label %q not found in repository", label));
}

// The compare request of CompareTotalCommits, sent and read by compareTotal.
Result<int64_t> compareTotalWithStatus(const Context& ctx, const forgejoAPI& api, std::string_view base,
                                       std::string_view head) {
  auto req = forgejoRequest(api, "GET", forgejoCompareURL(api, base, head));
  if (!req) return base::Fail(req.error());
  return compareTotal(ctx, *req);
}

}  // namespace

// The path check has to come first, because cfg.Repo goes into Root unescaped and each URL of an
// operation is built on Root. For example, a server set with a trailing slash and the Repo "a/b"
// gives "<server>/api/v1/repos/a/b", with no doubled slash.
Result<forgejoAPI> forgejoAPIFor(const Config& cfg) {
  if (auto r = checkRepoPath(cfg.Repo); !r) return base::Fail(r.error());
  return forgejoAPI{serverRoot(cfg) + "/api/v1/repos/" + cfg.Repo, {{"Authorization", "token " + cfg.Token}}};
}

Result<httpc::Request> forgejoRequest(const forgejoAPI& api, std::string_view method, std::string_view url,
                                      std::string body) {
  // A copy, so that a Content-Type added for one request does not stay in the Auth headers that
  // the operation's next request uses.
  httpc::Headers headers = api.Auth;
  // This test must stay ahead of the std::move below, which may leave body empty.
  if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
  return newRequest(method, url, headers, std::move(body));
}

// Escaping keeps a branch name with a slash in one path segment: "feature/x" becomes
// "feature%2Fx", while the "..." between the two names stays literal.
std::string forgejoCompareURL(const forgejoAPI& api, std::string_view base, std::string_view head) {
  return api.Root + "/compare/" + base::PathEscape(base) + "..." + base::PathEscape(head);
}

// Posts the title and body and returns the web address the forge gave the new issue. That address
// is what SetIssueState later takes its issue number from.
Result<std::string> forgejo::CreateIssue(const Context& ctx, const Config& cfg, std::string_view title,
                                         std::string_view body, const std::vector<std::string>&) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  auto payload = json::MarshalObject(
      [&](json::ObjectWriter& o) { o.Field("body", std::string(body)).Field("title", std::string(title)); });
  auto req = forgejoRequest(*api, "POST", api->Root + "/issues", payload.value_or(""));
  if (!req) return base::Fail(req.error());
  auto resp = doAPI(ctx, apiClient(), *req);
  if (!resp) return base::Fail(resp.error());
  if (auto ok = expectStatus(*resp, "forgejo issue create", {201}); !ok) return base::Fail(ok.error());
  createdIssue created;
  if (auto r = decodeBody(*resp, created); !r) return base::Fail(r.error());
  return created.HTMLURL;
}

// Patches the issue named by the last segment of issue_url. The server and repository come from
// cfg, not from that URL, so the two must belong together.
Result<> forgejo::SetIssueState(const Context& ctx, const Config& cfg, std::string_view issue_url,
                                std::string_view state, std::string_view) const {
  auto slash = issue_url.rfind('/');
  // Refuses a URL with no slash or with nothing after the last one. For a URL ending in
  // "/issues/12" the text sent on is "12"; one ending in "/issues/" fails here, before a request
  // is built.
  if (slash == std::string_view::npos || slash + 1 == issue_url.size()) {
    return base::Fail(base::Errorf("bad issue url %q", issue_url));
  }
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  auto payload = json::MarshalObject([&](json::ObjectWriter& o) { o.Field("state", std::string(state)); });
  auto req = forgejoRequest(*api, "PATCH", api->Root + "/issues/" + std::string(issue_url.substr(slash + 1)),
                            payload.value_or(""));
  if (!req) return base::Fail(req.error());
  auto resp = doAPI(ctx, apiClient(), *req);
  if (!resp) return base::Fail(resp.error());
  if (auto ok = expectStatus(*resp, "forgejo issue state", {200, 201}); !ok) return base::Fail(ok.error());
  return {};
}

// Reads the repository object itself, whose URL is Root with nothing added, and returns its
// private flag.
Result<bool> forgejo::RepoIsPrivate(const Context& ctx, const Config& cfg) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  auto req = forgejoRequest(*api, "GET", api->Root);
  if (!req) return base::Fail(req.error());
  auto resp = doAPI(ctx, apiClient(), *req);
  if (!resp) return base::Fail(resp.error());
  if (auto ok = expectStatus(*resp, "forgejo repo visibility", {200}); !ok) return base::Fail(ok.error());
  repository repo;
  if (auto r = decodeBody(*resp, repo); !r)
    return base::Fail(base::Errorf("forgejo repo visibility: decode: %w", r.error()));
  // A missing flag must be an error: repo.Private would still hold its default of false, and the
  // caller would take the repository for a public one.
  if (!repo.PrivateGiven) {
    return base::Fail(base::Errorf("forgejo repo visibility: response carried no %q field", "private"));
  }
  return repo.Private;
}

// Collects the open issues with this label, page by page. A failure on a later page fails the
// whole call, so a caller does not get the earlier pages as if they were the full list.
Result<std::vector<Issue>> forgejo::ListIssuesByLabel(const Context& ctx, const Config& cfg,
                                                      std::string_view label) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  const httpc::Client client = apiClient();
  std::vector<Issue> out;
  for (int page = 1; page <= kMaxListPages; ++page) {
    auto req = forgejoRequest(
        *api, "GET",
        api->Root + "/issues?" +
            base::Sprintf("state=open&labels=%s&limit=%d&page=%d", base::QueryEscape(label), kPageSize, page));
    if (!req) return base::Fail(req.error());
    auto resp = doAPI(ctx, client, *req);
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, "forgejo list issues", {200}); !ok) return base::Fail(ok.error());
    std::vector<listedIssue> issues;
    if (auto r = decodeBody(*resp, issues); !r)
      return base::Fail(base::Errorf("forgejo list issues: decode: %w", r.error()));
    for (const auto& i : issues) {
      // The key can be present with a null value on a plain issue, so presence alone does not mark
      // a pull request.
      if (i.PullRequest && !i.PullRequest->IsNull()) continue;
      bool labelled = false;
      for (const auto& l : i.Labels) labelled = labelled || l.Name == label;
      // The label is checked again on the issue itself, by exact name, so the result does not
      // depend on how the forge applied the labels filter of the query.
      if (labelled) out.push_back(Issue{i.Number, i.Title, i.Body, i.HTMLURL, i.UpdatedAt});
    }
    // Counts the page as received, not the issues kept: a page of 50 with 10 pull requests among
    // them is still full, and the loop must go on.
    if (issues.size() < kPageSize) break;
  }
  return out;
}

// Takes two calls: the label name is resolved to its id, then that id is removed from the issue. A
// label the repository does not have therefore fails in the lookup, and no DELETE is sent.
Result<> forgejo::RemoveIssueLabel(const Context& ctx, const Config& cfg, int64_t number,
                                   std::string_view label) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  const httpc::Client client = apiClient();
  auto id = resolveLabelID(ctx, client, *api, label);
  if (!id) return base::Fail(id.error());
  auto req = forgejoRequest(*api, "DELETE", api->Root + base::Sprintf("/issues/%d/labels/%d", number, *id));
  if (!req) return base::Fail(base::Errorf("forgejo remove label: %w", req.error()));
  auto resp = doAPI(ctx, client, *req);
  if (!resp) return base::Fail(base::Errorf("forgejo remove label: %w", resp.error()));
  if (auto ok = expectStatus(*resp, "forgejo remove label", {200, 204}); !ok) return base::Fail(ok.error());
  return {};
}

// Returns the commits that the compare of base and head lists, with author and committer kept
// apart because the two can differ.
Result<std::vector<Commit>> forgejo::ListCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                                 std::string_view head) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  auto req = forgejoRequest(*api, "GET", forgejoCompareURL(*api, base, head));
  if (!req) return base::Fail(req.error());
  auto resp = doAPI(ctx, apiClient(), *req);
  if (!resp) return base::Fail(resp.error());
  if (auto ok = expectStatus(*resp, "forgejo compare", {200}); !ok) return base::Fail(ok.error());
  comparison cmp;
  if (auto r = decodeBody(*resp, cmp); !r) return base::Fail(base::Errorf("forgejo compare: decode: %w", r.error()));
  // A capped list must not pass for the whole range, since a caller inspecting it would miss
  // commits. With a total_commits of 120 and 50 commits returned, the call fails and reports both
  // numbers.
  if (cmp.TotalCommits && *cmp.TotalCommits != static_cast<int64_t>(cmp.Commits.size())) {
    return base::Fail(base::Errorf(
        "forgejo compare: the commit list is TRUNCATED — %d commits in the range, %d returned; this forge caps a "
        "compare response, so the rest cannot be inspected",
        *cmp.TotalCommits, cmp.Commits.size()));
  }
  std::vector<Commit> out;
  out.reserve(cmp.Commits.size());
  for (const auto& c : cmp.Commits) {
    out.push_back(
        Commit{c.SHA, c.Commit.Author.Name, c.Commit.Author.Email, c.Commit.Committer.Name, c.Commit.Committer.Email});
  }
  return out;
}

// Hands the count to compareTotal, which reads total_commits strictly; ListCommits by contrast
// decodes the same answer leniently and wants the commits.
Result<int64_t> forgejo::CompareTotalCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                             std::string_view head) const {
  auto api = forgejoAPIFor(cfg);
  if (!api) return base::Fail(api.error());
  return compareTotalWithStatus(ctx, *api, base, head);
}

// Built on the first call, which C++ makes once even with several threads, and alive until the
// program ends, so callers may keep the reference. The shared instance is const, and its
// operations get their configuration as arguments.
const Provider& forgejoProvider() {
  static const forgejo provider;
  return provider;
}

}  // namespace zk::forge
