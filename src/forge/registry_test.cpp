#include <gtest/gtest.h>

#include "base/json.h"
#include "forge/forge.h"
#include "forge/forge_internal.h"

namespace zk::forge {
namespace {

TEST(GetTest, NormalisesTheName) {
  struct Case {
    std::string name;
    const Provider* want;
  } cases[] = {
      {"", &forgejoProvider()},
      {"  ", &forgejoProvider()},
      {" Gitea ", &forgejoProvider()},
      {"forgejo", &forgejoProvider()},
      {"GitHub", &gitHubProvider()},
      {"\tgitlab\n", &gitLabProvider()},
      {"GITLAB", &gitLabProvider()},
  };
  for (const auto& c : cases) {
    auto p = Get(c.name);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Message();
    EXPECT_EQ(*p, c.want) << c.name;
  }
  EXPECT_NE(&forgejoProvider(), &gitHubProvider());
  EXPECT_NE(&gitHubProvider(), &gitLabProvider());
}

TEST(GetTest, UnknownNameListsTheRegisteredOnes) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"bitbucket", R"(unsupported forge provider "bitbucket" (supported: forgejo, github, gitlab))"},
      // The name is quoted as given, not normalised; "gitea" is never listed.
      {" BitBucket ", R"(unsupported forge provider " BitBucket " (supported: forgejo, github, gitlab))"},
      {"git hub", R"(unsupported forge provider "git hub" (supported: forgejo, github, gitlab))"},
  };
  for (const auto& c : cases) {
    auto p = Get(c.name);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(ConfigTest, JSONLeavesOutDerived) {
  Config c{"p", "github", "https://x", "o/r", "t", true, true};
  auto text = base::json::Marshal(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"project":"p","provider":"github","serverUrl":"https://x","repo":"o/r","token":"t","genericMergeTitle":true})");
}

}  // namespace
}  // namespace zk::forge
