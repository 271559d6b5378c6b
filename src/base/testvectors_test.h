// Reference vectors for the base tests: outputs recorded from a widely used
// standard library, kept in testdata/ as one JSON object per line with fn,
// in, out and, where the call failed, err.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zk_testdata.h"

namespace zk::base::testvectors {

// The vectors in testdata/<file> recorded for the function fn.
inline std::vector<nlohmann::json> Load(std::string_view file, std::string_view fn) {
  std::ifstream in(std::string(ZK_TESTDATA_DIR) + "/" + std::string(file));
  EXPECT_TRUE(in) << "missing " << file;
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    nlohmann::json v = nlohmann::json::parse(line);
    if (v["fn"] == fn) out.push_back(std::move(v));
  }
  EXPECT_FALSE(out.empty()) << "no vectors for " << fn;
  return out;
}

// A vector text: plain, or {"hex": "..."} for bytes that are not UTF-8.
inline std::string Text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string hex = v.at("hex").get<std::string>(), out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace zk::base::testvectors
