// A seat against this build's coordinator and a fake Ollama: started before
// the coordinator, it retries until it can register, registers its
// configured and usable detected models, pauses and resumes with the model
// server, and re-runs what it left claimed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/realcoord_test.h"
#include "runner/fixture_test.h"

namespace zk::runner::harness_tests {
namespace {

using client::testing::RealCoordinator;
using llm::testing::OllamaFake;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::RunnerTest;
using testing::RunningSeat;

class SeatHarness : public RunnerTest {
 protected:
  json Get(const RealCoordinator& coord, const std::string& path) const {
    auto a = coord.Raw("GET", path, "");
    EXPECT_EQ(a.Status, 200) << path << ": " << a.Body;
    return json::parse(a.Body, nullptr, false);
  }
  json Worker(const RealCoordinator& coord, const std::string& id) const {
    for (const auto& w : Get(coord, "/workers")) {
      if (w.value("id", "") == id) return w;
    }
    return json();
  }
  // The seat's endpoints: model -> available.
  std::map<std::string, bool> Endpoints(const RealCoordinator& coord, const std::string& worker) const {
    std::map<std::string, bool> out;
    for (const auto& e : Get(coord, "/endpoints")) {
      if (e.value("workerId", "") == worker) out[e.value("model", "")] = e.value("available", false);
    }
    return out;
  }
};

TEST_F(SeatHarness, ASeatStartedFirstJoinsPausesResumesAndReclaims) {
  ollama_.Lists({OllamaFake::Model("qwen:7b", 1), OllamaFake::Model("chat:8b", 2),
                 OllamaFake::Model("nomic-embed-text:latest", 3, "nomic-bert"),
                 OllamaFake::Model("gpt-oss:120b-cloud", 4)});
  ollama_.SetShow("qwen:7b", OllamaFake::Capable({"completion"}));
  ollama_.SetShow("chat:8b", OllamaFake::Capable({"completion", "tools"}));
  const std::string addr = "127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  Config cfg = BaseConfig();
  cfg.Coordinator = "http://" + addr;
  cfg.Name = "harness-seat";
  cfg.Endpoints.front().Tier = 2;
  cfg.AutoDetectModels.reset();
  auto r = Make(cfg);
  ASSERT_NE(r, nullptr);
  r->registerBackoffInit = kRegisterBackoffInit;
  r->registerBackoffMax = kRegisterBackoffMax;
  r->heartbeatInterval = std::chrono::milliseconds(100);
  r->pollInterval = std::chrono::milliseconds(50);

  auto seat = std::make_unique<RunningSeat>(*r);
  ASSERT_TRUE(Eventually([&] { return Log().find("coordinator not ready, retrying in 2s") != std::string::npos; }))
      << Log();
  // Authentication off: every caller may set the seat's metadata.
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-addr", addr, "-auth=false"});
  ASSERT_TRUE(Eventually([&] { return Log().find("register worker: ok after") != std::string::npos; }))
      << Log() << coord.Log();
  // The first beat comes once start-up is done.
  ASSERT_TRUE(Eventually([&] { return Worker(coord, r->workerID).value("maxTier", 0) == 2; })) << Log();

  const json w = Worker(coord, r->workerID);
  EXPECT_EQ(w["status"], "idle");
  EXPECT_EQ(w["metadata"]["role"], "worker");
  EXPECT_EQ(w["metadata"]["host"], "harness-seat");
  EXPECT_EQ(w["metadata"]["updateBinary"], "zelto-runner");
  EXPECT_THAT(w["metadata"]["version"].get<std::string>(), ::testing::StartsWith("0.1.0+"));
  EXPECT_EQ(Endpoints(coord, r->workerID), (std::map<std::string, bool>{{"qwen:7b", true}, {"chat:8b", true}}));

  ollama_.SetDown(true);
  ASSERT_TRUE(Eventually([&] { return Worker(coord, r->workerID).value("status", "") == "paused"; })) << Log();
  ASSERT_TRUE(Eventually([&] {
    return Endpoints(coord, r->workerID) == std::map<std::string, bool>{{"qwen:7b", false}, {"chat:8b", false}};
  }));
  ollama_.SetDown(false);
  ASSERT_TRUE(Eventually([&] { return Worker(coord, r->workerID).value("status", "") == "idle"; })) << Log();
  ASSERT_TRUE(Eventually([&] {
    return Endpoints(coord, r->workerID) == std::map<std::string, bool>{{"qwen:7b", true}, {"chat:8b", true}};
  }));
  EXPECT_EQ(seat->Stop(), base::ErrCanceled());
  seat.reset();

  // A task claimed while the seat was down is run again when it restarts.
  auto created = coord.Raw("POST", "/tasks", "", R"({"brief":"left over"})");
  ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
  const std::string task = json::parse(created.Body)["id"];
  auto claimed = coord.Raw("GET", "/next?worker=" + r->workerID, "");
  ASSERT_EQ(claimed.Status, 200) << claimed.Body;
  ASSERT_EQ(json::parse(claimed.Body)["id"], task);

  auto again = Make(cfg);
  ASSERT_NE(again, nullptr);
  {
    RunningSeat restarted(*again);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& t : Get(coord, "/tasks?status=failed")) {
        if (t.value("id", "") == task) return true;
      }
      return false;
    })) << Log();
  }
  EXPECT_EQ(again->workerID, r->workerID);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("reclaim: 1 task(s) still claimed by this worker after restart"));
  EXPECT_THAT(log, HasSubstr("reclaim: resuming task " + task));
  EXPECT_THAT(log, HasSubstr("task " + task + " failed (fail_class=runner_config)"));
}

}  // namespace
}  // namespace zk::runner::harness_tests
