// The client's own rules: task tokens and their fallback, the error forms,
// what a refused answer contributes, and ids kept to their route.
#include "client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/fakecoord_test.h"

namespace zk::client {
namespace {

using testing::Answer;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context bg;

std::string authOf(const testing::Recorded& r) { return r.Has("Authorization") ? r.Get("Authorization") : "<none>"; }

TEST(TaskTokens, ARefusedTaskTokenFallsBackOnceToTheWorkerToken) {
  FakeCoordinator fake;
  fake.Refuses("POST", "/tasks/T1/complete", 401, "unauthorized: task token revoked");
  fake.Accepts("POST", "/tasks/T1/complete");  // the second request
  fake.Accepts("POST", "/tasks/T1/fail");
  auto c = fake.NewClient("worker-token");
  c->setTaskToken("T1", "task-token");
  ASSERT_TRUE(c->Complete(bg, "T1", "done", "none").has_value());
  auto sent = fake.To("POST", "/tasks/T1/complete");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(authOf(sent[0]), "Bearer task-token");
  EXPECT_EQ(authOf(sent[1]), "Bearer worker-token");
  EXPECT_EQ(sent[0].Body, sent[1].Body);  // encoded once, sent twice
  EXPECT_EQ(c->taskTokenFor("T1"), "");

  // Later calls for the task use the worker token from the start.
  ASSERT_TRUE(c->Fail(bg, "T1", "x", "").has_value());
  EXPECT_EQ(authOf(fake.To("POST", "/tasks/T1/fail").at(0)), "Bearer worker-token");
}

TEST(TaskTokens, WithoutATaskTokenA401IsReturnedUnretried) {
  FakeCoordinator fake;
  fake.Refuses("POST", "/tasks/T2/complete", 401, "unauthorized: invalid token");
  auto c = fake.NewClient("worker-token");
  auto got = c->Complete(bg, "T2", "done", "");
  ASSERT_FALSE(got.has_value());
  const auto* refused = base::As<StatusError>(got.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Code, 401);
  EXPECT_EQ(got.error().Message(), "POST /tasks/T2/complete: 401: unauthorized: invalid token");
  EXPECT_EQ(fake.To("POST", "/tasks/T2/complete").size(), 1u);
}

TEST(TaskTokens, ASecond401AfterTheFallbackIsTheAnswer) {
  FakeCoordinator fake;
  fake.Refuses("GET", "/tasks/T3/cancelled", 401, "unauthorized: no");
  auto c = fake.NewClient("worker-token");
  c->setTaskToken("T3", "task-token");
  auto got = c->TaskCancelled(bg, "T3");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "check cancelled: GET /tasks/T3/cancelled: 401: unauthorized: no");
  EXPECT_EQ(fake.To("GET", "/tasks/T3/cancelled").size(), 2u);
}

TEST(TaskTokens, AFailedCompletionKeepsTheToken) {
  FakeCoordinator fake;
  fake.Refuses("POST", "/tasks/T4/complete", 409, "task T4 is done");
  auto c = fake.NewClient();
  c->setTaskToken("T4", "tt");
  ASSERT_FALSE(c->Complete(bg, "T4", "r", "").has_value());
  EXPECT_EQ(c->taskTokenFor("T4"), "tt");
  c->forgetTaskToken("T4");
  EXPECT_EQ(c->taskTokenFor("T4"), "");
  EXPECT_EQ(c->taskTokenFor(""), "");
}

TEST(TaskTokens, NoTokenAtAllSendsNoAuthorization) {
  FakeCoordinator fake;
  fake.Accepts("POST", "/workers/W/heartbeat");
  fake.Accepts("POST", "/tasks/T/fail");
  auto c = fake.NewClient("");
  ASSERT_TRUE(c->Heartbeat(bg, "W", "idle", 0).has_value());
  ASSERT_TRUE(c->Fail(bg, "T", "r", "").has_value());
  for (const auto& r : fake.Requests()) EXPECT_FALSE(r.Has("Authorization")) << r.Target;
}

TEST(StatusErrors, BothFormsAndTheDetailCap) {
  FakeCoordinator fake;
  fake.On("POST", "/ledger", Answer::Text(500));
  fake.On("POST", "/diag", Answer::Text(500, "  \n database is locked \n"));
  const std::string long_body = std::string(2000, 'a') + std::string(47, ' ') + "b" + std::string(1952, 'c');
  fake.On("PUT", "/workers/W/metadata", Answer::Text(400, long_body));
  auto c = fake.NewClient();
  auto empty = c->AddLedger(bg, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "POST /ledger: unexpected status 500");
  auto text = c->AppendDiag(bg, {});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "POST /diag: 500: database is locked");
  auto cut = c->SetWorkerMetadata(bg, "W", {{"k", "v"}});
  ASSERT_FALSE(cut.has_value());
  const auto* refused = base::As<StatusError>(cut.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Method, "PUT");
  EXPECT_EQ(refused->Path, "/workers/W/metadata");
  EXPECT_EQ(refused->Detail, long_body.substr(0, 2048));  // its first 2048 bytes, trimmed
  EXPECT_EQ(refused->Detail.back(), 'b');
}

TEST(StatusErrors, DetailOfAResponse) {
  EXPECT_EQ(Detail(nullptr), "");
  httpc::Response resp;
  EXPECT_EQ(Detail(&resp), "");
  resp.Body = "\t task token no longer valid \r\n";
  EXPECT_EQ(Detail(&resp), "task token no longer valid");
  resp.Body = "cut sh";
  resp.BodyError = base::NewError("connection closed");
  EXPECT_EQ(Detail(&resp), "cut sh");  // what came before the failure counts
}

TEST(StatusErrors, ACutRefusalKeepsWhatArrived) {
  FakeCoordinator fake;
  fake.On("POST", "/ledger", Answer::Fail(testing::Fault::CutBody));  // a 200 whose body stops half way
  fake.On("POST", "/diag", Answer::Fail(testing::Fault::CloseUnanswered));
  auto c = fake.NewClient();
  auto cut = c->AddLedger(bg, {});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "POST /ledger: 200: " + std::string(32, 'x'));
  auto closed = c->AppendDiag(bg, {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "do POST /diag: Post \"" + fake.URL() + "/diag\": connection closed");
}

TEST(Paths, IdsArePathEscapedAndNeverLeaveTheirSegment) {
  FakeCoordinator fake;
  fake.Accepts("POST", "/tasks/a%20b%3Fc/fail");
  fake.Accepts("POST", "/workers/w%23x/heartbeat");
  auto c = fake.NewClient();
  ASSERT_TRUE(c->Fail(bg, "a b?c", "r", "").has_value());
  ASSERT_TRUE(c->Heartbeat(bg, "w#x", "idle", 1).has_value());

  for (const std::string id : {"../workers/W/metadata", "..", ".", "x/y"}) {
    auto got = c->Fail(bg, id, "r", "");
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_THAT(got.error().Message(), HasSubstr("new request POST /tasks/")) << id;
    EXPECT_THAT(got.error().Message(), HasSubstr("is not a path of one id per segment")) << id;
    auto down = c->DownloadFile(bg, id, "/tmp/never-written");
    ASSERT_FALSE(down.has_value()) << id;
  }
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST(Paths, ATrailingSlashOfTheBaseIsDropped) {
  FakeCoordinator fake;
  fake.Accepts("POST", "/workers/W/heartbeat");
  Client c(fake.URL() + "//", "t");
  EXPECT_EQ(c.Base(), fake.URL());
  ASSERT_TRUE(c.Heartbeat(bg, "W", "idle", 0).has_value());
  EXPECT_EQ(fake.Requests().at(0).Target, "/workers/W/heartbeat");
}

// The command line's settings: its base and paths as given, its own
// time-out; the error forms stay the core's.
TEST(Options, BaseAndPathsAsGivenAndTheirOwnTimeOut) {
  FakeCoordinator fake;
  fake.On("GET", "//tasks/x%2Fy", Answer::JSON(200, "[]"));
  fake.On("GET", "//slow", Answer::Fail(testing::Fault::Slow, std::chrono::seconds(30)));
  Client c(fake.URL() + "/", "t",
           Options{.ExchangeTimeout = std::chrono::milliseconds(300), .TrimBase = false, .CheckRoutePaths = false});
  EXPECT_EQ(c.Base(), fake.URL() + "/");
  auto got = c.doJSONTask(bg, "", "GET", "/tasks/" + Segment("x/y"), std::nullopt, 200);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "[]");
  EXPECT_EQ(authOf(fake.Requests().at(0)), "Bearer t");

  auto slow = c.doJSONTask(bg, "", "GET", "/slow", std::nullopt, 200);
  ASSERT_FALSE(slow.has_value());
  EXPECT_THAT(slow.error().Message(), ::testing::StartsWith("do GET /slow: "));
  const auto* failed = base::As<httpc::TransportError>(slow.error());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Why(), httpc::Reason::Timeout);
}

// A redirect off the coordinator is not followed: the report stays here.
TEST(Redirects, OnlyWithinTheCoordinatorsOrigin) {
  FakeCoordinator fake;
  FakeCoordinator elsewhere;
  fake.On("POST", "/tasks/T1/complete", Answer::Redirect(307, elsewhere.URL() + "/tasks/T1/complete"));
  fake.On("POST", "/workers/W/heartbeat", Answer::Redirect(308, "/workers/W/heartbeat2"));
  fake.Accepts("POST", "/workers/W/heartbeat2");
  elsewhere.Accepts("POST", "/tasks/T1/complete");
  auto c = fake.NewClient("worker-token");
  auto done = c->Complete(bg, "T1", "branch=b", "none");
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Message(), HasSubstr("redirected (307) off " + fake.URL() + " to \"" + elsewhere.URL() +
                                                "/tasks/T1/complete\"; not followed"));
  EXPECT_TRUE(elsewhere.Requests().empty());
  ASSERT_TRUE(c->Heartbeat(bg, "W", "idle", 0).has_value());
  EXPECT_EQ(fake.To("POST", "/workers/W/heartbeat2").size(), 1u);
}

// No token and no API key reaches an error text, whichever way a call fails.
TEST(Secrets, NoTokenOrKeyInAnyError) {
  FakeCoordinator fake;
  fake.Refuses("POST", "/workers/register", 403, "forbidden: requires role runner");
  fake.Refuses("POST", "/tasks/T/complete", 401, "unauthorized");
  fake.On("POST", "/endpoints", Answer::JSON(200, R"({"id":"e1","workerId":""})"));
  fake.Refuses("GET", "/next?worker=W", 500, "boom");
  const std::string token = "zlk_worker_SECRET";
  const std::string task_token = "zlt_task_SECRET";
  const std::string closed = "http://127.0.0.1:" + std::to_string(httpc::testing::ClosedPort());
  wire::Endpoint ep;
  ep.Provider = "openai";
  ep.Model = "gpt";
  ep.Machine = "m";
  wire::Endpoint unlinked = ep;
  ep.WorkerID = "W";
  std::vector<std::string> texts;
  for (const std::string& base : {fake.URL(), closed, std::string("ftp://user:pw-SECRET@127.0.0.1:1")}) {
    Client c(base, token);
    c.setTaskToken("T", task_token);
    texts.push_back(c.RegisterWorker(bg, "seat", std::nullopt, std::nullopt).error().Message());
    texts.push_back(c.Complete(bg, "T", "r", "").error().Message());
    texts.push_back(c.RegisterEndpoint(bg, ep).error().Message());
    texts.push_back(c.RegisterEndpoint(bg, unlinked).error().Message());
    texts.push_back(c.Next(bg, "W").error().Message());
    texts.push_back(c.DownloadFile(bg, "F", "/tmp/zk-never").error().Message());
    texts.push_back(c.UploadFileBytes(bg, "T", "n", "k", "b").error().Message());
  }
  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty());
    EXPECT_THAT(t, Not(HasSubstr("SECRET")));
  }
  for (const auto& r : fake.Requests()) EXPECT_THAT(r.Body, Not(HasSubstr("sk-key")));
}

}  // namespace
}  // namespace zk::client
