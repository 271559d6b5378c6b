/*
 * Runs the admission rules against a real store and checks both the answer and what the store
 * holds afterwards. Two tables list the refusals of a new task and of a claim, and each ends with
 * a count showing that nothing was written or claimed. The other tests follow requests that pass,
 * then read the task back. The fixture supplies the projects and small helpers that go through
 * CreateTask itself, so the claim tests start from tasks that were admitted in the normal way.
 */
#include "admit/admit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/fleet/workers.h"
#include "store/projects/projects.h"
#include "store/testutil_test.h"

namespace zk::admit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zk::wire::Task;

class AdmitTest : public zk::store::testing::StoreTest {
 protected:
  // The base set-up has to come first, since the projects are written to the store it prepares.
  // "old" exists but is retired, which separates the 409 from the 400 for a project that was never
  // there.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(zk::store::CreateProject(*store_, ctx_, "alpha").has_value());
    ASSERT_TRUE(zk::store::CreateProject(*store_, ctx_, "old").has_value());
    ASSERT_TRUE(zk::store::SetProjectStatus(*store_, ctx_, "old", "retired").has_value());
  }
  // The defaults are the strictest caller on an ordinary host: not an admin and not shared. No
  // audit entry is passed.
  Answer Create(Task t, bool admin = false, bool shared = false) {
    return CreateTask(*store_, ctx_, TaskRequest{std::move(t), admin, shared, nullptr});
  }
  std::string Queued(int64_t complexity = 0) {
    Task t;
    t.Brief = "b";
    t.Complexity = complexity;
    Answer a = Create(t);
    // ASSERT can't be used in a function that returns a value, so a failed creation is reported
    // here and the caller goes on with an empty id.
    EXPECT_EQ(a.Status, 200) << a.Text;
    return a.ID;
  }
};

// Each refusal of a new task, in the order the rules run: a task that
// breaks two rules answers with the first.
TEST_F(AdmitTest, CreateTaskRefusals) {
  // The brief is filled in before the row's own change, so no row is refused for an empty brief by
  // accident.
  auto task = [](auto&& set) {
    Task t;
    t.Brief = "b";
    set(t);
    return t;
  };
  struct Case {
    std::string name;
    Task t;
    bool admin, shared;
    int status;
    std::string text;  // a prefix
  };
  // The first row breaks two rules, an owned field and an unknown pipeline, and must be answered
  // for the field. The pipeline row runs as an admin, which shows that this rule spares nobody.
  const std::vector<Case> cases = {
      {"owned field", task([](Task& t) { t.ResultRef = "x", t.Pipeline = "nope"; }), false, false, 400,
       "resultRef is set by the coordinator, not by whoever creates a task"},
      {"owned status", task([](Task& t) { t.Status = "claimed"; }), false, false, 400,
       "status is set by the coordinator"},
      {"pipeline", task([](Task& t) { t.Pipeline = "nope"; }), true, false, 400,
       "pipeline \"nope\" is not a template this coordinator can dispatch -- known templates: "},
      {"project", task([](Task& t) { t.Project = "ghost"; }), false, false, 400,
       "project \"ghost\" does not exist -- known projects: "},
      {"retired", task([](Task& t) { t.Project = "old"; }), false, false, 409,
       "project \"old\" is retired \u2014 reactivate it before adding work"},
      {"executor on a shared host", task([](Task& t) { t.Type = "execute"; }), false, true, 403,
       "the agentic executor is not available on the shared host \u2014 self-host to run code"},
  };
  for (const Case& c : cases) {
    const Answer a = Create(c.t, c.admin, c.shared);
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_THAT(a.Text, StartsWith(c.text)) << c.name;
    EXPECT_FALSE(a.JSONError) << c.name;
    EXPECT_EQ(a.ID, "") << c.name;
  }
  // Counted once after the loop: a single row that got through would leave a task behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(AdmitTest, CreateTaskWritesWhatPasses) {
  Task t;
  t.Brief = "b";
  t.Project = "alpha";
  t.Type = "execute";        // refused only on a shared host
  t.SpawnedFrom = "parent";  // never taken from the caller
  t.Status = "queued";       // the state a new task has anyway
  const Answer a = Create(t);
  ASSERT_EQ(a.Status, 200) << a.Text;
  // Read back from the store, because the answer carries only the id and can't show which fields
  // were kept or dropped.
  const Task stored = Get(a.ID);
  EXPECT_EQ(stored.Project, "alpha");
  EXPECT_EQ(stored.SpawnedFrom, "");

  // The same field that the refusal table rejects for an ordinary caller is accepted from an
  // admin.
  Task owned;
  owned.Brief = "b";
  owned.ResultRef = "branch=x";
  EXPECT_EQ(Create(owned, /*admin=*/true).Status, 200);
}

TEST_F(AdmitTest, ClaimTaskRefusals) {
  ASSERT_TRUE(zk::store::RegisterWorker(*store_, ctx_, "w1", {}).has_value());
  const std::string plain = Queued();
  // The last row relies on 9 being above the tier of a freshly registered worker. Its expected
  // text stops at "(tier " and so doesn't fix what that tier is.
  const std::string hard = Queued(/*complexity=*/9);
  struct Case {
    std::string name;
    ClaimRequest req;
    int status;
    std::string text;
    bool json;
  };
  // Only the tier row expects JSON: the refusals before it concern the request, the worker or a
  // missing task and come as plain text.
  const std::vector<Case> cases = {
      {"no worker", {plain, "  ", "", {}, nullptr}, 400, "worker is required", false},
      {"unregistered", {plain, "w9", "", {}, nullptr}, 404, "worker w9 is not registered", false},
      {"caller answered", {plain, "w1", "", [](const zk::wire::Worker&) { return false; }, nullptr}, 0, "", false},
      {"missing task", {"t-none", "w1", "", {}, nullptr}, 404, "404 page not found", false},
      {"below the tier", {hard, "w1", "", {}, nullptr}, 409, "worker w1 (tier ", true},
  };
  for (const Case& c : cases) {
    const Answer a = ClaimTask(*store_, ctx_, c.req);
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_THAT(a.Text, StartsWith(c.text)) << c.name;
    EXPECT_EQ(a.JSONError, c.json) << c.name;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE status = 'claimed'"), 0);
}

TEST_F(AdmitTest, ClaimTaskClaimsForTheWorkerTheCallerMayActFor) {
  ASSERT_TRUE(zk::store::RegisterWorker(*store_, ctx_, "w1", {}).has_value());
  const std::string id = Queued();
  std::string asked;
  // The callback notes the name it is given, which proves that it is asked about the registered
  // worker and not just called.
  ClaimRequest req{id, "w1", "", [&](const zk::wire::Worker& w) {
                     asked = w.Name;
                     return true;
                   }};
  const Answer a = ClaimTask(*store_, ctx_, req);
  ASSERT_EQ(a.Status, 204) << a.Text;
  EXPECT_EQ(asked, "w1");
  EXPECT_EQ(Get(id).Status, "claimed");

  // The same worker asks again for a task it already holds. The short form leaves the model, the
  // callback and the audit entry empty, so the refusal comes from the claim rules.
  const Answer again = ClaimTask(*store_, ctx_, ClaimRequest{id, "w1"});
  EXPECT_EQ(again.Status, 409);
  EXPECT_TRUE(again.JSONError);
}

// The dry run answers as the claim does up to the claim rules' verdict,
// which it reports instead of acting on; the name is taken trimmed.
TEST_F(AdmitTest, WouldClaimTask) {
  ASSERT_TRUE(zk::store::RegisterWorker(*store_, ctx_, "w1", {}).has_value());
  const std::string open = Queued();
  const std::string taken = Queued();
  // Claimed for real, so that the table has one task the rules accept and one they refuse.
  ASSERT_EQ(ClaimTask(*store_, ctx_, ClaimRequest{taken, "w1"}).Status, 204);
  struct Case {
    std::string worker, task;
    int status;
    std::string text;
    bool eligible;
  };
  // The expected " w9 " message has no blanks around the name, which shows the trimming. The last
  // row is a 200 although the worker isn't eligible: a verdict was reached.
  const std::vector<Case> cases = {
      {" ", open, 400, "worker is required", false},
      {" w9 ", open, 404, "worker w9 is not registered", false},
      {"w1", "t-none", 404, "404 page not found", false},
      {" w1 ", open, 200, "", true},
      {"w1", taken, 200, "", false},
  };
  for (const Case& c : cases) {
    const ClaimVerdict v = WouldClaimTask(*store_, ctx_, c.worker, c.task);
    EXPECT_EQ(v.Refused.Status, c.status) << c.worker << " " << c.task;
    EXPECT_EQ(v.Refused.Text, c.text) << c.worker << " " << c.task;
    EXPECT_EQ(v.Eligible, c.eligible) << c.worker << " " << c.task;
    // A reason is expected only for a verdict of "not eligible". For the taken task both halves
    // are false, so Refusal must hold text; for the blank worker the 400 makes the first half
    // true, so it must be empty.
    EXPECT_EQ(v.Refusal.empty(), c.status != 200 || c.eligible) << c.worker << " " << c.task;
  }
  // The dry run found this task eligible, yet it must still be open to others.
  EXPECT_EQ(Get(open).Status, "queued");
}

}  // namespace
}  // namespace zk::admit
