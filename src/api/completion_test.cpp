/*
 * Drives the complete and review routes through ordered lists of requests, then reads the tasks
 * back from the store. The cases in a list share one seeded database, so they are not independent:
 * an accepted request changes what later ones meet, above all once an approval that names a commit
 * arms the cutover. Two of the tests run without authentication to reach the completion rules
 * directly, and the last turns it on to check who may finish a task.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "base/text.h"
#include "store/sqlite.h"
#include "store/tasks/reviews.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// An empty body_has means that only the status is checked.
struct CompletionCase {
  std::string name, target, body;
  int status;
  std::string body_has;
};

class CompletionTest : public ServerTest {
 protected:
  // Opens its own connection to the database file, so rows can be written without going through
  // the server.
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
  // Must run before Run. In the pipelines, draft and rev are stages of par, while sr and sr2
  // review the solo drafts sd and sd2; plain, rev2 and m belong to no pipeline.
  void Seed() {
    Exec(
        "INSERT INTO tasks (id, brief, type, status, created) VALUES "
        "('plain', 'b', 'execute', 'claimed', 1), ('draft', 'b', 'execute', 'claimed', 1), "
        "('rev', 'b', 'review', 'claimed', 1), ('rev2', 'b', 'review', 'claimed', 1), "
        "('chk', 'b', 'check', 'claimed', 1), ('sd', 'b', 'execute', 'done', 1), "
        "('sr', 'b', 'review', 'claimed', 1), ('sd2', 'b', 'execute', 'done', 1), "
        "('sr2', 'b', 'review', 'claimed', 1), ('m', 'b', 'execute', 'claimed', 1)");
    // Only sd gets a model. The finished draft sd2 stays without one, which is what makes an
    // approval by sr2 fail on the draft's side.
    Exec("UPDATE tasks SET reported_model = 'ModelA' WHERE id = 'sd'");
    Exec("UPDATE tasks SET reported_model = 'm1' WHERE id = 'm'");
    Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task) VALUES "
        "('par', 'execute-review', 'draft', 'rev'), ('sp', 'solo', 'sd', 'sr'), ('sp2', 'solo', 'sd2', 'sr2')");
  }
  // Sends with an empty token, so it suits only tests that leave authentication off. A wrong
  // status does not stop the loop, but it can make later cases fail as well.
  void Run(const std::vector<CompletionCase>& cases) {
    for (const CompletionCase& c : cases) {
      Reply r = Send("POST", c.target, "", c.body);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      if (!c.body_has.empty()) {
        EXPECT_THAT(r.body, HasSubstr(c.body_has)) << c.name;
      }
    }
  }
  zk::wire::Task Get(const std::string& id) {
    auto t = zk::store::GetTask(*store_, ctx_, id);
    EXPECT_TRUE(t.has_value()) << id;
    // A failed read returns an empty task, so the caller's comparisons fail without touching a
    // missing value.
    return t ? *t : zk::wire::Task{};
  }
};

// Forty hex digits in upper case, to show that ids are stored in lower case. Dropping the first
// digit gives 39 characters; adding a g to that gives 40 again, but no longer hex.
const std::string kUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";

TEST_F(CompletionTest, RulesInOrder) {
  Seed();
  Start();
  // Order matters here. The approval of rev2 without a commit passes because nothing has named one
  // yet; rev's approval then arms the cutover, and the same kind of approval on sr gets 400.
  // Models are compared without regard to case or outer spaces: " modela " equals ModelA and is
  // refused as the same model, and M1 is accepted over the stored m1 where m2 is not. An approval
  // with a condition, such as "approve: nits", faces the same model rule as a plain one.
  Run({
      {"check task", "/tasks/chk/complete", "{}", 409,
       "task chk is a check task: it completes only through POST /tasks/chk/check-report, never /tasks/chk/complete"},
      {"check task verdict", "/tasks/chk/review", R"({"verdict":"approve"})", 409, "never /tasks/chk/review"},
      {"stage without lessons", "/tasks/draft/complete", R"({"resultRef":"x"})", 400,
       "this is a STAGE of pipeline par"},
      {"lesson that does not parse", "/tasks/draft/complete", R"({"resultRef":"x","lessons":"just text"})", 400,
       "the `lessons` field was refused and NOTHING was completed"},
      {"sha of 39", "/tasks/rev/complete", R"({"resultRef":"reject","reviewedSha":")" + kUpper.substr(1) + "\"}", 400,
       "got 39 characters"},
      {"sha not hex", "/tasks/rev/complete", R"({"resultRef":"reject","reviewedSha":")" + kUpper.substr(1) + "g\"}",
       400, "must be hexadecimal"},
      {"sha on an execute row", "/tasks/plain/complete", R"({"resultRef":"x","reviewedSha":")" + kUpper + "\"}", 400,
       "task plain is type \"execute\""},
      {"plain task, no lessons", "/tasks/plain/complete", R"({"resultRef":"x"})", 204, ""},
      {"stage with NONE", "/tasks/draft/complete", R"({"resultRef":"x","lessons":"NONE"})", 204, ""},
      {"approve before cutover", "/tasks/rev2/complete", R"({"resultRef":"approve","lessons":"none"})", 204, ""},
      {"review with upper-case sha", "/tasks/rev/complete",
       R"({"resultRef":" approve ","lessons":"none","reviewedSha":")" + kUpper + "\"}", 204, ""},
      {"same sha again", "/tasks/rev/complete",
       R"({"resultRef":"approve","lessons":"none","reviewedSha":")" + kUpper + "\"}", 204, ""},
      {"sha-less approval after cutover", "/tasks/sr/complete", R"({"resultRef":"approve","model":"x"})", 400,
       "this is a REVIEW row and an approval must name the commit"},
      {"solo same model", "/tasks/sr/complete",
       R"({"resultRef":"approve","model":" modela ","reviewedSha":")" + kUpper + "\"}", 409, "SAME model"},
      {"solo conditional approval without a review model", "/tasks/sr/complete",
       R"({"resultRef":"approve: nits","reviewedSha":")" + kUpper + "\"}", 409, "REVIEW reported no model"},
      {"solo draft without model", "/tasks/sr2/complete",
       R"({"resultRef":"approve","model":"b","reviewedSha":")" + kUpper + "\"}", 409, "DRAFT recorded no model"},
      {"solo rejection needs no model", "/tasks/sr2/complete", R"({"resultRef":"reject","lessons":"none"})", 204, ""},
      {"solo different model", "/tasks/sr/complete",
       R"({"resultRef":"approve","model":"ModelB","lessons":"none","reviewedSha":")" + kUpper + "\"}", 204, ""},
      {"model rewrite", "/tasks/m/complete", R"({"resultRef":"x","model":"m2"})", 409, "reported_model is write-once"},
      {"same model other case", "/tasks/m/complete", R"({"resultRef":"x","model":"M1"})", 204, ""},
      {"two passed tokens", "/tasks/plain/complete", R"({"resultRef":"passed=true passed=false"})", 422,
       "task plain: "},
      {"unknown task", "/tasks/nope/complete", R"({"resultRef":"x"})", 404, ""},
  });
  EXPECT_EQ(Get("draft").Status, "done");
  EXPECT_EQ(Get("draft").Lessons, "none");
  EXPECT_EQ(Get("rev").ReviewedSHA, base::ToLower(kUpper));
  // The outer value says the read worked, the inner one that a cutover has been recorded.
  auto cut = zk::store::ReviewedSHACutover(*store_, ctx_);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->has_value());
}

TEST_F(CompletionTest, ReviewVerdicts) {
  Seed();
  Start();
  // The refused verdict without lessons leaves rev open, so the next rejection is the first one
  // recorded and the third meets the 409. The solo approval of sr fails on its missing model while
  // the cutover is unarmed; after rev2's approval names a commit, the similar approval of sr2
  // fails earlier, on the missing commit.
  Run({
      {"no colon", "/tasks/rev2/review", R"({"verdict":"approved"})", 400, "verdict must be approve or reject"},
      {"solo approval has no model", "/tasks/sr/review", R"({"verdict":"approve"})", 409, "REVIEW reported no model"},
      {"stage without lessons", "/tasks/rev/review", R"({"verdict":"reject"})", 400, "STAGE of pipeline"},
      {"reject", "/tasks/rev/review", R"({"verdict":"reject: no","lessons":"none"})", 204, ""},
      {"second verdict", "/tasks/rev/review", R"({"verdict":"reject","lessons":"none"})", 409,
       R"({"error":"a verdict has already been recorded for this review"})"},
      {"with sha arms the cutover", "/tasks/rev2/review",
       R"({"verdict":"approve","lessons":"none","reviewedSha":")" + kUpper + "\"}", 204, ""},
      {"sha-less approval after cutover", "/tasks/sr2/review", R"({"verdict":"approve"})", 400,
       "an approval must name the commit it is about"},
  });
  EXPECT_EQ(Get("rev2").ReviewedSHA, base::ToLower(kUpper));
}

TEST_F(CompletionTest, OnlyTheAssignedWorkersTokenFinishes) {
  options_.AuthEnabled = true;
  auto mine = NamedToken("seat-a", "runner");
  auto other = NamedToken("seat-b", "runner");
  // Worker wa belongs to seat-a's token. Task t1 is assigned to it, while t2 has no worker at all,
  // so no runner's token can finish t2.
  Exec("INSERT INTO workers (id, name, status, registered_token) VALUES ('wa', 'a', 'idle', '" + mine.ID + "')");
  Exec(
      "INSERT INTO tasks (id, brief, type, status, assigned_worker, created) VALUES "
      "('t1', 'b', 'execute', 'claimed', 'wa', 1), ('t2', 'b', 'execute', 'queued', '', 1)");
  Start();
  // This refusal must leave t1 claimed, or the last request could not complete it.
  EXPECT_EQ(Send("POST", "/tasks/t1/complete", other.Secret, R"({"resultRef":"x"})").status, 403);
  EXPECT_EQ(Send("POST", "/tasks/t2/complete", mine.Secret, R"({"resultRef":"x"})").status, 403);
  EXPECT_EQ(Send("POST", "/tasks/t1/complete", mine.Secret, R"({"resultRef":"x"})").status, 204);
}

}  // namespace
}  // namespace zk::api
