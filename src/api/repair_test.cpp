/*
 * Exercises the repair route against a real store holding a pipeline stopped by an unusable draft
 * ref. The fixture builds that state through store calls, and the tests then post repairs and
 * check status, body and the recorded name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "store/pipelines/pipelines.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

class RepairRouteTest : public testing::ServerTest {
 protected:
  // A pipeline whose draft finished with a ref naming no outcome, so that
  // its parent failed with "no review opened"; answers the draft's id.
  std::string Stranded() {
    zk::store::Store& st = *store_;
    wire::Task parent;
    parent.Brief = "parent";
    parent.Type = "execute";
    auto p = zk::store::CreateTask(st, ctx_, parent);
    EXPECT_TRUE(p.has_value());
    EXPECT_TRUE(zk::store::StartPipeline(st, ctx_, *p, "solo").has_value());
    wire::Task draft;
    draft.Brief = "draft";
    draft.Type = "execute";
    draft.SpawnedFrom = *p;
    auto d = zk::store::CreateTask(st, ctx_, draft);
    EXPECT_TRUE(d.has_value());
    EXPECT_TRUE(zk::store::SetDraftTask(st, ctx_, *p, *d).has_value());
    // "branch=b" lacks the "committed=true" that the successful repair below supplies; this is the
    // ref that leaves the draft stranded.
    EXPECT_TRUE(zk::store::CompleteTask(st, ctx_, *d, "branch=b").has_value());
    // The parent has to fail with this kind of message and its pipeline be marked failed as well,
    // or the draft would be an ordinary finished task.
    EXPECT_TRUE(
        zk::store::FailTask(st, ctx_, *p, "no review opened: result ref parses but names no branch").has_value());
    EXPECT_TRUE(zk::store::SetPipelineStatus(st, ctx_, *p, "failed").has_value());
    parent_ = *p;
    return *d;
  }
  Reply Post(const std::string& id, const std::string& body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    // An empty token sends no Authorization header at all, so the name in the body is what counts.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return testing::RawRequest(port_, "POST", "/tasks/" + id + "/repair-ref", headers, body);
  }
  std::string parent_;
};

TEST_F(RepairRouteTest, Answers) {
  Start();
  // One draft serves the whole test, so order matters: the refused posts must leave it stranded
  // for the good one to succeed, and the last post relies on that success.
  const std::string draft = Stranded();
  // The ref is one that would be accepted, so only the unknown id can cause the 404.
  Reply missing = Post("nope", R"({"ref":"branch=b committed=true","reason":"r","by":"ops"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found\n");
  Reply refused = Post(draft, R"({"ref":"branch=b","reason":"r","by":"ops"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(refused.body, StartsWith("refusing to repair " + draft + " with a ref the reactor would also refuse"));
  // Two spaces trim to an empty name, which is refused although the ref is good.
  Reply unnamed = Post(draft, R"({"ref":"branch=b committed=true","reason":"r","by":"  "})");
  EXPECT_EQ(unnamed.status, 422);
  Reply bad = Post(draft, "{");
  EXPECT_EQ(bad.status, 400);
  Reply ok = Post(draft, R"({"ref":"branch=b committed=true","reason":"  hand fix ","by":" ops "})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Both texts come back trimmed: "  hand fix " as "hand fix" and " ops " as "ops".
  EXPECT_EQ(ok.body, "{\"repaired\":\"" + draft + "\",\"by\":\"ops\",\"reason\":\"hand fix\"}\n");
  // The parent no longer failed with an unreviewable ref.
  Reply again = Post(draft, R"({"ref":"branch=b committed=true","reason":"r","by":"ops"})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_THAT(again.body, HasSubstr("task is not a stranded draft"));
}

TEST_F(RepairRouteTest, AnAuthenticatedCallerIsWhoRepairs) {
  options_.AuthEnabled = true;
  Start();
  const std::string draft = Stranded();
  // The body names somebody else on purpose; the answer must carry the token's name instead. The
  // ref also shows a second accepted form, one without a branch.
  Reply ok = Post(draft, R"({"ref":"already-landed=true pr=42","reason":"merged by hand","by":"someone else"})",
                  Token("admin"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr("\"by\":\"admin-token\""));
}

}  // namespace
}  // namespace zk::api
