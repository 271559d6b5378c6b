// The client against this build's coordinator: a seat registers, claims,
// loses and regains a claim, and reports its task through the fallback from
// a stale task token to its worker token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "client/client.h"
#include "client/realcoord_test.h"

namespace zk::client {
namespace {

using ::testing::HasSubstr;
using testing::RealCoordinator;

const base::Context harnessCtx;

// The value of key in a JSON object's text; "" when absent.
std::string member(const std::string& object, const std::string& key) {
  auto v = base::json::Parse(object);
  if (!v) return "";
  const base::json::Value* m = v->Find(key);
  if (m == nullptr) return "";
  return m->Kind == base::json::Kind::String ? m->Text : base::json::Marshal(*m).value_or("");
}

// The element of a JSON list whose key holds want, as text; "" when none.
std::string elementWith(const std::string& list, const std::string& key, const std::string& want) {
  auto v = base::json::Parse(list);
  if (!v) return "";
  for (const auto& item : v->Items) {
    const base::json::Value* m = item.Find(key);
    if (m != nullptr && m->Text == want) return base::json::Marshal(item).value_or("");
  }
  return "";
}

TEST(CoordinatorHarness, RegisterClaimFallback) {
  RealCoordinator coord;
  const std::string runner_token = coord.MintToken("harness-runner", "runner");
  Client c(coord.URL() + "/", runner_token);

  // 1. The seat and its endpoint.
  auto worker = c.RegisterWorker(harnessCtx, "harness-seat", std::vector<std::string>{"can-execute"}, std::nullopt);
  ASSERT_TRUE(worker.has_value()) << worker.error().Message() << coord.Log();
  const std::string W = *worker;
  ASSERT_TRUE(
      c.SetWorkerMetadata(harnessCtx, W, {{"host", "harness-host"}, {"updateSource", "coordinator"}}).has_value());
  wire::Endpoint ep;
  ep.Provider = "ollama";
  ep.Address = "http://127.0.0.1:9";
  ep.Model = "harness-model";
  ep.CapabilityTier = 2;
  ep.Context = 4096;
  ep.Machine = "harness-host";
  ep.WorkerID = W;
  auto endpoint = c.RegisterEndpoint(harnessCtx, ep);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Message();
  const std::string E = *endpoint;
  ASSERT_TRUE(c.SetEndpointAvailable(harnessCtx, E, false).has_value());
  ASSERT_TRUE(c.Heartbeat(harnessCtx, W, "idle", 2).has_value());

  // 2. A task, claimed, released and claimed again under a new token.
  auto created = coord.Raw("POST", "/tasks", coord.AdminToken(), R"({"brief":"harness task"})");
  ASSERT_TRUE(created.Status == 200 || created.Status == 201) << created.Status << " " << created.Body;
  const std::string T = member(created.Body, "id");
  ASSERT_FALSE(T.empty()) << created.Body;
  auto first = c.Next(harnessCtx, W);
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "no task" : first.error().Message());
  EXPECT_EQ((*first)->Task.ID, T);
  const std::string tt1 = (*first)->TaskToken;
  ASSERT_FALSE(tt1.empty());
  // Released with the claim's own token, which is then forgotten.
  EXPECT_EQ(c.taskTokenFor(T), tt1);
  auto released = c.Release(harnessCtx, T, W);
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  EXPECT_EQ(c.taskTokenFor(T), "");
  auto second = c.Next(harnessCtx, W);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->Task.ID, T);
  const std::string tt2 = (*second)->TaskToken;
  ASSERT_FALSE(tt2.empty());
  EXPECT_NE(tt1, tt2);

  // 3. The stale token alone is refused; the client falls back to the
  // worker token and forgets it.
  EXPECT_EQ(coord.Raw("GET", "/tasks/" + T + "/cancelled", tt1).Status, 401);
  c.setTaskToken(T, tt1);
  auto notes = c.UploadFileBytes(harnessCtx, T, "notes.txt", "output", "harness notes\n");
  ASSERT_TRUE(notes.has_value()) << notes.error().Message();
  EXPECT_EQ(notes->Name, "notes.txt");
  EXPECT_EQ(c.taskTokenFor(T), "");
  c.setTaskToken(T, tt1);
  auto done = c.CompleteWithModel(harnessCtx, T, "harness done", "none", "harness-model");
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(c.taskTokenFor(T), "");

  // 4. Spend, diagnostics and the reads a stage makes.
  wire::LedgerEntry ledger;
  ledger.TaskID = T;
  ledger.EndpointID = E;
  ledger.Stage = "draft";
  ledger.TokensIn = 10;
  ledger.TokensOut = 5;
  ASSERT_TRUE(c.AddLedger(harnessCtx, ledger).has_value());
  wire::DiagEntry diag;
  diag.Component = "harness";
  diag.Event = "harness.done";
  diag.TaskID = T;
  diag.Worker = "harness-seat";
  ASSERT_TRUE(c.AppendDiag(harnessCtx, diag).has_value());
  auto pipeline = c.PipelineByTaskID(harnessCtx, T);
  ASSERT_FALSE(pipeline.has_value());
  EXPECT_EQ(pipeline.error(), ErrNotInPipeline());
  auto cancelled = c.TaskCancelled(harnessCtx, T);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().Message();
  EXPECT_FALSE(*cancelled);
  auto none = c.Next(harnessCtx, W);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  Client stranger(coord.URL(), "zlk_never_minted");
  auto refused = stranger.RegisterWorker(harnessCtx, "stranger", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(base::As<StatusError>(refused.error()), nullptr) << refused.error().Message();
  EXPECT_EQ(base::As<StatusError>(refused.error())->Code, 401);
  EXPECT_FALSE(TransientRegisterErr(refused.error()));

  // What the coordinator now holds, as its own routes show it.
  const std::string admin = coord.AdminToken();
  auto workers = coord.Raw("GET", "/workers", admin);
  const std::string seat = elementWith(workers.Body, "name", "harness-seat");
  EXPECT_EQ(member(seat, "id"), W) << workers.Body;
  EXPECT_THAT(member(seat, "metadata"), HasSubstr(R"("host":"harness-host")"));
  auto endpoints = coord.Raw("GET", "/endpoints", admin);
  const std::string stored = elementWith(endpoints.Body, "id", E);
  EXPECT_EQ(member(stored, "available"), "false") << endpoints.Body;
  EXPECT_EQ(member(stored, "workerId"), W);
  EXPECT_EQ(member(stored, "context"), "4096");
  auto tasks = coord.Raw("GET", "/tasks?status=done", admin);
  const std::string task = elementWith(tasks.Body, "id", T);
  EXPECT_EQ(member(task, "resultRef"), "harness done") << tasks.Body;
  auto files = coord.Raw("GET", "/tasks/" + T + "/files", admin);
  EXPECT_EQ(member(elementWith(files.Body, "name", "notes.txt"), "size"), "14") << files.Body;
  EXPECT_THAT(coord.Log(), ::testing::Not(HasSubstr(runner_token)));
}

}  // namespace
}  // namespace zk::client
