// The README's shell blocks as a user copies them, for the tests that run
// or compare what it tells a user to type.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace zelto_testing {

// The lines of the README's fenced block between <!-- name --> and
// <!-- /name -->; "" when there is none.
inline std::string readmeBlock(const std::string& name) {
  std::ifstream in(ZK_README);
  const std::string readme{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t open = readme.find("<!-- " + name + " -->"), close = readme.find("<!-- /" + name + " -->");
  if (open == std::string::npos || close == std::string::npos) return "";
  const size_t from = readme.find("```sh\n", open);
  const size_t to = readme.find("```\n", from + 6);
  if (from == std::string::npos || to == std::string::npos || to > close) return "";
  return readme.substr(from + 6, to - from - 6);
}

}  // namespace zelto_testing
