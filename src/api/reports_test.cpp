/*
 * Exercises the report routes over HTTP: filing, listing, status changes and the mirroring of a
 * report as an issue on its project's forge. A test prepares the store and the fake forge's
 * answers, sends requests, then compares the reply with the stored row or with the requests the
 * fake recorded. A report may only name a project that exists, so projects are created before
 * reports are filed against them. Authentication is turned on in one test alone; in the others
 * requests carry no token, and the body's reporter and status are taken as sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/testserver_test.h"
#include "base/clock.h"
#include "forge/fakeforge_test.h"
#include "store/access/accounts.h"
#include "store/access/tokens.h"
#include "store/projects/projects.h"
#include "store/projects/reports.h"

namespace zk::api {
namespace {

using forge::testing::Answer;
using forge::testing::FakeForge;
using ::testing::HasSubstr;
using testing::Reply;
using JsonDoc = nlohmann::json;

// The path the fake must answer: a GitHub server on its own host serves its REST API under
// /api/v3, and owner/repo is the repository MirrorTo links. A single issue is this path plus its
// number, such as "/7".
const std::string kIssues = "/api/v3/repos/owner/repo/issues";

// Points store_ at a store that takes its time from clock_, so the order of reports depends on
// File moving the clock and not on how fast the test runs.
class ReportsTest : public testing::ServerTest {
 protected:
  // The base set-up goes first, so that whatever it leaves in store_ is replaced by the clocked
  // store and not the other way round.
  void SetUp() override {
    ServerTest::SetUp();
    // Reports list newest first by their second; the clock tells them apart.
    auto clocked = zk::store::Store::Open(dir_ + "/zelto.db", clock_);
    // A fatal failure here keeps the next line from dereferencing an empty result, and GoogleTest
    // then skips the test body.
    ASSERT_TRUE(clocked.has_value()) << clocked.error().Message();
    store_ = std::move(*clocked);
    store_->SetSecretKey(std::string(32, 'k'));
  }
  // With exceptions off, a body that is not JSON becomes a discarded value, which compares unequal
  // to the expected document, so the test reports a mismatch instead of a parse exception.
  JsonDoc Parsed(const Reply& r) { return JsonDoc::parse(r.body, nullptr, false); }
  // Files a report and moves the clock on; its id.
  std::string File(const std::string& body, const std::string& token = "") {
    Reply r = Send("POST", "/reports", token, body);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    // Without this step two reports would share a second and their order in a listing would not be
    // settled. Reports filed one after another through File are one second apart.
    clock_.Advance(std::chrono::seconds(1));
    return Parsed(r).value("id", "");
  }
  // The project's forge: GitHub's API at the fake.
  void MirrorTo(const FakeForge& forge, const std::string& project) {
    // The body is put together by plain concatenation, so project and the URL must hold nothing
    // that JSON would escape. Giving the fake's own address as serverUrl is what brings the issue
    // calls to it.
    Reply r = Send("POST", "/integrations/forge", "",
                   R"({"project":")" + project + R"(","provider":"github","serverUrl":")" + forge.URL() +
                       R"(","repo":"owner/repo","token":"forge-token"})");
    // ASSERT leaves only this helper; the calling test goes on and fails at its later checks.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Writes the project straight to the store, so it works before or after Start and needs no
  // token.
  void Project(const std::string& name) { ASSERT_TRUE(zk::store::CreateProject(*store_, ctx_, name).has_value()); }

  // Time stands still unless File advances it, so reports filed directly through Send carry the
  // same second.
  base::FakeClock clock_{1'700'000'000};
};

// Goes through the refusals first, comparing whole bodies so that a change of wording shows, then
// follows one accepted report that has no forge behind it.
TEST_F(ReportsTest, FilingRefusalsAndTheUnmirroredPath) {
  Start();
  struct Case {
    std::string body;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> refused = {
      {R"({"kind":"question","title":"t"})", "invalid report kind \"question\" (want bug|feature)\n"},
      {R"({"kind":"bug","title":""})", "report title is required\n"},
      {R"({"kind":"bug","title":"t","status":"closed"})", "invalid status \"closed\" (want open|triaged|done|wontfix)\n"},
      {R"([1])", "json: cannot unmarshal array into value of type wire.Report\n"},
  };
  // clang-format on
  for (const auto& c : refused) {
    Reply r = Send("POST", "/reports", "", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }

  Reply filed = Send("POST", "/reports", "", R"({"kind":"feature","title":"dark mode","reporter":"zoe"})");
  ASSERT_EQ(filed.status, 200) << filed.body;
  JsonDoc got = Parsed(filed);
  // MatchesRegex must match the whole string, so the id is exactly 16 lowercase hex digits.
  EXPECT_THAT(got["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{16}"));
  // The key must be present and empty: a missing key would read as null, which is not equal to "".
  EXPECT_EQ(got["ghUrl"], "");
  auto stored = zk::store::GetReport(*store_, ctx_, got["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  // The request named no project and no status, so these are the defaults: project "default" and
  // status "open".
  EXPECT_EQ(stored->Project, "default");
  EXPECT_EQ(stored->Reporter, "zoe");
  EXPECT_EQ(stored->Status, "open");

  // A status change of an unmirrored report touches no forge.
  Reply done = Send("POST", "/reports/" + stored->ID + "/status", "", R"({"status":"done"})");
  EXPECT_EQ(Parsed(done), JsonDoc::parse(R"({"status":"done","ghSynced":""})"));
  Reply closed = Send("POST", "/reports/" + stored->ID + "/status", "", R"({"status":"closed"})");
  // Changing a status is held to the same list of values as filing, with the same message.
  EXPECT_EQ(closed.status, 400);
  EXPECT_EQ(closed.body, "invalid status \"closed\" (want open|triaged|done|wontfix)\n");
  // The id has the right shape but no row, so the 404 comes from the lookup and not from a check
  // of the id's form.
  Reply missing = Send("POST", "/reports/0123456789abcdef/status", "", R"({"status":"done"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such report\n");
}

// Follows one report from the creation of its issue through four status changes, checking what the
// forge was sent at each.
TEST_F(ReportsTest, ABugIsMirroredAsAnIssueThatFollowsItsStatus) {
  FakeForge forge;
  forge.On("POST", kIssues,
           Answer::JSON(201, R"({"number":7,"html_url":"https://forge.example/owner/repo/issues/7"})"));
  // The 7 matches the number in the creation answer above; a status change must be sent to that
  // issue's own path.
  forge.On("PATCH", kIssues + "/7", Answer::JSON(200, "{}"));
  Start();
  Project("app");
  MirrorTo(forge, "app");

  Reply filed =
      Send("POST", "/reports", "", R"({"kind":"bug","title":"crash on save","body":"steps: save","project":"app"})");
  ASSERT_EQ(filed.status, 200) << filed.body;
  const std::string id = Parsed(filed)["id"];
  EXPECT_EQ(Parsed(filed)["ghUrl"], "https://forge.example/owner/repo/issues/7");
  auto sent = forge.Requests();
  // Exactly one request also shows that linking the forge in MirrorTo sent nothing to it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Get("Authorization"), "Bearer forge-token");
  JsonDoc issue = JsonDoc::parse(sent[0].Body);
  EXPECT_EQ(issue["title"], "[bug] crash on save");
  // The report's text comes first, then a blank line and a footer that leads back to the report.
  // The reporter reads "anonymous" because the request named none and authentication is off.
  EXPECT_EQ(issue["body"], "steps: save\n\n\u2014 filed via ZeltoKorva (report `" + id + "`, reporter: anonymous)");
  EXPECT_EQ(issue["labels"], JsonDoc::parse(R"(["bug"])"));
  auto stored = zk::store::GetReport(*store_, ctx_, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->GHURL, "https://forge.example/owner/repo/issues/7");

  // The status sent to the server, and the state and state_reason GitHub is expected to receive
  // for it. The steps alternate between closing and reopening, so each one flips the issue; "open"
  // and "triaged" both map to an open issue.
  struct Step {
    std::string status, state, reason;
  };
  // clang-format off
  const std::vector<Step> steps = {
      {"wontfix", "closed", "not_planned"},
      {"open", "open", "reopened"},
      {"done", "closed", "completed"},
      {"triaged", "open", "reopened"},
  };
  // clang-format on
  for (const auto& st : steps) {
    Reply r = Send("POST", "/reports/" + id + "/status", "", R"({"status":")" + st.status + R"("})");
    // A successful sync is told by the issue's URL in ghSynced, where an unmirrored report has an
    // empty string.
    EXPECT_EQ(Parsed(r), JsonDoc({{"status", st.status}, {"ghSynced", "https://forge.example/owner/repo/issues/7"}}));
    // The fake's list keeps growing from step to step, so the newest request is the last one.
    auto last = forge.Requests().back();
    EXPECT_EQ(last.Method, "PATCH");
    // Comparing the whole object proves that the PATCH carries the state alone and leaves the
    // issue's title, body and labels untouched.
    EXPECT_EQ(JsonDoc::parse(last.Body), JsonDoc({{"state", st.state}, {"state_reason", st.reason}})) << st.status;
  }
}

// The forge is a side effect: when it answers 502 or 500 the caller still gets a normal answer
// with an empty URL, and the failure goes to the log.
TEST_F(ReportsTest, AFailingForgeNeverFailsTheRequest) {
  FakeForge forge;
  forge.On("POST", kIssues, Answer::Text(502, "bad gateway"));
  Start();
  Project("app");
  MirrorTo(forge, "app");
  // Must be in place before the report is filed, since the mirror failure is logged during that
  // request.
  testing::LogCapture log;
  Reply filed = Send("POST", "/reports", "", R"({"kind":"feature","title":"t","project":"app"})");
  ASSERT_EQ(filed.status, 200) << filed.body;
  const std::string id = Parsed(filed)["id"];
  EXPECT_EQ(Parsed(filed)["ghUrl"], "");
  EXPECT_THAT(log.Text(), HasSubstr("forge mirror for report " + id + ": "));
  // The log line may quote the forge's failure but must not carry the token given in MirrorTo.
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("forge-token")));

  // Mirrored by hand, then the forge refuses the state change.
  ASSERT_TRUE(zk::store::SetReportGitHubURL(*store_, ctx_, id, forge.URL() + "/owner/repo/issues/9"));
  // Only the issue's URL was stored by hand, so the request reaching this path shows that the
  // number 9 is taken from that URL.
  forge.On("PATCH", kIssues + "/9", Answer::Text(500, "down"));
  Reply r = Send("POST", "/reports/" + id + "/status", "", R"({"status":"done"})");
  EXPECT_EQ(Parsed(r), JsonDoc::parse(R"({"status":"done","ghSynced":""})"));
  EXPECT_THAT(log.Text(), HasSubstr("sync report " + id + " -> forge issue: "));
}

// A report names a project there is: the default forge would open an issue
// in any repository of its owner, under the operator's token, and say
// whether one of that name exists.
TEST_F(ReportsTest, AReportForAnUnknownProjectReachesNoForge) {
  FakeForge forge;
  // Issue creation is set up to succeed, so a report that wrongly got through would show as a
  // recorded request and not pass for a forge failure.
  forge.On("POST", "/api/v3/repos/owner/private-infra/issues",
           Answer::JSON(201, R"({"number":1,"html_url":"https://forge.example/owner/private-infra/issues/1"})"));
  Start();
  // The default forge has an owner but no repository; the report's project name fills that place,
  // which gives owner/private-infra.
  Reply def = Send("POST", "/integrations/forge/default", "",
                   R"({"provider":"github","serverUrl":")" + forge.URL() + R"(","owner":"owner","token":"org-token"})");
  ASSERT_EQ(def.status, 200) << def.body;
  Reply r = Send("POST", "/reports", "", R"({"kind":"bug","title":"t","project":"private-infra"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "unknown project \"private-infra\"\n");
  EXPECT_TRUE(forge.Requests().empty());
  // The refused report is not stored either: the listing stays empty.
  EXPECT_EQ(Do("GET", "/reports").body, "[]\n");
  // Once the project is there, its report is mirrored through the default forge.
  Project("private-infra");
  Reply filed = Send("POST", "/reports", "", R"({"kind":"bug","title":"t","project":"private-infra"})");
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(Parsed(filed)["ghUrl"], "https://forge.example/owner/private-infra/issues/1");
  // The count covers the whole test, so the one request belongs to the second filing.
  EXPECT_EQ(forge.Requests().size(), 1u);
}

// Four reports, one second apart, differ in kind, project and status so that each filter leaves a
// different subset.
TEST_F(ReportsTest, ListingFiltersExactlyNewestFirst) {
  Start();
  Project("p");
  Project("q");
  const std::string a = File(R"({"kind":"bug","title":"a","project":"p"})");
  const std::string b = File(R"({"kind":"feature","title":"b","project":"p"})");
  const std::string c = File(R"({"kind":"bug","title":"c","project":"q"})");
  const std::string d = File(R"({"kind":"bug","title":"d","project":"p","status":"triaged"})");
  // Keeps the order of the reply, so the comparisons below check the sorting along with the
  // filtering.
  auto ids = [&](const std::string& query) {
    Reply r = Do("GET", "/reports" + query);
    EXPECT_EQ(r.status, 200) << query;
    std::vector<std::string> out;
    for (const auto& rep : Parsed(r)) out.push_back(rep["id"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{d, c, b, a}));
  // Filters are combined: b drops out as a feature and d as triaged, which leaves c and a.
  EXPECT_EQ(ids("?kind=bug&status=open"), (std::vector<std::string>{c, a}));
  EXPECT_EQ(ids("?project=p&kind=bug"), (std::vector<std::string>{d, a}));
  EXPECT_EQ(ids("?status=triaged"), (std::vector<std::string>{d}));
  // Values are compared case for case, and one that matches nothing gives an empty list and not a
  // 400.
  EXPECT_EQ(ids("?kind=Bug"), std::vector<std::string>{});
  Reply none = Do("GET", "/reports?project=nobody");
  // An empty listing is an empty array, not null.
  EXPECT_EQ(none.body, "[]\n");
  // Every field is listed.
  JsonDoc first = Parsed(Do("GET", "/reports?status=triaged"))[0];
  // Checks presence only, so a field that is empty for this report must still be written.
  for (const char* key : {"id", "kind", "title", "body", "status", "reporter", "project", "created", "updated", "ghUrl",
                          "detailScore", "clusterId", "triageStatus", "triageTaskId", "autoFixTaskId"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
}

// With authentication on, the filer is the caller, and only an admin may
// file a report in another status than open.
TEST_F(ReportsTest, TheCallerFilesAsItselfAndOnlyAnAdminSetsAStatus) {
  // Set before Start, so that the server comes up with authentication on.
  options_.AuthEnabled = true;
  auto account = zk::store::CreateAccount(*store_, ctx_, "ann", "a long password 1", "Ann", "user", "");
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  auto session = zk::store::CreateSessionToken(*store_, ctx_, *account, 3600);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  const std::string admin = Token("admin");
  Start();

  // The body claims another reporter and a finished status; the checks below show that neither is
  // taken from a plain user.
  Reply by_ann = Send("POST", "/reports", session->Secret, R"({"kind":"bug","title":"x","reporter":"mallory",
                                                              "status":"done"})");
  ASSERT_EQ(by_ann.status, 200) << by_ann.body;
  auto stored = zk::store::GetReport(*store_, ctx_, Parsed(by_ann)["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Reporter, "ann");
  EXPECT_EQ(stored->Status, "open");
  // A user cannot smuggle an invalid status either: it is simply open.
  EXPECT_EQ(Send("POST", "/reports", session->Secret, R"({"kind":"bug","title":"y","status":"bogus"})").status, 200);

  Reply by_admin = Send("POST", "/reports", admin, R"({"kind":"bug","title":"z","status":"triaged"})");
  ASSERT_EQ(by_admin.status, 200) << by_admin.body;
  auto triaged = zk::store::GetReport(*store_, ctx_, Parsed(by_admin)["id"].get<std::string>());
  ASSERT_TRUE(triaged.has_value());
  EXPECT_EQ(triaged->Status, "triaged");
  // The admin request names no reporter, so the report is filed under a name standing for the
  // token.
  EXPECT_EQ(triaged->Reporter, "admin-token");
  // An admin's status is honoured and therefore validated, while the same value from a user was
  // ignored and answered 200.
  EXPECT_EQ(Send("POST", "/reports", admin, R"({"kind":"bug","title":"z","status":"bogus"})").status, 400);

  // Even the report's own filer may not change its status, though listing reports is open to her.
  EXPECT_EQ(Send("POST", "/reports/" + stored->ID + "/status", session->Secret, R"({"status":"done"})").status, 403);
  EXPECT_EQ(Do("GET", "/reports", session->Secret).status, 200);
}

}  // namespace
}  // namespace zk::api
