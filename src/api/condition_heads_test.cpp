/*
 * Exercises listing and recording the heads that meet a review's condition, over HTTP with seeded
 * review rows. One test leaves authentication off and finds that nobody can record; the other
 * follows review R from an empty list, through refusals that must store nothing, to one recorded
 * head and a stale second attempt. The commit the land would use is read from landingSha before
 * and after, since moving it is the effect of a recording.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testserver_test.h"
#include "base/json.h"
#include "base/text.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::Reply;
using testing::ServerTest;

// One id is in lower case and the other in upper case, so the answers can show that a recorded
// head is lowered.
const std::string kConditionReviewed = "dddddddddddddddddddddddddddddddddddddddd";
const std::string kConditionHead = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// The spaces around from are deliberate input: the answer has to give the id back without them.
std::string Head(const std::string& from, const std::string& head) {
  return R"({"from":"  )" + from + R"( ","head":")" + head + R"(","commits":2,"diffstat":" 1 file changed"})";
}

// Review R approved on a condition by seat "rev-seat"; R2 is a plain
// approval and R3 a conditional one that recorded no commit.
class ConditionHeadsTest : public ServerTest {
 protected:
  // Leaves the server unstarted, because each test first decides whether authentication is on.
  void SetUp() override {
    ServerTest::SetUp();
    // The token and the worker share the name rev-seat, and that name is the link between them
    // here, as the worker row sets no registered_token.
    seat_ = NamedToken("rev-seat", "runner");
    Exec("INSERT INTO workers (id, name, status) VALUES ('w-rev', 'rev-seat', 'idle')");
    Exec(
        "INSERT INTO tasks (id, type, status, assigned_worker, result_ref, reviewed_sha, created) VALUES "
        "('R', 'review', 'done', 'w-rev', 'approve: the flaky test is fixed', '" +
        kConditionReviewed +
        "', 1), "
        "('R2', 'review', 'done', 'w-rev', 'approve', '" +
        kConditionReviewed +
        "', 1), "
        "('R3', 'review', 'done', 'w-rev', 'approve: docs', '', 1)");
  }
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
  // Asks with the reviewing seat's token and expects 200, so it is only for reviews that exist. If
  // the body does not parse, an empty value is returned.
  base::json::Value View(const std::string& task) {
    Reply r = Do("GET", "/tasks/" + task + "/condition-heads", seat_.Secret);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : base::json::Value();
  }

  zk::wire::IssuedToken seat_;
};

TEST_F(ConditionHeadsTest, RecordingNeedsAnAuthenticatedSeat) {
  Start();  // authentication off
  Reply r = Send("POST", "/tasks/R/condition-heads", "", Head(kConditionReviewed, kConditionHead));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "only the reviewing seat can record a head that meets the condition, and this request carries no "
            "authenticated identity (auth is off, or the token has no name), so no seat can be established. Nothing "
            "was recorded.\n");
  // The body is decoded before the seat is judged, so a broken one gets 400 even where a good one
  // would get 403.
  EXPECT_EQ(Send("POST", "/tasks/R/condition-heads", "", "{").status, 400);
}

TEST_F(ConditionHeadsTest, RecordAndList) {
  options_.AuthEnabled = true;
  // An empty name reaches the recording as an empty seat, which is why this token gets the same
  // refusal as a request with authentication off.
  const std::string unnamed = NamedToken("", "runner").Secret;
  const std::string other = NamedToken("other-seat", "runner").Secret;
  Start();

  // Before any head the land pins the reviewed commit, and heads is a list.
  base::json::Value before = View("R");
  EXPECT_EQ(before.Find("heads")->Kind, base::json::Kind::Array);
  EXPECT_TRUE(before.Find("heads")->Items.empty());
  // With no head recorded, landingSha falls back to the reviewed commit.
  EXPECT_EQ(before.Find("landingSha")->Text, kConditionReviewed);
  EXPECT_EQ(before.Find("reviewedSha")->Text, kConditionReviewed);
  EXPECT_EQ(before.Find("verdict")->Text, "approve: the flaky test is fixed");
  EXPECT_EQ(Do("GET", "/tasks/ghost/condition-heads", seat_.Secret).status, 404);

  struct refusal {
    std::string name, task, token, body;
    int status;
    std::string text;  // a part of the answer
  };
  // clang-format off
  const std::vector<refusal> refusals = {
      {"undecodable", "R", seat_.Secret, "[", 400, ""},
      {"token without a name", "R", unnamed, Head(kConditionReviewed, kConditionHead), 403, "no authenticated identity"},
      {"another seat", "R", other, Head(kConditionReviewed, kConditionHead), 403, "only the seat that recorded the review's verdict"},
      {"missing task", "ghost", seat_.Secret, Head(kConditionReviewed, kConditionHead), 404, ""},
      {"plain approval", "R2", seat_.Secret, Head(kConditionReviewed, kConditionHead), 409,
       ".\n\u21d2 A plain approve is about one commit; a branch that moved after it needs a fresh review.\n"},
      {"no reviewed commit", "R3", seat_.Secret, Head(kConditionReviewed, kConditionHead), 409, "recorded no reviewed commit"},
      {"short id", "R", seat_.Secret, Head(kConditionReviewed, "abc"), 400, "must be full 40-hex commit ids"},
  };
  // clang-format on
  for (const refusal& c : refusals) {
    // The cases reach different checks: R2 is approved without a condition, R3 has a condition but
    // no commit to start from, and the short id fails although its review and seat are right.
    Reply r = Send("POST", "/tasks/" + c.task + "/condition-heads", c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.text)) << c.name;
  }
  // Shows that none of the refusals on R left a head behind; the seq of 1 below depends on that
  // too.
  EXPECT_TRUE(View("R").Find("heads")->Items.empty());

  // The capture has to exist before the post, whose log line is checked further down.
  LogCapture log;
  Reply made = Send("POST", "/tasks/R/condition-heads", seat_.Secret, Head(kConditionReviewed, kConditionHead));
  ASSERT_EQ(made.status, 201) << made.body;
  auto head = base::json::Parse(made.body);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Find("seq")->Text, "1");
  EXPECT_EQ(head->Find("from")->Text, kConditionReviewed);
  EXPECT_EQ(head->Find("head")->Text, base::ToLower(kConditionHead));
  // The reviewer is the worker's id, not the seat's name; the log line gives both and shortens
  // each commit to 12 digits.
  EXPECT_EQ(head->Find("reviewer")->Text, "w-rev");
  EXPECT_THAT(log.Text(), HasSubstr("review R: condition head 1 recorded by \"rev-seat\" (worker w-rev): "
                                    "dddddddddddd..cccccccccccc, 2 commit(s)"));

  base::json::Value after = View("R");
  ASSERT_EQ(after.Find("heads")->Items.size(), 1u);
  // The newest head has replaced the reviewed commit as the one to land.
  EXPECT_EQ(after.Find("landingSha")->Text, base::ToLower(kConditionHead));

  // Recording again from the reviewed commit skips the head just recorded.
  Reply stale = Send("POST", "/tasks/R/condition-heads", seat_.Secret, Head(kConditionReviewed, std::string(40, 'e')));
  // The first head moved the starting point to kConditionHead, so a from that still names the
  // reviewed commit is a conflict and not a bad request.
  EXPECT_EQ(stale.status, 409);
  EXPECT_THAT(stale.body, HasSubstr(".\n\u21d2 Read the delta from the latest recorded head (GET "
                                    "/tasks/R/condition-heads) and record from there.\n"));
}

}  // namespace
}  // namespace zk::api
