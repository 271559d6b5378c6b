/*
 * Drives the land route against a SQLite file and a fake forge, then checks what a land leaves in
 * each: the requests the forge received, the rows in the database and the answer to the client. A
 * test plants a seeded pipeline, scripts the forge, sends the land and reads the outcome back.
 * Three tests go through the started server; the last calls the handler directly, so that it can
 * cancel the request's context while the merge is still out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/land_internal.h"
#include "api/testserver_test.h"
#include "base/context.h"
#include "base/format.h"
#include "forge/fakeforge_test.h"
#include "httpd/message.h"
#include "land/land.h"
#include "land/landseed_test.h"
#include "store/sqlite.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using namespace std::chrono_literals;
using forge::testing::Answer;
using forge::testing::FakeForge;
using forge::testing::Fault;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

using land::testing::kLandRoot;
using land::testing::kLandSHA;
using land::testing::Seed;

class LandRouteTest : public testing::ServerTest {
 protected:
  std::string Text(const std::string& sql, const zk::store::Params& params = {}) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql, params);
    return row ? row->Text(0) : "<none>";
  }

  void Plant(const Seed& s) {
    zk::store::Db d(dir_ + "/zelto.db");
    land::testing::PlantSeed(d, s, forge_.URL());
  }
  void ScriptForge(const std::string& base = "main", Answer merge = Answer::Text(200), bool unpinned = false) {
    land::testing::ScriptLandForge(forge_, base, std::move(merge), unpinned);
  }

  Reply Land(const std::string& parent, const std::string& body, const std::string& token = "") {
    return Send("POST", "/tasks/" + parent + "/land", token, body);
  }
  int Merges() const { return forge_.Count("POST", kLandRoot + "/pulls/4/merge"); }
  int Opens() const { return forge_.Count("POST", kLandRoot + "/pulls"); }

  FakeForge forge_;
};

TEST_F(LandRouteTest, LandsTheReviewedCommitIntoTheProjectsBase) {
  Start();
  Plant(Seed{});
  ScriptForge();
  Reply r = Land("par", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // %q escapes the line breaks inside the result, while the newline after the closing brace is a
  // real one that ends the body.
  EXPECT_EQ(r.body, base::Sprintf(R"({"result":%q,"merged":"https://f/pulls/4","branch":"feat","mergeError":"",)"
                                  R"("warning":""})"
                                  "\n",
                                  "branch=feat committed=true passed=true\n\nall green\nlanded-branch=feat"));
  // Other requests to the forge are passed over. Comparing whole lists rather than searching them
  // also proves that one pull request was opened and that it was merged once.
  std::vector<std::string> opens, merges;
  for (const auto& req : forge_.Requests()) {
    if (req.Method == "POST" && req.Target == kLandRoot + "/pulls") opens.push_back(req.Body);
    if (req.Method == "POST" && req.Target == kLandRoot + "/pulls/4/merge") merges.push_back(req.Body);
  }
  EXPECT_EQ(opens, std::vector<std::string>{R"({"base":"main","head":"feat","title":"Land par"})"});
  EXPECT_EQ(merges, std::vector<std::string>{R"({"Do":"merge","head_commit_id":")" + kLandSHA + "\"}"});
  // The row must hold the same commit that the merge request named in head_commit_id.
  EXPECT_EQ(
      Text("SELECT task_id FROM landed_shas WHERE repo = 'owner/repo' AND branch = 'feat' AND sha = ?", {kLandSHA}),
      "par");
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'par'"), "done");
  EXPECT_EQ(Text("SELECT status FROM tasks WHERE id = 'par'"), "done");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM events WHERE kind = 'pipeline.landed' AND task_id = 'par'"), "1");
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
  // The cases share one database, so each has its own parent task; that is why exactly one context
  // ref is expected on each. The ref is the answer's text behind a prefix: "no automatic land:
  // ..." becomes "auto-land-refused=no automatic land: ...".
  for (const Case& c : cases) {
    Plant(c.seed);
    Reply r = Land(c.seed.parent, c.body);
    EXPECT_EQ(r.status, 409) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, StartsWith(c.text)) << c.name;
    auto parent = zk::store::GetTask(*store_, ctx_, c.seed.parent);
    ASSERT_TRUE(parent.has_value());
    ASSERT_EQ(parent->ContextRefs.size(), 1u) << c.name;
    EXPECT_THAT(parent->ContextRefs[0], StartsWith("auto-land-refused=" + c.text)) << c.name;
    EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = ?", {c.seed.parent}), "approved") << c.name;
  }
  // Checked after the loop, so the zeros cover both cases: a refusal comes before anything is
  // opened on the forge.
  EXPECT_EQ(Opens(), 0);
  EXPECT_EQ(Merges(), 0);
}

// Both bodies name the same unreviewed branch, so the status alone tells whether it was read: 409
// when it was, 200 when the land went on as if the body were empty.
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

TEST_F(LandRouteTest, ALandWhoseClientLeftStillRecordsAndSaysSo) {
  Plant(Seed{});
  // The merge answers late: the client's leaving lands while it is out,
  // however late a loaded machine lets the leaver see it.
  ScriptForge("main", Answer::Fail(Fault::Slow, 5s));
  httpd::Request raw;
  httpd::Response raw_out;
  Request r(raw);
  r.Method = "POST";
  r.Path = "/tasks/par/land";
  // No router runs here, so the path's id is filled in by hand.
  r.Values["id"] = "par";
  auto [ctx, cancel] = base::WithCancel(base::Context());
  r.ctx = ctx;
  Response w(raw_out);
  // Waits up to 10 seconds (1000 polls of 10 ms) for the merge request to reach the forge, then
  // cancels. It cancels even when no merge came, so the join below returns. The copy of cancel is
  // needed because C++17 lambdas cannot capture a structured binding by name.
  std::thread leaver([&, cancel = cancel] {
    for (int i = 0; i < 1000 && Merges() == 0; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  testing::LogCapture logs;
  MakeServer();
  landTask(*server_, r, w);
  // Joined before the assertions because the thread uses this fixture, and destroying a thread
  // that is still joinable ends the process.
  leaver.join();
  EXPECT_EQ(raw_out.Status, 200) << raw_out.Body;
  EXPECT_THAT(logs.Text(), HasSubstr("land par: the client went away (context canceled) before the land finished; the "
                                     "land ran on a detached context of its own: the pipeline is recorded landed "
                                     "(branch \"feat\", merge "));
  // These rows are written after the merge, when the request's context is already cancelled, so
  // they show that the records do not depend on it.
  EXPECT_EQ(Text("SELECT status FROM pipelines WHERE parent_task = 'par'"), "done");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM landed_shas"), "1");
}

}  // namespace
}  // namespace zk::api
