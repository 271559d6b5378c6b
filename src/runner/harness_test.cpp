// A seat against this build's coordinator and a fake Ollama: started before
// the coordinator, it retries until it can register, registers its
// configured and usable detected models, pauses and resumes with the model
// server, and re-runs what it left claimed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "client/realcoord_test.h"
#include "runner/fixture_test.h"

namespace zk::runner::harness_tests {
namespace {

using client::testing::Answer;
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
  seat::Config cfg = BaseConfig();
  cfg.Coordinator = "http://" + addr;
  cfg.Name = "harness-seat";
  cfg.Endpoints.front().Tier = 2;
  cfg.AutoDetectModels.reset();
  auto r = Make(cfg);
  ASSERT_NE(r, nullptr);
  r->id.setRegisterBackoffInitForTest(kRegisterBackoffInit);
  r->id.setRegisterBackoffMaxForTest(kRegisterBackoffMax);
  r->claims.setHeartbeatIntervalForTest(std::chrono::milliseconds(100));
  r->claims.setPollIntervalForTest(std::chrono::milliseconds(50));

  auto seat = std::make_unique<RunningSeat>(*r);
  ASSERT_TRUE(Eventually([&] { return Log().find("coordinator not ready, retrying in 2s") != std::string::npos; }))
      << Log();
  // Authentication off: every caller may set the seat's metadata.
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-addr", addr, "-auth=false"});
  ASSERT_TRUE(Eventually([&] { return Log().find("register worker: ok after") != std::string::npos; }))
      << Log() << coord.Log();
  // The tier counts from registration, before any heartbeat.
  ASSERT_TRUE(Eventually([&] { return Worker(coord, r->id.workerID()).value("maxTier", 0) == 2; })) << Log();
  // Start-up is done once its endpoints are in, after the metadata.
  ASSERT_TRUE(Eventually([&] {
    return Endpoints(coord, r->id.workerID()) == std::map<std::string, bool>{{"qwen:7b", true}, {"chat:8b", true}};
  })) << Log();

  const json w = Worker(coord, r->id.workerID());
  EXPECT_EQ(w["status"], "idle");
  EXPECT_EQ(w["metadata"]["role"], "worker");
  EXPECT_EQ(w["metadata"]["host"], "harness-seat");
  EXPECT_EQ(w["metadata"]["updateBinary"], "zelto-runner");
  EXPECT_THAT(w["metadata"]["version"].get<std::string>(), ::testing::StartsWith("0.1.0+"));

  ollama_.SetDown(true);
  ASSERT_TRUE(Eventually([&] { return Worker(coord, r->id.workerID()).value("status", "") == "paused"; })) << Log();
  ASSERT_TRUE(Eventually([&] {
    return Endpoints(coord, r->id.workerID()) == std::map<std::string, bool>{{"qwen:7b", false}, {"chat:8b", false}};
  }));
  ollama_.SetDown(false);
  ASSERT_TRUE(Eventually([&] { return Worker(coord, r->id.workerID()).value("status", "") == "idle"; })) << Log();
  ASSERT_TRUE(Eventually([&] {
    return Endpoints(coord, r->id.workerID()) == std::map<std::string, bool>{{"qwen:7b", true}, {"chat:8b", true}};
  }));
  EXPECT_EQ(seat->Stop(), base::ErrCanceled());
  seat.reset();
  // A clean stop reads offline at once, not after the stale sweep.
  EXPECT_EQ(Worker(coord, r->id.workerID()).value("status", ""), "offline");

  // A task claimed while the seat was down is run again when it restarts.
  auto created = coord.Raw("POST", "/tasks", "", R"({"brief":"left over"})");
  ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
  const std::string task = json::parse(created.Body)["id"];
  auto claimed = coord.Raw("GET", "/next?worker=" + r->id.workerID(), "");
  ASSERT_EQ(claimed.Status, 200) << claimed.Body;
  ASSERT_EQ(json::parse(claimed.Body)["id"], task);

  ollama_.On(OllamaFake::kGenerate, OllamaFake::Generated("answered on restart"));
  auto again = Make(cfg);
  ASSERT_NE(again, nullptr);
  {
    RunningSeat restarted(*again);
    // The seat logs the task done once the completion's answer is in, which
    // can come after the coordinator lists it as done.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& t : Get(coord, "/tasks?status=done")) {
        if (t.value("id", "") == task) return Log().find("task " + task + " done (") != std::string::npos;
      }
      return false;
    })) << Log();
  }
  EXPECT_EQ(again->id.workerID(), r->id.workerID());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("reclaim: 1 task(s) still claimed by this worker after restart"));
  EXPECT_THAT(log, HasSubstr("reclaim: resuming task " + task));
  EXPECT_THAT(log, HasSubstr("task " + task + " done (11→7 tokens, model=qwen:7b answered=\"qwen:7b\")"));
}

// Two chat-completions services behind one seat: the second stands in when
// the first is down, the ledger bills whoever answered, and what the seat
// cannot serve fails with its class.
TEST_F(SeatHarness, RoutingAndSpendAgainstTheCoordinator) {
  llm::testing::ChatCompletionsFake first, second;
  first.Reply(Answer::Text(503, "overloaded"));
  second.Reply(llm::testing::ChatCompletionsFake::Turn("from the second", {}, "stop", 20, 5));
  second.Reply(Answer::Text(503, "overloaded too"));
  second.Reply(llm::testing::ChatCompletionsFake::Turn("read it", {}, "stop", 9, 1));
  RealCoordinator coord("ZK_RUNNER_HARNESS_DIR", {"-auth=false"});

  seat::Config cfg = BaseConfig();
  cfg.Coordinator = coord.URL();
  cfg.Name = "spend-seat";
  auto endpoint = [](const std::string& url, const std::string& model, double in, double out) {
    seat::EndpointConfig e;
    e.Provider = "openai-compatible";
    e.BaseURL = url;
    e.Model = model;
    e.CostInPerMtok = in;
    e.CostOutPerMtok = out;
    return e;
  };
  cfg.Endpoints = {endpoint(first.BaseURL(), "m-first", 1, 2), endpoint(second.BaseURL(), "m-second", 3, 15)};
  cfg.FrontierRefInPerMtok = 3;
  cfg.FrontierRefOutPerMtok = 15;
  auto r = Make(cfg);
  ASSERT_NE(r, nullptr);
  RunningSeat seat(*r);
  std::vector<std::string> ids;  // the endpoints' registered ids
  ASSERT_TRUE(Eventually([&] {
    std::map<std::string, std::string> by_model;
    for (const auto& e : Get(coord, "/endpoints")) by_model[e.value("model", "")] = e.value("id", "");
    if (!by_model.contains("m-first") || !by_model.contains("m-second")) return false;
    ids = {by_model["m-first"], by_model["m-second"]};
    return true;
  })) << Log();

  // Runs one task to its end: its record and its ledger rows.
  auto run = [&](const json& body) -> std::pair<json, json> {
    auto created = coord.Raw("POST", "/tasks", "", body.dump());
    EXPECT_TRUE(created.Status == 200 || created.Status == 201) << created.Body;
    const std::string id = json::parse(created.Body)["id"];
    json record;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& t : Get(coord, "/tasks")) {
        if (t.value("id", "") == id && (t["status"] == "done" || t["status"] == "failed")) record = t;
      }
      return !record.is_null();
    })) << Log();
    // A completion is posted before its ledger rows: wait for them too. A
    // failure's row, when it has one, comes before the failure.
    json rows = Get(coord, "/runs?task=" + id);
    if (record.value("status", "") == "done") {
      EXPECT_TRUE(Eventually([&] {
        rows = Get(coord, "/runs?task=" + id);
        return !rows.empty();
      })) << Log();
    }
    return {record, rows};
  };

  auto [plain, plain_rows] = run({{"brief", "say hello"}});
  EXPECT_EQ(plain["status"], "done");
  EXPECT_EQ(plain["resultRef"], "from the second");
  ASSERT_EQ(plain_rows.size(), 1u) << plain_rows.dump();
  EXPECT_EQ(plain_rows[0]["stage"], "draft");
  EXPECT_EQ(plain_rows[0]["endpointId"], ids[1]);
  EXPECT_EQ(plain_rows[0]["tokensIn"], 20);
  EXPECT_EQ(plain_rows[0]["tokensOut"], 5);
  EXPECT_DOUBLE_EQ(plain_rows[0]["cost"].get<double>(), 20 / 1e6 * 3 + 5 / 1e6 * 15);
  EXPECT_DOUBLE_EQ(plain_rows[0]["frontierEquivCost"].get<double>(), wire::FrontierEquivCost(20, 5, 3, 15));
  // The completion's log line follows its ledger rows.
  EXPECT_TRUE(Eventually([&] { return Log().find("model=m-first answered=\"m-second\")") != std::string::npos; }))
      << Log();

  auto [refused, refused_rows] = run({{"brief", "say it again"}});
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_THAT(refused["resultRef"].get<std::string>(), ::testing::StartsWith("all 2 endpoints failed: endpoint 0 ("));
  ASSERT_EQ(refused_rows.size(), 1u) << refused_rows.dump();
  EXPECT_EQ(refused_rows[0]["endpointId"], ids[0]);
  EXPECT_EQ(refused_rows[0]["tokensIn"], 0);
  EXPECT_EQ(refused_rows[0]["tokensOut"], 0);

  auto [review, review_rows] = run({{"brief", "review it"}, {"type", "review"}});
  EXPECT_EQ(review["status"], "failed");
  EXPECT_EQ(review["failClass"], "runner_config");
  EXPECT_TRUE(review_rows.is_null() || review_rows.empty()) << review_rows.dump();

  // A file under the home's .zelto goes nowhere, even through a link.
  const std::string secret_dir = dir_ + "/home/.zelto";
  { std::ofstream(secret_dir + "/work.json") << "TOKEN-THAT-STAYS-HOME"; }
  std::filesystem::create_symlink(secret_dir + "/work.json", dir_ + "/harmless.txt");
  auto [guarded, guarded_rows] =
      run({{"brief", "read this"}, {"contextRefs", {secret_dir + "/work.json", dir_ + "/harmless.txt"}}});
  EXPECT_EQ(guarded["status"], "done");
  for (const auto* fake : {&first, &second}) {
    for (const auto& rec : fake->Requests()) EXPECT_THAT(rec.Body, ::testing::Not(HasSubstr("TOKEN-THAT-STAYS-HOME")));
  }
  for (const auto& path : {secret_dir + "/work.json", dir_ + "/harmless.txt"}) {
    EXPECT_THAT(second.Requests().back().Body, HasSubstr("--- context: " + path + " (unavailable: "));
  }
}

}  // namespace
}  // namespace zk::runner::harness_tests
