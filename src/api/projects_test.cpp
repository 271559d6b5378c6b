/*
 * Sends requests to the project and protocol routes of a test server and compares the status and,
 * in most cases, the exact body. What a route left behind is read straight from the SQLite file
 * through separate connections, not through the routes under test. Run plays a list of steps in
 * order against one server, so a step builds on the state its predecessors left. A trigger
 * installed in SetUp counts updates, which lets a test tell an unchanged row from a rewritten one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/testserver_test.h"
#include "store/projects/projects.h"
#include "store/sqlite.h"
#include "store/tasks/tasks.h"

namespace zk::api {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

class ProjectRouteTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    // Has to come first: the trigger below can only be created once the projects table exists.
    ServerTest::SetUp();
    // Every write to a project row is counted, so that a route can be seen
    // to write nothing.
    Exec("CREATE TABLE project_writes (n INTEGER)");
    // Fires once per updated row, even if the new values equal the old ones. Inserts and deletes
    // are not counted.
    Exec(
        "CREATE TRIGGER count_project_writes AFTER UPDATE ON projects BEGIN INSERT INTO project_writes VALUES (1); "
        "END");
  }
  // A failed assertion here leaves only this helper; the calling test carries on with the failure
  // recorded.
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
  std::string Text(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql);
    // A read that yields no row becomes a readable text, so a comparison fails with a message
    // instead of a crash.
    return row ? row->Text(0) : "(no row)";
  }
  std::string Writes() { return Text("SELECT COUNT(*) FROM project_writes"); }
  std::string Status(const std::string& name) {
    // The name is pasted into the SQL as it is, so pass only names without quotes.
    return Text("SELECT status FROM projects WHERE name = '" + name + "'");
  }

  struct Step {
    std::string method, target, body;
    int status;
    std::string want;  // the whole answer
  };
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      // The empty third argument is the token: these requests are sent without one.
      Reply r = Send(s.method, s.target, "", s.body);
      // EXPECT rather than ASSERT, so later steps still run after a mismatch. The first failure
      // reported is the one to look at, as the others may follow from it.
      EXPECT_EQ(r.status, s.status) << s.method << " " << s.target << " " << s.body;
      EXPECT_EQ(r.body, s.want) << s.method << " " << s.target << " " << s.body;
    }
  }
};

TEST_F(ProjectRouteTest, Lifecycle) {
  Start();
  const std::string invalid =
      "invalid project name \"two words\": use 1 to 100 letters, digits, '.', '_' or '-', starting with a letter or "
      "digit\n";
  // The order matters: alpha is still active when its deletion is tried, hence the 409. Retiring
  // it twice then gives 204 both times. Error bodies end in a newline, while a 204 has an empty
  // body.
  Run({
      {"POST", "/projects", R"({"name":"alpha"})", 204, ""},
      {"POST", "/projects", R"({"name":""})", 400, "missing name\n"},
      {"POST", "/projects", R"({"name":"two words"})", 400, invalid},
      {"POST", "/projects", R"({"name":)", 400, "unexpected EOF\n"},
      {"POST", "/projects/default/retire", "", 400, "the default project cannot be retired\n"},
      {"POST", "/projects/nope/retire", "", 404, "project \"nope\" not found\n"},
      {"POST", "/projects/nope/reactivate", "", 404, "project \"nope\" not found\n"},
      {"DELETE", "/projects/default", "", 400, "the default project cannot be deleted\n"},
      {"DELETE", "/projects/nope", "", 404, "project \"nope\" not found\n"},
      {"DELETE", "/projects/alpha", "", 409, "project must be retired before it can be deleted\n"},
      {"POST", "/projects/alpha/retire", "", 204, ""},
      {"POST", "/projects/alpha/retire", "", 204, ""},
  });
  EXPECT_EQ(Status("alpha"), "retired");
  // Creating it again leaves it as it is, retired.
  Run({{"POST", "/projects", R"({"name":"alpha"})", 204, ""}});
  EXPECT_EQ(Status("alpha"), "retired");

  Run({{"POST", "/projects/alpha/reactivate", "", 204, ""}});
  EXPECT_EQ(Status("alpha"), "active");
  // Taken after the first reactivation, which does write, so that only the second one is measured.
  const std::string writes = Writes();
  Run({{"POST", "/projects/alpha/reactivate", "", 204, ""}});
  EXPECT_EQ(Writes(), writes) << "reactivating an active project writes nothing";

  // The second delete gives 404 rather than 409, which shows that the first removed the project
  // and did not merely mark it.
  Run({
      {"POST", "/projects/alpha/retire", "", 204, ""},
      {"DELETE", "/projects/alpha", "", 204, ""},
      {"DELETE", "/projects/alpha", "", 404, "project \"alpha\" not found\n"},
  });
}

TEST_F(ProjectRouteTest, ARetiredProjectWithLiveWorkIsNotDeleted) {
  Start();
  // The project and its task are put in through the store, so the only requests sent are the
  // retire and the delete.
  ASSERT_TRUE(zk::store::CreateProject(*store_, ctx_, "beta").has_value());
  zk::wire::Task t = testing::NewTask("work");
  t.Project = "beta";
  ASSERT_TRUE(zk::store::CreateTask(*store_, ctx_, t).has_value());
  // Live work does not stop a project from being retired; it only stops the deletion that follows.
  Run({{"POST", "/projects/beta/retire", "", 204, ""}});
  Reply r = Send("DELETE", "/projects/beta", "", "");
  EXPECT_EQ(r.status, 409);
  // Only the start of the store's message is fixed here, so its ending can change without breaking
  // the test.
  EXPECT_THAT(r.body, StartsWith("delete project \"beta\": 1 task(s) still queued, claimed or blocked"));
  // The refused deletion must leave the row in place with its status unchanged.
  EXPECT_EQ(Status("beta"), "retired");
}

TEST_F(ProjectRouteTest, ListLeavesOutTheQuarantine) {
  Start();
  Run({{"POST", "/projects", R"({"name":"gamma"})", 204, ""}});
  // The quarantine columns are filled so that a leak would show up in the body. The fixed creation
  // times replace clock values, which an exact comparison could not predict.
  Exec("UPDATE projects SET created = 7, quarantine_branch = 'hold', quarantine_root = 'abcdef0' WHERE name = 'gamma'");
  Exec("UPDATE projects SET created = 5 WHERE name = 'default'");
  Reply r = Do("GET", "/projects");
  ASSERT_EQ(r.status, 200);
  // The whole body is compared, so an added field or a changed field order fails as well.
  // "default" comes first by name and by creation time (5 before 7), so this does not tell which
  // of them orders the list.
  EXPECT_EQ(
      r.body,
      R"([{"name":"default","created":5,"status":"active","repoUrl":"","baseRef":"","buildTest":"","delivery":""},)"
      R"({"name":"gamma","created":7,"status":"active","repoUrl":"","baseRef":"","buildTest":"","delivery":""}])"
      "\n");
}

TEST_F(ProjectRouteTest, Config) {
  Start();
  const std::string fresh = R"({"name":"delta","repoUrl":"","baseRef":"","buildTest":"","delivery":""})"
                            "\n";
  // The refused "push" also carries a repoUrl, and the read after it still gives the fresh
  // settings: nothing was stored. Later an empty repoUrl with a null delivery changes nothing,
  // while an empty delivery resets the delivery alone.
  Run({
      {"POST", "/projects", R"({"name":"delta"})", 204, ""},
      {"GET", "/projects/nope/config", "", 404, "project \"nope\" not found\n"},
      {"POST", "/projects/nope/config", "{}", 404, "project \"nope\" not found\n"},
      {"POST", "/projects/nope/config", R"({"repoUrl":"u"})", 404, "project \"nope\" not found\n"},
      {"POST", "/projects/delta/config", "{}", 204, ""},
      {"GET", "/projects/delta/config", "", 200, fresh},
      {"POST", "/projects/delta/config", R"({"repoUrl":"https://f/r.git","delivery":"push"})", 400,
       "unknown delivery \"push\" (want \"\" or \"bundle\")\n"},
      {"GET", "/projects/delta/config", "", 200, fresh},
      {"POST", "/projects/delta/config",
       R"({"repoUrl":"https://f/r.git","baseRef":"main","buildTest":"make check","delivery":"bundle"})", 204, ""},
      {"POST", "/projects/delta/config", R"({"repoUrl":"","delivery":null})", 204, ""},
      {"GET", "/projects/delta/config", "", 200,
       R"({"name":"delta","repoUrl":"https://f/r.git","baseRef":"main","buildTest":"make check","delivery":"bundle"})"
       "\n"},
      {"POST", "/projects/delta/config", R"({"delivery":""})", 204, ""},
      {"GET", "/projects/delta/config", "", 200,
       R"({"name":"delta","repoUrl":"https://f/r.git","baseRef":"main","buildTest":"make check","delivery":""})"
       "\n"},
  });
}

TEST_F(ProjectRouteTest, ProtocolIsKeyedByNameAlone) {
  Start();
  // epsilon is not created beforehand: reading it gives empty content, and the later PUT is
  // accepted all the same. The %20 reaches the handler as a space, so the name is refused as "two
  // words".
  Run({
      {"GET", "/protocol", "", 400, "missing project\n"},
      {"PUT", "/protocol", R"({"content":"x"})", 400, "missing project\n"},
      {"GET", "/protocol?project=epsilon", "", 200,
       R"({"project":"epsilon","content":""})"
       "\n"},
      {"PUT", "/protocol?project=epsilon", "{", 400, "unexpected EOF\n"},
      {"PUT", "/protocol?project=two%20words", R"({"content":"x"})", 400,
       "invalid project name \"two words\": use 1 to 100 letters, digits, '.', '_' or '-', starting with a letter or "
       "digit\n"},
      {"PUT", "/protocol?project=epsilon", R"({"content":"hand off at noon"})", 204, ""},
      {"GET", "/protocol?project=epsilon", "", 200,
       R"({"project":"epsilon","content":"hand off at noon"})"
       "\n"},
  });
}

}  // namespace
}  // namespace zk::api
