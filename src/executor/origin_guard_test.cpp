// The origin guard's account of what moved on the origin during an attempt.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "executor/worktree_internal.h"

namespace zk::executor {
namespace {

// Checks how the difference between two ref maps is put into words: names come out sorted, so evil
// stands before gone, a side where the ref is missing reads (none), and the attempt's own branch
// co/seat/1 is left out even when it goes from b1 to b2.
TEST(MovedBranches, NamesEveryBranchButTheAttemptsOwnThatChanged) {
  const std::map<std::string, std::string> before = {{"main", "a1"}, {"co/seat/1", "b1"}, {"gone", "c1"}};
  struct row {
    std::string name;
    std::map<std::string, std::string> after;
    std::string want;
  };
  const std::vector<row> rows = {
      {"only the attempt's own moved", {{"main", "a1"}, {"co/seat/1", "b2"}, {"gone", "c1"}}, ""},
      {"main moved", {{"main", "a2"}, {"co/seat/1", "b1"}, {"gone", "c1"}}, "main a1 -> a2"},
      {"one made, one deleted",
       {{"main", "a1"}, {"co/seat/1", "b1"}, {"evil", "d1"}},
       "evil (none) -> d1, gone c1 -> (none)"},
  };
  for (const auto& r : rows) EXPECT_EQ(movedBranches(before, r.after, "co/seat/1"), r.want) << r.name;
}

}  // namespace
}  // namespace zk::executor
