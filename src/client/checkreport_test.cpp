/*
 * Exercises PostCheckReport against a fake coordinator that is given its answers first and then
 * asked what it received. One test follows an accepted report from the task token through the
 * request body to the decoded result; the other covers answers that must not count as success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/fakecoord_test.h"

namespace zk::client {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeCoordinator;

TEST(CheckReport, PostedWithItsLogsUnderTheTaskToken) {
  FakeCoordinator fake;
  fake.On("POST", "/tasks/C1/check-report",
          Answer::JSON(201, R"({"report_id":"r1","overall":"fail","result_ref":"check=fail report=r1 head=h"})"));
  auto c = fake.NewClient("worker-token");
  c->setTaskToken("C1", "task-token");
  // The explicit length 3 keeps the NUL and the b after it, which a plain C string would lose. The
  // second log encodes to a text ending in +, which the URL-safe alphabet would write as -.
  auto got = c->PostCheckReport(base::Context(), "C1", "seat", R"({"report_version":1,"checks":[]})",
                                {{"00aa", std::string("a\0b", 3)}, {"00bb", "log<&>"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ReportID, "r1");
  EXPECT_EQ(got->Overall, "fail");
  EXPECT_EQ(got->ResultRef, "check=fail report=r1 head=h");
  auto sent = fake.To("POST", "/tasks/C1/check-report");
  ASSERT_EQ(sent.size(), 1u);
  // The client also holds a worker token; the task's own token has to win.
  EXPECT_EQ(sent[0].Get("Authorization"), "Bearer task-token");
  // The report is embedded as an object, the logs in standard base64.
  EXPECT_EQ(json::parse(sent[0].Body), json::parse(R"({"worker":"seat","report":{"report_version":1,"checks":[]},
                                                       "logs":{"00aa":"YQBi","00bb":"bG9nPCY+"}})"));
}

TEST(CheckReport, OnlyACreatedReportCounts) {
  FakeCoordinator fake;
  // A 200 carries a plausible body here, yet only 201 means the report was created.
  fake.On("POST", "/tasks/C2/check-report", Answer::JSON(200, R"({"report_id":"r1"})"));
  fake.Refuses("POST", "/tasks/C3/check-report", 409, "check report: task is not claimed");
  auto c = fake.NewClient();
  auto ok200 = c->PostCheckReport(base::Context(), "C2", "seat", "{}", {});
  ASSERT_FALSE(ok200.has_value());
  EXPECT_EQ(ok200.error().Message(), "POST /tasks/C2/check-report: 200: {\"report_id\":\"r1\"}");
  auto refused = c->PostCheckReport(base::Context(), "C3", "seat", "{}", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "POST /tasks/C3/check-report: 409: check report: task is not claimed");
  // With no logs the field is still sent, as an empty object rather than null or nothing.
  EXPECT_EQ(json::parse(fake.To("POST", "/tasks/C3/check-report")[0].Body)["logs"], json::object());
}

}  // namespace
}  // namespace zk::client
