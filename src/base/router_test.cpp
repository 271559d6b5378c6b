/*
 * Checks path cleaning, route choice and pattern refusal through the public calls alone. The
 * CanonicalPath tests compare exact results and error texts, and the fixture gives each of its
 * tests a freshly filled Router. Find is handed paths already in canonical form, so routing is
 * tested apart from decoding. The last test builds its own Router, since it needs registrations
 * that fail.
 */
#include "base/router.h"

#include <gtest/gtest.h>

namespace zk::base {
namespace {

TEST(CanonicalPath, Table) {
  struct Case {
    std::string in, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"/", "/"},
      {"", "/"},
      {"/tasks", "/tasks"},
      {"/tasks/", "/tasks/"},
      {"//tokens", "/tokens"},
      {"/x/../tokens", "/tokens"},
      {"/x/%2e%2e/tokens", "/tokens"},
      {"/%2E%2E/tokens", "/tokens"},
      {"/tasks/a%2Fb", "/tasks/a/b"},
      {"/tasks/a%2f..%2ftokens", "/tasks/tokens"},
      {"/a/./b/.", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/..", "/"},
      {"/%252e%252e/tokens", "/%2e%2e/tokens"},
      {"tokens", "/tokens"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = CanonicalPath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A lone "%", a cut-off escape, digits that are not hex, and a NUL that decodes correctly but is
  // still refused.
  for (std::string bad : {"/a%", "/a%2", "/a%zz", "/a%00b"}) {
    EXPECT_FALSE(CanonicalPath(bad).has_value()) << bad;
  }
}

// Inputs with a raw NUL give their length, as a string built from the bare literal would stop at
// that byte. In "/a%%00" the text before "%00" is "/a%", which does not decode, so the escape
// error wins over the NUL.
TEST(CanonicalPath, TheFirstFaultIsTheOneReported) {
  struct Case {
    std::string in, err;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"/a%zz", "invalid URL escape \"%zz\""},
      {"/a%00b", "invalid NUL byte in path"},
      {std::string("/a\0b", 4), "invalid NUL byte in path"},
      {"/a%00%zz", "invalid NUL byte in path"},
      {std::string("/a\0%zz", 6), "invalid NUL byte in path"},
      {"/a%zz%00", "invalid URL escape \"%zz\""},
      {"/a%%00", "invalid URL escape \"%%0\""},
      {"/a%41%2", "invalid URL escape \"%2\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = CanonicalPath(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
}

class RouterTest : public ::testing::Test {
 protected:
  // A pattern's position in the array is its route number, which the expected routes below rely
  // on; inserting one in the middle shifts those after it.
  void SetUp() override {
    // clang-format off
    const char* patterns[] = {
        "GET /{$}",           "GET /tasks",          "POST /tasks",       "GET /tasks/{id}",
        "GET /tasks/next",    "POST /tasks/{id}/done", "HEAD /special",    "GET /special",
        "DELETE /tasks/{id}", "GET /a/{x}/c",
    };
    // clang-format on
    for (std::size_t i = 0; i < std::size(patterns); ++i) {
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-filled
      // router.
      ASSERT_TRUE(r.Add(patterns[i], i).has_value()) << patterns[i];
    }
  }
  Router r;
};

// HEAD falls back to the GET route for "/", but "/special" has its own HEAD pattern and gets route
// 6. POST /tasks/abc fits the paths of routes 3 and 8, GET and DELETE, hence "DELETE, GET, HEAD"
// with HEAD implied by GET. "/tasks/" is a 404 because its empty last segment cannot fill {id}.
TEST_F(RouterTest, MostSpecificWins) {
  struct Case {
    std::string method, path;
    int status;
    std::size_t route;
    std::string allow;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", "/", 200, 0, ""},
      {"HEAD", "/", 200, 0, ""},
      {"GET", "/tasks", 200, 1, ""},
      {"POST", "/tasks", 200, 2, ""},
      {"GET", "/tasks/next", 200, 4, ""},
      {"GET", "/tasks/abc", 200, 3, ""},
      {"POST", "/tasks/abc/done", 200, 5, ""},
      {"HEAD", "/special", 200, 6, ""},
      {"GET", "/special", 200, 7, ""},
      {"PUT", "/tasks", 405, 0, "GET, HEAD, POST"},
      {"POST", "/tasks/abc", 405, 0, "DELETE, GET, HEAD"},
      {"GET", "/tasks/abc/done", 405, 0, "POST"},
      {"GET", "/nothing", 404, 0, ""},
      {"GET", "/tasks/", 404, 0, ""},
      {"GET", "/tasks/abc/", 404, 0, ""},
      {"GET", "/x", 404, 0, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path);
    EXPECT_EQ(m.Status, c.status) << c.method << " " << c.path;
    // Route means something only with a 200; in the other rows the 0 is a filler.
    if (c.status == 200) {
      EXPECT_EQ(m.Route, c.route) << c.method << " " << c.path;
    }
    EXPECT_EQ(m.Allow, c.allow) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, PathValues) {
  auto m = r.Find("GET", "/a/b/c");
  ASSERT_EQ(m.Status, 200);
  // at() throws when the name is missing, so a lost value fails the test instead of reading as
  // empty.
  EXPECT_EQ(m.Values.at("x"), "b");
  m = r.Find("POST", "/tasks/0123456789abcdef/done");
  EXPECT_EQ(m.Values.at("id"), "0123456789abcdef");
}

TEST(Router, RefusesConflictsAndBadPatterns) {
  Router r;
  ASSERT_TRUE(r.Add("GET /a/{x}/c", 0).has_value());
  EXPECT_FALSE(r.Add("GET /a/b/{y}", 1).has_value());  // neither is more specific
  // Wildcard names play no part in the comparison, so {z} ties with {x}.
  EXPECT_FALSE(r.Add("GET /a/{z}/c", 2).has_value());  // the same shape
  EXPECT_TRUE(r.Add("POST /a/b/{y}", 3).has_value());  // another method
  // In order: no space twice, no leading slash, a repeated name, {$} before the end, and an empty
  // middle segment.
  for (std::string bad : {"/nomethod", "GET", "GET nopath", "GET /{x}/{x}", "GET /{$}/a", "GET /a//b"}) {
    EXPECT_FALSE(r.Add(bad, 9).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zk::base
