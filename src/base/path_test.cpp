/*
 * Checks the lexical path helpers in two ways. Cleaning, joining, splitting and matching are
 * compared with stored entries: pathVectors loads those for one function name, and the tests take
 * the arguments from "in" and the wanted result from "out", or from "err" where a match must fail.
 * Within and RelPath use tables written in the tests instead. A failed comparison of results
 * prints the entry or the case's inputs, since one loop runs many cases.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testvectors_test.h"

namespace zk::base {
namespace {

using nlohmann::json;

using testvectors::Text;

std::vector<json> pathVectors(std::string_view fn) { return testvectors::Load("text_vectors.jsonl", fn); }

TEST(PathTest, Clean) {
  for (const json& v : pathVectors("path.Clean")) {
    EXPECT_EQ(CleanPath(Text(v["in"][0])), Text(v["out"])) << v.dump();
  }
}

TEST(PathTest, CleanIsIdempotent) {
  for (const json& v : pathVectors("path.Clean")) {
    std::string once = CleanPath(Text(v["in"][0]));
    EXPECT_EQ(CleanPath(once), once) << v.dump();
  }
}

TEST(PathTest, JoinBaseDirExt) {
  for (const json& v : pathVectors("path.Join")) {
    std::vector<std::string> in = v["in"].get<std::vector<std::string>>();
    // The next line indexes two elements, so an entry of another size must end the test here.
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(JoinPath({in[0], in[1]}), Text(v["out"])) << v.dump();
  }
  for (const json& v : pathVectors("path.Base")) EXPECT_EQ(BasePath(Text(v["in"][0])), Text(v["out"])) << v.dump();
  for (const json& v : pathVectors("path.Dir")) EXPECT_EQ(DirPath(Text(v["in"][0])), Text(v["out"])) << v.dump();
  for (const json& v : pathVectors("path.Ext")) EXPECT_EQ(ExtPath(Text(v["in"][0])), Text(v["out"])) << v.dump();
}

TEST(PathTest, Match) {
  for (const json& v : pathVectors("path.Match")) {
    Result<bool> got = MatchPath(Text(v["in"][0]), Text(v["in"][1]));
    if (v.contains("err")) {
      // A fatal check, so that error() below is not asked of a result holding a value.
      ASSERT_FALSE(got.has_value()) << v.dump();
      EXPECT_TRUE(Is(got.error(), ErrBadPattern())) << v.dump();
      EXPECT_EQ(got.error().Message(), v["err"].get<std::string>()) << v.dump();
    } else {
      // The message is built only on failure, when there is an error to read.
      ASSERT_TRUE(got.has_value()) << v.dump() << ": " << got.error().Message();
      EXPECT_EQ(*got, v["out"].get<bool>()) << v.dump();
    }
  }
}

// "/wsx" shares the text of "/ws" but not its whole element; "/ws/../x" cleans to "/x", outside
// the root.
TEST(PathTest, WithinComparesLexically) {
  struct Case {
    std::string root, path;
    bool want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"/ws",   "/ws",          true},
      {"/ws",   "/ws/a/b",      true},
      {"/ws",   "/ws/..data",   true},
      {"/ws",   "/ws/../x",     false},
      {"/ws",   "/wsx",         false},
      {"/ws",   "/",            false},
      {"/",     "/anything",    true},
      {"/ws",   "ws/a",         false},  // one relative, one absolute
      {"a",     "a/b",          true},
      {"a",     "b",            false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Within(c.root, c.path), c.want) << c.root << " " << c.path;
}

// From "/a/b" to "/a/x" the shared part is "/a": one ".." leaves "b", then "x" follows.
TEST(PathTest, RelPath) {
  struct Case {
    std::string base, targ, want;  // want "err" for an error
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"/a/b",  "/a/b/c/d", "c/d"},
      {"/a/b",  "/a/x",     "../x"},
      {"/a/b/c","/a",       "../.."},
      {"/a",    "/a",       "."},
      {"a",     "/a",       "err"},
      {"../a",  "b",        "err"},
      {".",     "a/b",      "a/b"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = RelPath(c.base, c.targ);
    // An error becomes the text "err", so no case can want a path of that name.
    EXPECT_EQ(r ? *r : "err", c.want) << c.base << " " << c.targ;
  }
}

}  // namespace
}  // namespace zk::base
