// The worker binding over every route that acts for a worker: which caller
// may touch a task in which state, and that a refusal leaves the row as it
// was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "api/testserver_test.h"
#include "store/access/tokens.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerTest;

// The task states of the table, in column order, each a task of that id:
// queued; a blocked pipeline parent; claimed by the own runner's seat wa;
// claimed by the other runner's seat wb; claimed by a worker no longer
// registered.
const std::array<std::string, 5> kBoundStates = {"queued", "parent", "mine", "theirs", "ghost"};
// The worker each state's row carries in assigned_worker, as Seed writes it. The two must agree,
// because Call builds the release query from this map.
const std::map<std::string, std::string> kBoundHolder = {
    {"queued", ""}, {"parent", ""}, {"mine", "wa"}, {"theirs", "wb"}, {"ghost", "gone"}};

// Per state: the status, and for a 403 whose refusal it is: b the worker
// binding, r the route's role, s the task token's scope.
struct BoundRouteRow {
  // route and caller are the keys Call and Secret branch on. want[i] belongs to kBoundStates[i],
  // so the two arrays share one order. The optional fourth character, as in "403p", is a key of
  // kRefusalText.
  std::string route, caller;
  std::array<std::string, 5> want;
};

// Matched as substrings: 'b' checks only the shared tail that refuseUnboundWorker and
// actsForRecorded append, whatever reason stands before it. The 's' text can name task mine
// outright because Seed issues the task token for that task.
const std::map<char, std::string> kRefusalText = {
    {'b', "; a token acts only for the workers it registered (an admin acts for any)\n"},
    {'r', "forbidden: requires role runner\n"},
    // The completion route admits a person signed in on /app, so it says so.
    {'p',
     "forbidden: requires role runner, or an account signed in on /app acting for the worker of its own name; "
     "this token is not a signed-in account's\n"},
    {'s', "forbidden: a task token for task mine may act only on that task"},
};

class BindingTest : public ServerTest {
 protected:
  // The tokens come first because the worker rows need their IDs; options and rows are in place
  // before Start.
  void SetUp() override {
    ServerTest::SetUp();
    options_.AuthEnabled = true;
    options_.TaskTokens = true;
    own_ = NamedToken("seat-own", "runner");
    other_ = NamedToken("seat-other", "runner");
    admin_ = Token("admin");
    user_ = Token("user");
    // Registers wa under the own token and wb under the other. No row is written for worker gone,
    // which is what makes the ghost state a claim by an unregistered worker.
    Exec("INSERT INTO workers (id, name, status, registered_token) VALUES ('wa', 'a', 'idle', '" + own_.ID +
         "'), ('wb', 'b', 'idle', '" + other_.ID + "')");
    Start();
  }

  // Writes to the database file directly, past the routes. A failed ASSERT_TRUE leaves only this
  // helper, so the test calling it runs on with the failure recorded.
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }

  std::string Column(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql);
    return row ? row->Text(0) : "(no row)";
  }

  // Every state afresh; the task token is the own seat's for its claim.
  void Seed() {
    // Clearing both tables lets the fixed ids be inserted again. The workers table is left alone,
    // so the registrations from SetUp hold across every seeding.
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM pipelines");
    // updated starts at 1, so a write that stamps the current time shows when Row is compared
    // before and after.
    Exec(
        "INSERT INTO tasks (id, brief, type, status, assigned_worker, created, updated) VALUES "
        "('queued', 'b', 'execute', 'queued', '', 1, 1), ('parent', 'b', 'execute', 'blocked', '', 1, 1), "
        "('mine', 'b', 'execute', 'claimed', 'wa', 1, 1), ('theirs', 'b', 'execute', 'claimed', 'wb', 1, 1), "
        "('ghost', 'b', 'execute', 'claimed', 'gone', 1, 1)");
    Exec("INSERT INTO pipelines (parent_task, template) VALUES ('parent', 'execute-review')");
    // The token is bound to task mine and worker wa, the pair the binding code compares with
    // TaskID and TaskWorker. Each seeding issues a new one, so Secret("task") has to be read after
    // Seed.
    auto t = zk::store::CreateTaskToken(*store_, ctx_, "mine", "wa");
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    task_token_ = *t;
  }

  // SQLite's quote() turns NULL into the text NULL, so one null column does not make the whole
  // concatenation NULL, and NULL stays distinct from ''. Status comes first so that a test can
  // match it as a prefix; a fresh queued task begins 'queued'|''|.
  std::string Row(const std::string& id) {
    return Column(
        "SELECT quote(status) || '|' || quote(assigned_worker) || '|' || quote(result_ref) || '|' || quote(updated) "
        "|| '|' || quote(lessons) || '|' || quote(fail_class) || '|' || quote(context_refs) FROM tasks WHERE id = '" +
        id + "'");
  }

  // Any name not listed gets the task token, so a misspelt caller in a table runs as "task" rather
  // than failing here.
  std::string Secret(const std::string& caller) {
    if (caller == "admin") return admin_;
    if (caller == "own") return own_.Secret;
    if (caller == "other") return other_.Secret;
    if (caller == "user") return user_;
    return task_token_;
  }

  Reply Call(const std::string& route, const std::string& caller, const std::string& task) {
    const std::string target = "/tasks/" + task + "/" + route;
    const std::string token = Secret(caller);
    if (route == "fail") return Send("POST", target, token, R"({"reason":"x"})");
    if (route == "complete") return Send("POST", target, token, R"({"resultRef":"x"})");
    // A claim gives the worker by its name, a, while release below gives the id, wa.
    if (route == "claim") return Send("POST", target, token, R"({"worker":"a"})");
    // Release names the holder, or the own seat for a task nobody holds.
    const std::string holder = kBoundHolder.at(task);
    return Send("POST", target + "?worker=" + (holder.empty() ? "wa" : holder), token, "");
  }

  // Both halves are used: ID is stored as registered_token and looked for in the log, Secret is
  // what a request sends.
  zk::wire::IssuedToken own_, other_;
  std::string admin_, user_, task_token_;
};

TEST_F(BindingTest, WhoActsOnWhichTask) {
  const std::map<std::string, std::string> status_after = {
      {"fail", "'failed'"}, {"complete", "'done'"}, {"release", "'queued'"}, {"claim", "'claimed'"}};
  // Some cells follow from the binding code. An admin passes on ghost because callerIsAdmin
  // returns before any worker is looked up. For the own runner, queued fails on an empty worker
  // id, ghost on a worker with no row, and theirs on a recorded token that differs from its own. A
  // claim on a task that is not queued gives 409 to a caller who may act for wa, so a 409 there
  // means the binding let it through.
  const std::vector<BoundRouteRow> table = {
      {"fail", "admin", {"204", "204", "204", "204", "204"}},
      {"fail", "own", {"403b", "403b", "204", "403b", "403b"}},
      {"fail", "other", {"403b", "403b", "403b", "204", "403b"}},
      {"fail", "user", {"403r", "403r", "403r", "403r", "403r"}},
      {"fail", "task", {"403s", "403s", "204", "403s", "403s"}},

      {"complete", "admin", {"204", "204", "204", "204", "204"}},
      {"complete", "own", {"403b", "403b", "204", "403b", "403b"}},
      {"complete", "other", {"403b", "403b", "403b", "204", "403b"}},
      {"complete", "user", {"403p", "403p", "403p", "403p", "403p"}},
      {"complete", "task", {"403s", "403s", "204", "403s", "403s"}},

      // Naming a worker that holds nothing releases nothing: 404.
      {"release", "admin", {"404", "404", "204", "204", "204"}},
      {"release", "own", {"404", "404", "204", "403b", "403b"}},
      {"release", "other", {"403b", "403b", "403b", "204", "403b"}},
      {"release", "user", {"403b", "403b", "403b", "403b", "403b"}},
      {"release", "task", {"403s", "403s", "204", "403s", "403s"}},

      // Every claim names the own seat a.
      {"claim", "admin", {"204", "409", "409", "409", "409"}},
      {"claim", "own", {"204", "409", "409", "409", "409"}},
      {"claim", "other", {"403b", "403b", "403b", "403b", "403b"}},
      {"claim", "user", {"403p", "403p", "403p", "403p", "403p"}},
      {"claim", "task", {"403s", "403s", "403s", "403s", "403s"}},
  };
  for (const BoundRouteRow& row : table) {
    for (std::size_t i = 0; i < kBoundStates.size(); ++i) {
      const std::string& task = kBoundStates[i];
      const std::string& want = row.want[i];
      const std::string label = row.route + " by " + row.caller + " on " + task;
      // A successful call changes the row, so each cell needs its own seeding; before is read
      // after it for the same reason.
      Seed();
      const std::string before = Row(task);
      Reply r = Call(row.route, row.caller, task);
      // "403b" splits into status 403 and refusal key 'b'; a plain "204" has no key and skips the
      // body check.
      EXPECT_EQ(r.status, std::stoi(want.substr(0, 3))) << label << ": " << r.body;
      if (want.size() > 3) {
        EXPECT_THAT(r.body, HasSubstr(kRefusalText.at(want[3]))) << label;
      }
      // This covers 404 and 409 as well as 403: no failing answer may alter a column that Row
      // reads.
      if (r.status >= 400) {
        EXPECT_EQ(Row(task), before) << label;
      } else {
        // The added "|" ends the match at the column's edge, so the whole quoted status must
        // agree.
        EXPECT_THAT(Row(task), ::testing::StartsWith(status_after.at(row.route) + "|")) << label;
      }
    }
  }
}

// Compares whole bodies, so the reason before the shared rule is checked too. One seeding serves
// all the cases, since each is refused and leaves its task unchanged.
TEST_F(BindingTest, RefusalsNameWhyTheCallerIsNoHolder) {
  const std::string rule = "; a token acts only for the workers it registered (an admin acts for any)\n";
  struct Case {
    std::string name, target, token, body, want;
  };
  Seed();
  testing::LogCapture log;
  const std::vector<Case> cases = {
      {"unassigned", "/tasks/queued/fail", own_.Secret, R"({"reason":"x"})",
       "task queued is assigned to no worker" + rule},
      {"pipeline parent", "/tasks/parent/complete", own_.Secret, R"({"resultRef":"x"})",
       "task parent is assigned to no worker" + rule},
      {"unregistered holder", "/tasks/ghost/fail", own_.Secret, R"({"reason":"x"})",
       "worker gone is not registered" + rule},
      {"another token's worker", "/tasks/mine/release?worker=wa", other_.Secret, "",
       "worker wa is registered under another token" + rule},
  };
  for (const Case& c : cases) {
    Reply r = Send("POST", c.target, c.token, c.body);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
  // The route is logged as its pattern, with {id} unfilled. No " for " part appears because
  // refuseUnboundWorker passes an empty subject.
  EXPECT_THAT(log.Text(), HasSubstr("worker binding: REFUSED POST /tasks/{id}/fail by \"seat-own\" (token " + own_.ID +
                                    ", role \"runner\"): task queued is assigned to no worker"));
  // A mismatch of tokens goes through refuseActing with the worker as subject, so the log names
  // it. The log's reason also gives the recorded token's ID, while the caller is told only
  // "another token".
  EXPECT_THAT(log.Text(),
              HasSubstr("worker binding: REFUSED POST /tasks/{id}/release for worker wa by \"seat-other\""));
}

// An unknown worker is expected to give 404, not 403, which fits callerActsForWorker letting a
// worker with no row through.
TEST_F(BindingTest, NextNamesAWorkerTheCallerActsFor) {
  struct Case {
    std::string name, target, token;
    int status;
    std::string body_has;
  };
  Seed();
  // The cases share one seeding, so their order counts: the own seat is handed queued, the one
  // task seeded in that status, before the admin asks for wb and gets 204.
  const std::vector<Case> cases = {
      {"no worker", "/next", own_.Secret, 400, "missing worker\n"},
      {"an unknown worker", "/next?worker=gone", own_.Secret, 404, "unknown worker\n"},
      {"another token's worker", "/next?worker=wb", own_.Secret, 403, "worker wb is registered under another token"},
      {"a user", "/next?worker=wa", user_, 403, "forbidden: requires role runner\n"},
      {"a task token", "/next?worker=wa", task_token_, 403, "forbidden: a task token for task mine"},
      {"its own seat", "/next?worker=wa", own_.Secret, 200, "\"id\":\"queued\""},
      {"an admin for any seat", "/next?worker=wb", admin_, 204, ""},
  };
  for (const Case& c : cases) {
    Reply r = Send("GET", c.target, c.token, "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body_has.empty()) {
      EXPECT_THAT(r.body, HasSubstr(c.body_has)) << c.name;
    }
  }
}

// The binding applies to the runner here, while a user who names the holding seat may release its
// claim. The task token is refused even for its own worker wa.
TEST_F(BindingTest, ARunnerReleasesOnlyItsOwnSeatsPathClaims) {
  Seed();
  // wb holds two claims so that cu can be released by the user while cb stays to take the two
  // refused attempts.
  Exec(
      "INSERT INTO claims (id, project, worker, paths, branch, note, created) VALUES "
      "('ca', 'default', 'wa', '[]', '', '', 1), ('cb', 'default', 'wb', '[]', '', '', 1), "
      "('cg', 'default', 'gone', '[]', '', '', 1), ('cu', 'default', 'wb', '[]', '', '', 1)");
  struct Case {
    std::string name, target, token;
    int status;
    std::string want;  // "" = not checked
  };
  const std::string rule = "; a token acts only for the workers it registered (an admin acts for any)\n";
  const std::vector<Case> cases = {
      {"another token's seat", "/claims/cb?worker=wb", own_.Secret, 403,
       "worker wb is registered under another token" + rule},
      {"a seat not registered", "/claims/cg?worker=gone", own_.Secret, 403, "worker gone is not registered" + rule},
      {"a task token", "/claims/ca?worker=wa", task_token_, 403, ""},
      {"its own seat, wrong claim", "/claims/cb?worker=wa", own_.Secret, 404, "release claim \"cb\" by \"wa\"\n"},
      {"its own seat", "/claims/ca?worker=wa", own_.Secret, 204, ""},
      {"a user names the seat", "/claims/cu?worker=wb", user_, 204, ""},
      {"an admin names the seat", "/claims/cg?worker=gone", admin_, 204, ""},
  };
  for (const Case& c : cases) {
    Reply r = Send("DELETE", c.target, c.token, "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
  // ca, cu and cg are gone through the three 204 cases. cb outlives both a 403, when its real
  // holder is named, and a 404, when the caller names its own seat instead.
  EXPECT_EQ(Column("SELECT group_concat(id) FROM claims"), "cb");
}

}  // namespace
}  // namespace zk::api
