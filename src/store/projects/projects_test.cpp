/*
 * Tests the project store through its public functions, on a test store whose clock the tests
 * control. Raw SQL through Exec and Count plants rows and states the functions would not write
 * themselves, and reads back what they stored. Two table tests cover the pure name functions. The
 * ProjectsTest cases then take one project through creation, settings, quarantine and protocol.
 * The deletion tests seed two projects alike, so that a count of rows per table shows both what
 * went and what had to stay.
 */
#include "store/projects/projects.h"

#include <gtest/gtest.h>

#include <map>

#include "base/error.h"
#include "base/format.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::Project;

// Starts the clock at 1,700,000,000, so tests can compare stored times with exact numbers instead
// of a range.
class ProjectsTest : public testing::ClockedStoreTest {
 protected:
  ProjectsTest() : ClockedStoreTest(1'700'000'000) {}

  // Checks the two layers apart: first that the query succeeded, then that it found a row. Both
  // are EXPECTs, so a failure is recorded and the test goes on; the empty Project returned then
  // keeps the caller from dereferencing nothing.
  Project MustGet(const std::string& name) {
    auto p = GetProject(*store_, ctx_, name);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_TRUE(p && *p) << name;
    return p && *p ? **p : Project{};
  }
  // Writes the row directly, so a test can put a task in whatever status it needs without walking
  // it there. The parameters are id, project, status, but the SQL binds id, status, project; keep
  // the two orders apart when adding a column.
  void Task(const std::string& id, const std::string& project, const std::string& status) {
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, status, created, updated, project) "
        "VALUES (?, 'b', 'execute', 2, ?, 1, 1, ?)",
        {id, status, project});
  }
};

// Passes repeat until the name is stable, which the mixed rows prove. "origin/refs/heads/x" loses
// "origin/" in one pass and "refs/heads/" in the next, leaving "x". A ref that is nothing but
// prefix ends as "", which SetProjectQuarantine has to refuse by itself.
TEST(QuarantineBranchNameTest, Table) {
  struct Case {
    std::string ref, want;
  };
  // clang-format off
  const Case cases[] = {
      {"  refs/heads/quarantine/  ", "quarantine"},
      {"refs/heads/", ""},
      {"origin/origin/x", "x"},
      {"origin/refs/heads/x", "x"},
      {"refs/remotes/origin/feature/a", "feature/a"},
      {"remotes/origin/b//", "b"},
      {" origin/ refs/heads/c ", "c"},  // a blank left by one pass is trimmed by the next
      {"Refs/Heads/x", "Refs/Heads/x"},  // prefixes compare exactly
      {"main", "main"},
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(QuarantineBranchName(c.ref), c.want) << c.ref;
}

// The length limit is tested on both sides: 100 letters pass and 101 fail. The names "..",
// ".hidden", "-flag" and "_x" use only permitted characters and fail on the first one alone, while
// "a/b", "a b" and "a%2e" start well and fail on a later character.
TEST(ValidateProjectNameTest, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // clang-format off
  const Case cases[] = {
      {"web", true},       {"Web-2.0_x", true}, {"9lives", true},  {std::string(100, 'a'), true},
      {"", false},         {std::string(101, 'a'), false},         {".hidden", false},
      {"-flag", false},    {"_x", false},       {"..", false},     {"a/b", false},
      {"a b", false},      {"a%2e", false},     {"ünï", false},    {"tab\t", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto r = ValidateProjectName(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The error may be read only when the result holds one, so accepted names skip this check.
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidProjectName())) << c.name;
    }
  }
  // Pins the whole text, because the message must quote the refused name and state the rule to
  // whoever typed it.
  EXPECT_EQ(ValidateProjectName("a/b").error().Message(),
            "invalid project name \"a/b\": use 1 to 100 letters, digits, '.', '_' or '-', starting with a letter or "
            "digit");
}

// The name rule guards new rows only. Rows that already exist must stay usable whatever their
// name, so creation has to look for the row before it judges the name.
TEST_F(ProjectsTest, CreateRefusesABadNewNameButKeepsOldRows) {
  ASSERT_TRUE(CreateProject(*store_, ctx_, "web").has_value());
  EXPECT_EQ(MustGet("web").Status, "active");
  EXPECT_EQ(MustGet("web").Created, 1'700'000'000);
  // Moves the row away from the status a new project gets. If the second CreateProject rewrote the
  // row, "active" would come back and the check below would fail.
  Exec("UPDATE projects SET status = 'retired' WHERE name = 'web'");
  ASSERT_TRUE(CreateProject(*store_, ctx_, "web").has_value());
  EXPECT_EQ(MustGet("web").Status, "retired");  // an existing project is left as it is

  auto bad = CreateProject(*store_, ctx_, "../etc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidProjectName()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE name = '../etc'"), 0);
  // SetProtocol creates a missing project, so it is a second way in for a bad name. The zero count
  // shows that the refusal also stops the protocol text from being stored, not just the project.
  auto via_protocol = SetProtocol(*store_, ctx_, "a b", "text");
  ASSERT_FALSE(via_protocol.has_value());
  EXPECT_TRUE(base::Is(via_protocol.error(), ErrInvalidProjectName()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM protocols"), 0);

  // A row written before names were checked still takes a protocol.
  Exec("INSERT INTO projects (name, created, status) VALUES ('old project', 1, 'active')");
  ASSERT_TRUE(SetProtocol(*store_, ctx_, "old project", "keep").has_value());
  EXPECT_EQ(*GetProtocol(*store_, ctx_, "old project"), "keep");
}

TEST_F(ProjectsTest, ListOmitsQuarantineAndGetShowsIt) {
  ASSERT_TRUE(CreateProject(*store_, ctx_, "web").has_value());
  // The branch goes in with a prefix and must come back as "quarantine": the setter stores the
  // reduced name, not the ref as given.
  ASSERT_TRUE(SetProjectQuarantine(*store_, ctx_, "web", "origin/quarantine", "abcdef0").has_value());
  auto list = ListProjects(*store_, ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // Two rows although the test made one: the store already holds a project named "default". The
  // fixed positions below rely on the list being sorted by name.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "default");
  EXPECT_EQ((*list)[1].Name, "web");
  EXPECT_EQ((*list)[1].QuarantineBranch, "");
  EXPECT_EQ((*list)[1].QuarantineRoot, "");
  Project got = MustGet("web");
  EXPECT_EQ(got.QuarantineBranch, "quarantine");
  EXPECT_EQ(got.QuarantineRoot, "abcdef0");

  // A project that does not exist is a successful lookup with an empty optional, not an error. The
  // update functions differ: they fail for a missing project.
  auto none = GetProject(*store_, ctx_, "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

// Several rows break more than one rule, and the expected text shows which check speaks first.
// "refs/heads/" with a root reduces to no branch, yet the error is about the prefix and not about
// setting both or neither. "q" with an empty root is reported as an incomplete pair, not as a bad
// commit id.
TEST_F(ProjectsTest, QuarantineChecksInOrder) {
  ASSERT_TRUE(CreateProject(*store_, ctx_, "web").has_value());
  // Forty digits is the longest root accepted, so one more "a" makes 41 and fails. At the short
  // end "abcdef" has 6 and fails, while "abcdef0" has 7 and passes.
  const std::string hex40(40, 'a');
  struct Case {
    std::string project, branch, root, err;  // err "" = accepted
  };
  // clang-format off
  const Case cases[] = {
      {"web", "refs/heads/", "abcdef0", "quarantine branch \"refs/heads/\" names no branch once its ref prefix is "
                                        "removed"},
      {"web", "q", "", "quarantine branch \"q\" and root \"\": set both or neither"},
      {"web", "", "abcdef0", "quarantine branch \"\" and root \"abcdef0\": set both or neither"},
      {"web", "q", "abcdef", "quarantine root \"abcdef\" is not a 7 to 40 character lowercase hex commit id"},
      {"web", "q", hex40 + "a", "quarantine root \"" + hex40 + "a\" is not a 7 to 40 character lowercase hex commit id"},
      {"web", "q", "ABCDEF0", "quarantine root \"ABCDEF0\" is not a 7 to 40 character lowercase hex commit id"},
      {"nope", "q", "abcdef0", "project \"nope\" not found"},
      {"web", "q", "abcdef0", ""},
      {"web", "refs/heads/q2", hex40, ""},
      {"web", "", "", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The cases share one project row, so each accepted case overwrites the pair left by the one
    // before. Reordering them changes what the checks after the loop must expect.
    auto r = SetProjectQuarantine(*store_, ctx_, c.project, c.branch, c.root);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.branch << " " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.branch << "/" << c.root;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(MustGet("web").QuarantineBranch, "");  // the last case cleared both
  EXPECT_EQ(MustGet("web").QuarantineRoot, "");
  // Sets a known pair again, since the loop left both fields empty and a refused call could not be
  // told from one that cleared them.
  ASSERT_TRUE(SetProjectQuarantine(*store_, ctx_, "web", "refs/heads/q2", hex40).has_value());
  EXPECT_EQ(MustGet("web").QuarantineBranch, "q2");
  // A refusal leaves the stored pair alone.
  ASSERT_FALSE(SetProjectQuarantine(*store_, ctx_, "web", "x", "").has_value());
  EXPECT_EQ(MustGet("web").QuarantineBranch, "q2");
}

TEST_F(ProjectsTest, ConfigDeliveryAndStatus) {
  ASSERT_TRUE(CreateProject(*store_, ctx_, "web").has_value());
  ASSERT_TRUE(SetProjectConfig(*store_, ctx_, "web", "https://git/x.git", "main", "make test").has_value());
  // An empty argument means "keep what is stored". After the three calls the URL and the build
  // command still come from the first one, and only the base ref has moved from "main" to "trunk".
  ASSERT_TRUE(SetProjectConfig(*store_, ctx_, "web", "", "trunk", "").has_value());
  ASSERT_TRUE(SetProjectConfig(*store_, ctx_, "web", "", "", "").has_value());  // changes nothing
  Project p = MustGet("web");
  EXPECT_EQ(p.RepoURL, "https://git/x.git");
  EXPECT_EQ(p.BaseRef, "trunk");
  EXPECT_EQ(p.BuildTest, "make test");

  ASSERT_TRUE(SetProjectDelivery(*store_, ctx_, "web", "bundle").has_value());
  EXPECT_EQ(MustGet("web").Delivery, "bundle");
  // Delivery words compare exactly, so the capital letter is enough for a refusal, and the stored
  // "bundle" must survive it.
  auto bad = SetProjectDelivery(*store_, ctx_, "web", "Bundle");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown delivery \"Bundle\" (want \"\" or \"bundle\")");
  EXPECT_EQ(MustGet("web").Delivery, "bundle");
  // Here "" is a value of its own and replaces "bundle", unlike the empty arguments of
  // SetProjectConfig, which leave a field alone.
  ASSERT_TRUE(SetProjectDelivery(*store_, ctx_, "web", "").has_value());
  EXPECT_EQ(MustGet("web").Delivery, "");

  ASSERT_TRUE(SetProjectStatus(*store_, ctx_, "web", "retired").has_value());
  EXPECT_EQ(MustGet("web").Status, "retired");

  // Every update of a missing project says so and reads as a missing row.
  // clang-format off
  const std::vector<Result<>> missing = {
      SetProjectConfig(*store_, ctx_, "nope", "u", "", ""),
      SetProjectConfig(*store_, ctx_, "nope", "", "", ""),
      SetProjectDelivery(*store_, ctx_, "nope", ""),
      SetProjectStatus(*store_, ctx_, "nope", "active"),
      DeleteProject(*store_, ctx_, "nope"),
  };
  // clang-format on
  for (const Result<>& r : missing) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "project \"nope\" not found");
    // The message names the project, yet the error must still match ErrNoRows, so callers can test
    // for a missing row without comparing text.
    EXPECT_TRUE(base::Is(r.error(), base::ErrNoRows()));
  }
}

TEST_F(ProjectsTest, Protocols) {
  // Reading a protocol succeeds with "" even though no project called "fresh" exists yet; the
  // first SetProtocol below creates it.
  auto empty = GetProtocol(*store_, ctx_, "fresh");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(SetProtocol(*store_, ctx_, "fresh", "v1").has_value());
  EXPECT_EQ(MustGet("fresh").Status, "active");
  // Moves the clock between the two writes so that the second leaves a trace: updated must read
  // 1,700,000,005. Without the step, a write that forgot the time would go unnoticed.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(SetProtocol(*store_, ctx_, "fresh", "v2").has_value());
  EXPECT_EQ(*GetProtocol(*store_, ctx_, "fresh"), "v2");
  EXPECT_EQ(Count("SELECT updated FROM protocols WHERE project = 'fresh'"), 1'700'000'005);
}

// Every per-project table with one row of the doomed project and one of a
// neighbour, plus rows that only point at the project.
class DeleteProjectTest : public ProjectsTest {
 protected:
  // Both projects get the same rows under ids that start with the project's name, such as
  // "doomed-t" and "other-t", so they never collide and Rows can find them again. A new
  // per-project table needs a row here and its name in Rows, or deletion is not tested for it.
  void SetUp() override {
    ProjectsTest::SetUp();
    for (const char* p : {"doomed", "other"}) {
      ASSERT_TRUE(CreateProject(*store_, ctx_, p).has_value());
      Params v = {std::string(p)};
      // The task is "done" so that it does not count as live work; otherwise each deletion would
      // be refused from the start.
      Task(std::string(p) + "-t", p, "done");
      Exec("INSERT INTO protocols (project, content, updated) VALUES (?, 'x', 1)", v);
      Exec("INSERT INTO claims (id, project, worker, paths) VALUES (?, ?, 'w', '[]')", {std::string(p) + "-c", v[0]});
      Exec("INSERT INTO messages (id, project, sender, recipient, body, ts) VALUES (?, ?, 'a', 'b', 'hi', 1)",
           {std::string(p) + "-m", v[0]});
      Exec("INSERT INTO message_delivery (message_id, recipient, ts) VALUES (?, 'b', 1)", {std::string(p) + "-m"});
      Exec("INSERT INTO jobs (name, project) VALUES (?, ?)", {std::string(p) + "-j", v[0]});
      Exec("INSERT INTO facts (project, key, value, updated) VALUES (?, 'k', 'v', 1)", v);
      Exec("INSERT INTO reports (id, project) VALUES (?, ?)", {std::string(p) + "-r", v[0]});
      Exec("INSERT INTO github_config (project) VALUES (?)", v);
      Exec("INSERT INTO forge_config (project) VALUES (?)", v);
      Exec("INSERT INTO jira_config (project) VALUES (?)", v);
      Exec("INSERT INTO jira_link (issue_key, project) VALUES (?, ?)", {std::string(p) + "-i", v[0]});
      Exec("INSERT INTO tracker_config (project) VALUES (?)", v);
      Exec("INSERT INTO tracker_link (item_id, project) VALUES (?, ?)", {std::string(p) + "-i", v[0]});
      Exec("INSERT INTO notify_target (project, target) VALUES (?, 'slack')", v);
      Exec("INSERT INTO budget (project) VALUES (?)", v);
      Exec("INSERT INTO project_policy (project) VALUES (?)", v);
      Exec("INSERT INTO land_policy (project) VALUES (?)", v);
      // Rows that stay: a finished pipeline and an audit row.
      Exec("INSERT INTO pipelines (parent_task, template, status, updated) VALUES (?, 'solo', 'done', 1)",
           {std::string(p) + "-t"});
      Exec("INSERT INTO audit_log (ts, actor, action, target, status, project) VALUES (1, 'a', 'b', 'c', 200, ?)", v);
    }
  }
  // Rows of the project in each per-project table, and in the tables that
  // keep theirs.
  std::map<std::string, int64_t> Rows(const std::string& project) {
    std::map<std::string, int64_t> out;
    for (const char* t : {"projects", "tasks", "protocols", "claims", "messages", "jobs", "facts", "reports",
                          "github_config", "forge_config", "jira_config", "jira_link", "tracker_config", "tracker_link",
                          "notify_target", "budget", "project_policy", "land_policy", "audit_log"}) {
      // The projects table is keyed by name; the other tables in the list carry a project column.
      std::string col = std::string(t) == "projects" ? "name" : "project";
      out[t] = Count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE " + col + " = ?", {project});
    }
    // Pipelines and message deliveries are found through the task and message ids made in SetUp,
    // because they are tied to a project only by those.
    out["pipelines"] = Count("SELECT COUNT(*) FROM pipelines WHERE parent_task = ?", {project + "-t"});
    out["message_delivery"] = Count("SELECT COUNT(*) FROM message_delivery WHERE message_id = ?", {project + "-m"});
    return out;
  }
};

TEST_F(DeleteProjectTest, ClearsExactlyThePerProjectRows) {
  // Taken before the deletion and compared whole afterwards, so a delete that lacks its project
  // condition shows up as a changed count for the neighbour.
  auto before_other = Rows("other");
  ASSERT_TRUE(DeleteProject(*store_, ctx_, "doomed").has_value());
  for (const auto& [table, n] : Rows("doomed")) {
    // These three tables keep their single seeded row, so the test fails as well if deletion
    // starts to clear them.
    bool stays = table == "audit_log" || table == "pipelines" || table == "message_delivery";
    EXPECT_EQ(n, stays ? 1 : 0) << table;
  }
  EXPECT_EQ(Rows("other"), before_other);
}

// Tasks and pipelines block deletion independently. In the last case the task has failed and
// counts 0, but its approved pipeline alone is enough. The finished task and pipeline from SetUp
// add to neither number.
TEST_F(DeleteProjectTest, RefusesLiveWork) {
  struct Case {
    std::string task_status, pipeline_status;
    int64_t tasks, pipelines;
  };
  // clang-format off
  const Case cases[] = {
      {"queued", "", 1, 0},     {"claimed", "", 1, 0},         {"blocked", "active", 1, 1},
      {"failed", "approved", 0, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    Task("live", "doomed", c.task_status);
    if (!c.pipeline_status.empty())
      Exec("INSERT INTO pipelines (parent_task, template, status, updated) VALUES ('live', 'solo', ?, 1)",
           {c.pipeline_status});
    // Taken after the live rows are added, so the later comparison covers them too and proves that
    // a refusal deletes nothing.
    auto before = Rows("doomed");
    auto r = DeleteProject(*store_, ctx_, "doomed");
    ASSERT_FALSE(r.has_value()) << c.task_status;
    EXPECT_TRUE(base::Is(r.error(), ErrProjectHasLiveWork()));
    EXPECT_EQ(r.error().Message(),
              base::Sprintf("delete project \"doomed\": %d task(s) still queued, claimed or blocked and %d "
                            "pipeline(s) active or approved; cancel them first, nothing was deleted: project has "
                            "live work",
                            c.tasks, c.pipelines));
    EXPECT_EQ(Rows("doomed"), before);
    // The next case inserts the id "live" again and expects its own counts, so both rows must go
    // first.
    Exec("DELETE FROM tasks WHERE id = 'live'");
    Exec("DELETE FROM pipelines WHERE parent_task = 'live'");
  }
  // A live task of another project does not hold this one back.
  Task("elsewhere", "other", "queued");
  EXPECT_TRUE(DeleteProject(*store_, ctx_, "doomed").has_value());
}

// The trigger fires for each row deleted from land_policy and aborts the statement; the row seeded
// in SetUp is what sets it off. Tables cleared before that point must get their rows back, which
// holds only if the whole deletion is one transaction. The error names the table that failed and
// carries the trigger's own text.
TEST_F(DeleteProjectTest, AFailingTableRollsEverythingBack) {
  Exec("CREATE TRIGGER keep_land_policy BEFORE DELETE ON land_policy BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto before = Rows("doomed");
  auto r = DeleteProject(*store_, ctx_, "doomed");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "delete project data from land_policy: kept");
  EXPECT_EQ(Rows("doomed"), before);
}

}  // namespace
}  // namespace zk::store
