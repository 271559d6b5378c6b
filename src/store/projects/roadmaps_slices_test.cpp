/*
 * These tests cover slices from plain validation up to starting an item as a task. The first group
 * calls the validation, cycle search and brief functions directly, without a store. The rest run
 * on a fixture with a fresh roadmap: they store slices, start items and read items and tasks back.
 * Many compare whole error messages, so a change of wording in the code needs the same change
 * here. The last two cover timing: racing starts must share one task, and a link to a missing task
 * must give up after a bounded wait.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <set>
#include <thread>

#include "config/tags.h"
#include "store/projects/roadmaps.h"
#include "store/projects/roadmaps_internal.h"
#include "store/store_internal.h"
#include "store/tasks/tasks.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

namespace json = base::json;
using wire::RoadmapItem;
using wire::Slice;
using wire::StrList;

// Must stay equal to the format text in ValidateSlice, placeholder included.
const char kDifficultyProblem[] =
    "difficulty %d is outside 0-100 (0 means any worker; 1-100 is the minimum capability tier)";

// Fills in the placeholder by replacing its two characters, so 101 gives "difficulty 101 is
// outside 0-100 ...". The text must contain "%d", or replace would throw for a position out of
// range.
std::string DifficultyProblem(int d) {
  std::string s = kDifficultyProblem;
  return s.replace(s.find("%d"), 2, std::to_string(d));
}

// Covers both ends of the range and the first value beyond each: 0 and 100 pass, -1 and 101 do
// not. Strictness passes at 1 and is refused at 0, where the range check alone has nothing to say.
TEST(ValidateSliceTest, DifficultyAndStrictness) {
  const std::string strict_problem =
      "strict routing needs a difficulty: with difficulty 0 the complexity gate admits every worker before it "
      "consults strictness, so a strict slice at tier 0 is not strict, it is unrouted (set a difficulty, or clear "
      "strict)";
  struct Case {
    int64_t difficulty;
    bool strict;
    std::string err;
    // clang-format off
  } cases[] = {
      {0, false, ""},
      {100, false, ""},
      {1, true, ""},
      {101, false, "1 invalid slice field(s):\n  " + DifficultyProblem(101)},
      {-1, false, "1 invalid slice field(s):\n  " + DifficultyProblem(-1)},
      {0, true, "1 invalid slice field(s):\n  " + strict_problem},
  };
  // clang-format on
  for (const auto& c : cases) {
    Slice s;
    s.Difficulty = c.difficulty;
    s.Strict = c.strict;
    auto got = ValidateSlice(s);
    // An empty expected message marks a slice that has to be accepted.
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << c.difficulty << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.difficulty;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Problems appear in the order of the checks: difficulty, tags, risk flags. The two counts are
// separate: three fields are wrong, and the third reports its own count of one, since "auth" is a
// valid flag and only "bogus" is refused.
TEST(ValidateSliceTest, ProblemsAreCollectedInOrder) {
  Slice s;
  s.Difficulty = 101;
  s.Tags = {"nope:x"};
  s.RiskFlags = {"auth", "bogus"};
  auto got = ValidateSlice(s);
  ASSERT_FALSE(got.has_value());
  // Asking ValidateTags for its own message keeps this test independent of how that function words
  // it.
  std::string tag_problem = config::ValidateTags({"nope:x"}).error().Message();
  EXPECT_EQ(got.error().Message(),
            "3 invalid slice field(s):\n  " + DifficultyProblem(101) + "\n  " + tag_problem +
                "\n  1 invalid risk flag(s): risk flag \"bogus\": not one of schema, auth, security, credentials, "
                "release, public-api, migration");
}

// Each list gets input that shows its own rule, so that swapping one clean-up for another would
// make the test fail.
TEST(ValidateSliceTest, NormalisesEveryList) {
  Slice s;
  s.Pipeline = " execute-review ";
  s.Tags = {"stage:review", "go", "stage:review"};
  s.RiskFlags = {"auth", " auth ", "risk:auth", "schema"};
  s.Deps = {" b ", "a", "", "b"};
  s.Files = {"x.cpp", " x.cpp", "  "};
  s.DoneChecks = {" tests pass ", "", "tests pass"};
  auto got = ValidateSlice(s);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Pipeline, " execute-review ");  // stored as passed
  // "go" gains its group and becomes "language:go", the repeated tag is dropped, and the result is
  // not in the order of the input.
  EXPECT_EQ(got->Tags, (StrList{"language:go", "stage:review"}));
  // Three spellings of "auth" count as one flag.
  EXPECT_EQ(got->RiskFlags, (StrList{"auth", "schema"}));
  // "b" comes first because its first occurrence did; sorting would give a, b.
  EXPECT_EQ(got->Deps, (StrList{"b", "a"}));
  EXPECT_EQ(got->Files, (StrList{"x.cpp"}));
  // Unlike files and dependencies, equal done checks both survive once trimmed.
  EXPECT_EQ(got->DoneChecks, (StrList{"tests pass", "tests pass"}));
}

// The expected list begins and ends with the node where the cycle closes. The cases include a
// cycle that leaves out the start, a node depending on itself, a shared dependency reached by two
// routes, and a dependency that is not a key of the graph.
TEST(FindDepCycleTest, ReportsTheCycleFromWhereItCloses) {
  struct Case {
    std::map<std::string, StrList> graph;
    std::string start;
    std::optional<StrList> want;
    // clang-format off
  } cases[] = {
      {{{"a", {"b"}}, {"b", {"a"}}}, "a", StrList{"a", "b", "a"}},
      {{{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}, "a", StrList{"b", "c", "b"}},  // not through the start
      {{{"a", {"a"}}}, "a", StrList{"a", "a"}},
      {{{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}}, "a", std::nullopt},  // a diamond
      {{{"a", {"missing"}}}, "a", std::nullopt},
      {{{"a", {"b", "c"}}, {"b", {}}, {"c", {"a"}}}, "a", StrList{"a", "c", "a"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(findDepCycle(c.graph, c.start), c.want) << c.start;
  }
}

// A search that called itself once for each node would be 100000 calls deep here. The same chain
// is searched twice, first open and then with a cycle at its far end, so both outcomes are reached
// at full depth.
TEST(FindDepCycleTest, AVeryLongChainDoesNotExhaustTheStack) {
  const int n = 100000;
  std::map<std::string, StrList> graph;
  // The last node, n99999, depends on n100000, which has no entry yet and so counts as having no
  // dependencies.
  for (int i = 0; i < n; ++i) graph["n" + std::to_string(i)] = {"n" + std::to_string(i + 1)};
  EXPECT_EQ(findDepCycle(graph, "n0"), std::nullopt);
  // Now n100000 points back to n99999. The answer has three entries, although the path is over
  // 100000 nodes long when the cycle is found.
  graph["n" + std::to_string(n)] = {"n" + std::to_string(n - 1)};
  EXPECT_EQ(findDepCycle(graph, "n0"),
            (StrList{"n" + std::to_string(n - 1), "n" + std::to_string(n), "n" + std::to_string(n - 1)}));
}

TEST(SliceBriefTest, TitleIntentAndDoneChecks) {
  RoadmapItem item;
  item.Title = "Add retries";
  item.Intent = "Retry transient fetch failures";
  item.Slice.DoneChecks = {"unit tests pass", "no new lint warnings"};
  EXPECT_EQ(sliceBrief(item),
            "Add retries\n"
            "\n"
            "Retry transient fetch failures\n"
            "\n"
            "Done checks:\n"
            "- unit tests pass\n"
            "- no new lint warnings");
  // A blank intent and a blank check must take their blank lines and the "Done checks:" heading
  // away with them.
  item.Intent = "  ";
  item.Slice.DoneChecks = {" "};
  EXPECT_EQ(sliceBrief(item), "Add retries");
}

// A slice with a pipeline and, optionally, dependencies.
Slice PipelineSlice(const std::string& pipeline, StrList deps = {}) {
  // The other fields keep their defaults, so difficulty is 0 and strict is off, which
  // ValidateSlice accepts.
  Slice s;
  s.Pipeline = pipeline;
  s.Deps = std::move(deps);
  return s;
}

// Gives each test a roadmap in project "proj" and short helpers around the store calls. The
// helpers check for success themselves, so a test of a refusal calls the store function directly
// or uses Start, which hands back the result unchecked.
class SlicesTest : public testing::StoreTest {
 protected:
  // The base set-up has to come first, because creating the roadmap already uses the store.
  void SetUp() override {
    StoreTest::SetUp();
    auto r = CreateRoadmap(*store_, ctx_, "proj", "plan");
    ASSERT_TRUE(r.has_value());
    roadmap_ = r->ID;
  }
  // The fixed 2 is the priority that the started task is later expected to carry. Passing a
  // roadmap id places the item elsewhere, even in a roadmap that does not exist.
  std::string Item(const std::string& title, const std::string& roadmap = "") {
    auto it = AddRoadmapItem(*store_, ctx_, roadmap.empty() ? roadmap_ : roadmap, title, "", 2, "planned");
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one; a failure yields an empty id instead.
    EXPECT_TRUE(it.has_value()) << it.error().Message();
    return it ? it->ID : "";
  }
  void SetSlice(const std::string& id, const Slice& slice) {
    auto r = SetRoadmapItemSlice(*store_, ctx_, id, slice);
    // ASSERT leaves only this helper, so the calling test goes on after a failure here.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  RoadmapItem Read(const std::string& id) {
    auto it = GetRoadmapItem(*store_, ctx_, id);
    EXPECT_TRUE(it.has_value() && it->has_value());
    // A failed or empty read gives a default item, so the comparison in the test fails instead of
    // dereferencing nothing.
    return it && *it ? **it : RoadmapItem{};
  }
  Result<std::string> Start(const std::string& id, const base::Context& ctx = base::Context()) {
    return CreateTaskFromRoadmapItem(*store_, ctx, id, {"can-execute"});
  }

  std::string roadmap_;
};

// The first write shows that the normalised form is what gets stored; the second shows that a
// later slice is not merged with the earlier one.
TEST_F(SlicesTest, ASliceIsStoredNormalisedAndReplacedWhole) {
  std::string dep = Item("dep"), id = Item("item");
  Slice s;
  s.Pipeline = "execute-review";
  s.Difficulty = 60;
  s.Strict = true;
  // The same id twice, once with spaces, must be stored once. It also has to be trimmed before the
  // membership check, or the padded form would not be found in the roadmap.
  s.Deps = {" " + dep + " ", dep};
  s.Files = {"src/a.cpp"};
  s.DoneChecks = {" tests pass "};
  s.RiskFlags = {"risk:auth"};
  s.Tags = {"go"};
  SetSlice(id, s);
  EXPECT_EQ(*json::Marshal(Read(id).Slice),
            "{\"pipeline\":\"execute-review\",\"difficulty\":60,\"strict\":true,\"deps\":[\"" + dep +
                "\"],\"files\":[\"src/a.cpp\"],\"doneChecks\":[\"tests pass\"],\"riskFlags\":[\"auth\"],"
                "\"tags\":[\"language:go\"]}");
  // Only files are set, so the pipeline, difficulty, dependencies and the rest must be gone
  // afterwards. Fields at their defaults are left out of the JSON, which makes the expected text
  // this short.
  Slice only;
  only.Files = {"b.cpp"};
  SetSlice(id, only);
  EXPECT_EQ(*json::Marshal(Read(id).Slice), "{\"files\":[\"b.cpp\"]}");
}

// Each kind of refusal is tried on items whose slices are known, and the slices are read back at
// the end. The unknown pipeline case differs from a defined name in letter case only, so it also
// shows that the lookup is case-sensitive.
TEST_F(SlicesTest, ARefusedSliceChangesNothing) {
  std::string other_roadmap = CreateRoadmap(*store_, ctx_, "proj", "other")->ID;
  std::string a = Item("a"), b = Item("b"), foreign = Item("x", other_roadmap);
  // This slice has two jobs: its dependency on a is what the last case turns into a cycle, and its
  // file shows whether a refused write got through.
  Slice kept = PipelineSlice("", {a});
  kept.Files = {"kept"};
  SetSlice(b, kept);
  Slice too_hard;
  too_hard.Difficulty = 101;
  auto with_deps = [](StrList deps) { return PipelineSlice("", std::move(deps)); };
  struct Case {
    std::string item;
    Slice slice;
    std::string err;
    // clang-format off
  } cases[] = {
      {"nope", {}, "no such roadmap item \"nope\""},
      {b, too_hard, "1 invalid slice field(s):\n  " + DifficultyProblem(101)},
      {b, PipelineSlice("Execute-Review"),
       "unknown pipeline \"Execute-Review\": the pipelines defined on this coordinator are: bench, draft-review, "
       "execute-review, plan-execute, plan-execute-shared, solo, solo-human"},
      {b, with_deps({b}), "1 invalid dependenc(ies): \"" + b + "\" is the item itself"},
      {b, with_deps({foreign}), "1 invalid dependenc(ies): \"" + foreign + "\" is not an item of roadmap " + roadmap_},
      {b, with_deps({"ghost", b}),
       "2 invalid dependenc(ies): \"ghost\" is not an item of roadmap " + roadmap_ + "; \"" + b +
           "\" is the item itself"},
      {a, with_deps({b}), "these dependencies close a cycle, which no ordering can satisfy: " + a + " -> " + b +
                              " -> " + a},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = SetRoadmapItemSlice(*store_, ctx_, c.item, c.slice);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // Checked once after all cases, since a write by one of them would still show here unless a
  // later one undid it.
  EXPECT_EQ(*json::Marshal(Read(b).Slice), "{\"deps\":[\"" + a + "\"],\"files\":[\"kept\"]}");
  EXPECT_EQ(*json::Marshal(Read(a).Slice), "{}");
}

// Follows one item through its life: refused while its dependency has no task, started, started
// again with the same answer, and given a new task after the first has failed.
TEST_F(SlicesTest, StartingAnItemMakesItsExecuteTaskOnce) {
  std::string dep = Item("Prepare"), id = Item("Add retries");
  RoadmapItemUpdate intent;
  intent.Intent = "Retry transient fetch failures";
  ASSERT_TRUE(UpdateRoadmapItem(*store_, ctx_, id, intent).has_value());
  // The dependency runs on a different pipeline, so the final count by pipeline sees just the
  // tasks of the main item.
  SetSlice(dep, PipelineSlice("solo"));
  Slice full = PipelineSlice("execute-review", {dep});
  full.Difficulty = 45;
  full.Strict = true;
  full.Files = {"fetch.cpp"};
  full.DoneChecks = {"unit tests pass"};
  full.RiskFlags = {"auth"};
  full.Tags = {"area:api"};
  SetSlice(id, full);

  auto refused = Start(id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "1 dependenc(ies) have no task yet, so this task's ordering cannot be expressed — start them first: " +
                dep + " (Prepare)");
  // The refusal comes before the claim, so no link may be left behind.
  EXPECT_EQ(Read(id).TaskID, "");

  auto dep_task = Start(dep);
  ASSERT_TRUE(dep_task.has_value()) << dep_task.error().Message();
  auto task_id = Start(id);
  ASSERT_TRUE(task_id.has_value()) << task_id.error().Message();
  EXPECT_EQ(Read(id).TaskID, *task_id);
  wire::Task t = Get(*task_id);
  EXPECT_EQ(t.Type + "|" + t.Pipeline + "|" + t.Project + "|" + t.Status, "execute|execute-review|proj|queued");
  EXPECT_EQ(t.Brief, "Add retries\n\nRetry transient fetch failures\n\nDone checks:\n- unit tests pass");
  EXPECT_EQ(std::make_tuple(t.Priority, t.Complexity, t.TierStrict), std::make_tuple(int64_t{2}, int64_t{45}, true));
  // The task waits for the dependency's task id, not for the id of the roadmap item.
  EXPECT_EQ(t.Deps, StrList{*dep_task});
  EXPECT_EQ(t.ContextRefs, StrList{"fetch.cpp"});
  EXPECT_EQ(t.RequiredCaps, StrList{"can-execute"});
  // The risk flag arrives as a tag with its prefix, behind the slice's own tag.
  EXPECT_EQ(t.Tags, (StrList{"area:api", "risk:auth"}));

  EXPECT_EQ(Start(id).value_or(""), *task_id);  // the live task
  // Failing the task is what allows a replacement: the next start clears the link, asks for
  // another try and creates a new task.
  ASSERT_TRUE(FailTask(*store_, ctx_, *task_id, "broke").has_value());
  auto replaced = Start(id);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
  EXPECT_NE(*replaced, *task_id);
  EXPECT_EQ(Read(id).TaskID, *replaced);
  // Two tasks remain, the failed one and its replacement, so the repeated start in between created
  // none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE pipeline = 'execute-review'"), 2);
}

// The first three items are refused while the task is being put together, before the claim. The
// last gets as far as the claim and fails in CreateTask, so it covers the undoing of the link.
TEST_F(SlicesTest, StartsThatCannotCreateATaskLeaveTheItemUnlinked) {
  std::string bare = Item("bare"), orphan = Item("orphan", "no-roadmap"), gone = Item("gone"), dangling = Item("d");
  SetSlice(orphan, PipelineSlice("solo"));
  SetSlice(dangling, PipelineSlice("solo", {gone}));
  // Removed after the slice was stored, because SetRoadmapItemSlice would refuse a dependency that
  // is not in the roadmap.
  ASSERT_TRUE(RemoveRoadmapItem(*store_, ctx_, gone).has_value());
  std::string capless = Item("capless");
  SetSlice(capless, PipelineSlice("solo"));
  struct Case {
    std::string item;
    StrList caps;
    std::string err_prefix;
    // clang-format off
  } cases[] = {
      {bare, {}, "roadmap item \"" + bare + "\" has no pipeline, so its task would have no repo to run in; "
                 "nothing was created. Set one with `zelto roadmap item slice " + bare + " --pipeline <name>`"},
      {orphan, {}, "roadmap item \"" + orphan + "\" belongs to unknown roadmap \"no-roadmap\""},
      {dangling, {}, "dependency \"" + gone + "\" of item \"" + dangling + "\" no longer exists"},
      {capless, {"can-fly"}, "create task from roadmap item \"" + capless + "\": "},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = CreateTaskFromRoadmapItem(*store_, ctx_, c.item, c.caps);
    ASSERT_FALSE(got.has_value()) << c.item;
    // Only the beginning is compared, as the end of the last message comes from CreateTask.
    EXPECT_TRUE(got.error().Message().starts_with(c.err_prefix)) << got.error().Message();
    EXPECT_EQ(Read(c.item).TaskID, "");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

// One thread wins the claim; the others find its link and must return the same id, waiting if the
// task is not there yet. None of them may see an error.
TEST_F(SlicesTest, ConcurrentStartsCreateOneTask) {
  std::string id = Item("once");
  SetSlice(id, PipelineSlice("solo"));
  const int kThreads = 8;
  // Sized in advance, with one slot for each thread, so the threads write to different elements
  // and need no lock. The results are read after the joins.
  std::vector<std::string> ids(kThreads);
  std::vector<std::string> errs(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until all eight have arrived, so that the starts overlap instead of
      // running one after another.
      start.arrive_and_wait();
      auto got = Start(id);
      if (got) {
        ids[i] = *got;
      } else {
        errs[i] = got.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errs) EXPECT_EQ(e, "");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(Read(id).TaskID, ids[0]);
}

// A link to a task that does not exist looks the same as a claim whose task is still being
// created, so the start has to wait before it can refuse.
TEST_F(SlicesTest, AWedgedLinkFailsAfterEightTries) {
  std::string id = Item("wedged");
  SetSlice(id, PipelineSlice("solo"));
  RoadmapItemUpdate ghost;
  ghost.TaskID = "ghost";
  ASSERT_TRUE(UpdateRoadmapItem(*store_, ctx_, id, ghost).has_value());
  auto began = std::chrono::steady_clock::now();
  auto got = Start(id);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "roadmap item \"" + id +
                "\" is linked to task ghost, which does not exist after 8 attempts over 127ms — "
                "refusing to return an id that names no task. Either a create is wedged, or the link is stale and its "
                "taskId must be cleared by hand");
  // The lower bound is the sum of the seven waits, 1 to 64 ms. The upper one is generous so that a
  // slow machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(127));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);

  // A caller that goes away ends the waiting: the answer is its cancel,
  // not the eight attempts' refusal above.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled before the call. Whether the first try or the wait after it notices, the error must
  // be the cancellation.
  cancel();
  began = std::chrono::steady_clock::now();
  auto cancelled = Start(id, ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled())) << cancelled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zk::store
