/*
 * Drives TrackerSync one tick at a time against a fake tracker and a store that the tests read and
 * change through SQL. A test stores a configuration, queues the fake's answers, ticks, and then
 * compares link rows, received requests and log text. Answers for one method and target are used
 * in the order they were added, and the last one repeats, so a single search answer serves several
 * ticks. TakeLog empties the log as it returns it, so an expectation covers what was logged since
 * the previous call. Task statuses are set by direct UPDATE, which stands in for the workers that
 * would move them.
 */
#include "coord/tracker_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coord/fixture_test.h"
#include "coord/intake_internal.h"
#include "store/integrations/integrations.h"
#include "tracker/faketracker_test.h"

namespace zk::coord {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tracker::testing::Answer;
using tracker::testing::FakeTracker;

// The number 7 becomes the item ID, so it recurs in the link rows, the log lines and the comment
// and issue paths built by the helpers below.
const char kIssue7[] = R"([{"number":7,"title":"Fix login","state":"open"}])";

class TrackerSyncTest : public testing::ReactorTest {
 protected:
  void SetUp() override {
    ReactorTest::SetUp();
    // The key must be set before Configure, because the tracker token is stored sealed under it
    // and Tick has to open it again.
    st_->SetSecretKey(std::string(32, 'k'));
    sync_ = std::make_unique<TrackerSync>(NewTrackerSync(*st_));
  }
  // A github configuration of project on the fake, over repository o/<repo>.
  void Configure(const std::string& project, const std::string& repo, const std::string& start = "",
                 const std::string& done = "") {
    // The values are positional: the empty one after the URL is the email and the one after the
    // query is the label. Empty start and done leave the default status names to trackerReportFor.
    wire::TrackerConfig c{project, "github", fake_.URL(), "", tracker::testing::kToken, "o/" + repo, "", start, done};
    auto r = store::SetTrackerConfig(*st_, ctx_, c);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static std::string Search(const std::string& repo) { return "/repos/o/" + repo + "/issues?per_page=100&state=open"; }
  static std::string Comments(const std::string& repo) { return "/repos/o/" + repo + "/issues/7/comments"; }
  static std::string Issue(const std::string& repo) { return "/repos/o/" + repo + "/issues/7"; }
  base::Result<> SyncTick() { return sync_->Tick(ctx_); }
  // The task linked to item 7 of project.
  std::string Linked(const std::string& project) {
    return Scalar("SELECT task FROM tracker_link WHERE project = '" + project + "' AND item_id = '7'");
  }
  std::string LastStatus(const std::string& project) {
    return Scalar("SELECT last_status FROM tracker_link WHERE project = '" + project + "' AND item_id = '7'");
  }
  // The bodies of the requests with that method and target, in order.
  std::vector<std::string> Bodies(const std::string& method, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      if (r.Method == method && r.Target == target) out.push_back(r.Body);
    }
    return out;
  }

  FakeTracker fake_;
  std::unique_ptr<TrackerSync> sync_;
};

TEST_F(TrackerSyncTest, EachProjectImportsItsItemAndHearsHowItsTaskEnded) {
  Configure("alpha", "alpha");
  Configure("beta", "beta");
  // Both projects get an item numbered 7, which shows that links are kept per project and not by
  // item ID alone.
  for (const char* repo : {"alpha", "beta"}) fake_.On("GET", Search(repo), Answer::JSON(200, kIssue7));

  ASSERT_TRUE(SyncTick());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tracker_link"), "2");
  for (const char* project : {"alpha", "beta"}) {
    wire::Task t = Get(Linked(project));
    EXPECT_EQ(t.Brief, "[7] Fix login");
    EXPECT_EQ(t.Type, "pipeline");
    EXPECT_EQ(t.Pipeline, "execute-review");
    EXPECT_EQ(t.Project, project);
    EXPECT_EQ(t.Status, "queued");
    EXPECT_EQ(t.Priority, 0);
    EXPECT_TRUE(t.RequiredCaps.empty());
    EXPECT_EQ(LastStatus(project), "");  // queued is never reported
  }
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("tracker sync: github item 7 -> task " + Linked("alpha") + "\n"));
  EXPECT_THAT(log, HasSubstr("tracker sync: github item 7 -> task " + Linked("beta") + "\n"));
  // The fake sees the opened token, not the sealed form the store keeps.
  EXPECT_EQ(fake_.Requests().at(0).Get("Authorization"), std::string("Bearer ") + tracker::testing::kToken);

  // The same search again makes nothing new.
  ASSERT_TRUE(SyncTick());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), "2");
  EXPECT_EQ(TakeLog(), "");

  // These answers are added only now because the two ticks before must not post anything: both
  // tasks were still queued.
  fake_.On("POST", Comments("alpha"), Answer::JSON(201, "{}"));
  fake_.On("PATCH", Issue("alpha"), Answer::JSON(200, "{}"));
  fake_.On("POST", Comments("beta"), Answer::JSON(201, "{}"));
  SQL("UPDATE tasks SET status = 'done' WHERE id = '" + Linked("alpha") + "'");
  SQL("UPDATE tasks SET status = 'failed' WHERE id = '" + Linked("beta") + "'");
  ASSERT_TRUE(SyncTick());
  EXPECT_EQ(Bodies("POST", Comments("alpha")),
            std::vector<std::string>{R"({"body":"ZeltoKorva landed the change for this item."})"});
  // With no StatusDone configured the move is to "Done", which reaches GitHub as a closed issue.
  EXPECT_EQ(Bodies("PATCH", Issue("alpha")), std::vector<std::string>{R"({"state":"closed"})"});
  EXPECT_EQ(Bodies("POST", Comments("beta")),
            std::vector<std::string>{"{\"body\":\"ZeltoKorva could not complete this item automatically \u2014 a "
                                     "human should take it.\"}"});
  // Failed has an empty tracker status, so the item gets its comment and stays open.
  EXPECT_TRUE(Bodies("PATCH", Issue("beta")).empty());
  EXPECT_EQ(LastStatus("alpha"), "done");
  EXPECT_EQ(LastStatus("beta"), "failed");

  // Reported once: the next tick only searches.
  const size_t before = fake_.Requests().size();
  ASSERT_TRUE(SyncTick());
  // Two more requests are one search for each of the two projects; another comment or move would
  // raise the count.
  EXPECT_EQ(fake_.Requests().size(), before + 2);
}

// A comment that fails holds the whole report back for the next tick; a
// status move that fails is not tried again.
TEST_F(TrackerSyncTest, ACommentMustArriveBeforeTheReportCounts) {
  Configure("alpha", "alpha", "Doing");
  fake_.On("GET", Search("alpha"), Answer::JSON(200, kIssue7));
  fake_.On("GET", Search("alpha"), Answer::Text(500, "down"));  // from the second tick: outbound still runs
  ASSERT_TRUE(SyncTick());
  const std::string task = Linked("alpha");
  (void)TakeLog();

  // The first comment attempt gets the 502 and the second the 201, so the report takes two ticks
  // to go through.
  fake_.On("POST", Comments("alpha"), Answer::Text(502, "bad gateway"));
  fake_.On("POST", Comments("alpha"), Answer::JSON(201, "{}"));
  fake_.On("PATCH", Issue("alpha"), Answer::Text(422, "no such state"));
  SQL("UPDATE tasks SET status = 'claimed' WHERE id = '" + task + "'");

  ASSERT_TRUE(SyncTick());
  std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("tracker sync: search \"alpha\" (github): GET " + fake_.URL() +
                             "/repos/o/alpha/issues: status 500: down\n"));
  EXPECT_THAT(log, HasSubstr("tracker sync: comment 7: POST " + fake_.URL() + Comments("alpha") +
                             ": status 502: bad gateway\n"));
  // The failed comment ends the report before the status move, and the link still has no reported
  // status, which is what makes the next tick try again.
  EXPECT_EQ(fake_.Count("PATCH", Issue("alpha")), 0);
  EXPECT_EQ(LastStatus("alpha"), "");

  // This tick posts the comment, fails the move with 422 and still records claimed, so the move is
  // not repeated later.
  ASSERT_TRUE(SyncTick());
  log = TakeLog();
  EXPECT_THAT(log, HasSubstr("tracker sync: set status 7 -> \"Doing\": PATCH " + fake_.URL() + Issue("alpha") +
                             ": status 422: no such state\n"));
  EXPECT_EQ(Bodies("POST", Comments("alpha")).back(), R"({"body":"ZeltoKorva picked up this item and started work."})");
  EXPECT_EQ(LastStatus("alpha"), "claimed");

  // Back to queued and claimed again: queued was never recorded, so the
  // second claim is not news.
  SQL("UPDATE tasks SET status = 'queued' WHERE id = '" + task + "'");
  ASSERT_TRUE(SyncTick());
  SQL("UPDATE tasks SET status = 'claimed' WHERE id = '" + task + "'");
  ASSERT_TRUE(SyncTick());
  // Two posts are the 502 and its retry, and the one PATCH is the refused move. The last two ticks
  // add nothing: queued gives no report, and the second claimed equals the stored status.
  EXPECT_EQ(fake_.Count("POST", Comments("alpha")), 2);
  EXPECT_EQ(fake_.Count("PATCH", Issue("alpha")), 1);
}

// Task and link are one write: an item whose link fails leaves no task, and
// the next tick imports it exactly once.
TEST_F(TrackerSyncTest, AFailedLinkLeavesNoTaskBehind) {
  Configure("alpha", "alpha");
  fake_.On("GET", Search("alpha"), Answer::JSON(200, kIssue7));
  // The trigger makes the link insert fail after the task insert, inside the same write, so the
  // task must be rolled back with it.
  SQL("CREATE TRIGGER no_links BEFORE INSERT ON tracker_link BEGIN SELECT RAISE(ABORT, 'links are off'); END");
  ASSERT_TRUE(SyncTick());
  // The whole log is compared, so this also shows that the failure was reported as a link error
  // and not as a failed task creation.
  EXPECT_EQ(TakeLog(), "tracker sync: link 7: link item: links are off\n");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), "0");

  SQL("DROP TRIGGER no_links");
  // The first of these ticks imports the item that was left unlinked; the second finds the link
  // and must not make another task.
  ASSERT_TRUE(SyncTick());
  ASSERT_TRUE(SyncTick());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), "1");
  EXPECT_EQ(Get(Linked("alpha")).Brief, "[7] Fix login");
}

TEST_F(TrackerSyncTest, NothingConfiguredIsSilentAndAStaleKeySendsNothing) {
  ASSERT_TRUE(SyncTick());
  EXPECT_EQ(TakeLog(), "");

  Configure("alpha", "alpha");
  fake_.On("GET", Search("alpha"), Answer::JSON(200, kIssue7));
  // Changing the key after Configure leaves a stored token sealed under the old one. The tick
  // itself still succeeds, since a token that will not open is logged and its project passed over.
  st_->SetSecretKey(std::string(32, 'x'));  // the token no longer opens
  ASSERT_TRUE(SyncTick());
  EXPECT_THAT(TakeLog(), HasSubstr("tracker sync: search \"alpha\" (github): tracker config of project \"alpha\": the "
                                   "stored secret is sealed and cannot be opened"));
  // Not even the search goes out, because Tick opens the token before either direction runs.
  EXPECT_TRUE(fake_.Requests().empty());
}

// Trello takes its key and token in the query string; a refusal is logged
// without either.
TEST_F(TrackerSyncTest, ARefusedTrelloSearchIsLoggedWithoutItsCredentials) {
  // For Trello the email position carries the key, the token follows it, and the query is the list
  // ID that ends up in the path.
  wire::TrackerConfig c{"boards", "trello", fake_.URL(), "k3y-trello", "t0k-trello", "L1", "", "", ""};
  ASSERT_TRUE(store::SetTrackerConfig(*st_, ctx_, c).has_value());
  fake_.On("GET", "/lists/L1/cards?key=k3y-trello&token=t0k-trello", Answer::Text(401, "invalid key"));
  ASSERT_TRUE(SyncTick());
  const std::string log = TakeLog();
  // The logged URL stops before the query string, where both credentials are. Comparing the whole
  // log also excludes a second line repeating them.
  EXPECT_EQ(log, "tracker sync: search \"boards\" (trello): GET " + fake_.URL() +
                     "/lists/L1/cards: status 401: invalid key\n");
  EXPECT_THAT(log, Not(HasSubstr("k3y-trello")));
  EXPECT_THAT(log, Not(HasSubstr("t0k-trello")));
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// Calls trackerReportFor directly, without store or fake, so each row tests one status with one
// configuration. The "Done" and " done" rows pin down exact matching: either would be reported if
// the status were folded or trimmed.
TEST_F(TrackerSyncTest, ReportsPerTaskStatus) {
  tracker::Config plain;
  tracker::Config custom;
  custom.StatusStart = "Doing";
  custom.StatusDone = "Shipped";
  const std::string picked = "ZeltoKorva picked up this item and started work.";
  const std::string landed = "ZeltoKorva landed the change for this item.";
  const std::string failed = "ZeltoKorva could not complete this item automatically \u2014 a human should take it.";
  struct Case {
    const char* status;
    const tracker::Config* cfg;
    bool report;
    std::string comment, tracker_status, log;
    // clang-format off
  } cases[] = {
      {"claimed", &plain, true, picked, "In Progress", ""},
      {"blocked", &custom, true, picked, "Doing", ""},
      {"done", &plain, true, landed, "Done", ""},
      {"done", &custom, true, landed, "Shipped", ""},
      {"failed", &custom, true, failed, "", ""},
      {"queued", &plain, false, "", "", ""},
      {"Done", &plain, false, "", "", "trackerReportFor: unrecognised task status \"Done\" \u2014 not reporting\n"},
      {" done", &plain, false, "", "", "trackerReportFor: unrecognised task status \" done\" \u2014 not reporting\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    trackerReport r = trackerReportFor(c.status, *c.cfg);
    EXPECT_EQ(r.report, c.report) << c.status;
    EXPECT_EQ(r.comment, c.comment) << c.status;
    EXPECT_EQ(r.status, c.tracker_status) << c.status;
    // Taken once per row, so an expected empty log also proves that known statuses, queued among
    // them, are not logged.
    EXPECT_EQ(TakeLog(), c.log) << c.status;
  }
}

TEST_F(TrackerSyncTest, AnUnknownStatusIsLoggedEveryTickAndNeverReported) {
  Configure("alpha", "alpha");
  fake_.On("GET", Search("alpha"), Answer::JSON(200, kIssue7));
  ASSERT_TRUE(SyncTick());
  SQL("UPDATE tasks SET status = 'paused' WHERE id = '" + Linked("alpha") + "'");
  (void)TakeLog();
  // Two rounds show that nothing is remembered: the unknown status is not recorded on the link, so
  // it still differs on the next tick and is logged again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SyncTick());
    EXPECT_EQ(TakeLog(), "trackerReportFor: unrecognised task status \"paused\" \u2014 not reporting\n");
  }
  EXPECT_EQ(fake_.Count("POST", Comments("alpha")), 0);
  EXPECT_THAT(LastStatus("alpha"), Not(HasSubstr("paused")));
}

}  // namespace
}  // namespace zk::coord
