// Every route's exact request (method, target with its query, body, type
// and token) and what each operation makes of its answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/fakecoord_test.h"

namespace zk::client {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using testing::FakeCoordinator;

// Shared by every test here, none of which cancels a call or sets a deadline.
const base::Context routeCtx;

// Runs the cases in order against one fake and one client, so a case sees what the earlier ones
// changed. The order matters for the token of T1, which the first completion uses up.
TEST(Routes, EachSendsItsExactRequest) {
  FakeCoordinator fake;
  fake.Registers("W1");
  fake.Accepts("PUT", "/workers/W1/metadata");
  // The workerId must equal the WorkerID of ep below, because RegisterEndpoint fails when the
  // stored link differs from the one it sent.
  fake.On("POST", "/endpoints", Answer::JSON(200, R"({"id":"E1","workerId":"W1"})"));
  // The plus sign is part of the id and must reach the path unchanged.
  fake.Accepts("POST", "/endpoints/E+1/available");
  fake.Accepts("POST", "/workers/W1/heartbeat");
  // Here the plus sign is an escaped space: the case passes "W 1".
  fake.On("GET", "/tasks?status=claimed&worker=W+1", Answer::JSON(200, "[]"));
  fake.Accepts("POST", "/tasks/T1/complete");
  fake.Accepts("POST", "/tasks/T1/fail");
  // TaskCancelled must return true for its case to pass, so this answer checks that the flag is
  // read as well as that the request is right.
  fake.On("GET", "/tasks/T1/cancelled", Answer::JSON(200, R"({"cancelled":true,"known":true})"));
  // The two playbook targets differ in role: without one the key is missing from the query, not
  // sent with an empty value.
  fake.On("GET", "/tasks/T1/playbook?stage=execute", Answer::JSON(200, "{}"));
  fake.On("GET", "/tasks/T1/playbook?role=lead&stage=review", Answer::JSON(200, "{}"));
  fake.Accepts("POST", "/ledger");
  fake.Accepts("POST", "/diag");
  fake.On("GET", "/tasks/T1/files", Answer::JSON(200, "[]"));
  fake.On("GET", "/files/F1/meta", Answer::JSON(200, R"({"id":"F1"})"));
  // A 404 still makes the policy case pass, because GetRunnerPolicy turns it into a default
  // policy.
  fake.On("GET", "/runner/policy?project=web+app", Answer::Text(404));
  // The query keys stand in alphabetical order and the space in "notes 1.txt" becomes a plus sign.
  fake.On("POST", "/files?kind=output&name=notes+1.txt&task=T1", Answer::JSON(200, R"({"id":"F2"})"));

  auto c = fake.NewClient("wt");
  // Gives T1 a token that differs from the client's "wt", so the Authorization header shows which
  // of the two each route chose.
  c->setTaskToken("T1", "tt");
  // Available is not set here, yet the expected body has "available":true, so the case also pins
  // that default. The two costs cover a whole and a fractional number, written as 0 and 0.5.
  wire::Endpoint ep{.ID = "",
                    .Provider = "ollama",
                    .Address = "http://127.0.0.1:11434",
                    .Model = "qwen",
                    .CostInPerMtok = 0,
                    .CostOutPerMtok = 0.5,
                    .CapabilityTier = 2,
                    .Context = 4096,
                    .Machine = "box",
                    .WorkerID = "W1"};
  // Only some members are set. The expected body lists the others too, as 0 or "", so the case
  // pins that empty ledger members are written and not left out; diag does the same below.
  wire::LedgerEntry ledger;
  ledger.TaskID = "T1";
  ledger.EndpointID = "E1";
  ledger.Stage = "draft";
  ledger.TokensIn = 10;
  ledger.TokensOut = 5;
  wire::DiagEntry diag;
  diag.Event = "e";

  // One call with the request it must cause. The call returns whether the operation succeeded, and
  // an empty body means that none may be sent.
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string method, target, body, auth;
  };
  const std::string json = "application/json";
  // clang-format off
  const std::vector<Case> cases = {
      {"register", [&] { return c->RegisterWorker(routeCtx, "seat", std::nullopt, std::nullopt).has_value(); },
       "POST", "/workers/register", R"({"name":"seat","capabilities":null,"pipelines":null})", "Bearer wt"},
      {"register lists", [&] { return c->RegisterWorker(routeCtx, "seat", std::vector<std::string>{"can-review"},
                                                        std::vector<std::string>{}).has_value(); },
       "POST", "/workers/register", R"({"name":"seat","capabilities":["can-review"],"pipelines":[]})", "Bearer wt"},
      {"metadata", [&] { return c->SetWorkerMetadata(routeCtx, "W1", {{"version", "1"}, {"host", "h"}}).has_value(); },
       "PUT", "/workers/W1/metadata", R"({"host":"h","version":"1"})", "Bearer wt"},
      {"endpoint", [&] { return c->RegisterEndpoint(routeCtx, ep).has_value(); },
       "POST", "/endpoints",
       R"({"id":"","provider":"ollama","address":"http://127.0.0.1:11434","model":"qwen","costInPerMtok":0,)"
       R"("costOutPerMtok":0.5,"capabilityTier":2,"context":4096,"machine":"box","available":true,"workerId":"W1"})",
       "Bearer wt"},
      {"available", [&] { return c->SetEndpointAvailable(routeCtx, "E+1", false).has_value(); },
       "POST", "/endpoints/E+1/available", R"({"available":false})", "Bearer wt"},
      {"heartbeat", [&] { return c->Heartbeat(routeCtx, "W1", "idle", 2).has_value(); },
       "POST", "/workers/W1/heartbeat", R"({"status":"idle","maxTier":2})", "Bearer wt"},
      {"claimed", [&] { return c->ClaimedTasks(routeCtx, "W 1").has_value(); },
       "GET", "/tasks?status=claimed&worker=W+1", "", "Bearer wt"},
      {"cancelled", [&] { return c->TaskCancelled(routeCtx, "T1").value_or(false); },
       "GET", "/tasks/T1/cancelled", "", "Bearer tt"},
      {"playbook", [&] { return c->TaskPlaybook(routeCtx, "T1", "execute", "").has_value(); },
       "GET", "/tasks/T1/playbook?stage=execute", "", "Bearer tt"},
      {"playbook role", [&] { return c->TaskPlaybook(routeCtx, "T1", "review", "lead").has_value(); },
       "GET", "/tasks/T1/playbook?role=lead&stage=review", "", "Bearer tt"},
      {"ledger", [&] { return c->AddLedger(routeCtx, ledger).has_value(); },
       "POST", "/ledger",
       R"({"id":0,"taskId":"T1","endpointId":"E1","stage":"draft","tokensIn":10,"tokensOut":5,"cacheReadTokens":0,)"
       R"("cacheWriteTokens":0,"model":"","cost":0,"frontierEquivCost":0,"ts":0})",
       "Bearer wt"},
      {"diag", [&] { return c->AppendDiag(routeCtx, diag).has_value(); },
       "POST", "/diag",
       R"({"id":0,"ts":0,"level":"","component":"","event":"e","taskId":"","taskType":"","project":"","worker":"",)"
       R"("model":"","stage":"","durMs":0,"tokensIn":0,"tokensOut":0,"errClass":"","detail":""})",
       "Bearer wt"},
      {"task files", [&] { return c->ListTaskFiles(routeCtx, "T1").has_value(); },
       "GET", "/tasks/T1/files", "", "Bearer tt"},
      {"file meta", [&] { return c->GetFileMeta(routeCtx, "F1").has_value(); },
       "GET", "/files/F1/meta", "", "Bearer wt"},
      {"policy", [&] { return c->GetRunnerPolicy(routeCtx, "web app").has_value(); },
       "GET", "/runner/policy?project=web+app", "", "Bearer wt"},
      {"upload bytes", [&] { return c->UploadFileBytes(routeCtx, "T1", "notes 1.txt", "output", "hello").has_value(); },
       "POST", "/files?kind=output&name=notes+1.txt&task=T1", "hello", "Bearer tt"},
      {"complete", [&] { return c->CompleteWithModel(routeCtx, "T1", "ref", "none", "").has_value(); },
       "POST", "/tasks/T1/complete", R"({"resultRef":"ref","lessons":"none"})", "Bearer tt"},
      // The completion forgot the task's token.
      {"complete model", [&] { return c->CompleteWithModel(routeCtx, "T1", "ref", "", "m1").has_value(); },
       "POST", "/tasks/T1/complete", R"({"resultRef":"ref","lessons":"","model":"m1"})", "Bearer wt"},
      {"review", [&] { return c->CompleteReview(routeCtx, "T1", "approve", "abc", "l").has_value(); },
       "POST", "/tasks/T1/complete", R"({"resultRef":"approve","reviewedSha":"abc","lessons":"l"})", "Bearer wt"},
      {"review model", [&] { return c->CompleteReviewWithModel(routeCtx, "T1", "approve", "abc", "l", "m2").has_value(); },
       "POST", "/tasks/T1/complete", R"({"resultRef":"approve","reviewedSha":"abc","lessons":"l","model":"m2"})",
       "Bearer wt"},
      {"fail", [&] { return c->Fail(routeCtx, "T1", "broke", "").has_value(); },
       "POST", "/tasks/T1/fail", R"({"reason":"broke"})", "Bearer wt"},
      {"fail class", [&] { return c->Fail(routeCtx, "T1", "broke", "push").has_value(); },
       "POST", "/tasks/T1/fail", R"({"reason":"broke","failClass":"push"})", "Bearer wt"},
  };
  // clang-format on
  for (const auto& k : cases) {
    // The fake keeps the requests of earlier cases, so each case is judged by what it adds to this
    // count.
    const size_t before = fake.Requests().size();
    EXPECT_TRUE(k.call()) << k.name;
    auto got = fake.Requests();
    // Exactly one request per call: none would mean that the operation never reached the fake, and
    // two that it tried again. Stopping here also keeps back() from reading an empty list or an
    // earlier case's request.
    ASSERT_EQ(got.size(), before + 1) << k.name;
    const auto& r = got.back();
    EXPECT_EQ(r.Method, k.method) << k.name;
    EXPECT_EQ(r.Target, k.target) << k.name;
    EXPECT_EQ(r.Body, k.body) << k.name;
    EXPECT_EQ(r.Get("Authorization"), k.auth) << k.name;
    // Uploads are picked out by the case's name, so a new upload case must have a name that starts
    // with "upload" to be checked for the raw byte type.
    if (k.name.starts_with("upload")) {
      EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream") << k.name;
    } else if (!k.body.empty()) {
      EXPECT_EQ(r.Get("Content-Type"), json) << k.name;
    } else {
      // A request without a body must not claim a type for it.
      EXPECT_FALSE(r.Has("Content-Type")) << k.name;
    }
  }
}

// Follows claims through each kind of answer: with a token, without one, no work, refusals with
// and without a detail, and a body that does not decode. Two clients with unusable addresses then
// separate a request that fails when sent from one that cannot be built.
TEST(Routes, NextStoresTheTokenOfAClaimedTask) {
  FakeCoordinator fake;
  fake.Hands("W1", R"({"id":"T1","type":"execute","requiredCaps":["can-execute"],"brief":"b"})", "tt1");
  // Handed out without a token, so the claim must succeed while nothing is stored for T2.
  fake.Hands("W2", R"({"id":"T2","type":"inference"})");
  fake.HasNothingFor("W3");
  fake.Refuses("GET", "/next?worker=W4", 404, "unknown worker");
  // Has no detail, which leads to the "unexpected status" wording.
  fake.On("GET", "/next?worker=W5", Answer::Text(500));
  // The id is a number where a string is expected, so the answer is a 200 that still has to fail
  // in decoding.
  fake.On("GET", "/next?worker=W6", Answer::JSON(200, "{\"id\": 7}"));
  auto c = fake.NewClient("wt");
  // Stored under the worker's id as if that were a task. If Next looked up a token by worker id,
  // this text would show up in the Authorization header checked below.
  c->setTaskToken("W1", "never used for a claim");

  auto one = c->Next(routeCtx, "W1");
  // Both levels are checked because an empty optional inside a successful Result means no work,
  // and reading through it would be undefined.
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->Task.ID, "T1");
  EXPECT_THAT((*one)->Task.RequiredCaps, ElementsAre("can-execute"));
  EXPECT_EQ((*one)->TaskToken, "tt1");
  // The token is stored under the id of the task, not of the worker, and equals the one in the
  // claim.
  EXPECT_EQ(c->taskTokenFor("T1"), "tt1");
  // The claim request itself went out with the client's token, in spite of the one stored under
  // W1.
  EXPECT_EQ(fake.To("GET", "/next?worker=W1").at(0).Get("Authorization"), "Bearer wt");

  auto two = c->Next(routeCtx, "W2");
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ((*two)->TaskToken, "");
  EXPECT_EQ(c->taskTokenFor("T2"), "");

  auto none = c->Next(routeCtx, "W3");
  // Having nothing to hand out is a success with an empty optional, not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(c->Next(routeCtx, "W4").error().Message(), "next: 404: unknown worker");
  EXPECT_EQ(c->Next(routeCtx, "W5").error().Message(), "next: unexpected status 500");
  EXPECT_EQ(c->Next(routeCtx, "W6").error().Message(),
            "decode next task: json: cannot unmarshal number into field id of type string");
  Client bad("localhost:1", "wt");
  EXPECT_EQ(bad.Next(routeCtx, "W").error().Message(),
            "do next: Get \"localhost:1/next\": unsupported protocol scheme \"localhost\"");
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed and the error
  // carries the prefix for a request that was not built.
  Client unparsable("http://[::1", "wt");
  EXPECT_THAT(unparsable.Next(routeCtx, "W").error().Message(), ::testing::StartsWith("new next request: parse "));
}

// Covers a pipeline with and without a config, a task outside any pipeline, a server failure and
// an answer of the wrong shape.
TEST(Routes, PipelineByTaskID) {
  FakeCoordinator fake;
  // The parentTask key is not one the client reads, so this answer also shows that unknown keys do
  // no harm.
  fake.On(
      "GET", "/pipelines/by-task/T1",
      Answer::JSON(200, R"({"parentTask":"P","template":"solo","executeConfig":{"build_test":"make","max_iters":4}})"));
  fake.On("GET", "/pipelines/by-task/T2", Answer::JSON(200, R"({"template":"bench"})"));
  fake.Refuses("GET", "/pipelines/by-task/T3", 404, "task is not part of any pipeline");
  fake.Refuses("GET", "/pipelines/by-task/T4", 500, "store failed");
  // Valid JSON, but an array where an object is expected; the message must name the type as
  // client.pipelineAnswer.
  fake.On("GET", "/pipelines/by-task/T5", Answer::JSON(200, "[]"));
  auto c = fake.NewClient();
  c->setTaskToken("T1", "tt1");
  auto one = c->PipelineByTaskID(routeCtx, "T1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Template, "solo");
  ASSERT_TRUE(one->ExecuteConfig.has_value());
  EXPECT_EQ(one->ExecuteConfig->BuildTest, "make");
  EXPECT_EQ(one->ExecuteConfig->MaxIters, 4);
  // The route is about a task, so it must use the token stored for T1 and not the client's own.
  EXPECT_EQ(fake.To("GET", "/pipelines/by-task/T1").at(0).Get("Authorization"), "Bearer tt1");
  auto two = c->PipelineByTaskID(routeCtx, "T2");
  ASSERT_TRUE(two.has_value());
  // A missing executeConfig stays nullopt and does not turn into a config of defaults.
  EXPECT_FALSE(two->ExecuteConfig.has_value());
  auto three = c->PipelineByTaskID(routeCtx, "T3");
  ASSERT_FALSE(three.has_value());
  // Compared as a value, not by its text: the 404's own detail is dropped for the fixed error that
  // callers test for. The 500 below keeps its status and detail.
  EXPECT_EQ(three.error(), ErrNotInPipeline());
  EXPECT_EQ(c->PipelineByTaskID(routeCtx, "T4").error().Message(), "pipeline by task: 500: store failed");
  EXPECT_EQ(c->PipelineByTaskID(routeCtx, "T5").error().Message(),
            "pipeline by task: decode: json: cannot unmarshal array into value of type client.pipelineAnswer");
}

// Sets the one refusal that counts as an answer, the 404, against the 503 and 403 that must stay
// errors.
TEST(Routes, RunnerPolicy) {
  FakeCoordinator fake;
  fake.On("GET", "/runner/policy?project=a",
          Answer::JSON(200, R"({"project":"a","commandMode":"strict","allowedCommands":["make test"]})"));
  fake.Refuses("GET", "/runner/policy?project=b", 404, "no policy");
  fake.On("GET", "/runner/policy?project=c", Answer::Text(503));
  fake.Refuses("GET", "/runner/policy?project=d", 403, "forbidden: requires role runner");
  auto c = fake.NewClient();
  // Stored under the project's name, to show that a project is never looked up as a task when the
  // token is chosen.
  c->setTaskToken("a", "not for policies");
  auto a = c->GetRunnerPolicy(routeCtx, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->CommandMode, "strict");
  EXPECT_THAT(a->AllowedCommands, ElementsAre("make test"));
  EXPECT_EQ(fake.To("GET", "/runner/policy?project=a").at(0).Get("Authorization"), "Bearer worker-token");
  auto b = c->GetRunnerPolicy(routeCtx, "b");
  // The 404 yields a policy whose mode and command list are empty, and its detail "no policy" is
  // not reported.
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->CommandMode, "");
  EXPECT_TRUE(b->AllowedCommands.empty());
  EXPECT_EQ(c->GetRunnerPolicy(routeCtx, "c").error().Message(), "get runner policy: unexpected status 503");
  EXPECT_EQ(c->GetRunnerPolicy(routeCtx, "d").error().Message(),
            "get runner policy: 403: forbidden: requires role runner");
}

// Takes one record through both checks, first without a worker id and then with one that the
// coordinator does not store.
TEST(Routes, RegisterEndpointChecksTheLinkItWasGiven) {
  FakeCoordinator fake;
  // Accepts the endpoint but returns an empty worker id, so the failure must come from comparing
  // the ids and not from the status.
  fake.On("POST", "/endpoints", Answer::JSON(200, R"({"id":"E1","workerId":""})"));
  auto c = fake.NewClient();
  wire::Endpoint ep;
  ep.Provider = "ollama";
  ep.Model = "qwen";
  ep.Machine = "box";
  auto unsent = c->RegisterEndpoint(routeCtx, ep);
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(unsent.error().Message(),
            "register endpoint ollama/qwen: no worker id, and an unlinked endpoint makes its worker count as paid");
  // The first check must refuse the record before any request is made.
  EXPECT_TRUE(fake.Requests().empty());

  // Gets the same record past the first check, so that the second one is reached.
  ep.WorkerID = "W1";
  auto unlinked = c->RegisterEndpoint(routeCtx, ep);
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error().Message(),
            "register endpoint ollama/qwen: the coordinator stored worker id \"\", not \"W1\" — the endpoint is "
            "unlinked, which would make this worker count as paid (an older coordinator that does not know "
            "endpoints.worker_id returns an empty one; restart it on a build carrying #466 before the runner)");
}

// Two prefixes are expected, the operation's and then the method and path, and the status must
// remain readable beneath them.
TEST(Routes, RegisterWorkerWrapsItsFailures) {
  FakeCoordinator fake;
  fake.Refuses("POST", "/workers/register", 403, "forbidden: registration asks for can-session");
  auto c = fake.NewClient();
  auto got = c->RegisterWorker(routeCtx, "seat", std::nullopt, std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "register worker: POST /workers/register: 403: forbidden: registration asks for can-session");
  // The typed error has to survive the wrapping, so that callers can act on the code without
  // reading the message. The check stops the test before the next line would use a null pointer.
  ASSERT_NE(base::As<StatusError>(got.error()), nullptr);
  EXPECT_EQ(base::As<StatusError>(got.error())->Code, 403);
}

}  // namespace
}  // namespace zk::client
