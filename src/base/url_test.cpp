#include "base/url.h"

#include <gtest/gtest.h>

namespace zk::base {
namespace {

TEST(Unescape, Table) {
  struct Case {
    std::string in;
    std::string path, query;  // what each decodes to
    std::string err;          // when both fail
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"plain", "plain", "plain", ""},
      {"a%2Fb%2fc", "a/b/c", "a/b/c", ""},
      {"%41%4a%4A", "AJJ", "AJJ", ""},
      {"a+b%20c", "a+b c", "a b c", ""},
      {"%00", std::string(1, '\0'), std::string(1, '\0'), ""},
      {"%252e", "%2e", "%2e", ""},  // decoded once only
      {"%zz", "", "", "invalid URL escape \"%zz\""},
      {"ok%2", "", "", "invalid URL escape \"%2\""},
      {"ok%", "", "", "invalid URL escape \"%\""},
      {"%41%g1%zz", "", "", "invalid URL escape \"%g1\""},  // the first broken one
  };
  for (const auto& c : cases) {
    auto path = PathUnescape(c.in);
    auto query = QueryUnescape(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(path.has_value()) << c.in;
      ASSERT_FALSE(query.has_value()) << c.in;
      EXPECT_EQ(path.error().Message(), c.err) << c.in;
      EXPECT_EQ(query.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(path.has_value()) << c.in << ": " << path.error().Message();
    ASSERT_TRUE(query.has_value()) << c.in << ": " << query.error().Message();
    EXPECT_EQ(*path, c.path) << c.in;
    EXPECT_EQ(*query, c.query) << c.in;
  }
}

TEST(SplitPath, Table) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"/", {""}},
      {"/tasks", {"tasks"}},
      {"/tasks/T/files", {"tasks", "T", "files"}},
      {"/tasks/T/files/", {"tasks", "T", "files", ""}},
      {"//a", {"", "a"}},
      {"", {}},
      {"tasks/T", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zk::base
