// The middle of a benchmark's rounds: the figure other load on the machine
// moves least. 0 when there are none.
#pragma once

#include <algorithm>
#include <vector>

namespace zk::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zk::bench
