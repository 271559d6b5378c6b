/*
 * Checks how a configured name becomes a provider, and what the package functions refuse before a
 * provider is called. The lookup tests compare provider addresses and exact error texts. The
 * refusal tests take their Config from a FakeForge, which records requests, and end by checking
 * that it saw none. The last test lets a merge run through against scripted answers, to see what
 * is sent when no option is given.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "forge/fakeforge_test.h"
#include "forge/forge.h"
#include "forge/forge_internal.h"

namespace zk::forge {
namespace {

// Compares addresses, so it relies on each accessor giving the same object on every call.
TEST(GetTest, NormalisesTheName) {
  struct Case {
    std::string name;
    const Provider* want;
    // clang-format off
  } cases[] = {
      {"", &forgejoProvider()},
      {"  ", &forgejoProvider()},
      {" Gitea ", &forgejoProvider()},
      {"forgejo", &forgejoProvider()},
      {"GitHub", &gitHubProvider()},
      {"\tgitlab\n", &gitLabProvider()},
      {"GITLAB", &gitLabProvider()},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto p = Get(c.name);
    // Stops the test on a failure, because the next line dereferences the result.
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Message();
    EXPECT_EQ(*p, c.want) << c.name;
  }
  // If two accessors returned one object, the table above could not tell a right lookup from a
  // wrong one; these two lines rule that out for the neighbouring pairs.
  EXPECT_NE(&forgejoProvider(), &gitHubProvider());
  EXPECT_NE(&gitHubProvider(), &gitLabProvider());
}

// The whole message is compared, so registering another provider changes the expected text of
// every row.
TEST(GetTest, UnknownNameListsTheRegisteredOnes) {
  struct Case {
    std::string name;
    std::string want;
    // clang-format off
  } cases[] = {
      {"bitbucket", R"(unsupported forge provider "bitbucket" (supported: forgejo, github, gitlab))"},
      // The name is quoted as given, not normalised; "gitea" is never listed.
      {" BitBucket ", R"(unsupported forge provider " BitBucket " (supported: forgejo, github, gitlab))"},
      {"git hub", R"(unsupported forge provider "git hub" (supported: forgejo, github, gitlab))"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto p = Get(c.name);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(GetTest, SupportedListsEveryRegisteredNameSorted) {
  EXPECT_EQ(Supported(), (std::vector<std::string>{"forgejo", "github", "gitlab"}));
  // Feeds each listed name back through Get, which catches a registry key that normalize would
  // alter and so make unreachable.
  for (const std::string& name : Supported()) EXPECT_TRUE(Get(name).has_value()) << name;
}

TEST(ConfigTest, JSONLeavesOutDerived) {
  // The last of the seven values is true, so its absence from the six keys below cannot come from
  // leaving out default values. The text is compared whole, which fixes the order of the keys too.
  Config c{"p", "github", "https://x", "o/r", "t", true, true};
  auto text = base::json::Marshal(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"project":"p","provider":"github","serverUrl":"https://x","repo":"o/r","token":"t","genericMergeTitle":true})");
}

TEST(PackageFunctionsTest, MissingAbilitiesAreRefusedWithoutARequest) {
  testing::FakeForge forge;
  const Context ctx;
  struct Case {
    std::string provider;
    // The package functions return Results of different types; reducing each to its Error lets one
    // table hold them all.
    std::function<Error(const Config&)> call;
    std::string want;
  };
  // Generic for the same reason: r is a Result of a different type from row to row.
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  // clang-format off
  const std::vector<Case> cases = {
      {"gitlab", [&](const Config& c) { return err(ListCommits(ctx, c, "main", "feat")); },
       R"(provider "gitlab" cannot list commits)"},
      {" GitLab ", [&](const Config& c) { return err(ListCommits(ctx, c, "main", "feat")); },
       R"(provider "gitlab" cannot list commits)"},
      {"gitlab", [&](const Config& c) { return err(CompareTotalCommits(ctx, c, "main", "feat")); },
       R"(provider "gitlab" cannot count a compare)"},
      {"github", [&](const Config& c) { return err(OpenPRFor(ctx, c, "feat", "main")); },
       R"(forge: provider "github" cannot resolve a branch to an open pull request, so a change set's size cannot be measured by pull-request index)"},
      {"GitHub", [&](const Config& c) { return err(FileAtRef(ctx, c, "a.go", "abc")); },
       R"(forge: provider "github" cannot read a file at a commit, so a change set cannot be scanned for the directives a path classifier cannot see)"},
      {"gitlab", [&](const Config& c) { return err(PRFiles(ctx, c, 3)); },
       R"(forge: provider "gitlab" cannot list a pull request's changed files, so a change set's size cannot be measured)"},
      {"bitbucket", [&](const Config& c) { return err(RepoIsPrivate(ctx, c)); },
       R"(unsupported forge provider "bitbucket" (supported: forgejo, github, gitlab))"},
      {"bitbucket", [&](const Config& c) { return err(CreateIssue(ctx, c, "t", "b", {})); },
       R"(unsupported forge provider "bitbucket" (supported: forgejo, github, gitlab))"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The provider's spelling matters: " GitLab " is known and its refusal shows the normalised
    // "gitlab", while an unknown name is quoted as it was given.
    Error e = c.call(forge.ConfigFor(c.provider));
    EXPECT_EQ(e.Message(), c.want) << c.provider;
  }
  // Asked once for the whole table, since the rows share one forge.
  EXPECT_TRUE(forge.Requests().empty());
}

TEST(PackageFunctionsTest, MergeOptionsAreCheckedBeforeAnyRequest) {
  testing::FakeForge forge;
  // The name has to be a registered one, because MergeBranch looks up the provider before it reads
  // the options.
  const Config cfg = forge.ConfigFor("forgejo");
  struct Case {
    std::vector<MergeOption> options;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{ExpectedHead{"a"}, ExpectedHead{"b"}}, "merge feat into main: two ExpectedHead options given"},
      {{LandedSHAs{{"a"}}, ExpectedHead{"b"}, LandedSHAs{}}, "merge feat into main: two LandedSHAs options given"},
      {{ExpectedHead{"a"}, MergeOption{}}, "merge feat into main: unknown merge option <nil>"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // In the second row an ExpectedHead stands between the two LandedSHAs and the last one is
    // empty; it is still the second of its kind and refused.
    auto r = MergeBranch(Context(), cfg, "main", "feat", "title", false, c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(forge.Requests().empty());
}

TEST(PackageFunctionsTest, MergeWithoutOptionsIsUnpinned) {
  testing::FakeForge forge;
  const std::string root = "/api/v1/repos/owner/repo";
  // The same compare is scripted twice, with one commit to merge here and none left in the answer
  // set after the merge.
  forge.On("GET", root + "/compare/main...feat", testing::Answer::JSON(200, R"({"total_commits":1})"));
  forge.On("POST", root + "/pulls", testing::Answer::JSON(201, R"({"number":4,"html_url":"https://f/pr/4"})"));
  forge.On("POST", root + "/pulls/4/merge", testing::Answer::Text(200));
  forge.On("GET", root + "/compare/main...feat", testing::Answer::JSON(200, R"({"total_commits":0})"));
  // Goes in under the alias "gitea" and is served on the forgejo path. Leaving out the options
  // argument means an empty list.
  auto r = MergeBranch(Context(), forge.ConfigFor("gitea"), "main", "feat", "title", false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "https://f/pr/4");
  // Index 2 is the third request, the merge, after the first compare and the opening of the pull
  // request. Its body names only the merge style, so the default ExpectedHead adds no field.
  EXPECT_EQ(forge.Requests().at(2).Body, R"({"Do":"merge"})");
}

}  // namespace
}  // namespace zk::forge
