/*
 * Drives the task functions against a real store and checks the row, the event log, the task's
 * token and the error that each call leaves. Tests either create tasks through CreateTask, when
 * creation itself matters, or seed rows by SQL to start from a chosen status without an event. The
 * fixture's clock is set by hand, so times compare exactly. Later parts race several threads on
 * one task and look at the order of the updates through a trigger, because the events are appended
 * after the updates and may be ordered differently.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "config/tags.h"
#include "store/access/capabilities.h"
#include "store/events.h"
#include "store/fleet/policy.h"
#include "store/tasks/reviews.h"
#include "store/tasks/tasks.h"
#include "store/tasks/tasks_internal.h"
#include "store/testutil_test.h"
#include "wire/resultref.h"

namespace zk::store {
namespace {

using ::testing::HasSubstr;
using wire::Event;
using wire::StrList;
using wire::Task;
using wire::TaskFilter;

// Fields are set by name so that callers do not depend on their order in the struct. An empty
// string puts no condition on that field.
TaskFilter Filter(std::string status, std::string worker, std::string project) {
  TaskFilter f;
  f.Status = std::move(status);
  f.Worker = std::move(worker);
  f.Project = std::move(project);
  return f;
}

// The clock starts at 1'700'000'000 and stands still until a test sets it, so created and updated
// times can be compared with exact values.
class TasksTest : public testing::ClockedStoreTest {
 protected:
  TasksTest() : ClockedStoreTest(1'700'000'000) {}

  // A task row in the given state with one live task token.
  void Seed(const std::string& id, const std::string& status, const std::string& ref = "",
            const std::string& type = "execute") {
    // The row goes in by SQL, which allows any status and appends no event. created and updated
    // are 1, far from the fixture's clock, so an updated still at 1 proves that a refused call did
    // not write the row.
    Exec(
        "INSERT INTO tasks (id, brief, type, priority, status, result_ref, created, updated, required_caps, deps, "
        "context_refs, tags) VALUES (?, 'b', ?, 2, ?, ?, 1, 1, '[]', '[]', '[]', '')",
        {id, type, status, ref});
    // The token id is "tok-" followed by the task id, which TokenRevoked relies on. It starts with
    // revoked at 0, so a 1 later can only come from the call under test.
    Exec(
        "INSERT INTO auth_tokens (id, name, hash, role, created, revoked, task_id, task_worker) "
        "VALUES (?, 'w/task', ?, 'runner', 1, 0, ?, 'w')",
        {"tok-" + id, "hash-" + id, id});
  }
  // A task without a seeded token fails the test here and is then treated as not revoked.
  bool TokenRevoked(const std::string& id) {
    auto r = db().QueryRow("SELECT revoked FROM auth_tokens WHERE id = ?", {"tok-" + id});
    EXPECT_TRUE(r.has_value());
    return r && r->Int(0) == 1;
  }
  // A failed read is recorded as a test failure and gives an empty list, so callers can use the
  // result directly.
  std::vector<Event> Events() {
    auto e = EventsSince(*store_, ctx_, 0);
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::vector<Event>{};
  }
  // The column name is joined into the SQL because a name cannot be a bound parameter. NULL and an
  // empty text both come back as "", so this cannot tell them apart.
  std::string Column(const std::string& id, const std::string& col) {
    // col comes from the test's own fixed names.
    auto r = db().QueryRow("SELECT COALESCE(" + col + ", '') FROM tasks WHERE id = ?", {id});
    EXPECT_TRUE(r.has_value()) << col;
    return r ? r->Text(0) : "";
  }
  // Leaves the id, status and project empty so that creation has to supply them; tests change just
  // the field they are about.
  static Task Plain(std::string brief = "do it") {
    Task t;
    t.Brief = std::move(brief);
    t.Type = "execute";
    t.Priority = 2;
    return t;
  }
};

TEST_F(TasksTest, CreateFillsDefaultsAndIgnoresCompletionFields) {
  Task t = Plain();
  t.RequiredCaps = {"can-execute"};
  // The second ref has only blanks after "continue=" and is accepted. A ref that does name
  // something must be a valid branch name, as the refusal cases further down show.
  t.ContextRefs = {"continue=feature/x", "continue=  "};
  // Branch, ReviewedSHA, Lessons and FailClass are filled only to show that creation drops them.
  // AvoidWorker and the fields after it are the caller's to set and must survive.
  t.Branch = "b";
  t.ReviewedSHA = "abc";
  t.Lessons = "l";
  t.FailClass = "push";
  t.AvoidWorker = "w9";
  t.Complexity = 40;
  t.TierStrict = true;
  t.Schedule = "09:00-17:00";
  auto id = CreateTask(*store_, ctx_, t);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // An id made by the store has 16 characters. A caller's own id is kept as given, which the
  // blocked task at the end of this test relies on.
  EXPECT_EQ(id->size(), 16u);

  Task got = Get(*id);
  EXPECT_EQ(got.Status, "queued");
  EXPECT_EQ(got.Project, "default");
  EXPECT_EQ(got.Created, 1'700'000'000);
  EXPECT_EQ(got.Updated, 1'700'000'000);
  EXPECT_EQ(got.Branch, "");
  EXPECT_EQ(got.ReviewedSHA, "");
  EXPECT_EQ(got.Lessons, "");
  EXPECT_EQ(got.FailClass, "");
  EXPECT_EQ(got.AvoidWorker, "w9");
  EXPECT_EQ(got.Complexity, 40);
  EXPECT_TRUE(got.TierStrict);
  EXPECT_EQ(got.Schedule, "09:00-17:00");
  EXPECT_EQ(got.RequiredCaps, StrList{"can-execute"});
  EXPECT_TRUE(got.Deps.empty());

  auto ev = Events();
  // Creation appends exactly one event. No worker is involved yet, so its worker id is empty, and
  // its data is the task's type.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "task.created");
  EXPECT_EQ(ev[0].TaskID, *id);
  EXPECT_EQ(ev[0].WorkerID, "");
  EXPECT_EQ(ev[0].Data, "execute");

  // A caller may create in another status; the reactor creates blocked parts.
  Task blocked = Plain();
  blocked.Status = "blocked";
  blocked.ID = "0123456789abcdef";
  ASSERT_TRUE(CreateTask(*store_, ctx_, blocked).has_value());
  EXPECT_EQ(Get("0123456789abcdef").Status, "blocked");
}

TEST_F(TasksTest, CountsByStatus) {
  // Four tasks are created and one is failed, leaving three queued. Statuses come in byte order,
  // so failed is at index 0 and queued at index 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CreateTask(*store_, ctx_, Task{}).has_value());
  auto id = CreateTask(*store_, ctx_, Task{});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(FailTask(*store_, ctx_, *id, "why").has_value());
  auto counts = CountTasksByStatus(*store_, ctx_);
  ASSERT_TRUE(counts.has_value()) << counts.error().Message();
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[0].Status, "failed");
  EXPECT_EQ((*counts)[0].N, 1);
  EXPECT_EQ((*counts)[1].Status, "queued");
  EXPECT_EQ((*counts)[1].N, 3);
}

// The kept counts agree with counting the tasks themselves after each kind
// of change: a new task, a status change, a write that leaves the status,
// and a removal.
TEST_F(TasksTest, KeptCountsFollowEveryChange) {
  // This is the reference count, taken from the tasks themselves. A NULL status is folded into the
  // empty string so that it has a key to compare under.
  auto counted = [&] {
    auto rows = db().Query("SELECT COALESCE(status, ''), COUNT(*) FROM tasks GROUP BY 1 ORDER BY 1");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::pair<std::string, int64_t>> out;
    if (rows)
      for (const Row& r : *rows) out.emplace_back(r.Text(0), r.Int(1));
    return out;
  };
  // Same shape as counted, so the two vectors compare directly, order included. A status that no
  // task holds any more must be absent here, not present with a count of zero.
  auto kept = [&] {
    auto counts = CountTasksByStatus(*store_, ctx_);
    EXPECT_TRUE(counts.has_value()) << counts.error().Message();
    std::vector<std::pair<std::string, int64_t>> out;
    if (counts)
      for (const StatusCount& c : *counts) out.emplace_back(c.Status, c.N);
    return out;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = CreateTask(*store_, ctx_, Task{});
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  // The steps share the four tasks and build on each other: 4 queued, then 1 failed and 3 queued,
  // the same again after the unchanged write, then 1 with no status, 1 failed and 2 queued. The
  // removal takes one queued task away, and the last step leaves 3 blocked as the only entry,
  // which tests many rows changing in one statement.
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // clang-format off
  const Step steps[] = {
      {"created", [] {}},
      {"failed", [&] { ASSERT_TRUE(FailTask(*store_, ctx_, ids[0], "why").has_value()); }},
      {"status written unchanged", [&] { Exec("UPDATE tasks SET status = status, brief = 'b' WHERE id = ?", {ids[1]}); }},
      {"status set to NULL", [&] { Exec("UPDATE tasks SET status = NULL WHERE id = ?", {ids[2]}); }},
      {"removed", [&] { Exec("DELETE FROM tasks WHERE id = ?", {ids[3]}); }},
      {"every task moved at once", [&] { Exec("UPDATE tasks SET status = 'blocked'"); }},
  };
  // clang-format on
  for (const Step& step : steps) {
    // A failing ASSERT inside run leaves only the lambda, so the comparison below still happens
    // and names the step.
    step.run();
    EXPECT_EQ(kept(), counted()) << step.what;
  }
}

// A database written before the counts were kept gains them on its next
// open, counted from its stored tasks, and a later open counts nothing twice.
TEST_F(TasksTest, KeptCountsAreBuiltForAnOlderDatabase) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CreateTask(*store_, ctx_, Task{}).has_value());
  // With the three triggers and the table gone, the database looks like one that never kept
  // counts, and the update after the loop leaves no trace except in the tasks.
  for (const char* step : {"DROP TRIGGER task_status_counts_insert", "DROP TRIGGER task_status_counts_delete",
                           "DROP TRIGGER task_status_counts_update", "DROP TABLE task_status_counts"})
    Exec(step);
  // Written while nothing keeps the counts.
  Exec("UPDATE tasks SET status = 'failed' WHERE rowid = (SELECT MIN(rowid) FROM tasks)");
  // The first open has to count the rows: 1 failed and 2 queued. The second finds the counts in
  // place; adding the rows again would give 2 and 4.
  for (int open = 0; open < 2; ++open) {
    // The store is released before its file is opened again, and ctx_ and the file outlive it.
    store_.reset();
    auto s = Store::Open(DbPath());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    auto counts = CountTasksByStatus(*store_, ctx_);
    ASSERT_TRUE(counts.has_value()) << counts.error().Message();
    ASSERT_EQ(counts->size(), 2u) << "open " << open;
    EXPECT_EQ((*counts)[0].N, 1) << "open " << open;
    EXPECT_EQ((*counts)[1].N, 2) << "open " << open;
  }
  // Raises queued from 2 to 3, which shows that the counts are followed again and not just built
  // once. queued sorts after failed, so back() finds it.
  ASSERT_TRUE(CreateTask(*store_, ctx_, Task{}).has_value());
  auto counts = CountTasksByStatus(*store_, ctx_);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->back().N, 3);
}

TEST_F(TasksTest, CreateRefusalsStoreNothing) {
  // A null sentinel means that only the message is checked for that case. Each edit spoils one
  // field of an otherwise acceptable task, so the refusal can be traced to it.
  struct Case {
    std::string name;
    std::function<void(Task&)> edit;
    std::string message;  // substring
    const Error* sentinel;
  };
  // clang-format off
  const Case cases[] = {
      {"unknown capability", [](Task& t) { t.RequiredCaps = {"can-fly"}; }, "can-fly", &ErrUnknownCapability()},
      {"bad schedule", [](Task& t) { t.Schedule = "25:00-26:00"; }, "25", nullptr},
      {"two passed tokens", [](Task& t) { t.ResultRef = "passed=true passed=false"; }, "create task: ",
       &wire::ErrMultiplePassed()},
      {"unknown tag", [](Task& t) { t.Tags = {"language:klingon"}; }, "create task: ", nullptr},
      {"continue ref that is no branch", [](Task& t) { t.ContextRefs = {"continue= feature..x "}; },
       "create task: context ref \"continue= feature..x \": invalid branch name \"feature..x\"", nullptr},
      {"continue ref with a blank inside", [](Task& t) { t.ContextRefs = {"continue=my branch"}; },
       "invalid branch name \"my branch\"", nullptr},
  };
  // clang-format on
  for (const Case& c : cases) {
    Task t = Plain();
    c.edit(t);
    auto r = CreateTask(*store_, ctx_, t);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message)) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << c.name;
    }
  }
  // Checked once after all the cases, since one refused task that left a row or an event would
  // show up here.
  auto all = ListTasks(*store_, ctx_, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(Events().empty());

  // A review may carry a result with two passed tokens.
  Task review = Plain();
  // The same result was refused above for an execute task, so the type alone makes the difference.
  review.Type = "review";
  review.ResultRef = "passed=true passed=false";
  EXPECT_TRUE(CreateTask(*store_, ctx_, review).has_value());
}

TEST_F(TasksTest, CreateValidatesTagsThroughTheActiveVocabulary) {
  Task t = Plain();
  // The bare tag rust is resolved to language:rust, the repeat is dropped and the rest is sorted,
  // so three tags go in and two are stored.
  t.Tags = {"rust", "area:store", "rust"};
  auto id = CreateTask(*store_, ctx_, t);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(Get(*id).Tags, (StrList{"area:store", "language:rust"}));

  Task p = Plain();
  p.Tags = {"project:zk"};
  // The same task is refused while the built-in vocabulary is active and accepted once a
  // vocabulary that lists zk under project takes its place.
  EXPECT_FALSE(CreateTask(*store_, ctx_, p).has_value());
  // The active vocabulary is not tied to this store, so other tests would see the change. It is
  // put back right after the call, before an ASSERT can leave the test.
  config::SetActiveVocabulary(std::make_shared<const config::Vocabulary>(
      std::map<config::TagDimension, std::vector<std::string>>{{"project", {"zk"}}}, "tags.json", "test"));
  auto ok = CreateTask(*store_, ctx_, p);
  config::SetActiveVocabulary(config::Vocabulary::BuiltIn());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(Get(*ok).Tags, StrList{"project:zk"});
}

TEST_F(TasksTest, CreateSpawnedFrom) {
  Seed("done-parent", "done");
  Seed("failed-parent", "failed");
  Seed("live-parent", "claimed");
  struct Case {
    std::string spawner;
    bool refused;
  };
  // Only a spawner found in an ended state refuses the new task. An id that no task has is let
  // through and stored as given.
  const Case cases[] = {{"done-parent", true}, {"failed-parent", true}, {"live-parent", false}, {"no-such", false}};
  for (const Case& c : cases) {
    Task t = Plain();
    t.SpawnedFrom = c.spawner;
    auto r = CreateTask(*store_, ctx_, t);
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << c.spawner;
      EXPECT_TRUE(base::Is(r.error(), ErrSpawnerTerminal())) << c.spawner;
      EXPECT_EQ(r.error().Message(),
                "create task: spawned from \"" + c.spawner + "\": spawning task is already in a terminal state");
    } else {
      ASSERT_TRUE(r.has_value()) << c.spawner << ": " << r.error().Message();
      EXPECT_EQ(Get(*r).SpawnedFrom, c.spawner);
    }
  }
  // Seed appends no events and none of the parents is queued, so both numbers count just the two
  // tasks that were let through.
  auto spawned = ListTasks(*store_, ctx_, Filter("queued", "", ""));
  EXPECT_EQ(spawned->size(), 2u);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(TasksTest, CreateDuplicateID) {
  Task t = Plain();
  t.ID = "aaaaaaaaaaaaaaaa";
  ASSERT_TRUE(CreateTask(*store_, ctx_, t).has_value());
  // An id already taken is neither replaced by a new one nor treated as the same request; the
  // insert fails on the table's key.
  auto again = CreateTask(*store_, ctx_, t);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), HasSubstr("create task: UNIQUE constraint failed"));
}

TEST_F(TasksTest, CreateInLocalOnlyProject) {
  // The true marks the project as local-only. Creation then depends on the registered workers, so
  // the order in which the test adds them matters.
  ASSERT_TRUE(SetProjectPolicy(*store_, ctx_, "secret", true, "", {}).has_value());
  Task t = Plain();
  t.Project = "secret";
  EXPECT_TRUE(CreateTask(*store_, ctx_, t).has_value()) << "no worker registered at all";

  // far is the only worker, and its endpoint's host is not judged to be on the configured network.
  // The task that was accepted with no workers at all is now refused.
  Exec("INSERT INTO workers (id, name, capabilities) VALUES ('far', 'far', '[\"can-execute\"]')");
  Exec(
      "INSERT INTO endpoints (id, provider, address, model, worker_id) VALUES ('e1', 'ollama', "
      "'http://gpu-box:11434', 'llama3:8b', 'far')");
  auto refused = CreateTask(*store_, ctx_, t);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "project \"secret\" is local-only, and none of the 1 registered worker(s) keeps its data on the configured "
            "network, so this task could only be dispatched somewhere its data would leave");

  Task other = Plain();
  // The fleet is unchanged, so acceptance here shows that the refusal comes from the project's
  // policy and not from the worker.
  other.Project = "open";
  EXPECT_TRUE(CreateTask(*store_, ctx_, other).has_value());

  // near serves from a loopback address. One such worker is enough, although far is still
  // registered.
  Exec("INSERT INTO workers (id, name, capabilities) VALUES ('near', 'near', '[\"can-execute\"]')");
  Exec(
      "INSERT INTO endpoints (id, provider, address, model, worker_id) VALUES ('e2', 'ollama', "
      "'http://127.0.0.1:11434', 'llama3:8b', 'near')");
  EXPECT_TRUE(CreateTask(*store_, ctx_, t).has_value());

  // An unreadable fleet network list means nothing can be judged local.
  Exec("INSERT INTO settings (key, value) VALUES ('local_networks', 'junk')");
  auto unknown = CreateTask(*store_, ctx_, t);
  // The same task was accepted just before this setting was written. The message differs from the
  // earlier refusal, so a fleet that cannot be judged is told apart from one with no local worker.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().Message(),
              HasSubstr("project \"secret\" is local-only and its dispatchable workers could not be determined: "));
}

TEST_F(TasksTest, ListOrdersAndFilters) {
  // Inside this test, this struct hides the store's own Row type.
  struct Row {
    std::string id, status, worker, project;
    int64_t priority, created;
  };
  // clang-format off
  const Row rows[] = {
      {"t-late-p1", "queued", "", "a", 1, 30}, {"t-p3", "claimed", "w1", "a", 3, 5},
      {"t-early-p1", "queued", "", "b", 1, 10}, {"t-p2", "claimed", "w2", "a", 2, 1},
  };
  // clang-format on
  for (const Row& r : rows) {
    // branch, lessons and reviewed_sha are filled in each row, so finding them empty below shows
    // that the listing leaves them out.
    Exec(
        "INSERT INTO tasks (id, status, assigned_worker, project, priority, created, branch, lessons, reviewed_sha) "
        "VALUES (?, ?, ?, ?, ?, ?, 'br', 'le', 'sha')",
        {r.id, r.status, r.worker, r.project, r.priority, r.created});
  }
  // Lower priority numbers come first and age only breaks ties: the two priority 1 tasks are
  // ordered 10 before 30, and t-p2 follows them although its created value of 1 is the smallest of
  // all.
  struct Case {
    TaskFilter filter;
    StrList ids;
  };
  // clang-format off
  const Case cases[] = {
      {Filter("", "", ""), {"t-early-p1", "t-late-p1", "t-p2", "t-p3"}},
      {Filter("claimed", "", ""), {"t-p2", "t-p3"}},
      {Filter("", "w1", ""), {"t-p3"}},
      {Filter("", "", "a"), {"t-late-p1", "t-p2", "t-p3"}},
      {Filter("queued", "", "b"), {"t-early-p1"}},
      {Filter("done", "", ""), {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = ListTasks(*store_, ctx_, c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    StrList ids;
    for (const Task& t : *got) {
      ids.push_back(t.ID);
      EXPECT_EQ(t.Branch, "");
      EXPECT_EQ(t.Lessons, "");
      EXPECT_EQ(t.ReviewedSHA, "");
    }
    EXPECT_EQ(ids, c.ids);
  }
  // A NULL list column reads as an empty list.
  EXPECT_TRUE(Get("t-p2").RequiredCaps.empty());
  // A single read returns the branch that the listing left empty for the same row.
  EXPECT_EQ(Get("t-p2").Branch, "br");
}

// The wire shape: keys in record order, lists never null, and the keys
// marked omit-when-empty gone when empty.
TEST(TaskJSON, Shape) {
  Task bare;
  bare.ID = "0123456789abcdef";
  bare.Status = "queued";
  auto got = base::json::Marshal(bare);
  ASSERT_TRUE(got.has_value());
  // complexity and tierStrict appear even at 0 and false, while the optional keys from schedule to
  // avoidWorker are gone.
  EXPECT_EQ(*got,
            "{\"id\":\"0123456789abcdef\",\"brief\":\"\",\"type\":\"\",\"priority\":0,\"requiredCaps\":[],"
            "\"pipeline\":\"\",\"status\":\"queued\",\"assignedWorker\":\"\",\"deps\":[],\"contextRefs\":[],"
            "\"resultRef\":\"\",\"created\":0,\"updated\":0,\"project\":\"\",\"complexity\":0,"
            "\"tierStrict\":false}");

  Task full = bare;
  full.TierStrict = true;
  full.Schedule = "s";
  full.Lessons = "l";
  full.Branch = "b";
  full.ReviewedSHA = "r";
  full.SpawnedFrom = "p";
  full.Tags = {"area:x"};
  full.FailClass = "push";
  full.AvoidWorker = "w";
  got = base::json::Marshal(full);
  ASSERT_TRUE(got.has_value());
  // The expected text runs up to the closing brace, so it fixes both the order of the optional
  // keys and that nothing follows avoidWorker.
  EXPECT_THAT(*got, HasSubstr("\"tierStrict\":true,\"schedule\":\"s\",\"lessons\":\"l\",\"branch\":\"b\","
                              "\"reviewedSha\":\"r\",\"spawnedFrom\":\"p\",\"tags\":[\"area:x\"],"
                              "\"failClass\":\"push\",\"avoidWorker\":\"w\"}"));
}

TEST_F(TasksTest, GetMissing) {
  auto r = GetTask(*store_, ctx_, "nope");
  ASSERT_FALSE(r.has_value());
  // The sentinel must still be found after the message has been given its "get task" prefix,
  // because callers test for it and not for the text.
  EXPECT_TRUE(base::Is(r.error(), base::ErrNoRows()));
  EXPECT_EQ(r.error().Message(), "get task \"nope\": sql: no rows in result set");
}

// Each status change from each status, with the row and the events it leaves.
TEST_F(TasksTest, StatusChangeTable) {
  enum class Op { Complete, CompleteOnce, ReviewVerdict, Fail, Cancel };
  // On a refusal, event and revokes are not read; the row, the events and the token must then be
  // as they were.
  struct Case {
    Op op;
    std::string from;
    std::string to;         // status afterwards
    const Error* sentinel;  // nullptr: success
    std::string event;      // kind of the one event on success
    bool revokes;
  };
  const std::vector<std::string> statuses = {"queued", "claimed", "blocked", "done", "failed"};
  std::vector<Case> cases;
  // Five operations from five statuses give 25 cases. Only done ever blocks a change, and a failed
  // task may still be completed, failed again or cancelled.
  for (const std::string& s : statuses) {
    bool done = s == "done";
    // Plain completion succeeds even on a done task and revokes the token again; the once-only
    // form below is the one that refuses.
    cases.push_back({Op::Complete, s, "done", nullptr, "task.completed", true});
    cases.push_back({Op::CompleteOnce, s, "done", done ? &ErrTaskAlreadyCompleted() : nullptr, "task.completed", true});
    cases.push_back(
        {Op::ReviewVerdict, s, "done", done ? &ErrTaskAlreadyCompleted() : nullptr, "task.completed", false});
    // Failing a done task gives ErrTaskTerminal, while cancelling one gives the same no-rows error
    // as an unknown id, so a caller of CancelTask cannot tell the two apart.
    cases.push_back({Op::Fail, s, done ? "done" : "failed", done ? &ErrTaskTerminal() : nullptr, "task.failed", true});
    cases.push_back(
        {Op::Cancel, s, done ? "done" : "failed", done ? &base::ErrNoRows() : nullptr, "task.cancelled", true});
  }
  int n = 0;
  for (const Case& c : cases) {
    // n is raised here, before the clock is set from it, so task-0 runs at 1'700'000'001. Each
    // case gets its own task and its own time.
    std::string id = "task-" + std::to_string(n++);
    Seed(id, c.from, "old reason");
    // All cases share one store and its event log keeps growing, so each case compares with the
    // size just before its own call.
    int64_t events_before = static_cast<int64_t>(Events().size());
    clock_.SetUnix(1'700'000'000 + n);
    Result<> r;
    switch (c.op) {
      case Op::Complete:
        r = CompleteTask(*store_, ctx_, id, "branch=co/x committed=true\n\nok");
        break;
      case Op::CompleteOnce:
        r = CompleteTaskOnce(*store_, ctx_, id, "branch=co/x committed=true\n\nok");
        break;
      case Op::ReviewVerdict:
        r = CompleteReviewVerdict(*store_, ctx_, id, "reject: no", "rev");
        break;
      case Op::Fail:
        r = FailTaskWithClass(*store_, ctx_, id, "broke", "push");
        break;
      case Op::Cancel:
        r = CancelTask(*store_, ctx_, id, "stop");
        break;
    }
    std::string label = id + " from " + c.from + " op " + std::to_string(static_cast<int>(c.op));
    auto ev = Events();
    Task t = Get(id);
    EXPECT_EQ(t.Status, c.to) << label;
    if (c.sentinel) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << label << ": " << r.error().Message();
      // A refusal must leave no part of the change behind: the result, the time, the event log and
      // the token are each checked.
      EXPECT_EQ(t.ResultRef, "old reason") << label;
      EXPECT_EQ(t.Updated, 1) << label;
      EXPECT_EQ(static_cast<int64_t>(ev.size()), events_before) << label;
      EXPECT_FALSE(TokenRevoked(id)) << label;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().Message();
    EXPECT_EQ(t.Updated, 1'700'000'000 + n) << label;
    ASSERT_EQ(static_cast<int64_t>(ev.size()), events_before + 1) << label;
    EXPECT_EQ(ev.back().Kind, c.event) << label;
    EXPECT_EQ(ev.back().TaskID, id) << label;
    // The event carries the result as stored after the call, which for a failure or a cancel is
    // the reason given.
    EXPECT_EQ(ev.back().Data, t.ResultRef) << label;
    EXPECT_EQ(TokenRevoked(id), c.revokes) << label;
    if (c.op == Op::Complete || c.op == Op::CompleteOnce) {
      // The branch column is filled from the branch= token of the result; the completion calls
      // take no branch of their own.
      EXPECT_EQ(t.Branch, "co/x") << label;
    }
    if (c.op == Op::Fail) {
      EXPECT_EQ(t.FailClass, "push") << label;
    }
  }
}

TEST_F(TasksTest, FailAndCancelErrors) {
  Seed("f", "failed", "first");
  Exec("UPDATE tasks SET fail_class = 'limit' WHERE id = 'f'");
  // FailTask may replace the reason of a task that has already failed, which FailLiveTask refuses.
  // It gives no class, and the stored limit is cleared so that it does not stay attached to the
  // new reason.
  ASSERT_TRUE(FailTask(*store_, ctx_, "f", "second").has_value());
  Task t = Get("f");
  EXPECT_EQ(t.ResultRef, "second");
  EXPECT_EQ(t.FailClass, "");

  Seed("d", "done", "fine");
  auto fail_done = FailTask(*store_, ctx_, "d", "x");
  // Failing separates a done task from an unknown one by both sentinel and text.
  EXPECT_EQ(fail_done.error().Message(), "fail task \"d\": task is already in a terminal state");
  auto fail_missing = FailTask(*store_, ctx_, "nope", "x");
  EXPECT_TRUE(base::Is(fail_missing.error(), base::ErrNoRows()));
  EXPECT_EQ(fail_missing.error().Message(), "fail task \"nope\": sql: no rows in result set");
  auto cancel_done = CancelTask(*store_, ctx_, "d", "x");
  // Here the done task reads as no rows, word for word what an unknown id gives below apart from
  // the id.
  EXPECT_EQ(cancel_done.error().Message(), "cancel task \"d\": sql: no rows in result set");
  auto cancel_missing = CancelTask(*store_, ctx_, "nope", "x");
  EXPECT_TRUE(base::Is(cancel_missing.error(), base::ErrNoRows()));
  EXPECT_EQ(cancel_missing.error().Message(), "cancel task \"nope\": sql: no rows in result set");
  auto once_missing = CompleteTaskOnce(*store_, ctx_, "nope", "x");
  EXPECT_TRUE(base::Is(once_missing.error(), base::ErrNoRows()));
  auto complete_missing = CompleteTask(*store_, ctx_, "nope", "x");
  EXPECT_EQ(complete_missing.error().Message(), "complete task \"nope\": sql: no rows in result set");

  // Cancelling leaves the failure class alone.
  Seed("c", "claimed");
  Exec("UPDATE tasks SET fail_class = 'push' WHERE id = 'c'");
  ASSERT_TRUE(CancelTask(*store_, ctx_, "c", "stop").has_value());
  EXPECT_EQ(Get("c").FailClass, "push");
}

TEST_F(TasksTest, RetiredResultIsNeverOverwritten) {
  const std::string retired[] = {std::string(kRetiredByPipelineCancel) + "p1 was cancelled.",
                                 std::string(kRetiredWhileQueued) + "Nothing ran."};
  // The lengths pin both prefixes. Stored results are recognised byte for byte, so rewording a
  // prefix would leave rows retired under the former text open to being overwritten.
  EXPECT_EQ(kRetiredByPipelineCancel.size(), 86u);
  EXPECT_EQ(kRetiredWhileQueued.size(), 109u);
  int n = 0;
  for (const std::string& ref : retired) {
    std::string id = "r" + std::to_string(n++);
    Seed(id, "done", ref);
    // This form writes the most: result, branch, lessons and model. Using it shows that a retired
    // task keeps all four.
    auto r = CompleteTaskWithLessonsAndModel(*store_, ctx_, id, "branch=x committed=true", "l", "m");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrTaskRetired()));
    EXPECT_EQ(r.error().Message(), "complete task \"" + id +
                                       "\": task was retired by a pipeline cancel: its result must not be overwritten");
    Task t = Get(id);
    EXPECT_EQ(t.ResultRef, ref);
    EXPECT_EQ(t.Branch, "");
    EXPECT_EQ(t.Lessons, "");
    EXPECT_EQ(Column(id, "reported_model"), "");
    // The refusal comes with no side effects, so the token stays live even though the task is
    // done.
    EXPECT_FALSE(TokenRevoked(id));
  }
  EXPECT_TRUE(Events().empty());

  // The same text anywhere but at the start protects nothing.
  Seed("elsewhere", "done", "note: " + retired[0]);
  EXPECT_TRUE(CompleteTask(*store_, ctx_, "elsewhere", "committed=true").has_value());
}

TEST_F(TasksTest, CompletionFamilyReplacesResultAndKeepsTheFirstModel) {
  Seed("t", "claimed");
  ASSERT_TRUE(CompleteTaskWithModel(*store_, ctx_, "t", "branch=co/one committed=true", "  first-model  ").has_value());
  // The blanks around the model name are trimmed before it is stored.
  EXPECT_EQ(Column("t", "reported_model"), "first-model");
  ASSERT_TRUE(
      CompleteTaskWithLessonsAndModel(*store_, ctx_, "t", "branch=co/two committed=true", "lesson", "second-model")
          .has_value());
  Task t = Get("t");
  // A structured result replaces a structured one outright, with nothing left of branch co/one.
  EXPECT_EQ(t.ResultRef, "branch=co/two committed=true");
  EXPECT_EQ(t.Branch, "co/two");
  EXPECT_EQ(t.Lessons, "lesson");
  // The result and the lessons follow the later call but the model does not: once recorded, it
  // stays.
  EXPECT_EQ(Column("t", "reported_model"), "first-model");
  auto model = ReportedModel(*store_, ctx_, "t");
  EXPECT_EQ(*model, "first-model");

  // Lessons are kept when absent, cleared by an empty text; a plain note
  // after a structured result is appended to it.
  ASSERT_TRUE(CompleteTask(*store_, ctx_, "t", "just a note").has_value());
  t = Get("t");
  EXPECT_EQ(t.Lessons, "lesson");
  EXPECT_EQ(t.ResultRef, "branch=co/two committed=true | note: just a note");
  // The note names no branch; the value is kept because the stored tokens are still part of the
  // merged result.
  EXPECT_EQ(t.Branch, "co/two");
  ASSERT_TRUE(CompleteTaskWithLessons(*store_, ctx_, "t", "committed=false", "").has_value());
  EXPECT_EQ(Get("t").Lessons, "");
  auto kinds = Events();
  // Each of the four completions of t appended its own event, including those made when the task
  // was already done.
  EXPECT_EQ(kinds.size(), 4u);

  // A blank model counts as none; a done task without a model gets none.
  Seed("blank", "claimed");
  ASSERT_TRUE(CompleteTaskWithModel(*store_, ctx_, "blank", "committed=true", "   ").has_value());
  EXPECT_EQ(Column("blank", "reported_model"), "");
  ASSERT_TRUE(CompleteTaskWithModel(*store_, ctx_, "blank", "committed=true", "late").has_value());
  EXPECT_EQ(Column("blank", "reported_model"), "");

  EXPECT_EQ(*ReportedModel(*store_, ctx_, "no-such-task"), "");

  // A completion that would store two passed tokens is refused, unless the
  // task is a review.
  Seed("v", "claimed", "passed=true");
  auto two = CompleteTask(*store_, ctx_, "v", "passed=true passed=false");
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(base::Is(two.error(), wire::ErrMultiplePassed()));
  Seed("rv", "claimed", "", "review");
  // The type review is what lets the two passed tokens through; the same text was refused just
  // above for an execute task.
  EXPECT_TRUE(CompleteTask(*store_, ctx_, "rv", "passed=true passed=false").has_value());
}

TEST_F(TasksTest, ReviewVerdictApprovals) {
  // A verdict finds its pipeline through review_task, and the approval is stored under
  // parent_task. The updates further down point this one pipeline at a new review each time.
  Exec(
      "INSERT INTO pipelines (parent_task, template, draft_task, review_task, status) "
      "VALUES ('parent', 'code', 'draft', 'rev1', 'active')");
  Seed("rev1", "claimed", "", "review");
  clock_.SetUnix(1000);
  // An empty approver is recorded as anon, at the clock's 1000.
  ASSERT_TRUE(CompleteReviewVerdict(*store_, ctx_, "rev1", "approve", "").has_value());

  // A later review of the same pipeline by the same approver keeps the row.
  Exec("UPDATE pipelines SET review_task = 'rev2' WHERE parent_task = 'parent'");
  Seed("rev2", "claimed", "", "review");
  clock_.SetUnix(2000);
  ASSERT_TRUE(CompleteReviewVerdict(*store_, ctx_, "rev2", "approve: looks right", "").has_value());

  Exec("UPDATE pipelines SET review_task = 'rev3' WHERE parent_task = 'parent'");
  Seed("rev3", "claimed", "", "review");
  // "approved" is not an approval. The word has to be approve alone or be followed at once by a
  // colon, so this completes the review and records no approver.
  ASSERT_TRUE(CompleteReviewVerdict(*store_, ctx_, "rev3", "approved", "bob").has_value());
  Exec("UPDATE pipelines SET review_task = 'rev4' WHERE parent_task = 'parent'");
  Seed("rev4", "claimed", "", "review");
  // No blank is needed after the colon for the verdict to count.
  ASSERT_TRUE(CompleteReviewVerdict(*store_, ctx_, "rev4", "approve:ok", "carol").has_value());

  auto rows = db().Query("SELECT parent_task, approver, ts, sha FROM approval ORDER BY approver");
  ASSERT_TRUE(rows.has_value());
  // Four verdicts leave two rows: the second kept the first one's row, with its time of 1000 and
  // not 2000, and the third was no approval.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text(1), "anon");
  EXPECT_EQ((*rows)[0].Int(2), 1000);
  // CompleteReviewVerdict takes no commit, so the sha column stays empty.
  EXPECT_EQ((*rows)[0].Text(3), "");
  EXPECT_EQ((*rows)[1].Text(1), "carol");

  // An approval for a review no pipeline names records nothing.
  Seed("lonely", "claimed", "", "review");
  ASSERT_TRUE(CompleteReviewVerdict(*store_, ctx_, "lonely", "approve", "dan").has_value());
  // The review itself completes, but with no pipeline there is no parent task to record the
  // approval under, and the count stays at 2.
  EXPECT_EQ(db().Query("SELECT 1 FROM approval")->size(), 2u);
}

TEST_F(TasksTest, ReviewVerdictRefusesACommitShapedApprover) {
  // Exactly 40 hexadecimal digits in mixed case, so the check has to accept both upper and lower
  // case letters as digits.
  const std::string sha = "0123456789ABCDEF0123456789abcdef01234567";
  // The id belongs to no task, yet the error is about the approver: the shape is checked before
  // the task is looked up.
  auto r = CompleteReviewVerdict(*store_, ctx_, "no-such-task", "approve", sha);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrApproverLooksLikeSHA()));
  EXPECT_EQ(r.error().Message(),
            "complete review verdict \"no-such-task\": the approver field received a value shaped like a git commit id "
            "(len 40); use CompleteReviewWithSHA with a store.ReviewedSHA");

  Seed("rev", "claimed", "", "review");
  // One digit fewer, 39, no longer counts as a commit id and passes as an approver's name.
  EXPECT_TRUE(CompleteReviewVerdict(*store_, ctx_, "rev", "approve", sha.substr(0, 39)).has_value());
  auto missing = CompleteReviewVerdict(*store_, ctx_, "no-such-task", "approve", "x");
  EXPECT_EQ(missing.error().Message(), "complete review verdict \"no-such-task\": sql: no rows in result set");
}

// Several threads racing to finish one task.
TEST_F(TasksTest, ConcurrentCompletions) {
  constexpr int kThreads = 8;
  // Runs call(i) on eight threads at once and sorts the outcomes into successes, expected defeats
  // and anything else. The counters are atomic because the threads share them, and they are read
  // only after the joins. A nonzero third number means that a loser got an error it should not
  // see, such as a busy database.
  auto race = [&](auto call) {
    std::atomic<int> ok{0}, lost{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Result<> r = call(i);
        if (r) {
          ++ok;
        } else if (base::Is(r.error(), ErrTaskAlreadyCompleted()) || base::Is(r.error(), ErrReviewedSHAWriteOnce())) {
          ++lost;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : threads) t.join();
    return std::tuple<int, int, int>{ok.load(), lost.load(), other.load()};
  };

  Seed("once", "claimed");
  auto [ok1, lost1, other1] =
      race([&](int i) { return CompleteTaskOnce(*store_, ctx_, "once", "committed=true\n\nby " + std::to_string(i)); });
  // Exactly one thread finds the task not yet done; the other seven must be told that it is
  // completed.
  EXPECT_EQ(ok1, 1);
  EXPECT_EQ(lost1, kThreads - 1);
  EXPECT_EQ(other1, 0);

  Exec("INSERT INTO pipelines (parent_task, template, review_task) VALUES ('p', 'code', 'rev')");
  Seed("rev", "claimed", "", "review");
  // Odd threads give a plain verdict and even ones a verdict with a commit, so the two ways of
  // ending a review race each other. The approver's name carries the thread number, which
  // identifies the winner afterwards.
  auto [ok2, lost2, other2] = race([&](int i) {
    return i % 2 ? CompleteReviewVerdict(*store_, ctx_, "rev", "approve", "r" + std::to_string(i))
                 : CompleteReviewWithSHA(*store_, ctx_, "rev", "approve", wire::ReviewedSHA{"sha" + std::to_string(i)},
                                         "r" + std::to_string(i));
  });
  EXPECT_EQ(ok2, 1);
  EXPECT_EQ(other2, 0) << "the losers see the task completed or its commit set, never half-written";
  EXPECT_EQ(lost2, kThreads - 1);
  auto approvals = db().Query("SELECT approver FROM approval WHERE parent_task = 'p'");
  ASSERT_EQ(approvals->size(), 1u);
  // The winner's commit, and only the winner's, is recorded.
  int winner = std::stoi(approvals->front().Text(0).substr(1));
  // Approver r4 gives winner 4, so the commit must be sha4; r5 gives an odd winner, which supplied
  // no commit, so the column must be empty.
  EXPECT_EQ(Get("rev").ReviewedSHA, winner % 2 ? "" : "sha" + std::to_string(winner));

  // The order of the updates themselves, which the events (appended after
  // each update) need not keep.
  Exec("CREATE TABLE update_log (n INTEGER PRIMARY KEY AUTOINCREMENT, ref TEXT, model TEXT)");
  // The trigger runs as part of the update itself, so n numbers the updates in the order in which
  // they took effect.
  Exec(
      "CREATE TRIGGER log_many AFTER UPDATE ON tasks WHEN new.id = 'many' BEGIN "
      "INSERT INTO update_log (ref, model) VALUES (new.result_ref, new.reported_model); END");
  Seed("many", "claimed");
  auto [ok3, lost3, other3] = race([&](int i) {
    // The same name goes into the result and the model, so a log row shows which thread wrote it
    // and whether the model stored with it is that thread's own.
    std::string m = "model-" + std::to_string(i);
    return CompleteTaskWithModel(*store_, ctx_, "many", "committed=true\n\n" + m, m);
  });
  // CompleteTaskWithModel does not refuse a done task, so all eight succeed one after another.
  EXPECT_EQ(ok3, kThreads);
  auto log = db().Query("SELECT ref, model FROM update_log ORDER BY n");
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->size(), static_cast<size_t>(kThreads));
  const std::string first_model = log->front().Text(1);
  // In the first update the result and the model come from the same thread. In later ones only the
  // result changes.
  EXPECT_EQ("committed=true\n\n" + first_model, log->front().Text(0));
  for (const Row& r : *log) EXPECT_EQ(r.Text(1), first_model) << "the first model is kept";
  EXPECT_EQ(Column("many", "reported_model"), first_model);
  // The row ends with the result of the last logged update, so a later completion replaces the
  // result while the model stays with the first.
  EXPECT_EQ(Get("many").ResultRef, log->back().Text(0)) << "the later result wins";

  std::vector<std::string> once_events;
  for (const Event& e : Events()) {
    if (e.TaskID == "once" || e.TaskID == "rev") once_events.push_back(e.TaskID);
  }
  // One event for once and one for rev: the losers of those races appended none. The events of
  // many are left out because all its completions count.
  EXPECT_EQ(once_events.size(), 2u);
}

}  // namespace
}  // namespace zk::store

namespace zk::store {
namespace {

TEST_F(TasksTest, FailLiveTaskKeepsTheFirstReason) {
  Seed("q", "queued");
  // A queued task counts as live. This first call stores the reason and revokes the token, just as
  // FailTask would.
  ASSERT_TRUE(FailLiveTask(*store_, ctx_, "q", "first", "").has_value());
  EXPECT_EQ(Get("q").ResultRef, "first");
  EXPECT_TRUE(TokenRevoked("q"));
  // q is failed by now and d is seeded as done inside the loop, so both ended states are tried.
  for (const char* id : {"q", "d"}) {
    if (std::string(id) == "d") Seed("d", "done", "fine");
    auto again = FailLiveTask(*store_, ctx_, id, "second", "");
    ASSERT_FALSE(again.has_value()) << id;
    EXPECT_TRUE(base::Is(again.error(), ErrTaskTerminal())) << id;
  }
  EXPECT_EQ(Get("q").ResultRef, "first");
  EXPECT_EQ(Get("d").ResultRef, "fine");
  int failed_events = 0;
  for (const Event& e : Events()) failed_events += e.Kind == "task.failed" ? 1 : 0;
  // Two refused calls came after the first success, and neither may add an event.
  EXPECT_EQ(failed_events, 1);
  auto missing = FailLiveTask(*store_, ctx_, "nope", "x", "");
  // An unknown id is reported as no rows and not as an ended task.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
}

TEST_F(TasksTest, ListingSkippingUndecodablePassesOverABadRow) {
  Seed("a", "queued");
  Seed("bad", "queued");
  Seed("c", "queued");
  Exec("UPDATE tasks SET context_refs = '[not json' WHERE id = 'bad'");
  // The control: the plain listing fails as a whole on the row that the next call passes over.
  EXPECT_FALSE(ListTasks(*store_, ctx_, TaskFilter{"queued", "", ""}).has_value());
  auto got = ListTasksSkippingUndecodable(*store_, ctx_, TaskFilter{"queued", "", ""});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Tasks.size(), 2u);
  // The rows on both sides of the bad one are returned, so reading went on after the failure.
  EXPECT_EQ(got->Tasks[0].ID, "a");
  EXPECT_EQ(got->Tasks[1].ID, "c");
  ASSERT_EQ(got->Skipped.size(), 1u);
  // The id is known although the row as a whole could not be decoded, and the stored error keeps
  // the "scan task" wording that a failing listing uses.
  EXPECT_EQ(got->Skipped[0].ID, "bad");
  EXPECT_THAT(got->Skipped[0].Err.Message(), HasSubstr("scan task"));
}

}  // namespace
}  // namespace zk::store
