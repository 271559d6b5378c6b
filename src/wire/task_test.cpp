#include "wire/task.h"

#include <gtest/gtest.h>

#include "wire/task_internal.h"

namespace zk::wire {
namespace {

TEST(TaskTest, IsExecuteRow) {
  Task t;
  t.Type = "review";
  t.RequiredCaps = {"can-execute"};
  EXPECT_TRUE(t.IsExecuteRow());
  t.Type = "Execute";
  t.RequiredCaps = {};
  EXPECT_FALSE(t.IsExecuteRow());
  t.Type = "execute";
  EXPECT_TRUE(t.IsExecuteRow());
}

TEST(HostedModelName, Table) {
  struct Case {
    std::string model, why;
  };
  // clang-format off
  const Case cases[] = {
      {"llama3:8b", ""},
      {"gpt-oss:120b-cloud", "its tag \"120b-cloud\" ends in \"-cloud\""},
      {"  Qwen3-Coder:480B-Cloud ", "its tag \"480b-cloud\" ends in \"-cloud\""},
      {"deepseek:cloud", "its tag is \":cloud\", which marks Ollama's hosted catalogue"},
      {"kimi-cloud", "its name ends in \"-cloud\""},
      {"kimi-cloud:latest", "its name ends in \"-cloud\""},
      // A colon followed by a slash is not a tag separator.
      {"registry:5000/team/model-cloud", "its name ends in \"-cloud\""},
      {"cloud", ""},
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(hostedModelName(c.model), c.why) << c.model;
}

// The bodies both sides of a task route speak: the exact text each shape
// writes, and the record name a body of the wrong kind is refused with.
TEST(TaskBodies, ExactTextAndDecodeName) {
  Task task;
  task.ID = "T1";
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
    // clang-format off
  } cases[] = {
      {"claimed without a token", json::Marshal(ClaimedTask{task, ""}),
       R"({"id":"T1","brief":"","type":"","priority":0,"requiredCaps":[],"pipeline":"","status":"",)"
       R"("assignedWorker":"","deps":[],"contextRefs":[],"resultRef":"","created":0,"updated":0,"project":"",)"
       R"("complexity":0,"tierStrict":false})"},
      {"claim without a model", json::Marshal(TaskClaim{"W1", ""}), R"({"worker":"W1"})"},
      {"completion of a draft", json::Marshal(TaskCompletion{"ref", std::nullopt, "", ""}),
       R"({"resultRef":"ref","lessons":""})"},
      {"completion of a review, an empty commit still sent", json::Marshal(TaskCompletion{"ok", "", "l", "m"}),
       R"({"resultRef":"ok","reviewedSha":"","lessons":"l","model":"m"})"},
      {"verdict", json::Marshal(TaskVerdict{}), R"({"verdict":"","reviewedSha":"","lessons":""})"},
      {"failure without a class", json::Marshal(TaskFailure{"r", ""}), R"({"reason":"r"})"},
      {"project change", json::Marshal(TaskProjectChange{""}), R"({"project":""})"},
      {"repair", json::Marshal(RepairRequest{"a", "b", ""}), R"({"ref":"a","reason":"b","by":""})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  auto token = json::Marshal(ClaimedTask{task, "tt"});
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->ends_with(R"("tierStrict":false,"taskToken":"tt"})")) << *token;

  auto refused = [](auto record) {
    auto r = json::Unmarshal("[1]", record);
    return r ? std::string() : r.error().Message();
  };
  const std::string prefix = "json: cannot unmarshal array into value of type ";
  EXPECT_EQ(refused(ClaimedTask{}), prefix + "client.claimAnswer");
  EXPECT_EQ(refused(TaskClaim{}), prefix + "api.(anonymous namespace).claimRequest");
  EXPECT_EQ(refused(TaskCompletion{}), prefix + "api.(anonymous namespace).completionRequest");
  EXPECT_EQ(refused(TaskVerdict{}), prefix + "api.(anonymous namespace).verdictRequest");
  EXPECT_EQ(refused(TaskFailure{}), prefix + "api.(anonymous namespace).failTaskRequest");
  EXPECT_EQ(refused(TaskProjectChange{}), prefix + "api.(anonymous namespace).projectRequest");
  EXPECT_EQ(refused(RepairRequest{}), prefix + "api.(anonymous namespace).repairRequest");
}

}  // namespace
}  // namespace zk::wire
