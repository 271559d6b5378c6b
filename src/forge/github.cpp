// The GitHub provider, for the public service or a self-hosted server.
#include "base/format.h"
#include "base/text.h"
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {

namespace json = base::json;

// Holds the one member of the issue answer that CreateIssue returns, the web address of the new
// issue.
struct ghIssue {
  std::string HTMLURL;
};
// Names each JSON key beside the member it belongs to, written against any Io that offers Field.
// decodeBody can then fill the struct, and a changed key needs editing here only.
template <class Io>
void JSONFields(Io& io, ghIssue& i) {
  io.Field("html_url", i.HTMLURL);
}

struct ghRepo {
  bool Private = false;
  bool PrivateGiven = false;  // present and not null
  std::string Visibility;
};
// Reads its keys by hand because it needs the result of Field, which JSONFields drops. With
// {"private":null} PrivateGiven stays false, so RepoIsPrivate can tell a missing answer from a
// real false.
void ReadJSON(json::ObjectReader& r, ghRepo& repo) {
  repo.PrivateGiven = r.Field("private", repo.Private) == json::Presence::Present;
  r.Field("visibility", repo.Visibility);
}

struct ghPerson {
  std::string Name;
  std::string Email;
};
template <class Io>
void JSONFields(Io& io, ghPerson& p) {
  io.Field("name", p.Name);
  io.Field("email", p.Email);
}

struct ghCommitDetail {
  ghPerson Author;
  ghPerson Committer;
};
template <class Io>
void JSONFields(Io& io, ghCommitDetail& c) {
  io.Field("author", c.Author);
  io.Field("committer", c.Committer);
}

// One entry of a compare answer. The people come from the nested "commit" object, which holds the
// names and emails recorded in the git commit itself rather than GitHub accounts.
struct ghCommit {
  std::string SHA;
  ghCommitDetail Commit;
};
template <class Io>
void JSONFields(Io& io, ghCommit& c) {
  io.Field("sha", c.SHA);
  io.Field("commit", c.Commit);
}

struct ghCompare {
  // Optional because zero and absent lead different ways: 0 ends a land as already merged, while a
  // missing value lets it go on.
  std::optional<int64_t> AheadBy;
  // ListCommits holds this against the number of commits returned to notice a cut list.
  std::optional<int64_t> TotalCommits;
  std::vector<ghCommit> Commits;
};
template <class Io>
void JSONFields(Io& io, ghCompare& c) {
  io.Field("ahead_by", c.AheadBy);
  io.Field("total_commits", c.TotalCommits);
  io.Field("commits", c.Commits);
}

struct ghBranchCommit {
  std::string SHA;
};
template <class Io>
void JSONFields(Io& io, ghBranchCommit& c) {
  io.Field("sha", c.SHA);
}

// Mirrors the nesting of the branch answer, {"commit":{"sha":"..."}}, down to the one value
// ghBranchHeadSHA needs.
struct ghBranch {
  ghBranchCommit Commit;
};
template <class Io>
void JSONFields(Io& io, ghBranch& b) {
  io.Field("commit", b.Commit);
}

// Sent as per_page and also used to recognise the last page, so both uses must stay in step.
// GitHub caps per_page at 100; with a larger value here a full page would look short and end the
// search early.
constexpr int kGithubPRPageSize = 50;
// Bounds the requests of one search: 20 pages of 50 reach 1000 pull requests, and a match beyond
// them counts as not found.
constexpr int kGithubPRMaxPages = 20;

// A config resolved into what each request needs. gitHubAPIFor builds it, and the callers only
// append a path to Repo.
struct gitHubAPI {
  std::string Repo;   // <api root>/repos/<owner>/<name>
  std::string Owner;  // the configured Repo before its first "/"
  std::string Token;

  // All four headers of a GitHub call; visibility and the commit list send
  // only the first two.
  httpc::Headers headers() const {
    return {{"Authorization", "Bearer " + Token},
            {"Accept", "application/vnd.github+json"},
            {"X-GitHub-Api-Version", "2022-11-28"},
            {"Content-Type", "application/json"}};
  }
  httpc::Headers readHeaders() const {
    return {{"Authorization", "Bearer " + Token}, {"Accept", "application/vnd.github+json"}};
  }
  // Each name is escaped on its own, so a slash inside a branch stays in its path segment while
  // the three dots remain the separator: main and feature/x give /compare/main...feature%2Fx.
  std::string compareURL(std::string_view base, std::string_view head) const {
    return Repo + "/compare/" + base::PathEscape(base) + "..." + base::PathEscape(head);
  }
};

// Checks the repository path first, since cfg.Repo goes into the URL without escaping. For
// "owner/repo" the Owner becomes "owner".
Result<gitHubAPI> gitHubAPIFor(const Config& cfg) {
  if (auto r = checkRepoPath(cfg.Repo); !r) return base::Fail(r.error());
  std::string root = serverRoot(cfg);
  root = root.empty() ? std::string(kGitHubPublicAPI) : root + "/api/v3";
  return gitHubAPI{root + "/repos/" + cfg.Repo, cfg.Repo.substr(0, cfg.Repo.find('/')), cfg.Token};
}

// One request of a land or an issue call, with all four headers.
Result<httpc::Response> ghSend(const Context& ctx, const httpc::Client& client, const gitHubAPI& api,
                               std::string_view method, std::string_view url, std::string body = {}) {
  // Building the request can already fail, for instance on a token with a line break, and then
  // nothing is sent.
  auto req = newRequest(method, url, api.headers(), std::move(body));
  if (!req) return base::Fail(req.error());
  return doAPI(ctx, client, *req);
}

// The compare's ahead_by; none when the answer says nothing readable.
std::optional<int64_t> aheadBy(const Context& ctx, const httpc::Client& client, const gitHubAPI& api,
                               std::string_view base, std::string_view branch) {
  auto resp = ghSend(ctx, client, api, "GET", api.compareURL(base, branch));
  ghCompare cmp;
  // A failed call, another status and an undecodable body all become none, so 0 is returned only
  // when the server said 0. MergeBranch then carries on with the land, and ghVerifyMerge accepts
  // the merge.
  if (!resp || resp->Status != 200 || !decodeBody(*resp, cmp)) return std::nullopt;
  return cmp.AheadBy;
}

// Walks the open pull requests page by page and returns the first whose head and base refs both
// match. An empty optional means none was found within the page limit; an error means the search
// itself broke off.
Result<std::optional<pullRequest>> findOpenPR(const Context& ctx, const httpc::Client& client, const gitHubAPI& api,
                                              std::string_view branch, std::string_view base) {
  for (int page = 1; page <= kGithubPRMaxPages; ++page) {
    auto resp = ghSend(ctx, client, api, "GET",
                       api.Repo + "/pulls?" + base::Sprintf("state=open&per_page=%d&page=%d", kGithubPRPageSize, page));
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, "github list open prs", {200}); !ok) return base::Fail(ok.error());
    std::vector<pullRequest> entries;
    if (auto r = decodeBody(*resp, entries); !r) {
      return base::Fail(base::Errorf("github list open prs: decode: %w", r.error()));
    }
    for (const auto& pr : entries) {
      // The title plays no part, so a pull request opened by hand under another title is reused
      // too.
      if (pr.Head.Ref == branch && pr.Base.Ref == base) return std::optional<pullRequest>(pr);
    }
    // A page with fewer than 50 entries is the last one. A list of exactly 50 costs one more
    // request, which comes back empty.
    if (entries.size() < kGithubPRPageSize) break;
  }
  return std::optional<pullRequest>();
}

// Looks for a pull request of this branch into this base that was merged. GitHub has no "merged"
// state to list by, so it goes through the closed ones and picks them out by merged_at.
Result<std::optional<pullRequest>> ghFindMergedPR(const Context& ctx, const httpc::Client& client, const gitHubAPI& api,
                                                  std::string_view branch, std::string_view base) {
  for (int page = 1; page <= kGithubPRMaxPages; ++page) {
    std::string url = api.Repo + "/pulls?" + base::Sprintf("state=closed&per_page=%d&page=%d", kGithubPRPageSize, page);
    // Lets the server narrow the list to one head, written owner:branch and escaped as a query
    // value: head=owner%3Afeature%2Fx.
    if (!api.Owner.empty()) url += "&head=" + base::QueryEscape(api.Owner + ":" + std::string(branch));
    auto resp = ghSend(ctx, client, api, "GET", url);
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, "github list closed prs", {200}); !ok) return base::Fail(ok.error());
    std::vector<pullRequest> entries;
    if (auto r = decodeBody(*resp, entries); !r)
      return base::Fail(base::Errorf("github list closed prs: %w", r.error()));
    for (const auto& pr : entries) {
      // A pull request closed without merging has a null merged_at and is passed over. The
      // "merged" flag is not consulted here; the refs are compared again even though the query
      // already filters by head.
      if (pr.MergedAt && !pr.MergedAt->empty() && pr.Head.Ref == branch && pr.Base.Ref == base) {
        return std::optional<pullRequest>(pr);
      }
    }
    if (entries.size() < kGithubPRPageSize) break;
  }
  return std::optional<pullRequest>();
}

// Asks for the commit the branch points at now. ghPriorSquash needs it when the caller gave no
// pin.
Result<std::string> ghBranchHeadSHA(const Context& ctx, const httpc::Client& client, const gitHubAPI& api,
                                    std::string_view branch) {
  auto resp = ghSend(ctx, client, api, "GET", api.Repo + "/branches/" + base::PathEscape(branch));
  if (!resp) return base::Fail(resp.error());
  if (auto ok = expectStatus(*resp, base::Sprintf("github branch %s", branch), {200}); !ok)
    return base::Fail(ok.error());
  ghBranch b;
  if (auto r = decodeBody(*resp, b); !r) return base::Fail(base::Errorf("github branch %s: %w", branch, r.error()));
  // A body can decode and still lack commit.sha. Refusing here keeps an empty tip from reaching
  // the squash decision.
  if (b.Commit.SHA.empty())
    return base::Fail(base::Errorf("github branch %s: the response carries no commit sha", branch));
  return b.Commit.SHA;
}

// What ghVerifyMerge needs to know about a pull request after the merge call.
struct mergeVerdict {
  bool Merged = false;
  std::string Landed;  // merge_commit_sha
};

// No verdict (and no error) when the pull request cannot be read.
Result<std::optional<mergeVerdict>> ghPRMergedState(const Context& ctx, const httpc::Client& client,
                                                    const gitHubAPI& api, int64_t number) {
  auto resp = ghSend(ctx, client, api, "GET", api.Repo + base::Sprintf("/pulls/%d", number));
  if (!resp) return base::Fail(resp.error());
  pullRequest pr;
  if (resp->Status != 200 || !decodeBody(*resp, pr)) return std::optional<mergeVerdict>();
  // Either sign is enough: an answer with "merged":false but a filled merged_at still counts as
  // merged.
  return std::optional<mergeVerdict>(
      mergeVerdict{pr.Merged || (pr.MergedAt && !pr.MergedAt->empty()), pr.MergeCommitSHA});
}

// The compare request of CompareTotalCommits, with all four headers, sent and
// read by compareTotal.
Result<int64_t> ghCompareTotalWithStatus(const Context& ctx, const gitHubAPI& api, std::string_view base,
                                         std::string_view head) {
  auto req = newRequest("GET", api.compareURL(base, head), api.headers());
  if (!req) return base::Fail(req.error());
  return compareTotal(ctx, *req);
}

// A squash of this branch that already landed decides the land on its own;
// none: go on. A lookup that fails refuses rather than risk a second merge.
std::optional<Result<std::string>> ghPriorSquash(const Context& ctx, const httpc::Client& client, const gitHubAPI& api,
                                                 std::string_view base, std::string_view branch, const std::string& pin,
                                                 const LandedSHAs& landed) {
  // Remembered separately because tip is filled either way, and decideSquashReland is told which
  // source it came from.
  const bool pinned = !pin.empty();
  auto merged = ghFindMergedPR(ctx, client, api, branch, base);
  if (!merged) {
    return base::Fail(base::Errorf(
        "github: refusing to land %s into %s — the prior-squash lookup failed, so whether this squash already "
        "landed cannot be answered, and guessing risks a second merge: %w",
        branch, base, merged.error()));
  }
  // No merged pull request for this pair of branches, so nothing can have been squashed through
  // one and the land continues.
  if (!*merged) return std::nullopt;
  // The pin, when given, stands for the branch's tip and saves the branch request. Otherwise the
  // head is fetched, and failing to get it refuses the land, as the tip could not be compared with
  // the landed commits.
  std::string tip = pin;
  if (!pinned) {
    auto head = ghBranchHeadSHA(ctx, client, api, branch);
    if (!head) {
      return base::Fail(base::Errorf(
          "github: refusing to land %s into %s — a squash of this branch already landed and its current head "
          "could not be resolved: %w",
          branch, base, head.error()));
    }
    tip = *head;
  }
  // From here the answer is final, either a note that the work already landed or a refusal. With
  // tip "h1" and landed "H1" it is the note; with tip "h2" and landed "h1" it is a refusal,
  // because the branch has moved.
  return decideSquashReland("github", branch, base, tip, base::Sprintf("pr #%d", (*merged)->Number),
                            (*merged)->MergeCommitSHA, landed, pinned);
}

// Opens the pull request, or reuses the open one.
Result<pullRequest> ghOpenPR(const Context& ctx, const httpc::Client& client, const gitHubAPI& api,
                             std::string_view base, std::string_view branch, std::string_view title) {
  auto payload = json::MarshalObject([&](json::ObjectWriter& o) {
    o.Field("base", std::string(base)).Field("head", std::string(branch)).Field("title", std::string(title));
  });
  // Tries to create first and searches only after a 422, so the usual land spends a single request
  // here.
  auto created = ghSend(ctx, client, api, "POST", api.Repo + "/pulls", payload.value_or(""));
  if (!created) return base::Fail(base::Errorf("github create pr: %w", created.error()));
  pullRequest pr;
  if (auto made = expectStatus(*created, "github create pr", {201}); made) {
    if (auto r = decodeBody(*created, pr); !r) return base::Fail(base::Errorf("github create pr: %w", r.error()));
  } else if (created->Status != 422) {
    return base::Fail(made.error());
  } else {
    // 422: a pull request of this branch may be open already.
    auto open = findOpenPR(ctx, client, api, branch, base);
    if (!open) return base::Fail(base::Errorf("github create pr: %w", open.error()));
    // GitHub also answers 422 for other validation failures. With no open pull request to reuse,
    // the caller gets the original status and body instead of a vague "not found".
    if (!*open) return base::Fail(made.error());
    pr = **open;
  }
  return pr;
}

// Merges, pinned to the reviewed commit.
Result<> ghMergePR(const Context& ctx, const httpc::Client& client, const gitHubAPI& api, int64_t number, bool squash,
                   const std::string& pin) {
  // A squash puts one new commit on the base, while "merge" keeps the branch's own commits
  // reachable from it. ghVerifyMerge depends on that difference.
  auto merge_payload = json::MarshalObject([&](json::ObjectWriter& o) {
    o.Field("merge_method", std::string(squash ? "squash" : "merge"));
    // With "sha" set, GitHub refuses the merge if the head has moved away from that commit. An
    // empty pin leaves the key out, and the head is merged as it stands.
    if (!pin.empty()) o.Field("sha", pin);
  });
  auto merged =
      ghSend(ctx, client, api, "PUT", api.Repo + base::Sprintf("/pulls/%d/merge", number), merge_payload.value_or(""));
  if (!merged) return base::Fail(base::Errorf("github merge: %w", merged.error()));
  if (auto ok = expectStatus(*merged, "github merge", {200, 201}); !ok) return base::Fail(ok.error());
  return {};
}

// Verifies the merge took; an unreadable answer counts as success without
// the squash note.
Result<std::string> ghVerifyMerge(const Context& ctx, const httpc::Client& client, const gitHubAPI& api,
                                  const pullRequest& pr, std::string_view base, std::string_view branch, bool squash) {
  // After a squash the branch's own commits are still not on the base, so ahead_by stays above
  // zero even on success. The pull request is asked instead.
  if (squash) {
    auto verdict = ghPRMergedState(ctx, client, api, pr.Number);
    // Only a readable verdict can fail the land. A transport error and an empty verdict both fall
    // through to the plain address.
    if (verdict && *verdict) {
      if (!(*verdict)->Merged) {
        return base::Fail(base::Errorf(
            "github merge: merge reported success but pull request #%d for %s into %s is not merged; the squash "
            "did not take",
            pr.Number, branch, base));
      }
      if (!(*verdict)->Landed.empty()) return pr.HTMLURL + " (squashed as " + (*verdict)->Landed + ")";
    }
    return pr.HTMLURL;
  }
  // After a true merge the base contains the whole branch, so ahead_by must be 0; a readable value
  // of 1 means the merge did not take.
  if (auto ahead = aheadBy(ctx, client, api, base, branch); ahead && *ahead != 0) {
    return base::Fail(base::Errorf(
        "github merge: merge reported success but %s is still %d commits ahead of %s; the merge did not take", branch,
        *ahead, base));
  }
  return pr.HTMLURL;
}

// Has no fields: each call builds its gitHubAPI from the config it is given, so one const instance
// can serve different repositories.
class gitHub final : public Provider, public CommitCounter, public CommitLister, public RepoVisibilityReporter {
 public:
  Result<std::string> CreateIssue(const Context& ctx, const Config& cfg, std::string_view title, std::string_view body,
                                  const std::vector<std::string>& labels) const override {
    auto api = gitHubAPIFor(cfg);
    if (!api) return base::Fail(api.error());
    auto payload = json::MarshalObject([&](json::ObjectWriter& o) {
      // The tests compare this body as text, so the order of the fields here is part of what they
      // check.
      o.Field("body", std::string(body)).Field("labels", labels).Field("title", std::string(title));
    });
    auto resp = ghSend(ctx, apiClient(), *api, "POST", api->Repo + "/issues", payload.value_or(""));
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, "github issue create", {201}); !ok) return base::Fail(ok.error());
    ghIssue issue;
    if (auto r = decodeBody(*resp, issue); !r) return base::Fail(r.error());
    return issue.HTMLURL;
  }

  // Takes the issue number from the last segment of the URL, "12" in .../issues/12. The repository
  // comes from cfg, not from the URL.
  Result<> SetIssueState(const Context& ctx, const Config& cfg, std::string_view issue_url, std::string_view state,
                         std::string_view reason) const override {
    auto slash = issue_url.rfind('/');
    // Refuses a URL without a slash or with nothing after the last one, before any request is
    // sent. Otherwise the path would end in "/issues/" and name no issue.
    if (slash == std::string_view::npos || slash + 1 == issue_url.size()) {
      return base::Fail(base::Errorf("bad issue url %q", issue_url));
    }
    auto api = gitHubAPIFor(cfg);
    if (!api) return base::Fail(api.error());
    auto payload = json::MarshalObject([&](json::ObjectWriter& o) {
      o.Field("state", std::string(state));
      // The key is left out when there is no reason, rather than sent as an empty string.
      if (!reason.empty()) o.Field("state_reason", std::string(reason));
    });
    auto resp = ghSend(ctx, apiClient(), *api, "PATCH",
                       api->Repo + "/issues/" + std::string(issue_url.substr(slash + 1)), payload.value_or(""));
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, "github issue state", {200}); !ok) return base::Fail(ok.error());
    return {};
  }

  // Yields true only for a repository limited to its own members: "internal" gives false although
  // its private flag is true. If neither field gives an answer it is an error, not a guess.
  Result<bool> RepoIsPrivate(const Context& ctx, const Config& cfg) const override {
    auto api = gitHubAPIFor(cfg);
    if (!api) return base::Fail(api.error());
    auto req = newRequest("GET", api->Repo, api->readHeaders());
    if (!req) return base::Fail(req.error());
    auto resp = doAPI(ctx, apiClient(), *req);
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, "github repo visibility", {200}); !ok) return base::Fail(ok.error());
    ghRepo repo;
    if (auto r = decodeBody(*resp, repo); !r)
      return base::Fail(base::Errorf("github repo visibility: decode: %w", r.error()));
    // visibility wins: "internal" repositories report private true.
    if (!repo.Visibility.empty()) return repo.Visibility == "private";
    if (repo.PrivateGiven) return repo.Private;
    return base::Fail(
        base::Errorf("github repo visibility: response carried no %q or %q field", "private", "visibility"));
  }

  Result<std::vector<Commit>> ListCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                          std::string_view head) const override {
    auto api = gitHubAPIFor(cfg);
    if (!api) return base::Fail(api.error());
    auto req = newRequest("GET", api->compareURL(base, head), api->readHeaders());
    if (!req) return base::Fail(req.error());
    auto resp = doAPI(ctx, apiClient(), *req);
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, "github compare", {200}); !ok) return base::Fail(ok.error());
    ghCompare cmp;
    if (auto r = decodeBody(*resp, cmp); !r) return base::Fail(base::Errorf("github compare: decode: %w", r.error()));
    // GitHub limits how many commits one compare returns. A total of 300 with 250 entries is
    // refused, so that a caller inspecting the commits never takes a part of the range for the
    // whole. The check needs total_commits to be present.
    if (cmp.TotalCommits && *cmp.TotalCommits != static_cast<int64_t>(cmp.Commits.size())) {
      return base::Fail(base::Errorf(
          "github compare: the commit list is TRUNCATED — %d commits in the range, %d returned; this forge caps a "
          "compare response, so the rest cannot be inspected",
          *cmp.TotalCommits, cmp.Commits.size()));
    }
    std::vector<Commit> out;
    out.reserve(cmp.Commits.size());
    for (const auto& c : cmp.Commits) {
      // Commit is filled by position: sha, author name and email, then committer name and email.
      out.push_back(Commit{c.SHA, c.Commit.Author.Name, c.Commit.Author.Email, c.Commit.Committer.Name,
                           c.Commit.Committer.Email});
    }
    return out;
  }

  Result<int64_t> CompareTotalCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                      std::string_view head) const override {
    auto api = gitHubAPIFor(cfg);
    if (!api) return base::Fail(api.error());
    return ghCompareTotalWithStatus(ctx, *api, base, head);
  }

  // Lands a branch in a fixed order: compare, look for an earlier squash, open or reuse the pull
  // request, merge, verify. The first two steps come before anything is written, so a repeated
  // land can stop without creating a second pull request.
  Result<std::string> MergeBranch(const Context& ctx, const Config& cfg, std::string_view base, std::string_view branch,
                                  std::string_view title, bool squash, const ExpectedHead& expected,
                                  const LandedSHAs& landed) const override {
    auto api = gitHubAPIFor(cfg);
    if (!api) return base::Fail(api.error());
    const httpc::Client client = apiClient();
    // Lowercased so that a pin given as "ABCDEF" is sent and compared as "abcdef", the form git
    // uses for its ids.
    const std::string pin = base::ToLower(expected.SHA);

    // Ahead by 0 means the base already holds each commit of the branch. An unreadable compare
    // does not stop the land.
    if (auto ahead = aheadBy(ctx, client, *api, base, branch); ahead && *ahead == 0) {
      return "already merged into " + std::string(base) + "; nothing to do";
    }
    if (squash) {
      // Asked for squashes only: a repeated true merge is caught by the compare above, but a
      // squashed branch still shows as ahead.
      if (auto decided = ghPriorSquash(ctx, client, *api, base, branch, pin, landed)) return *decided;
    }
    auto pr = ghOpenPR(ctx, client, *api, base, branch, title);
    if (!pr) return base::Fail(pr.error());
    if (auto ok = ghMergePR(ctx, client, *api, pr->Number, squash, pin); !ok) return base::Fail(ok.error());
    return ghVerifyMerge(ctx, client, *api, *pr, base, branch, squash);
  }
};

}  // namespace

// Built on the first call and shared from then on; C++ makes that initialisation happen once even
// with several threads.
const Provider& gitHubProvider() {
  static const gitHub provider;
  return provider;
}

}  // namespace zk::forge
