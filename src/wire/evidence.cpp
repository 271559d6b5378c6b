/*
 * Hashes ids with a line feed after each, so "ab","c" and "a","bc" differ.
 */
#include "wire/evidence.h"

#include "base/digest.h"

namespace zk::wire {

std::string CheckIDsSHA256(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text.append(id).push_back('\n');
  return base::Sha256Hex(text);
}

}  // namespace zk::wire
