// The GitLab provider (REST API version 4). The project path is escaped into
// one path segment, so it needs no shape check; there is no default server.
// Issues are opened without the caller's labels: the report mirror only
// passes the report's kind, which a GitLab project need not have as a label.
#include "base/format.h"
#include "base/text.h"
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {

namespace json = base::json;

// Only the link is kept from a new issue; SetIssueState takes the issue's number back out of such
// a link.
struct glIssue {
  std::string WebURL;
};
// The key strings are GitLab's spelling. A member can be renamed freely, but a changed key would
// leave its member at the default value.
template <class Io>
void JSONFields(Io& io, glIssue& i) {
  io.Field("web_url", i.WebURL);
}

struct glProject {
  std::string Visibility;
};
template <class Io>
void JSONFields(Io& io, glProject& p) {
  io.Field("visibility", p.Visibility);
}

struct glCompare {
  // The optional keeps a missing list apart from an empty one: {"commits":[]} says the branch has
  // nothing to land, while {} says nothing at all, and only the first may stop a land early.
  std::optional<std::vector<json::Value>> Commits;  // only its length counts
};
template <class Io>
void JSONFields(Io& io, glCompare& c) {
  io.Field("commits", c.Commits);
}

// The create answer needs to fill only IID and WebURL, which the merge and the final message use.
// The branch names matter when findOpenMR picks one entry out of a list.
struct glMR {
  int64_t IID = 0;
  std::string WebURL;
  std::string SourceBranch;
  std::string TargetBranch;
};
template <class Io>
void JSONFields(Io& io, glMR& m) {
  io.Field("iid", m.IID);
  io.Field("web_url", m.WebURL);
  io.Field("source_branch", m.SourceBranch);
  io.Field("target_branch", m.TargetBranch);
}

// Read in two places: from the merged list, to find an earlier squash, and from the single merge
// request after a merge, to check that it took.
struct glMergedMR {
  int64_t IID = 0;
  std::string WebURL;
  std::string State;
  std::string SHA;
  // Wins over the merge commit in landedSHA: with squash commit S and merge commit M the land is
  // reported as S, and as M only when this is empty.
  std::string SquashCommitSHA;
  std::string MergeCommitSHA;
  std::string SourceBranch;
  std::string TargetBranch;

  // The commit the merge put on the target branch.
  const std::string& landedSHA() const { return SquashCommitSHA.empty() ? MergeCommitSHA : SquashCommitSHA; }
};
template <class Io>
void JSONFields(Io& io, glMergedMR& m) {
  io.Field("iid", m.IID);
  io.Field("web_url", m.WebURL);
  io.Field("state", m.State);
  io.Field("sha", m.SHA);
  io.Field("squash_commit_sha", m.SquashCommitSHA);
  io.Field("merge_commit_sha", m.MergeCommitSHA);
  io.Field("source_branch", m.SourceBranch);
  io.Field("target_branch", m.TargetBranch);
}

struct glBranchCommit {
  std::string ID;
};
template <class Io>
void JSONFields(Io& io, glBranchCommit& c) {
  io.Field("id", c.ID);
}

struct glBranch {
  glBranchCommit Commit;
};
template <class Io>
void JSONFields(Io& io, glBranch& b) {
  io.Field("commit", b.Commit);
}

// Sent as per_page and also compared with the number of entries received, so a shorter page is
// taken as the last. GitLab caps per_page at 100; a larger value here would make full pages look
// short and end the walk too early.
constexpr int kMrPageSize = 50;
// Bounds a walk to 20 * 50 = 1000 merge requests. A match beyond that counts as not found.
constexpr int kMrMaxPages = 20;

struct gitLabAPI {
  std::string Root;  // <server>/api/v4/projects/<escaped project path>
  std::string Token;
};

// For the project group/sub/project the root ends in /projects/group%2Fsub%2Fproject. With no
// server set it has no scheme, and requests built on it fail.
gitLabAPI gitLabAPIFor(const Config& cfg) {
  return gitLabAPI{serverRoot(cfg) + "/api/v4/projects/" + base::PathEscape(cfg.Repo), cfg.Token};
}

// Reads and the merge carry PRIVATE-TOKEN alone; the three writes that
// create or change something also say their body is JSON.
Result<httpc::Response> glSend(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                               std::string_view method, std::string_view url, std::string body = {},
                               bool json_body = false) {
  httpc::Headers headers = {{"PRIVATE-TOKEN", api.Token}};
  if (json_body) headers.push_back({"Content-Type", "application/json"});
  auto req = newRequest(method, url, headers, std::move(body));
  if (!req) return base::Fail(req.error());
  // A refusal such as 403 or 409 comes back as a response, not as an error, so each caller checks
  // the status itself. glOpenMR depends on this to see the 409.
  return doAPI(ctx, client, *req);
}

// The compare's commits; none when the answer says nothing readable.
std::optional<size_t> glCommitsAhead(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                                     const std::string& compare_url) {
  auto resp = glSend(ctx, client, api, "GET", compare_url);
  glCompare cmp;
  // A failed request, another status, an undecodable body and a missing list all give no answer,
  // not 0. A 0 would make MergeBranch report the branch as already merged.
  if (!resp || resp->Status != 200 || !decodeBody(*resp, cmp) || !cmp.Commits) return std::nullopt;
  return cmp.Commits->size();
}

// Walks the merge requests in the given state, 50 a page over at most 20
// pages; filter is appended to each page's query as it is.
template <class Entry, class Match>
Result<std::optional<Entry>> findMR(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                                    std::string_view state, const std::string& filter, std::string_view list,
                                    std::string_view decode, Match match) {
  // GitLab counts pages from 1. A page that fails ends the whole lookup with an error, because the
  // wanted entry could have been on it and "not found" would then be a guess.
  for (int page = 1; page <= kMrMaxPages; ++page) {
    // The merged search gives state=merged&per_page=50&page=1&source_branch=feature%2Fx, so a
    // filter has to start with its own & and be escaped already.
    auto resp = glSend(ctx, client, api, "GET",
                       api.Root + "/merge_requests?" +
                           base::Sprintf("state=%s&per_page=%d&page=%d", state, kMrPageSize, page) + filter);
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, base::Sprintf("gitlab list %s mrs", list), {200}); !ok)
      return base::Fail(ok.error());
    std::vector<Entry> entries;
    // list and decode only shape the message: "gitlab list open mrs: decode: ..." for one caller,
    // "gitlab list merged mrs: ..." for the other.
    if (auto r = decodeBody(*resp, entries); !r) {
      return base::Fail(base::Errorf("gitlab list %s mrs: %s%w", list, decode, r.error()));
    }
    for (const auto& e : entries) {
      if (match(e)) return std::optional<Entry>(e);
    }
    // 49 entries end the walk, while exactly 50 cost one more request, since a full page does not
    // tell whether another follows.
    if (entries.size() < kMrPageSize) break;
  }
  // Success with nothing inside: the pages were read and held no match. Callers must keep this
  // apart from a failed lookup.
  return std::optional<Entry>();
}

// The query names no branch, so the open merge requests of the whole project come back and both
// ends are compared here. The target counts as well: feature/x into dev is passed over when
// feature/x into main is wanted.
Result<std::optional<glMR>> findOpenMR(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                                       std::string_view branch, std::string_view base) {
  return findMR<glMR>(ctx, client, api, "opened", "", "open",
                      "decode: ", [&](const glMR& m) { return m.SourceBranch == branch && m.TargetBranch == base; });
}

// The server narrows the list by source branch, which keeps the walk short. State and both
// branches are still compared here, so a closed entry in the answer cannot pass for a landed
// squash.
Result<std::optional<glMergedMR>> findMergedMR(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                                               std::string_view branch, std::string_view base) {
  return findMR<glMergedMR>(
      ctx, client, api, "merged", "&source_branch=" + base::QueryEscape(branch), "merged", "",
      [&](const glMergedMR& m) { return m.State == "merged" && m.SourceBranch == branch && m.TargetBranch == base; });
}

// The branch name has to stay one path segment: feature/x is asked for as branches/feature%2Fx, as
// a bare slash would split it in two.
Result<std::string> glBranchHeadSHA(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                                    std::string_view branch) {
  auto resp = glSend(ctx, client, api, "GET", api.Root + "/repository/branches/" + base::PathEscape(branch));
  if (!resp) return base::Fail(resp.error());
  if (auto ok = expectStatus(*resp, base::Sprintf("gitlab branch %s", branch), {200}); !ok)
    return base::Fail(ok.error());
  glBranch b;
  if (auto r = decodeBody(*resp, b); !r) return base::Fail(base::Errorf("gitlab branch %s: %w", branch, r.error()));
  // An answer of 200 without an id must fail here; otherwise an empty string would go on to
  // decideSquashReland as the branch's tip.
  if (b.Commit.ID.empty())
    return base::Fail(base::Errorf("gitlab branch %s: the response carries no commit id", branch));
  return b.Commit.ID;
}

// The merge request as it reads now; none when it cannot be read.
Result<std::optional<glMergedMR>> mrMergedState(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                                                int64_t iid) {
  auto resp = glSend(ctx, client, api, "GET", api.Root + base::Sprintf("/merge_requests/%d", iid));
  if (!resp) return base::Fail(resp.error());
  glMergedMR mr;
  // An unexpected status or body is an empty result rather than an error. glVerifyMerge treats
  // both alike and goes by the merge's own 200.
  if (resp->Status != 200 || !decodeBody(*resp, mr)) return std::optional<glMergedMR>();
  return std::optional<glMergedMR>(mr);
}

// A squash of this branch that already landed decides the land on its own;
// none: go on. A lookup that fails refuses rather than risk a second merge.
std::optional<Result<std::string>> glPriorSquash(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                                                 std::string_view base, std::string_view branch, const std::string& pin,
                                                 const LandedSHAs& landed) {
  const bool pinned = !pin.empty();
  auto merged = findMergedMR(ctx, client, api, branch, base);
  if (!merged) {
    return base::Fail(base::Errorf(
        "gitlab: refusing to land %s into %s — the prior-squash lookup failed, so whether this squash already "
        "landed cannot be answered, and guessing risks a second merge: %w",
        branch, base, merged.error()));
  }
  if (!*merged) return std::nullopt;
  // A pin stands in for the branch's head, so a pinned land saves a request. Without one the head
  // is read from the server, and failing to read it refuses the land.
  std::string tip = pin;
  if (!pinned) {
    auto head = glBranchHeadSHA(ctx, client, api, branch);
    if (!head) {
      return base::Fail(base::Errorf(
          "gitlab: refusing to land %s into %s — a squash of this branch already landed and its current head "
          "could not be resolved: %w",
          branch, base, head.error()));
    }
    tip = *head;
  }
  // The outcome depends on the tip and the landed commits. With pin h1 and h1 among the landed
  // ones it is "already landed as S (mr !3); nothing to do"; an unpinned tip that is not among
  // them is refused because the branch moved.
  return decideSquashReland("gitlab", branch, base, tip, base::Sprintf("mr !%d", (*merged)->IID),
                            (*merged)->landedSHA(), landed, pinned);
}

// Opens the merge request, or reuses the open one.
Result<glMR> glOpenMR(const Context& ctx, const httpc::Client& client, const gitLabAPI& api, std::string_view base,
                      std::string_view branch, std::string_view title) {
  auto payload = json::MarshalObject([&](json::ObjectWriter& o) {
    o.Field("source_branch", std::string(branch))
        .Field("target_branch", std::string(base))
        .Field("title", std::string(title));
  });
  auto created = glSend(ctx, client, api, "POST", api.Root + "/merge_requests", payload.value_or(""), true);
  if (!created) return base::Fail(base::Errorf("gitlab create mr: %w", created.error()));
  glMR mr;
  // made stays in scope in the else branches, so the text of the 409 can still be reported when
  // the search finds nothing to reuse.
  if (auto made = expectStatus(*created, "gitlab create mr", {201}); made) {
    if (auto r = decodeBody(*created, mr); !r) return base::Fail(base::Errorf("gitlab create mr: %w", r.error()));
  } else if (created->Status != 409) {
    return base::Fail(made.error());
  } else {
    // 409: a merge request of this branch is open already.
    auto open = findOpenMR(ctx, client, api, branch, base);
    if (!open) return base::Fail(base::Errorf("gitlab create mr: %w", open.error()));
    // The conflict stands without an open merge request for this pair of branches, or with one
    // past the last page searched, so the caller gets the original 409.
    if (!*open) return base::Fail(made.error());
    mr = **open;
  }
  return mr;
}

// Merges, pinned to the reviewed commit.
Result<> glMergeMR(const Context& ctx, const httpc::Client& client, const gitLabAPI& api, int64_t iid, bool squash,
                   const std::string& pin) {
  const bool pinned = !pin.empty();
  std::string merge_body;
  // With neither option the body stays empty instead of becoming {}. Pin abc with squash gives
  // {"sha":"abc","should_squash":true}.
  if (squash || pinned) {
    merge_body = json::MarshalObject([&](json::ObjectWriter& o) {
                   // GitLab refuses the merge when the source branch's head is no longer this
                   // commit, so a push that arrives in between is not merged along with it.
                   if (pinned) o.Field("sha", pin);
                   if (squash) o.Field("should_squash", true);
                 }).value_or("");
  }
  auto merged = glSend(ctx, client, api, "PUT", api.Root + base::Sprintf("/merge_requests/%d/merge", iid), merge_body);
  if (!merged) return base::Fail(base::Errorf("gitlab merge: %w", merged.error()));
  // Only 200 means merged; even a 201 becomes an error that quotes its status and body.
  if (auto ok = expectStatus(*merged, "gitlab merge", {200}); !ok) return base::Fail(ok.error());
  return {};
}

// Verifies the merge took; an unreadable answer counts as success without
// the squash note.
Result<std::string> glVerifyMerge(const Context& ctx, const httpc::Client& client, const gitLabAPI& api,
                                  const std::string& compare, const glMR& mr, std::string_view base,
                                  std::string_view branch, bool squash) {
  // A squash puts a new commit on the target and leaves the branch's own commits out of it. The
  // compare would still count them as ahead after a good merge, so the merge request's state is
  // asked instead.
  if (squash) {
    auto verdict = mrMergedState(ctx, client, api, mr.IID);
    if (verdict && *verdict) {
      const glMergedMR& now = **verdict;
      if (now.State != "merged") {
        return base::Fail(base::Errorf(
            "gitlab merge: merge reported success but merge request !%d for %s into %s is %q, not merged; the "
            "squash did not take",
            mr.IID, branch, base, now.State));
      }
      if (!now.landedSHA().empty()) return mr.WebURL + " (squashed as " + now.landedSHA() + ")";
    }
    return mr.WebURL;
  }
  // A plain merge makes the branch's commits reachable from base, so the compare has to drop to 0.
  // If it gives no answer, for example a 500, the merge's own 200 stands.
  if (auto ahead = glCommitsAhead(ctx, client, api, compare); ahead && *ahead > 0) {
    return base::Fail(base::Errorf(
        "gitlab merge: merge reported success but %s is still %d commits ahead of %s; the merge did not take", branch,
        *ahead, base));
  }
  return mr.WebURL;
}

// Has no fields and only const methods, so one shared instance serves all callers; each call
// builds its gitLabAPI from the Config it is handed.
class gitLab final : public Provider, public RepoVisibilityReporter {
 public:
  // GitLab calls the issue text description, hence the different key for body.
  Result<std::string> CreateIssue(const Context& ctx, const Config& cfg, std::string_view title, std::string_view body,
                                  const std::vector<std::string>&) const override {
    const gitLabAPI api = gitLabAPIFor(cfg);
    auto payload = json::MarshalObject(
        [&](json::ObjectWriter& o) { o.Field("description", std::string(body)).Field("title", std::string(title)); });
    auto resp = glSend(ctx, apiClient(), api, "POST", api.Root + "/issues", payload.value_or(""), true);
    if (!resp) return base::Fail(base::Errorf("gitlab issue create: %w", resp.error()));
    if (auto ok = expectStatus(*resp, "gitlab issue create", {201}); !ok) return base::Fail(ok.error());
    glIssue issue;
    if (auto r = decodeBody(*resp, issue); !r) return base::Fail(base::Errorf("gitlab issue create: %w", r.error()));
    return issue.WebURL;
  }

  // state_event can only say close or reopen, so the last argument is left unnamed and dropped.
  Result<> SetIssueState(const Context& ctx, const Config& cfg, std::string_view issue_url, std::string_view state,
                         std::string_view) const override {
    const gitLabAPI api = gitLabAPIFor(cfg);
    // A link ending in /-/issues/5 gives 5, and text without a slash is taken whole. The project
    // comes from cfg, not from the link.
    auto slash = issue_url.rfind('/');
    const std::string number(slash == std::string_view::npos ? issue_url : issue_url.substr(slash + 1));
    auto payload = json::MarshalObject(
        [&](json::ObjectWriter& o) { o.Field("state_event", std::string(state == "closed" ? "close" : "reopen")); });
    auto resp = glSend(ctx, apiClient(), api, "PUT", api.Root + "/issues/" + number, payload.value_or(""), true);
    if (!resp) return base::Fail(base::Errorf("gitlab set issue state: %w", resp.error()));
    if (auto ok = expectStatus(*resp, "gitlab set issue state", {200}); !ok) return base::Fail(ok.error());
    return {};
  }

  Result<bool> RepoIsPrivate(const Context& ctx, const Config& cfg) const override {
    const gitLabAPI api = gitLabAPIFor(cfg);
    auto resp = glSend(ctx, apiClient(), api, "GET", api.Root);
    if (!resp) return base::Fail(resp.error());
    if (auto ok = expectStatus(*resp, "gitlab repo visibility", {200}); !ok) return base::Fail(ok.error());
    glProject project;
    if (auto r = decodeBody(*resp, project); !r)
      return base::Fail(base::Errorf("gitlab repo visibility: decode: %w", r.error()));
    // A missing field must not read as "not private", since the comparison below would quietly
    // turn an empty string into false.
    if (project.Visibility.empty()) {
      return base::Fail(base::Errorf("gitlab repo visibility: response carried no %q field", "visibility"));
    }
    // GitLab also has the level internal, open to signed-in users; like public it gives false.
    return project.Visibility == "private";
  }

  // Runs compare, prior squash, open, merge and verify, and each step can end the land. Both
  // lookups come before the first write, so a land that is already done or refused there leaves no
  // new merge request behind.
  Result<std::string> MergeBranch(const Context& ctx, const Config& cfg, std::string_view base, std::string_view branch,
                                  std::string_view title, bool squash, const ExpectedHead& expected,
                                  const LandedSHAs& landed) const override {
    const gitLabAPI api = gitLabAPIFor(cfg);
    const httpc::Client client = apiClient();
    // from is the target and to is the branch, so the list holds what the branch has and base
    // lacks. Swapped, it would count the target's own progress instead.
    const std::string compare =
        api.Root + "/repository/compare?from=" + base::QueryEscape(base) + "&to=" + base::QueryEscape(branch);
    // GitLab writes commit ids in lower case, so a pin given as ABC is compared and sent as abc.
    const std::string pin = base::ToLower(expected.SHA);

    if (auto ahead = glCommitsAhead(ctx, client, api, compare); ahead && *ahead == 0) {
      return "already merged into " + std::string(base) + "; nothing to do";
    }
    // After an earlier squash the compare above still shows commits ahead and cannot tell that the
    // work is in, so a squash land also looks for a merged request.
    if (squash) {
      if (auto decided = glPriorSquash(ctx, client, api, base, branch, pin, landed)) return *decided;
    }
    auto mr = glOpenMR(ctx, client, api, base, branch, title);
    if (!mr) return base::Fail(mr.error());
    if (auto ok = glMergeMR(ctx, client, api, mr->IID, squash, pin); !ok) return base::Fail(ok.error());
    return glVerifyMerge(ctx, client, api, compare, *mr, base, branch, squash);
  }
};

}  // namespace

// Built on the first call, once even if several threads make it together, and kept until the
// program ends, so callers may hold on to the reference.
const Provider& gitLabProvider() {
  static const gitLab provider;
  return provider;
}

}  // namespace zk::forge
