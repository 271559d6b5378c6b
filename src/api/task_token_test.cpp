/*
 * Checks the limits of a task token at two levels: over requests to a running server, and by
 * calling the check functions directly on hand-built requests. The fixture stores three tasks and
 * mints a token for T, so each test varies only the route, the task's state, the file or the
 * sender.
 */
#include <gtest/gtest.h>

#include "api/auth_internal.h"
#include "api/testserver_test.h"
#include "httpd/message.h"
#include "store/access/tokens.h"
#include "store/fleet/workers.h"
#include "store/sqlite.h"
#include "store/store_internal.h"

namespace zk::api {
namespace {

using testing::Reply;

// T is claimed and depends on D; U is claimed by the same worker but unrelated to T. Refusals on U
// therefore show that the token follows the task, not the worker.
class TaskTokenTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    // Runs first because the base fixture provides the store_ and ctx_ used below.
    ServerTest::SetUp();
    auto w = zk::store::RegisterWorker(*store_, ctx_, "seat-1", {"can-execute"});
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    worker_ = w->ID;
    addTask("T", "claimed", worker_, "[\"D\"]");
    addTask("D", "done", "", "[]");
    addTask("U", "claimed", worker_, "[]");
    addFile("fD", "D");
    addFile("fU", "U");
    // Comes after the rows are in place: a token is issued only for a claimed task, as the last
    // test shows.
    auto tok = zk::store::CreateTaskToken(*store_, ctx_, "T", worker_);
    ASSERT_TRUE(tok.has_value()) << tok.error().Message();
    token_ = *tok;
    // Set here, before a test calls Start or MakeServer.
    options_.AuthEnabled = true;
  }

  // Writes the row directly, so a task can begin in any status without going through a claim. A
  // failed ASSERT leaves only this helper; SetUp carries on.
  void addTask(const std::string& id, const std::string& status, const std::string& worker, const std::string& deps) {
    auto r = store::db(*store_).Exec(
        "INSERT INTO tasks (id, brief, type, status, assigned_worker, deps, created, updated) "
        "VALUES (?, 'b', 'execute', ?, ?, ?, 0, 0)",
        {id, status, worker, deps});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void addFile(const std::string& id, const std::string& task) {
    auto r =
        store::db(*store_).Exec("INSERT INTO files (id, task_id, name, created) VALUES (?, ?, 'f', 0)", {id, task});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  std::string worker_, token_;
};

// The dotted paths are judged after they are resolved: /tasks/U/x/../../T/files counts as T's
// files and passes. Encoded slashes don't act as separators, and a trailing slash is refused.
TEST_F(TaskTokenTest, Scope) {
  Start();
  struct Case {
    std::string method, target;
    bool allowed;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"POST", "/tasks/T/complete", true},
      {"POST", "/tasks/T/review", true},
      {"POST", "/tasks/U/complete", false},
      {"POST", "/tasks/T/land", false},
      {"GET", "/tasks/T/files", true},
      {"GET", "/tasks/T/playbook", true},
      {"GET", "/tasks/T/cancelled", true},
      {"GET", "/tasks/D/files", true},
      {"GET", "/tasks/D/playbook", false},
      {"GET", "/tasks/U/files", false},
      {"GET", "/tasks/T/files/", false},
      {"GET", "/tasks/T/x/../files", true},
      {"GET", "/tasks/U/x/../../T/files", true},
      {"GET", "/tasks/T/files/..%2f..%2fU%2ffiles", false},
      {"GET", "/pipelines/by-task/T", true},
      {"GET", "/pipelines", false},
      {"GET", "/files/fD", true},
      {"GET", "/files/fD/meta", true},
      {"POST", "/files?task=T", true},
      {"POST", "/files?task=T&task=T", false},
      {"POST", "/files?task=U", false},
      {"POST", "/files", false},
      {"POST", "/files/ref", false},
      {"POST", "/ledger", false},
      {"GET", "/next", false},
      {"GET", "/healthz", false},
      {"GET", "/update/manifest", false},
      {"POST", "/messages", true},
  };
  // clang-format on
  const std::string forbid =
      "forbidden: a task token for task T may act only on that task, read its dependencies' files, and send "
      "messages as seat-1; ";
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.target, token_);
    if (c.allowed) {
      // Past the scope; the handler answers as it would anyone.
      EXPECT_NE(r.status, 403) << c.method << " " << c.target << ": " << r.body;
      // A 401 would mean the token itself was turned away, so it is excluded as well. Other error
      // codes are fine, since the fixture stores no pipeline or real file content.
      EXPECT_NE(r.status, 401) << c.method << " " << c.target << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << c.method << " " << c.target;
      // Compares just the fixed start of the text, because the end names the method and path of
      // each case.
      EXPECT_EQ(r.body.substr(0, forbid.size()), forbid) << c.method << " " << c.target;
    }
  }
  // One refusal is compared whole, including its ending and final newline.
  Reply r = Do("POST", "/tasks/U/complete", token_);
  EXPECT_EQ(r.body, forbid + "POST /tasks/U/complete is outside it\n");
}

TEST_F(TaskTokenTest, ReleasedTaskRefusesItsToken) {
  Start();
  // Changes the row without using the release route, so the refusal has to come from the task's
  // current state.
  auto up = store::db(*store_).Exec("UPDATE tasks SET status = 'queued', assigned_worker = '' WHERE id = 'T'");
  ASSERT_TRUE(up.has_value());
  Reply r = Do("POST", "/tasks/T/complete", token_);
  // 401, not 403: the token fails at authentication, before its scope matters.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "unauthorized: task token no longer valid: task T is queued\n");
}

// Calls the two checks without HTTP, using the principal that Authenticate returns for the token.
TEST_F(TaskTokenTest, FileAndSenderChecks) {
  MakeServer();
  auto p = zk::store::Authenticate(*store_, ctx_, token_);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  httpd::Request hreq;
  struct Case {
    std::string file;
    bool allowed;
  };
  // fD belongs to the dependency D and passes; fU belongs to U. An id with no row is refused in
  // the same way as fU.
  for (const Case& c : std::vector<Case>{{"fD", true}, {"fU", false}, {"missing", false}}) {
    Request r(hreq);
    r.Method = "GET";
    r.Path = "/files/" + c.file;
    r.Principal = *p;
    httpd::Response raw;
    Response w(raw);
    EXPECT_EQ(taskTokenFileAllowed(*server_, w, r, c.file), c.allowed) << c.file;
    // -1 is the status of a response nobody has written to, so a passing check must leave the
    // answer to the handler.
    EXPECT_EQ(w.Status(), c.allowed ? -1 : 403) << c.file;
  }
  // Here the file field carries a sender. The worker's id is refused because the worker has a
  // name, and the name is what counts.
  for (const Case& c : std::vector<Case>{{"seat-1", true}, {worker_, false}, {"other", false}}) {
    Request r(hreq);
    r.Method = "POST";
    r.Path = "/messages";
    r.Principal = *p;
    httpd::Response raw;
    Response w(raw);
    EXPECT_EQ(taskTokenSenderAllowed(*server_, w, r, c.file), c.allowed) << c.file;
  }
  // Not a task token: nothing to check.
  Request plain(hreq);
  httpd::Response raw;
  Response w(raw);
  // Without a principal the check passes before it reads the store, so even a file that doesn't
  // exist is let through.
  EXPECT_TRUE(taskTokenFileAllowed(*server_, w, plain, "missing"));
  EXPECT_TRUE(taskTokenSenderAllowed(*server_, w, plain, "anyone"));
}

// D is done and yields an empty string; U is claimed by worker_ and yields a token. Setting just
// the id is enough, as issueTaskToken reads nothing else from the task.
TEST_F(TaskTokenTest, IssueRefusedForAnUnclaimedTask) {
  MakeServer();
  httpd::Request hreq;
  Request r(hreq);
  zk::wire::Task task;
  task.ID = "D";
  EXPECT_EQ(issueTaskToken(*server_, r, task, worker_), "");
  task.ID = "U";
  EXPECT_FALSE(issueTaskToken(*server_, r, task, worker_).empty());
}

}  // namespace
}  // namespace zk::api
