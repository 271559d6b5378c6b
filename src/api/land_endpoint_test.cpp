#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/land_endpoint_internal.h"
#include "api/testserver_test.h"
#include "base/context.h"
#include "base/format.h"
#include "forge/fakeforge_test.h"
#include "httpd/message.h"
#include "store/sqlite.h"
#include "store/tasks.h"

namespace zk::api {
namespace {

using namespace std::chrono_literals;
using forge::testing::Answer;
using forge::testing::FakeForge;
using forge::testing::Fault;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

const std::string kLandRoot = "/api/v1/repos/owner/repo";
const std::string kLandSHA = "0123456789abcdef0123456789abcdef01234567";
const std::string kOtherSHA = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kDraftRef = "branch=feat committed=true passed=true\n\nall green\n\n";

// One approved pipeline and what its land reads, as rows.
struct Seed {
  std::string parent = "par";
  std::string project = "proj";
  std::string tmpl = "execute-review";
  std::string status = "approved";
  std::string draft_ref = kDraftRef;
  std::string review_refs = R"(["draft=d","branch=feat"])";
  std::string reviewed_sha = kLandSHA;
  std::string base_ref = "refs/heads/origin/main";
  bool forge = true;
  bool generic_title = false;
  std::string effect;         // a land policy row with this effect when set
  int64_t min_approvers = 0;  // with a land policy row
  bool pipeline = true;
  bool parent_task = true;
  bool review_task = true;
};

class LandRouteTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    saved_ = landTimeouts();
  }
  void TearDown() override {
    landTimeouts() = saved_;
    ServerTest::TearDown();
  }

  void Exec(const std::string& sql, const zk::store::Params& params = {}) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto r = d.Exec(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  std::string Text(const std::string& sql, const zk::store::Params& params = {}) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql, params);
    return row ? row->Text(0) : "<none>";
  }

  void Plant(const Seed& s) {
    const std::string draft = s.parent + "-d", review = s.parent + "-r";
    if (s.parent_task) {
      Exec(
          "INSERT INTO tasks (id, brief, type, priority, status, project, created, updated) "
          "VALUES (?, 'b', 'execute', 2, 'blocked', ?, 1, 1)",
          {s.parent, s.project});
    }
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, status, result_ref, project, created, updated) "
        "VALUES (?, 'b', 'execute', 2, 'done', ?, ?, 1, 1)",
        {draft, s.draft_ref, s.project});
    if (s.review_task) {
      Exec(
          "INSERT INTO tasks (id, brief, type, priority, status, context_refs, reviewed_sha, project, created, "
          "updated) VALUES (?, 'b', 'review', 2, 'done', ?, ?, ?, 1, 1)",
          {review, s.review_refs, s.reviewed_sha, s.project});
    }
    if (s.pipeline) {
      Exec(
          "INSERT INTO pipelines (parent_task, template, draft_task, review_task, status, updated) "
          "VALUES (?, ?, ?, ?, ?, 1)",
          {s.parent, s.tmpl, draft, review, s.status});
    }
    Exec("INSERT OR IGNORE INTO projects (name, created, base_ref) VALUES (?, 1, ?)", {s.project, s.base_ref});
    if (s.forge) {
      Exec(
          "INSERT OR REPLACE INTO forge_config (project, provider, server_url, repo, token, generic_merge_title) "
          "VALUES (?, 'forgejo', ?, 'owner/repo', 'tok', ?)",
          {s.project, forge_.URL(), s.generic_title ? 1 : 0});
    }
    if (!s.effect.empty() || s.min_approvers > 0) {
      Exec("INSERT OR REPLACE INTO land_policy (project, min_approvers, allowed_landers, effect) VALUES (?, ?, '', ?)",
           {s.project, s.min_approvers, s.effect});
    }
  }

  // A Forgejo on which the repository is private, the head's commits carry
  // real identities, base...feat is one commit ahead until the merge, and
  // pull request 4 merges.
  // An unpinned land lists the branch's own commits for the identity gate
  // before the merge compares it.
  void ScriptForge(const std::string& base = "main", Answer merge = Answer::Text(200), bool unpinned = false) {
    forge_.On("GET", kLandRoot, Answer::JSON(200, R"({"private":true})"));
    const std::string commits = base::Sprintf(
        R"({"total_commits":1,"commits":[{"sha":%q,"commit":{"author":{"name":"Ann Lee","email":"ann@corp.io"},)"
        R"("committer":{"name":"Ann Lee","email":"ann@corp.io"}}}]})",
        kLandSHA);
    const std::string compare = kLandRoot + "/compare/" + base::PathEscape(base) + "...";
    forge_.On("GET", compare + kLandSHA, Answer::JSON(200, commits));
    if (unpinned) forge_.On("GET", compare + "feat", Answer::JSON(200, commits));
    forge_.On("GET", compare + "feat", Answer::JSON(200, R"({"total_commits":1})"));
    forge_.On("GET", compare + "feat", Answer::JSON(200, R"({"total_commits":0})"));
    forge_.On("GET", kLandRoot + "/pulls?state=closed&limit=50&page=1", Answer::JSON(200, "[]"));
    forge_.On("POST", kLandRoot + "/pulls", Answer::JSON(201, R"({"number":4,"html_url":"https://f/pulls/4"})"));
    forge_.On("POST", kLandRoot + "/pulls/4/merge", merge);
    forge_.On("GET", kLandRoot + "/pulls/4",
              Answer::JSON(200, R"({"number":4,"merged":true,"merge_commit_sha":"m4","head":{"ref":"feat"}})"));
  }

  Reply Land(const std::string& parent, const std::string& body, const std::string& token = "") {
    return Send("POST", "/tasks/" + parent + "/land", token, body);
  }
  int Merges() const { return forge_.Count("POST", kLandRoot + "/pulls/4/merge"); }
  int Opens() const { return forge_.Count("POST", kLandRoot + "/pulls"); }

  FakeForge forge_;
  landDeadlines saved_;
};

TEST_F(LandRouteTest, LandsTheReviewedCommitIntoTheProjectsBase) {
  Start();
  Plant(Seed{});
  ScriptForge();
  Reply r = Land("par", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, base::Sprintf(R"({"result":%q,"merged":"https://f/pulls/4","branch":"feat","mergeError":"",)"
                                  R"("warning":""})"
                                  "\n",
                                  "branch=feat committed=true passed=true\n\nall green\nlanded-branch=feat"));
  std::vector<std::string> opens, merges;
  for (const auto& req : forge_.Requests()) {
    if (req.Method == "POST" && req.Target == kLandRoot + "/pulls") opens.push_back(req.Body);
    if (req.Method == "POST" && req.Target == kLandRoot + "/pulls/4/merge") merges.push_back(req.Body);
  }
  EXPECT_EQ(opens, std::vector<std::string>{R"({"base":"main","head":"feat","title":"Land par"})"});
  EXPECT_EQ(merges, std::vector<std::string>{R"({"Do":"merge","head_commit_id":")" + kLandSHA + "\"}"});
  EXPECT_EQ(
      Text("SELECT task_id FROM landed_shas WHERE repo = 'owner/repo' AND branch = 'feat' AND sha = ?", {kLandSHA}),
      "par");
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'par'"), "done");
  EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'par'"), "done");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM events WHERE kind = 'pipeline.landed' AND task_id = 'par'"), "1");
}

TEST_F(LandRouteTest, TheBaseComesFromTheRequestTheDefinitionOrTheProject) {
  Start();
  struct Case {
    std::string parent, request_base, tmpl, project_base, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"p1", "refs/heads/origin/rel", "execute-review", "dev", "refs/heads/origin/rel"},  // as given
      {"p2", "", "bench", "dev", "bench/main"},                                          // the definition's
      {"p3", "", "execute-review", "refs/heads/origin/next", "next"},
      {"p4", "", "execute-review", "origin/refs/heads/x", "refs/heads/x"},               // in that order only
      {"p5", "", "execute-review", "", "main"},
  };
  // clang-format on
  for (const Case& c : cases) {
    Seed s;
    s.parent = c.parent;
    s.project = "proj-" + c.parent;
    s.tmpl = c.tmpl;
    s.base_ref = c.project_base;
    Plant(s);
    ScriptForge(c.want);
    std::string body = c.request_base.empty() ? "" : R"({"base":")" + c.request_base + "\"}";
    Reply r = Land(c.parent, body);
    ASSERT_EQ(r.status, 200) << c.parent << ": " << r.body;
    EXPECT_EQ(forge_.Requests().back().Target, kLandRoot + "/compare/" + base::PathEscape(c.want) + "...feat")
        << c.parent;
    bool opened = false;
    for (const auto& req : forge_.Requests()) {
      opened = opened || req.Body == R"({"base":")" + c.want + R"(","head":"feat","title":"Land )" + c.parent + "\"}";
    }
    EXPECT_TRUE(opened) << c.parent;
  }
}

TEST_F(LandRouteTest, EveryRefusalMergesNothing) {
  Start();
  ScriptForge();
  const std::string twice = "branch=feat passed=true passed=true";
  struct Case {
    std::string name;
    Seed seed;
    std::string body;
    int status;
    std::string text;  // the whole answer, or its start when it ends in "…"
  };
  auto seed = [](std::string parent) {
    Seed s;
    s.parent = std::move(parent);
    return s;
  };
  std::vector<Case> cases;
  {
    Seed s = seed("np");
    s.pipeline = false;
    cases.push_back({"no pipeline", s, "", 409,
                     "land refused: \"np\" has no pipeline, so nothing approved it; nothing was merged"});
  }
  {
    Seed s = seed("act");
    s.status = "active";
    cases.push_back({"active", s, "", 409,
                     "land refused: pipeline for \"act\" is \"active\", not approved; nothing "
                     "was merged"});
  }
  {
    Seed s = seed("gone");
    s.parent_task = false;
    cases.push_back({"no parent", s, "", 409,
                     "land refused: task \"gone\" does not exist, so there is nothing to land; nothing was merged"});
  }
  {
    Seed s = seed("norev");
    s.review_task = false;
    cases.push_back({"recorded review missing", s, "", 409,
                     "land refused: the pipeline of \"norev\" records review norev-r, which does not exist…"});
  }
  {
    Seed s = seed("pf");
    s.draft_ref = "branch=feat committed=true passed=false";
    cases.push_back({"passed=false", s, "", 409,
                     "land blocked: execute reported passed=false for branch feat; re-run the tests or land with "
                     "force"});
  }
  {
    Seed s = seed("two");
    s.draft_ref = twice;
    cases.push_back({"two passed tokens", s, R"({"force":true})", 409,
                     "land refused: draft two-d holds a result ref this land cannot record: refusing to store…"});
  }
  {
    Seed s = seed("nob");
    s.draft_ref = "committed=true passed=true";
    s.review_refs = "[]";
    cases.push_back({"no branch", s, "", 409,
                     "land refused: no branch is known for \"nob\" (the draft's result names none and the request "
                     "gave none), so nothing can be merged. Nothing was merged and the pipeline is left approved and "
                     "retryable. ⇒ Land with the branch that holds the reviewed change, or cancel the pipeline."});
  }
  cases.push_back({"request swaps the branch", seed("swap"), R"({"branch":"unreviewed"})", 409,
                   "land blocked: the reviewed branch feat is not the branch that would be merged unreviewed; the "
                   "draft was replaced after review. Land with force, or cancel the pipeline (`zelto task cancel "
                   "<parent-id>`) and re-file; no verb re-opens a review."});
  cases.push_back({"head moved", seed("moved"), R"({"headSha":")" + kOtherSHA + "\"}", 409,
                   "land blocked: review moved-r approved commit " + kLandSHA + ", but the head being landed is " +
                       kOtherSHA + "…"});
  {
    Seed s = seed("nf");
    s.project = "noforge";
    s.forge = false;
    cases.push_back({"no forge", s, "", 409,
                     "land refused: project \"noforge\" has no forge configured, so nothing can be merged, and its "
                     "land effect is not \"manual\"…"});
  }
  {
    Seed s = seed("mh");
    s.project = "byhand";
    s.forge = false;
    s.effect = "manual";
    cases.push_back({"manual without head", s, R"({"headSha":"  "})", 409,
                     "land refused: project \"byhand\" lands with effect \"manual\", so land records an EXTERNAL "
                     "merge rather than performing one…"});
  }
  {
    Seed s = seed("pol");
    s.project = "strict";
    s.min_approvers = 2;
    cases.push_back({"policy", s, "", 403,
                     "land blocked by policy: needs 2 approver(s), has 0\n⇒ an admin can approve the commit this "
                     "land will merge: zelto approve pol --sha " +
                         kLandSHA});
  }
  for (Case& c : cases) {
    Plant(c.seed);
    const int opens = Opens(), merges = Merges();
    Reply r = Land(c.seed.parent, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.text.ends_with("…")) {
      EXPECT_THAT(r.body, StartsWith(c.text.substr(0, c.text.size() - std::string("…").size()))) << c.name;
    } else {
      EXPECT_EQ(r.body, c.text + "\n") << c.name;
    }
    EXPECT_EQ(Opens(), opens) << c.name;
    EXPECT_EQ(Merges(), merges) << c.name;
    if (c.seed.pipeline && c.seed.status == "approved") {
      EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = ?", {c.seed.parent}), "approved") << c.name;
    }
  }
}

TEST_F(LandRouteTest, ARefusedAutomaticLandIsRecordedOnTheParent) {
  Start();
  ScriptForge();
  struct Case {
    std::string name;
    Seed seed;
    std::string body, text;
  };
  Seed opted_out;
  opted_out.parent = "ex";  // execute-review has no auto-land gate
  Seed by_hand;
  by_hand.parent = "hand";
  by_hand.project = "byhand";
  by_hand.forge = false;
  by_hand.effect = "manual";
  const std::vector<Case> cases = {
      {"not opted in", opted_out, R"({"auto":true})", "no automatic land: "},
      {"no forge", by_hand, R"({"auto":true,"headSha":")" + kLandSHA + "\"}",
       "no automatic land: project \"byhand\" has no forge configured, so nothing can be merged here"},
  };
  for (const Case& c : cases) {
    Plant(c.seed);
    Reply r = Land(c.seed.parent, c.body);
    EXPECT_EQ(r.status, 409) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, StartsWith(c.text)) << c.name;
    auto parent = zk::store::GetTask(*server_.MainStore(), ctx_, c.seed.parent);
    ASSERT_TRUE(parent.has_value());
    ASSERT_EQ(parent->ContextRefs.size(), 1u) << c.name;
    EXPECT_THAT(parent->ContextRefs[0], StartsWith("auto-land-refused=" + c.text)) << c.name;
    EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = ?", {c.seed.parent}), "approved") << c.name;
  }
  EXPECT_EQ(Opens(), 0);
  EXPECT_EQ(Merges(), 0);
}

TEST_F(LandRouteTest, AnUnprovenRepositoryRefusesAnIdInTheTitle) {
  Start();
  struct Case {
    std::string name;
    Answer repo;
    std::string visibility;
  };
  const std::vector<Case> cases = {
      {"public", Answer::JSON(200, R"({"private":false})"), "public"},
      {"unknown", Answer::Text(500, "down"), "could not be determined: forgejo repo visibility: status 500"},
  };
  int n = 0;
  for (const Case& c : cases) {
    FakeForge forge;
    forge.On("GET", kLandRoot, c.repo);
    Seed s;
    s.parent = "t" + std::to_string(++n);
    s.project = "vis" + s.parent;
    s.forge = false;
    Plant(s);
    Exec(
        "INSERT INTO forge_config (project, provider, server_url, repo, token) VALUES (?, 'forgejo', ?, 'owner/repo', "
        "'tok')",
        {s.project, forge.URL()});
    Reply r = Land(s.parent, "");
    EXPECT_EQ(r.status, 409) << c.name;
    EXPECT_THAT(r.body, StartsWith(base::Sprintf("land blocked: the merge title would be %q, which publishes the "
                                                 "internal row id, and this repository \"owner/repo\" is not proven "
                                                 "private (visibility %s",
                                                 "Land " + s.parent, c.visibility)))
        << c.name;
    EXPECT_EQ(forge.Requests().size(), 1u) << c.name;  // only the visibility read
  }
}

TEST_F(LandRouteTest, AHandMergeIsRecordedNotPerformed) {
  Start();
  Seed s;
  s.project = "byhand";
  s.forge = false;
  s.effect = "manual";
  Plant(s);
  Reply r = Land("par", R"({"headSha":" )" + kLandSHA + " \"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("merged":"","branch":"feat","mergeError":"","warning":""})"));
  const std::string line =
      "merged externally by an unauthenticated caller external-branch=feat external-head=" + kLandSHA;
  EXPECT_THAT(r.body, HasSubstr("all green\\n" + line + "\\nlanded-branch=feat\""));
  EXPECT_THAT(Text("SELECT result_ref FROM tasks WHERE id = 'par'"), HasSubstr("\n" + line));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM landed_shas"), "0");
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'par'"), "done");
  EXPECT_TRUE(forge_.Requests().empty());
}

TEST_F(LandRouteTest, ForceLandsAFailedDraftUnpinned) {
  Start();
  Seed s;
  s.draft_ref = "branch=feat committed=true passed=false";
  Plant(s);
  ScriptForge("main", Answer::Text(200), true);
  Reply r = Land("par", R"({"force":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Merges(), 1);
  for (const auto& req : forge_.Requests()) {
    if (req.Target == kLandRoot + "/pulls/4/merge") {
      EXPECT_EQ(req.Body, R"({"Do":"merge"})");
    }
  }
  EXPECT_EQ(Text("SELECT COUNT(*) FROM landed_shas"), "0");
}

TEST_F(LandRouteTest, TheBodyIsReadLeniently) {
  Start();
  ScriptForge();
  struct Case {
    std::string parent, body;
    int status;
  };
  // clang-format off
  const Case cases[] = {
      {"typed", R"({"branch":"unreviewed","force":"yes"})", 409},  // the branch was read before the bad force
      {"broken", R"({"branch":"unreviewed",)", 200},                // nothing is read from text that is not JSON
  };
  // clang-format on
  for (const Case& c : cases) {
    Seed s;
    s.parent = c.parent;
    Plant(s);
    Reply r = Land(c.parent, c.body);
    EXPECT_EQ(r.status, c.status) << c.parent << ": " << r.body;
  }
}

TEST_F(LandRouteTest, AMergePastItsOwnDeadlineSaysTheOutcomeIsUnknown) {
  EXPECT_EQ(mergeDeadlineNote(5min, base::ErrDeadlineExceeded()),
            "\nnote: this land's own 5m0s deadline expired (context deadline exceeded). Whether the merge reached the "
            "forge is UNKNOWN — check the branch before retrying: the pipeline is left approved and retryable, and a "
            "retry sends a SECOND merge request.");
  Start();
  Plant(Seed{});
  ScriptForge("main", Answer::Fail(Fault::Slow, 3s));
  forge::testing::ShortConfirm confirm(50ms, 10ms);
  landTimeouts().merge = 300ms;
  Reply r = Land("par", "");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_THAT(r.body, StartsWith("merge failed for branch \"feat\": "));
  EXPECT_THAT(r.body, HasSubstr("\nnote: this land's own 300ms deadline expired (context deadline exceeded)."));
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'par'"), "approved");
}

TEST_F(LandRouteTest, ASecondLandOfTheSameParentIsRefusedWhileTheFirstRuns) {
  Start();
  Plant(Seed{});
  ScriptForge("main", Answer::Fail(Fault::Slow, 4s));
  Reply first;
  std::thread t([&] { first = Land("par", ""); });
  for (int i = 0; i < 1000 && Merges() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Merges(), 1);
  Reply second = Land("par", "");
  t.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "land refused: a land of \"par\" is already running; nothing was merged\n");
  EXPECT_EQ(Merges(), 1);
}

TEST_F(LandRouteTest, ALandWhoseClientLeftStillRecordsAndSaysSo) {
  Plant(Seed{});
  ScriptForge("main", Answer::Fail(Fault::Slow, 2s));
  httpd::Request raw;
  httpd::Response raw_out;
  Request r(raw);
  r.method = "POST";
  r.path = "/tasks/par/land";
  r.values["id"] = "par";
  auto [ctx, cancel] = base::WithCancel(base::Context());
  r.ctx = ctx;
  Response w(raw_out);
  std::thread leaver([&, cancel = cancel] {
    for (int i = 0; i < 1000 && Merges() == 0; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  testing::LogCapture logs;
  landTask(server_, r, w);
  leaver.join();
  EXPECT_EQ(raw_out.status, 200) << raw_out.body;
  EXPECT_THAT(logs.Text(), HasSubstr("land par: the client went away (context canceled) before the land finished; the "
                                     "land ran on a detached context of its own: the pipeline is recorded landed "
                                     "(branch \"feat\", merge "));
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'par'"), "done");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM landed_shas"), "1");
}

}  // namespace
}  // namespace zk::api
