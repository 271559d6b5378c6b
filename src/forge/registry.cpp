// The provider registry, filled once on first use and read-only afterwards,
// and the package functions that probe a provider for an ability.
#include <map>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "forge/forge_internal.h"

namespace zk::forge {

namespace {

// The map holds plain pointers to objects it does not own. Its keys have to be written as
// normalize returns names, trimmed and in lower case, because Get looks up nothing but normalised
// names: a key with a capital would be listed by Supported and never be found.
const std::map<std::string, const Provider*>& registry() {
  static const std::map<std::string, const Provider*> providers = [] {
    std::map<std::string, const Provider*> m;
    m.emplace("forgejo", &forgejoProvider());
    m.emplace("github", &gitHubProvider());
    m.emplace("gitlab", &gitLabProvider());
    return m;
  }();
  return providers;
}

// The provider of cfg with the ability I, or the refusal naming the provider.
template <class I>
Result<const I*> probe(const Config& cfg, std::string_view refusal) {
  // An unknown name fails here with Get's own error, so refusal is worded only for a provider that
  // exists.
  auto p = Get(cfg.Provider);
  if (!p) return base::Fail(p.error());
  if (const auto* ability = dynamic_cast<const I*>(*p)) return ability;
  // The refusal text needs exactly one verb for the name. It prints the normalised name, so a
  // configured " GitLab " reads "gitlab" and an empty one "forgejo".
  return base::Fail(base::Errorf(refusal, normalize(cfg.Provider)));
}

}  // namespace

// Passes unknown names through trimmed and lower-cased, leaving it to Get to refuse them. " Gitea
// " becomes "gitea" and then "forgejo".
std::string normalize(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  // Tested after trimming, so a name made only of blanks takes the default as well.
  if (n.empty() || n == "gitea") return "forgejo";
  return n;
}

// Gives the keys alone, so the alias "gitea", which normalize resolves, does not appear.
std::vector<std::string> Supported() {
  std::vector<std::string> names;
  for (const auto& [n, p] : registry()) names.push_back(n);  // map order is byte order
  return names;
}

Result<const Provider*> Get(std::string_view name) {
  const auto& reg = registry();
  if (auto it = reg.find(normalize(name)); it != reg.end()) return it->second;
  // Quotes the name as the caller gave it, not as it was looked up, so a stray blank or a
  // misspelling shows in the message.
  return base::Fail(
      base::Errorf("unsupported forge provider %q (supported: %s)", name, base::JoinStrings(Supported(), ", ")));
}

Result<std::string> CreateIssue(const Context& ctx, const Config& cfg, std::string_view title, std::string_view body,
                                const std::vector<std::string>& labels) {
  auto p = Get(cfg.Provider);
  if (!p) return base::Fail(p.error());
  // Issue and merge calls are part of Provider itself, so Get is enough here; the optional
  // abilities further down go through probe.
  return (*p)->CreateIssue(ctx, cfg, title, body, labels);
}

Result<> SetIssueState(const Context& ctx, const Config& cfg, std::string_view issue_url, std::string_view state,
                       std::string_view reason) {
  auto p = Get(cfg.Provider);
  if (!p) return base::Fail(p.error());
  return (*p)->SetIssueState(ctx, cfg, issue_url, state, reason);
}

// The parameter base does not get in the way of base::Fail below: a name before :: is looked up
// only among namespaces, types and templates.
Result<std::string> MergeBranch(const Context& ctx, const Config& cfg, std::string_view base, std::string_view branch,
                                std::string_view title, bool squash, const std::vector<MergeOption>& options) {
  auto p = Get(cfg.Provider);
  if (!p) return base::Fail(p.error());
  // An optional tells "not given yet" from a given default value, so LandedSHAs{} counts as given
  // and a second one is refused.
  std::optional<ExpectedHead> expected;
  std::optional<LandedSHAs> landed;
  for (const MergeOption& option : options) {
    if (const auto* e = std::get_if<ExpectedHead>(&option)) {
      if (expected) return base::Fail(base::Errorf("merge %s into %s: two ExpectedHead options given", branch, base));
      expected = *e;
    } else if (const auto* l = std::get_if<LandedSHAs>(&option)) {
      if (landed) return base::Fail(base::Errorf("merge %s into %s: two LandedSHAs options given", branch, base));
      landed = *l;
    } else {
      // Only the empty alternative reaches here; %T prints it as <nil>.
      return base::Fail(base::Errorf("merge %s into %s: unknown merge option %T", branch, base, base::Arg()));
    }
  }
  // The provider is reached only once the whole list has passed. It gets an absent option as a
  // default-constructed one and cannot tell the two apart.
  return (*p)->MergeBranch(ctx, cfg, base, branch, title, squash, expected.value_or(ExpectedHead{}),
                           landed.value_or(LandedSHAs{}));
}

Result<int64_t> CompareTotalCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                    std::string_view head) {
  auto p = probe<CommitCounter>(cfg, "provider %q cannot count a compare");
  if (!p) return base::Fail(p.error());
  return (*p)->CompareTotalCommits(ctx, cfg, base, head);
}

Result<std::vector<Commit>> ListCommits(const Context& ctx, const Config& cfg, std::string_view base,
                                        std::string_view head) {
  auto p = probe<CommitLister>(cfg, "provider %q cannot list commits");
  if (!p) return base::Fail(p.error());
  return (*p)->ListCommits(ctx, cfg, base, head);
}

Result<bool> RepoIsPrivate(const Context& ctx, const Config& cfg) {
  auto p = probe<RepoVisibilityReporter>(cfg, "provider %q cannot report repo visibility");
  if (!p) return base::Fail(p.error());
  return (*p)->RepoIsPrivate(ctx, cfg);
}

Result<std::optional<OpenPR>> OpenPRFor(const Context& ctx, const Config& cfg, std::string_view head,
                                        std::string_view base) {
  // Here head comes before base, the reverse of ListCommits and CompareTotalCommits. Both are
  // string views, so swapped arguments would still compile.
  auto p = probe<OpenPRFinder>(cfg,
                               "forge: provider %q cannot resolve a branch to an open pull request, so a change "
                               "set's size cannot be measured by pull-request index");
  if (!p) return base::Fail(p.error());
  return (*p)->OpenPRFor(ctx, cfg, head, base);
}

Result<std::string> FileAtRef(const Context& ctx, const Config& cfg, std::string_view path, std::string_view ref) {
  auto p = probe<RepoFileReader>(cfg,
                                 "forge: provider %q cannot read a file at a commit, so a change set cannot be "
                                 "scanned for the directives a path classifier cannot see");
  if (!p) return base::Fail(p.error());
  return (*p)->FileAtRef(ctx, cfg, path, ref);
}

Result<config::MeasuredDiff> PRFiles(const Context& ctx, const Config& cfg, int64_t number) {
  auto p = probe<PRFileLister>(cfg,
                               "forge: provider %q cannot list a pull request's changed files, so a change set's "
                               "size cannot be measured");
  if (!p) return base::Fail(p.error());
  return (*p)->PRFiles(ctx, cfg, number);
}

}  // namespace zk::forge
