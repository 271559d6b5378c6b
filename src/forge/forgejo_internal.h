// The Forgejo and Gitea provider, whose operations span three files: issues,
// labels, visibility and commits; the land; the pull-request reads of the
// automatic-land gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_internal.h"

namespace zk::forge {

// What every request of one Forgejo operation shares.
struct forgejoAPI {
  std::string Root;     // <server>/api/v1/repos/<owner>/<name>
  httpc::Headers Auth;  // Authorization: token <token>
};

// Fails, sending nothing, for a Repo that is not an owner/name path.
Result<forgejoAPI> forgejoAPIFor(const Config& cfg);

// A request with the authorization, and with Content-Type when it has a body.
Result<httpc::Request> forgejoRequest(const forgejoAPI& api, std::string_view method, std::string_view url,
                                      std::string body = {});

// <root>/compare/<base>...<head>, each escaped as a path segment.
std::string forgejoCompareURL(const forgejoAPI& api, std::string_view base, std::string_view head);

// An open pull request as the land and the automatic-land reads find it.
struct forgejoOpenPR {
  int64_t Number = 0;
  std::string HTMLURL;
  std::string Title;
};

// The first open pull request of branch into base among the first 20 pages
// of 50; none is no error.
Result<std::optional<forgejoOpenPR>> findOpenPR(const Context& ctx, const httpc::Client& client, const forgejoAPI& api,
                                                std::string_view branch, std::string_view base);

class forgejo final : public Provider,
                      public CommitCounter,
                      public CommitLister,
                      public OpenPRFinder,
                      public PRFileLister,
                      public RepoFileReader,
                      public RepoVisibilityReporter,
                      public IssueLister,
                      public LabelRemover {
 public:
  Result<std::string> CreateIssue(const Context& ctx, const Config& cfg, std::string_view title, std::string_view body,
                                  const std::vector<std::string>& labels) const override;
  Result<std::string> MergeBranch(const Context& ctx, const Config& cfg, std::string_view base, std::string_view branch,
                                  std::string_view title, bool squash, const ExpectedHead& expected,
                                  const LandedSHAs& landed) const override;
  Result<> SetIssueState(const Context& ctx, const Config& cfg, std::string_view issue_url, std::string_view state,
                         std::string_view reason) const override;

  Result<int64_t> CompareTotalCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                      std::string_view head) const override;
  Result<std::vector<Commit>> ListCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                          std::string_view head) const override;
  Result<std::optional<OpenPR>> OpenPRFor(const Context& ctx, const Config& cfg, std::string_view head,
                                          std::string_view base) const override;
  Result<config::MeasuredDiff> PRFiles(const Context& ctx, const Config& cfg, int64_t number) const override;
  Result<std::string> FileAtRef(const Context& ctx, const Config& cfg, std::string_view path,
                                std::string_view ref) const override;
  Result<bool> RepoIsPrivate(const Context& ctx, const Config& cfg) const override;
  Result<std::vector<Issue>> ListIssuesByLabel(const Context& ctx, const Config& cfg,
                                               std::string_view label) const override;
  Result<> RemoveIssueLabel(const Context& ctx, const Config& cfg, int64_t number,
                            std::string_view label) const override;

  // The unified diff of a pull request; no ability interface names it.
  Result<std::string> PRDiffText(const Context& ctx, const Config& cfg, int64_t number) const;
};

// How PRFiles quotes the start of a body that is not a list: "with nothing
// at all", or at most 40 bytes as %q prints them, then "…" when cut.
std::string prFilesQuoteHead(std::string_view trimmed_body);

}  // namespace zk::forge
