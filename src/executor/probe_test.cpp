// The run tool driven from outside: a harness writes commands to a file,
// this test runs each through the run tool as the agent would and writes
// what came back, and the harness judges it from outside the sandbox.
//
//   ZK_CONTAIN_DIR=D            D/ws is the workspace, D/cmds one command a line
//   ZK_CONTAIN_TIMEOUT_S=3      the run tool's time-out in seconds
//
// For line N (from 1): D/out.N holds the tool's output, or "error: " and its
// error; D/ms.N the milliseconds the call took.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/format.h"
#include "contain/fixture_test.h"
#include "executor/tools.h"

namespace zk::executor {
namespace {

using contain::testing::ReadText;

TEST(ContainmentProbe, FromOutside) {
  const char* dir = std::getenv("ZK_CONTAIN_DIR");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "ZK_CONTAIN_DIR is not set: no harness drives this probe";
  const std::string d = dir;
  int timeout_s = 3;
  if (const char* t = std::getenv("ZK_CONTAIN_TIMEOUT_S"); t != nullptr && *t != '\0') {
    auto parsed = base::Atoi(t);
    ASSERT_TRUE(parsed) << "ZK_CONTAIN_TIMEOUT_S: " << parsed.error().Message();
    timeout_s = static_cast<int>(*parsed);
  }
  RunPolicy policy;
  policy.Timeout = std::chrono::seconds(timeout_s);
  Registry tools = ToolsWithPolicy(policy);
  const Tool& run = tools.at("run");

  std::ifstream cmds(d + "/cmds");
  ASSERT_TRUE(cmds) << "cannot read " << d << "/cmds";
  int n = 0;
  for (std::string line; std::getline(cmds, line);) {
    ++n;
    const auto start = std::chrono::steady_clock::now();
    auto out = run.Run(base::Context(), d + "/ws", "{\"command\":" + base::Quote(line) + "}");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(d + "/out." + std::to_string(n), std::ios::binary)
        << (out ? *out : "error: " + out.error().Message());
    std::ofstream(d + "/ms." + std::to_string(n)) << ms;
  }
}

}  // namespace
}  // namespace zk::executor
