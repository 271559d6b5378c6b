/*
 * Runs the notify sync through the adapter against a real database and fake HTTP servers. The
 * tests store targets through the store, write failed tasks over the second connection, tick the
 * sync, and then check what the servers received, what was logged and which keys were recorded.
 * They cover single delivery across ticks and a token that can no longer be opened.
 */
#include "coord/notify_store.h"

#include <nlohmann/json.hpp>

#include "coord/fixture_test.h"
#include "httpc/fakeserver_test.h"
#include "store/integrations/integrations.h"

namespace zk::coord {
namespace {

using httpc::testing::Answer;
using httpc::testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

class NotifyStoreTest : public testing::ReactorTest {
 protected:
  void SetUp() override {
    ReactorTest::SetUp();
    // The key has to be in place before Target stores a token, since the token is opened again
    // under it.
    st_->SetSecretKey(std::string(32, 'k'));
  }
  void Target(const std::string& kind, const std::string& url, const std::string& token = "") {
    wire::NotifyTarget t;
    t.Project = "default";
    t.Target = kind;
    t.URL = url;
    t.Token = token;
    auto r = store::SetNotifyTarget(*st_, ctx_, t);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // The result is spliced into the SQL unescaped, so it must not contain a single quote.
  void Failed(const std::string& id, const std::string& result) {
    Row(id, "failed");
    SQL("UPDATE tasks SET result_ref = '" + result + "' WHERE id = '" + id + "'");
  }
  // Builds a new adapter and sync on each call, so nothing held in memory can prevent a repeat;
  // the second tick has to rely on the recorded keys.
  void TickSync() {
    NotifyStore adapter(*st_);
    notify::NotifySync sync(adapter, clock_);
    auto ticked = sync.Tick(ctx_);
    ASSERT_TRUE(ticked.has_value()) << ticked.error().Message();
  }
};

TEST_F(NotifyStoreTest, EachFailureReachesEachTargetOnce) {
  FakeServer hook, slack, teams;
  hook.On("POST", "/w/secret-path", Answer::Text(204));
  slack.On("POST", "/s/T0/B0", Answer::Text(200, "ok"));
  // The body is longer than the log quotes: 300 characters come back and the log check below
  // expects 180 and an ellipsis.
  teams.On("POST", "/t/secret", Answer::Text(500, std::string(300, 'e')));
  Target("webhook", hook.URL() + "/w/secret-path", "tok-w");
  Target("slack", slack.URL() + "/s/T0/B0");
  Target("teams", teams.URL() + "/t/secret");
  Failed("f-exhausted", "execute stage failed after max attempts");
  Pipe("f-exhausted", "solo", "", "", "[]", 1);
  // Pipe inserts the row as active, so the status is changed afterwards.
  SQL("UPDATE pipelines SET status = 'failed' WHERE parent_task = 'f-exhausted'");
  Failed("f-plain", "boom");

  TickSync();
  TickSync();

  auto posts = hook.Requests();
  // f-exhausted gives two notices, attempts-exhausted and run-failed, and f-plain gives one. The
  // second tick adds none, or there would be six.
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& r : posts) {
    EXPECT_EQ(r.Get("Authorization"), "Bearer tok-w");
    EXPECT_EQ(r.Body.find("{\"body\":"), 0u) << r.Body;  // keys sorted: body first
    kinds.push_back(nlohmann::json::parse(r.Body)["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"attempts-exhausted", "run-failed", "run-failed"}));
  // The id is shortened to eight characters, and the pipeline's stored count of 1 is reported as 2
  // attempts.
  EXPECT_EQ(nlohmann::json::parse(posts[0].Body)["body"],
            "Task f-exhaus terminated after 2 attempt(s) on the execute stage: execute stage failed after max "
            "attempts");
  EXPECT_EQ(slack.Requests().size(), 3u);
  EXPECT_FALSE(slack.Requests()[0].Has("Authorization"));
  // The failing server also sees three posts and not six: an answer of 500 is logged, but the
  // notice is not sent again on the next tick.
  EXPECT_EQ(teams.Requests().size(), 3u);

  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("notify sync: send teams/" + teams.URL() + ": POST " + teams.URL() +
                             ": status 500: " + std::string(180, 'e') + "…\n"));
  // The path of a webhook URL can itself be the secret, so the log may show the server's address
  // but not the path.
  EXPECT_THAT(log, Not(HasSubstr("/t/secret")));
  EXPECT_THAT(log, Not(HasSubstr("tok-w")));
  // Keys name the event and the task but no target, so nine posts to three targets leave three
  // rows.
  EXPECT_EQ(Scalar("SELECT group_concat(key, ',') FROM (SELECT key FROM notify_sent ORDER BY key)"),
            "exhaust:f-exhausted,fail:f-exhausted,fail:f-plain");
}

TEST_F(NotifyStoreTest, ATokenThatStaysSealedIsNeverSent) {
  FakeServer hook, slack;
  hook.On("POST", "/w", Answer::Text(204));
  slack.On("POST", "/s", Answer::Text(204));
  Target("webhook", hook.URL() + "/w", "tok-w");
  Target("slack", slack.URL() + "/s");
  // The webhook token was stored under the earlier key, so it can no longer be opened.
  st_->SetSecretKey(std::string(32, 'x'));  // the key file was replaced
  Failed("f1", "boom");

  TickSync();
  EXPECT_TRUE(hook.Requests().empty());
  // The target without a token is still served, so one sealed secret does not hold up the others.
  EXPECT_EQ(slack.Requests().size(), 1u);
  EXPECT_THAT(TakeLog(), HasSubstr("notify sync: send webhook/" + hook.URL() +
                                   ": notify target webhook of project \"default\": the stored secret is sealed"));
}

}  // namespace
}  // namespace zk::coord
