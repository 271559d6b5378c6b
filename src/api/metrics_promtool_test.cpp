// Prometheus's own checker (promtool, Debian's prometheus) on the
// exposition: the escaping cases and a scrape of a coordinator. Skipped
// when promtool is not installed (scripts/install-deps installs it).
#include <gtest/gtest.h>

#include <string>

#include "api/metrics_internal.h"
#include "api/testserver_test.h"
#include "base/process.h"
#include "store/fleet/workers.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

// A bound against a checker that hangs, not a measurement.
constexpr std::chrono::seconds kCheckerPatience{60};

// promtool's verdict on an exposition: "" when it passes without a finding.
std::string promtoolFindings(const std::string& exposition) {
  auto run = base::RunProgram({.Argv = {"promtool", "check", "metrics"},
                               .StdinText = exposition,
                               .MergeStderr = true,
                               .Timeout = kCheckerPatience});
  if (!run) return "promtool did not start: " + run.error().Message();
  if (!run->Ok() || !run->Stdout.empty()) return run->Err().Message() + ": " + run->Stdout;
  return "";
}

class PromtoolTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    auto found = base::RunProgram({.Argv = {"promtool", "--version"}, .Timeout = kCheckerPatience});
    if (!found || !found->Ok()) GTEST_SKIP() << "promtool is not installed";
    ServerTest::SetUp();
  }
};

TEST_F(PromtoolTest, TheEscapingCasesPass) {
  zk::wire::MetricsSnapshot snap;
  snap.TasksByProjectStatus = {{"", "queued", 1},
                               {"q\"uote", "done", 2},
                               {"back\\slash", "done", 3},
                               {"line\nfeed", "failed", 4},
                               {"bad\xFF\xFE"
                                "utf8",
                                "done", 5}};
  snap.QueuedByPriority = {{1, 3}};
  snap.LedgerTokens = {{"", "api-chat", 11, 7}};
  snap.PipelineOutcomes = {{"landed", 4}, {"", 1}};
  snap.LandsByProject = {{"p\nq", 2}};
  zk::wire::Worker w;
  w.ID = "w1";
  w.Name = "se\"at\\1";
  w.Status = "turn 3/40";
  w.LastHeartbeat = 5;
  EXPECT_EQ(promtoolFindings(renderMetrics(snap, {w}, 100, "0.1.0+1.abc")), "");
  EXPECT_EQ(promtoolFindings(renderMetrics({}, {}, 0, "0.1.0+1.abc")), "");
}

TEST_F(PromtoolTest, AScrapePasses) {
  Start();
  zk::wire::Task t = testing::NewTask("a task");
  t.Project = "we\"ird";
  ASSERT_TRUE(zk::store::CreateTask(*store_, ctx_, t).has_value());
  ASSERT_TRUE(zk::store::RegisterWorker(*store_, ctx_, "seat", {}).has_value());
  testing::Reply r = Do("GET", "/metrics", Token("user"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(promtoolFindings(r.body), "");
}

}  // namespace
}  // namespace zk::api
