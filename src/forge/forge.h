// The code forges that hold the projects' repositories: one stateless
// provider per forge dialect (Forgejo and Gitea, GitHub, GitLab), picked from
// a registry by provider name, behind one contract. Abilities that not every
// forge has are separate one-operation interfaces; the package functions
// below look the provider up, probe for the ability and refuse, sending
// nothing, when it is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/autoland_size.h"

namespace zk::forge {

using base::Context;
using base::Error;
using base::Result;

// A project's forge integration. The store keeps the token sealed and hands
// it out here in the clear; callers open it just before a send and never put
// it in an answer.
struct Config {
  std::string Project;
  std::string Provider;   // as configured; lookups normalise it
  std::string ServerURL;  // trailing slashes are ignored; empty on GitHub means the public service
  std::string Repo;       // "owner/name", or the project path on GitLab
  std::string Token;
  bool Derived = false;  // built from the default forge; never serialised
  bool GenericMergeTitle = false;
};

template <class Io>
void JSONFields(Io& io, Config& c) {
  io.Field("project", c.Project);
  io.Field("provider", c.Provider);
  io.Field("serverUrl", c.ServerURL);
  io.Field("repo", c.Repo);
  io.Field("token", c.Token);
  io.Field("genericMergeTitle", c.GenericMergeTitle);
}

// A commit as the forge reports it.
struct Commit {
  std::string SHA;
  std::string AuthorName;
  std::string AuthorEmail;
  std::string CommitterName;
  std::string CommitterEmail;
};

struct Issue {
  int64_t Number = 0;
  std::string Title;
  std::string Body;
  std::string URL;      // the issue's web page
  std::string Updated;  // as the forge wrote it
};

struct OpenPR {
  int64_t Number = 0;
  std::string HeadSHA;
};

// The reviewed commit a land must merge.
struct ExpectedHead {
  std::string SHA;
  const std::string& String() const { return SHA; }
};

// The branch heads that earlier lands of the same branch merged.
struct LandedSHAs {
  std::vector<std::string> SHAs;
};

// The options of a land: a closed set. The empty alternative stands for an
// option that is none of them, which MergeBranch refuses.
using MergeOption = std::variant<std::monostate, ExpectedHead, LandedSHAs>;

// The contract every forge dialect offers. Providers hold no state: one
// value serves every project and every call.
class Provider {
 public:
  virtual ~Provider() = default;
  // Opens an issue; its web URL.
  virtual Result<std::string> CreateIssue(const Context& ctx, const Config& cfg, std::string_view title,
                                          std::string_view body, const std::vector<std::string>& labels) const = 0;
  // Lands branch into base through a pull (merge) request titled title. An
  // empty expected means the land is not pinned to a reviewed commit. The
  // result is what the operator sees: the merged request's web URL (with
  // " (squashed as <sha>)" when known), or a sentence ending "; nothing to do".
  virtual Result<std::string> MergeBranch(const Context& ctx, const Config& cfg, std::string_view base,
                                          std::string_view branch, std::string_view title, bool squash,
                                          const ExpectedHead& expected, const LandedSHAs& landed) const = 0;
  // state "open" or "closed"; reason "completed", "not_planned" or
  // "reopened", which a provider may ignore.
  virtual Result<> SetIssueState(const Context& ctx, const Config& cfg, std::string_view issue_url,
                                 std::string_view state, std::string_view reason) const = 0;
};

// The abilities some providers add, probed with dynamic_cast.
class CommitCounter {
 public:
  virtual ~CommitCounter() = default;
  // The number of commits on head that base lacks.
  virtual Result<int64_t> CompareTotalCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                              std::string_view head) const = 0;
};

class CommitLister {
 public:
  virtual ~CommitLister() = default;
  virtual Result<std::vector<Commit>> ListCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                                  std::string_view head) const = 0;
};

class OpenPRFinder {
 public:
  virtual ~OpenPRFinder() = default;
  // The open pull request of head into base; none is no error.
  virtual Result<std::optional<OpenPR>> OpenPRFor(const Context& ctx, const Config& cfg, std::string_view head,
                                                  std::string_view base) const = 0;
};

class PRFileLister {
 public:
  virtual ~PRFileLister() = default;
  // A listing the forge answered badly is an incomplete result with a note;
  // only failing to reach the forge is an error.
  virtual Result<config::MeasuredDiff> PRFiles(const Context& ctx, const Config& cfg, int64_t number) const = 0;
};

class RepoFileReader {
 public:
  virtual ~RepoFileReader() = default;
  // A file missing at ref fails with an error wrapping ErrNoSuchFile.
  virtual Result<std::string> FileAtRef(const Context& ctx, const Config& cfg, std::string_view path,
                                        std::string_view ref) const = 0;
};

class RepoVisibilityReporter {
 public:
  virtual ~RepoVisibilityReporter() = default;
  virtual Result<bool> RepoIsPrivate(const Context& ctx, const Config& cfg) const = 0;
};

class IssueLister {
 public:
  virtual ~IssueLister() = default;
  // Open issues (not pull requests) carrying exactly this label.
  virtual Result<std::vector<Issue>> ListIssuesByLabel(const Context& ctx, const Config& cfg,
                                                       std::string_view label) const = 0;
};

class LabelRemover {
 public:
  virtual ~LabelRemover() = default;
  virtual Result<> RemoveIssueLabel(const Context& ctx, const Config& cfg, int64_t number,
                                    std::string_view label) const = 0;
};

// The provider registered under the normalised name (trimmed, lower case,
// "" and "gitea" read as "forgejo"). An unknown name fails with
// "unsupported forge provider %q (supported: forgejo, github, gitlab)".
Result<const Provider*> Get(std::string_view name);
// The registered provider names in byte order.
std::vector<std::string> Supported();

// The package functions: Get(cfg.Provider), the ability probe, then the
// provider's answer unchanged.
Result<std::string> CreateIssue(const Context& ctx, const Config& cfg, std::string_view title, std::string_view body,
                                const std::vector<std::string>& labels);
Result<> SetIssueState(const Context& ctx, const Config& cfg, std::string_view issue_url, std::string_view state,
                       std::string_view reason);
// At most one ExpectedHead and one LandedSHAs; anything else fails before a
// request is sent.
Result<std::string> MergeBranch(const Context& ctx, const Config& cfg, std::string_view base, std::string_view branch,
                                std::string_view title, bool squash, const std::vector<MergeOption>& options = {});
Result<int64_t> CompareTotalCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                    std::string_view head);
Result<std::vector<Commit>> ListCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                        std::string_view head);
Result<bool> RepoIsPrivate(const Context& ctx, const Config& cfg);
Result<std::optional<OpenPR>> OpenPRFor(const Context& ctx, const Config& cfg, std::string_view head,
                                        std::string_view base);
Result<std::string> FileAtRef(const Context& ctx, const Config& cfg, std::string_view path, std::string_view ref);
Result<config::MeasuredDiff> PRFiles(const Context& ctx, const Config& cfg, int64_t number);

// "forge: no such file at that commit".
const Error& ErrNoSuchFile();

struct PlaceholderVerdict {
  bool Placeholder = false;
  std::string Reason;
};

// Whether a commit identity is a placeholder rather than a person: an empty
// name or email, one of the addresses test@example.com, test@test.com and
// a@b, an address in or under example.com, example.org, example.net,
// test.com or example.invalid, or one of the names "test user", "test",
// "unknown", "user" and "your name" (letter case and surrounding blanks
// ignored).
PlaceholderVerdict IsPlaceholderIdentity(std::string_view name, std::string_view email);

// The health of a project's forge token: Status is "none", "ok", "rejected"
// or "unreachable", with a reason. An error only for a provider that has no
// identity endpoint.
struct TokenCheck {
  std::string Status;
  std::string Reason;
};
Result<TokenCheck> CheckToken(const Context& ctx, const Config& cfg);

}  // namespace zk::forge
