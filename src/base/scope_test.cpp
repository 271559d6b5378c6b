#include "base/scope.h"

#include <gtest/gtest.h>

#include <string>

namespace zk::base {
namespace {

// Each return path runs the cleanup exactly once, after the body's last
// statement, in the reverse order of the guards.
std::string guardedSteps(bool early, std::string& log) {
  const ScopeGuard first([&log] { log += "1"; });
  const ScopeGuard second([&log] { log += "2"; });
  log += "body";
  if (early) return "early";
  log += "+late";
  return "late";
}

TEST(ScopeGuard, RunsOnEveryReturnInReverseOrder) {
  for (bool early : {true, false}) {
    std::string log;
    const std::string got = guardedSteps(early, log);
    EXPECT_EQ(got, early ? "early" : "late");
    EXPECT_EQ(log, early ? "body21" : "body+late21");
  }
}

}  // namespace
}  // namespace zk::base
