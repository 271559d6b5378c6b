#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/pages_internal.h"
#include "api/testserver_test.h"
#include "store/sqlite.h"
#include "store/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::ServerTest;

TEST(PageHelpers, ShortAndAgo) {
  EXPECT_EQ(shortID("0123456789"), "01234567");
  EXPECT_EQ(shortID("abc"), "abc");
  struct {
    int64_t at;
    std::string want;
  } cases[] = {{0, "\u2014"}, {1001, "just now"}, {941, "59s ago"}, {1000 - 3599, "59m ago"},
               {1000 - 3600, "1h ago"}, {1000 - 86400, "1d ago"}};
  for (const auto& c : cases) EXPECT_EQ(ago(c.at, 1000), c.want) << c.at;
}

class PagesTest : public ServerTest {
 protected:
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
};

TEST_F(PagesTest, StatusPageGroupsLiveWorkAndCountsTheRest) {
  Exec("INSERT INTO workers (id, name, status) VALUES ('w1', 'alpha', 'working')");
  Exec("INSERT INTO endpoints (id, provider, model, worker_id) VALUES ('e1', 'ollama', 'qwen', 'w1')");
  Exec("INSERT INTO tasks (id, brief, status, assigned_worker, created) VALUES "
       "('c1', 'being worked', 'claimed', 'w1', 1), ('c2', 'orphan', 'claimed', 'gone', 2), "
       "('b1', 'blocked one', 'blocked', '', 3), ('d1', 'x', 'done', '', 4), ('f1', 'x', 'failed', '', 5)");
  Start();
  Reply r = Do("GET", "/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  for (const char* want : {"ZeltoKorva \u2014 status", "1 workers, 2 in progress, 1 queued, 1 done, 1 failed",
                           "Workers &amp; sessions (1)", "qwen (local)", "In progress \u2014 actively worked (2)",
                           "<td>\u2014</td>", "Queued \u2014 waiting (1)", "blocked one", "auto-refreshes every 5s"}) {
    EXPECT_THAT(r.body, HasSubstr(want));
  }
}

TEST_F(PagesTest, MyViewEscapesTheEchoedWorker) {
  Exec("INSERT INTO tasks (id, brief, status, assigned_worker, created) VALUES "
       "('t1', 'mine by name', 'claimed', '</script><b>', 1), ('t2', 'up', 'queued', '', 2)");
  Start();
  EXPECT_THAT(Do("GET", "/my").body, HasSubstr("Who are you?"));
  Reply r = Do("GET", "/my?worker=%3C%2Fscript%3E%3Cb%3E");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("</script><b>")));
  EXPECT_THAT(r.body, HasSubstr("const me=\"\\u003c/script\\u003e\\u003cb\\u003e\""));
  EXPECT_THAT(r.body, HasSubstr("My tasks (1)"));
  EXPECT_THAT(r.body, HasSubstr("Up for grabs (1)"));
}

TEST_F(PagesTest, ManualClaim) {
  Exec("INSERT INTO workers (id, name, status, max_tier) VALUES ('w1', 'alpha', 'idle', 90)");
  Exec("INSERT INTO tasks (id, brief, status, complexity, created) VALUES ('hard', 'b', 'queued', 70, 1), "
       "('easy', 'b', 'queued', 0, 2), ('fin', 'b', 'done', 0, 3)");
  Start();
  struct {
    std::string name, method, target, body;
    int status;
    std::string has;
  } cases[] = {
      {"blank worker", "POST", "/tasks/easy/claim", R"({"worker":"  "})", 400, "worker is required"},
      {"untrimmed name", "POST", "/tasks/easy/claim", R"({"worker":" alpha"})", 404, "worker  alpha is not registered"},
      {"tier", "POST", "/tasks/hard/claim", R"({"worker":"alpha","model":"llama-70b"})", 409,
       R"({"error":"model llama-70b (tier 60) cannot claim a task requiring tier 70"})"},
      {"missing task", "POST", "/tasks/nope/claim", R"({"worker":"alpha"})", 404, "404 page not found"},
      {"probe of a done task", "GET", "/tasks/fin/would-claim?worker=%20alpha", "", 200,
       R"("ok":false,"reason":"task is done, not queued")"},
      {"claim", "POST", "/tasks/easy/claim", R"({"worker":"alpha"})", 204, ""},
      {"claimed already", "POST", "/tasks/easy/claim", R"({"worker":"alpha"})", 409, "task is claimed, not queued"},
  };
  for (const auto& c : cases) {
    Reply r = Send(c.method, c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.has.empty()) {
      EXPECT_THAT(r.body, HasSubstr(c.has)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zk::api
