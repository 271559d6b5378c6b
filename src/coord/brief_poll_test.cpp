/*
 * Runs BriefPoll one tick at a time against a scripted forge and the fixture's store, with no loop
 * or waiting. Each test registers the forge's answers first, ticks, then checks the rows left in
 * the task and link tables, the requests the forge received and the log text. Taking the log also
 * empties it, so every check of it covers just the ticks since the one before. Log texts are
 * mostly compared whole, so a reworded message in the poll or in an error it passes on fails here.
 */
#include "coord/brief_poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "coord/fixture_test.h"
#include "forge/fakeforge_test.h"
#include "store/projects/facts.h"

namespace zk::coord {
namespace {

using forge::testing::Answer;
using forge::testing::FakeForge;
using ::testing::HasSubstr;

// The paths include the query string, so a change to the page size, the parameters or their order
// in the forge's requests has to be made here too.
const std::string kRoot = "/api/v1/repos/owner/repo";
const std::string kList = kRoot + "/issues?state=open&labels=needs-brief&limit=50&page=1";
const std::string kLabels = kRoot + "/labels?limit=50&page=1";

// One open issue labelled needs-brief, as Forgejo lists it.
std::string issue(int number, const std::string& title = "Export is slow") {
  // The html_url must equal what url() gives for the same number: the poll stores it as the link's
  // key, and LinkColumn looks the row up by it.
  return base::Sprintf(
      R"({"number":%d,"title":"%s","body":"It takes minutes.","html_url":"https://f/owner/repo/issues/%d",)"
      R"("updated_at":"2024-05-01T10:00:00Z","labels":[{"name":"needs-brief"}]})",
      number, title, number);
}
std::string listOf(const std::string& issues) { return "[" + issues + "]"; }
std::string url(int number) { return "https://f/owner/repo/issues/" + std::to_string(number); }
// The 7 is the label's id from the answer registered in SetUp. The label is removed by id, so its
// name is first looked up in the repository's label list.
std::string del(int number) { return kRoot + "/issues/" + std::to_string(number) + "/labels/7"; }

class BriefPollTest : public testing::ReactorTest {
 protected:
  void SetUp() override {
    ReactorTest::SetUp();
    // Set before any configuration is stored, as the forge token is sealed in the store and the
    // poll has to open it again.
    st_->SetSecretKey(std::string(32, 'k'));
    forge_.On("GET", kLabels, Answer::JSON(200, R"([{"id":7,"name":"needs-brief"}])"));
  }
  // Not part of SetUp, because one test first ticks with no project configured.
  void ConfigureForgejo() {
    auto r = store::SetForgeConfig(*st_, ctx_, forge_.ConfigFor("forgejo"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Scalar gives text, so the counts are compared with strings such as "1".
  std::string Tasks() { return Scalar("SELECT COUNT(*) FROM tasks"); }
  std::string LinkColumn(const std::string& column, int number) {
    return Scalar("SELECT " + column + " FROM forge_issue_link WHERE issue_url = '" + url(number) + "'");
  }

  FakeForge forge_;
};

TEST_F(BriefPollTest, ALabelledIssueBecomesOneScopingTask) {
  ConfigureForgejo();
  // Once the label is off, the forge no longer lists the issue.
  forge_.On("GET", kList, Answer::JSON(200, listOf(issue(5))));
  // Answers to one path are given in the order registered, and the last one repeats: the first
  // tick lists issue 5, the two later ones list nothing.
  forge_.On("GET", kList, Answer::JSON(200, "[]"));
  forge_.On("DELETE", del(5), Answer::Text(204));
  BriefPoll poll(*st_, false);

  ASSERT_TRUE(poll.Tick(ctx_));
  const std::string id = LinkColumn("task", 5);
  wire::Task t = Get(id);
  EXPECT_EQ(t.Type, "brief");
  EXPECT_EQ(t.Priority, 3);
  EXPECT_EQ(t.Brief, "Scope and produce a brief for this issue:\n\n[forge#5] Export is slow\n\nIt takes minutes.");
  EXPECT_EQ(t.RequiredCaps, (wire::StrList{"is-lead"}));
  EXPECT_EQ(t.ContextRefs, (wire::StrList{"forge-issue=" + url(5)}));
  EXPECT_EQ(t.Project, "proj");
  EXPECT_EQ(t.Status, "queued");
  EXPECT_EQ(t.Pipeline, "");
  EXPECT_EQ(LinkColumn("delabel_ok", 5), "1");
  EXPECT_EQ(LinkColumn("attempts", 5), "1");
  EXPECT_EQ(forge_.Count("DELETE", del(5)), 1);
  // The first request is the listing, so this shows that the token was opened before the forge was
  // first asked.
  EXPECT_EQ(forge_.Requests().at(0).Get("Authorization"), "token tok");  // opened, not sealed
  EXPECT_EQ(TakeLog(), "brief poll: forgejo issue " + url(5) + " -> task " + id + "\n");

  // Two more ticks over the empty list must add no task, no removal and no log line.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(poll.Tick(ctx_));
  EXPECT_EQ(Tasks(), "1");
  EXPECT_EQ(forge_.Count("DELETE", del(5)), 1);
  EXPECT_EQ(TakeLog(), "");
}

TEST_F(BriefPollTest, ADryRunOnlySaysWhatItWouldCreate) {
  ConfigureForgejo();
  forge_.On("GET", kList, Answer::JSON(200, listOf(issue(5))));
  BriefPoll poll(*st_, true);
  // The count is the tick's own, not the process's.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(poll.Tick(ctx_));
    EXPECT_EQ(TakeLog(), "brief poll: would create task for project \"proj\" issue #5 (" + url(5) +
                             ")\nbrief poll: dry run \u2014 would create 1 tasks\n");
  }
  EXPECT_EQ(Tasks(), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM forge_issue_link"), "0");
  // Listing still goes to the forge in a dry run; a request of another method would mean that it
  // changed something there.
  for (const auto& r : forge_.Requests()) EXPECT_EQ(r.Method, "GET") << r.Target;
}

// Three scoping episodes at most, and a label that could not be removed is
// never taken again; each skip is logged once per process.
TEST_F(BriefPollTest, SkipsAreLoggedOnceAndTheAttemptsAreBounded) {
  // The first tick makes a task for each issue, and the removal for 6 fails. Ticks two and three
  // take 5 again, to 3 attempts, and skip 6. The fourth skips 5 at the bound, and the fifth skips
  // both without a word.
  ConfigureForgejo();
  forge_.On("GET", kList, Answer::JSON(200, listOf(issue(5) + "," + issue(6))));
  forge_.On("DELETE", del(5), Answer::Text(204));  // 5 is relabelled after every removal
  forge_.On("DELETE", del(6), Answer::Text(500, "boom"));
  BriefPoll poll(*st_, false);

  ASSERT_TRUE(poll.Tick(ctx_));
  EXPECT_THAT(TakeLog(), HasSubstr("brief poll: DE-LABEL FAIL " + url(6) +
                                   " (issue #6): forgejo remove label: status 500\n\tbody: boom \u2014 task and "
                                   "link exist; recoverable on next run\n"));
  EXPECT_EQ(LinkColumn("delabel_ok", 6), "0");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(poll.Tick(ctx_));
  EXPECT_EQ(LinkColumn("attempts", 5), "3");
  EXPECT_EQ(Tasks(), "4");  // three for 5, one for 6
  const std::string stale = "brief poll: skipping " + url(6) + " (proj) \u2014 stale label from failed de-label\n";
  const std::string log = TakeLog();
  // The log covers two ticks that both skipped issue 6, so a second match after the first would
  // mean the skip was logged again.
  const size_t at = log.find(stale);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(stale, at + 1), std::string::npos) << log;

  ASSERT_TRUE(poll.Tick(ctx_));
  // Issue 6 is skipped in this tick as well, but was already logged, so the line for 5 is the
  // whole log.
  EXPECT_EQ(TakeLog(), "brief poll: skipping " + url(5) + " (proj) \u2014 brief attempt bound reached\n");
  ASSERT_TRUE(poll.Tick(ctx_));
  EXPECT_EQ(TakeLog(), "");
  EXPECT_EQ(Tasks(), "4");
  // The failed removal is not tried again: the later ticks skip the issue before they get that
  // far.
  EXPECT_EQ(forge_.Count("DELETE", del(6)), 1);
}

TEST_F(BriefPollTest, AnIssueWithoutANumberIsScopedAsUnknown) {
  ConfigureForgejo();
  forge_.On("GET", kList, Answer::JSON(200, listOf(issue(0, "No number"))));
  // Only the brief says "unknown"; the removal request still carries the number 0.
  forge_.On("DELETE", del(0), Answer::Text(204));
  BriefPoll poll(*st_, false);
  ASSERT_TRUE(poll.Tick(ctx_));
  EXPECT_EQ(Get(LinkColumn("task", 0)).Brief,
            "Scope and produce a brief for this issue:\n\n[forge#unknown] No number\n\nIt takes minutes.");
}

// Task and link are one write: when the link fails there is no task, and
// the label stays for the next poll.
TEST_F(BriefPollTest, AFailedLinkLeavesNoTaskAndTheLabel) {
  ConfigureForgejo();
  forge_.On("GET", kList, Answer::JSON(200, listOf(issue(5))));
  // The trigger aborts each insert into the link table, which makes the link fail while the task
  // itself is acceptable. Its message must come through in the logged error.
  SQL("CREATE TRIGGER no_links BEFORE INSERT ON forge_issue_link BEGIN SELECT RAISE(ABORT, 'links are off'); END");
  BriefPoll poll(*st_, false);
  ASSERT_TRUE(poll.Tick(ctx_));
  const std::string log = TakeLog();
  EXPECT_TRUE(log.starts_with("brief poll: LINK FAIL " + url(5) + " (task ")) << log;
  EXPECT_THAT(log, HasSubstr("): link forge issue: links are off\n"));
  EXPECT_EQ(Tasks(), "0");
  // The poll goes on to the next issue before the removal, so no request for it may reach the
  // forge.
  EXPECT_EQ(forge_.Count("DELETE", del(5)), 0);
}

TEST_F(BriefPollTest, ProjectsItCannotPoll) {
  BriefPoll poll(*st_, false);
  ASSERT_TRUE(poll.Tick(ctx_));
  EXPECT_EQ(TakeLog(), "brief poll: no forge projects configured; nothing to poll\n");

  // GitHub lists no issues by label: nothing at all. An unregistered
  // provider is named every tick, and the project after it still polled.
  auto gh = forge_.ConfigFor("github");
  gh.Project = "gh";
  ASSERT_TRUE(store::SetForgeConfig(*st_, ctx_, gh).has_value());
  // The token is plain text here, which does no harm: the unknown provider ends the project before
  // its token is opened.
  SQL("INSERT INTO forge_config (project, provider, server_url, repo, token) VALUES ('odd', 'bitbucket', 'x', 'o/r', "
      "'t')");
  ConfigureForgejo();
  forge_.On("GET", kList, Answer::JSON(200, "[]"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(poll.Tick(ctx_));
    EXPECT_EQ(TakeLog(),
              "brief poll: unknown provider \"bitbucket\" for project \"odd\": unsupported forge provider "
              "\"bitbucket\" (supported: forgejo, github, gitlab)\n");
  }
  // One listing in each of the two ticks, and no other request in total, so neither the GitHub
  // project nor the unknown one reached the forge.
  EXPECT_EQ(forge_.Count("GET", kList), 2);
  EXPECT_EQ(forge_.Requests().size(), 2u);
}

}  // namespace
}  // namespace zk::coord
