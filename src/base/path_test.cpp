#include "base/path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zk::base {
namespace {

using nlohmann::json;

// Reference outputs of a widely used standard library, one JSON object per
// line: fn, in, out and err. Texts that are not valid UTF-8 are {"hex": "..."}.
std::vector<json> vectors(std::string_view fn) {
  std::ifstream in(std::string(ZK_TESTDATA_DIR) + "/text_vectors.jsonl");
  EXPECT_TRUE(in) << "missing text_vectors.jsonl";
  std::vector<json> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json v = json::parse(line);
    if (v["fn"] == fn) out.push_back(std::move(v));
  }
  EXPECT_FALSE(out.empty()) << "no vectors for " << fn;
  return out;
}

std::string text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string hex = v.at("hex").get<std::string>(), out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(PathTest, Clean) {
  for (const json& v : vectors("path.Clean")) {
    EXPECT_EQ(CleanPath(text(v["in"][0])), text(v["out"])) << v.dump();
  }
}

TEST(PathTest, CleanIsIdempotent) {
  for (const json& v : vectors("path.Clean")) {
    std::string once = CleanPath(text(v["in"][0]));
    EXPECT_EQ(CleanPath(once), once) << v.dump();
  }
}

TEST(PathTest, JoinBaseDirExt) {
  for (const json& v : vectors("path.Join")) {
    std::vector<std::string> in = v["in"].get<std::vector<std::string>>();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(JoinPath({in[0], in[1]}), text(v["out"])) << v.dump();
  }
  for (const json& v : vectors("path.Base")) EXPECT_EQ(BasePath(text(v["in"][0])), text(v["out"])) << v.dump();
  for (const json& v : vectors("path.Dir")) EXPECT_EQ(DirPath(text(v["in"][0])), text(v["out"])) << v.dump();
  for (const json& v : vectors("path.Ext")) EXPECT_EQ(ExtPath(text(v["in"][0])), text(v["out"])) << v.dump();
}

TEST(PathTest, Match) {
  for (const json& v : vectors("path.Match")) {
    Result<bool> got = MatchPath(text(v["in"][0]), text(v["in"][1]));
    if (v.contains("err")) {
      ASSERT_FALSE(got.has_value()) << v.dump();
      EXPECT_TRUE(Is(got.error(), ErrBadPattern())) << v.dump();
      EXPECT_EQ(got.error().Message(), v["err"].get<std::string>()) << v.dump();
    } else {
      ASSERT_TRUE(got.has_value()) << v.dump() << ": " << got.error().Message();
      EXPECT_EQ(*got, v["out"].get<bool>()) << v.dump();
    }
  }
}

}  // namespace
}  // namespace zk::base
