/*
 * Checks how roadmaps and their ordered items are stored: appending, moving, partial updates,
 * removal, concurrent adds and the query plans behind the lists. The ordering tests insert items
 * by SQL at chosen positions, call MoveRoadmapItem, then read the list back as "id@position"
 * strings, so both the order and the stored numbers are compared. Calls return either a value or
 * an error, and refusals are matched on their exact message. A move must fail without trace, while
 * an add that loses a race reports the UNIQUE violation to its caller.
 */
#include "store/projects/roadmaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

class RoadmapsTest : public testing::ClockedStoreTest {
 protected:
  // The clock starts at 7000, which the first test reads back as the first roadmap's creation
  // time; one second later its items carry 7001.
  RoadmapsTest() : ClockedStoreTest(7000) {}
  std::string NewRoadmap(const std::string& project = "p") {
    auto r = CreateRoadmap(*store_, ctx_, project, "plan");
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value. After a failure the test goes on with an empty ID.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->ID : "";
  }
  // Items at the given positions, named by their title.
  void Place(const std::string& roadmap, const std::vector<std::pair<std::string, int64_t>>& items) {
    for (const auto& [id, pos] : items)
      Exec("INSERT INTO roadmap_items (id, roadmap_id, title, position) VALUES (?, ?, ?, ?)", {id, roadmap, id, pos});
  }
  // "id@position" in list order.
  std::vector<std::string> Order(const std::string& roadmap) {
    std::vector<std::string> out;
    auto items = ListRoadmapItems(*store_, ctx_, roadmap);
    EXPECT_TRUE(items.has_value()) << items.error().Message();
    // A failed listing yields an empty vector here, so the caller's comparison fails as well
    // instead of the loop dereferencing an error.
    for (const auto& it : items.value_or(std::vector<wire::RoadmapItem>{}))
      out.push_back(it.ID + "@" + std::to_string(it.Position));
    return out;
  }
};

using V = std::vector<std::string>;

TEST_F(RoadmapsTest, RoadmapsArePerProjectAndItemsAppendEvery1000) {
  EXPECT_EQ(CreateRoadmap(*store_, ctx_, "", "t").error().Message(), "project is required");
  std::string r1 = NewRoadmap("p");
  // Without this step both roadmaps would be created at 7000, and a list ordered by creation time
  // could return them either way round.
  clock_.Advance(std::chrono::seconds(1));
  std::string r2 = NewRoadmap("p");
  NewRoadmap("q");
  auto list = ListRoadmaps(*store_, ctx_, "p");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID + (*list)[1].ID, r1 + r2);
  EXPECT_EQ(GetRoadmap(*store_, ctx_, r1)->value().Created, 7000);
  // An unknown ID is not an error for the reads: the outer result succeeds and holds an empty
  // optional, or an empty list for the items.
  EXPECT_FALSE(GetRoadmap(*store_, ctx_, "nope")->has_value());
  EXPECT_FALSE(GetRoadmapItem(*store_, ctx_, "nope")->has_value());
  EXPECT_TRUE(ListRoadmapItems(*store_, ctx_, "nope")->empty());

  EXPECT_EQ(AddRoadmapItem(*store_, ctx_, r1, "", "", 3, "planned").error().Message(), "title is required");
  auto a = AddRoadmapItem(*store_, ctx_, r1, "first", "why", 2, "in_progress");
  auto b = AddRoadmapItem(*store_, ctx_, r1, "second", "", 0, "");  // stored as given
  ASSERT_TRUE(a.has_value() && b.has_value());
  // An append goes 1000 past the last position, with an empty roadmap counting as 0: 0 + 1000,
  // then 1000 + 1000.
  EXPECT_EQ(a->Position, 1000);
  EXPECT_EQ(b->Position, 2000);
  auto got = GetRoadmapItem(*store_, ctx_, a->ID);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The whole JSON text is compared, so the key order, the key names and the presence of an empty
  // taskId are fixed too.
  EXPECT_EQ(*base::json::Marshal(**got),
            "{\"id\":\"" + a->ID + "\",\"roadmapId\":\"" + r1 +
                "\",\"title\":\"first\",\"intent\":\"why\",\"priority\":2,\"status\":\"in_progress\","
                "\"position\":1000,\"taskId\":\"\",\"created\":7001}");
  EXPECT_EQ((*GetRoadmapItem(*store_, ctx_, b->ID))->Status, "");
}

// Without a neighbour on one side the item goes 1000 past the end; otherwise it takes the
// midpoint. The front is measured from the lowest position including the moved item's own, so
// moving a from 1000 to the front gives 0. The next neighbour leaves the moved item out: b after
// a, with c at 3000, gives (1000 + 3000) / 2 = 2000. Between 1000 and 1001 no integer is free, so
// the list is renumbered in steps of 1000 before the midpoint 1500 is taken.
TEST_F(RoadmapsTest, MovesKeepTheOrderTheCallerAskedFor) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> items;
    std::vector<std::pair<std::string, std::string>> moves;  // item, after
    // The case below zero matters because C++ division truncates towards zero: (-5000 + -4999) / 2
    // is -4999, the upper neighbour, whereas 1000 and 1001 give 1000, the lower one. Both must
    // count as no room.
    V want;
    // clang-format off
  } cases[] = {
      {"to the front twice", {{"a", 1000}, {"b", 2000}, {"c", 3000}}, {{"c", ""}, {"b", ""}},
       {"b@-1000", "c@0", "a@1000"}},
      {"the first to the front", {{"a", 1000}, {"b", 2000}}, {{"a", ""}}, {"a@0", "b@2000"}},
      {"after the last", {{"a", 1000}, {"b", 2000}}, {{"a", "b"}}, {"b@2000", "a@3000"}},
      {"into a gap", {{"a", 1000}, {"b", 2000}, {"c", 3000}}, {{"c", "a"}}, {"a@1000", "c@1500", "b@2000"}},
      {"behind the item it follows", {{"a", 1000}, {"b", 2000}, {"c", 3000}}, {{"b", "a"}},
       {"a@1000", "b@2000", "c@3000"}},  // the midpoint of a and c
      {"after itself", {{"a", 1000}, {"b", 2000}}, {{"a", "a"}}, {"a@1500", "b@2000"}},
      {"no room: renumbered", {{"a", 1000}, {"b", 1001}, {"c", 5000}}, {{"c", "a"}}, {"a@1000", "c@1500", "b@2000"}},
      {"no room below zero", {{"a", -5000}, {"b", -4999}, {"c", 0}}, {{"c", "a"}}, {"a@1000", "c@1500", "b@2000"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string r = NewRoadmap();
    std::vector<std::pair<std::string, int64_t>> items;
    // The cases share one database and a move names its item by ID alone, so the roadmap's ID is
    // put in front to keep a, b and c distinct between cases.
    for (const auto& [id, pos] : c.items) items.emplace_back(r + id, pos);
    Place(r, items);
    for (const auto& [item, after] : c.moves) {
      // An empty "after" means the front and has to stay empty; with the prefix it would name an
      // item that does not exist.
      auto got = MoveRoadmapItem(*store_, ctx_, r + item, after.empty() ? "" : r + after);
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    }
    V want;
    for (const std::string& w : c.want) want.push_back(r + w);
    EXPECT_EQ(Order(r), want) << c.name;
  }
}

TEST_F(RoadmapsTest, RefusedMovesChangeNothing) {
  std::string r = NewRoadmap(), other = NewRoadmap();
  // The gap of 1 between a and b is needed by the last part, where moving c after a must renumber
  // first.
  Place(r, {{"a", 1000}, {"b", 1001}, {"c", 5000}});
  Place(other, {{"x", 1000}});
  struct Case {
    std::string item, after, err;
    bool not_found;
    // clang-format off
  } cases[] = {
      {"c", "x", "after item belongs to a different roadmap", false},
      {"nope", "a", "move roadmap item \"nope\": sql: no rows in result set", true},
      {"c", "nope", "move roadmap item after \"nope\": sql: no rows in result set", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = MoveRoadmapItem(*store_, ctx_, c.item, c.after);
    ASSERT_FALSE(got.has_value()) << c.item;
    EXPECT_EQ(got.error().Message(), c.err);
    // Checked in both directions: a missing item is a no-rows error, but an item of another
    // roadmap must not look like one.
    EXPECT_EQ(base::Is(got.error(), base::ErrNoRows()), c.not_found);
  }
  // A failure after the renumbering undoes the renumbering too.
  Exec(
      "CREATE TRIGGER refuse_1500 BEFORE UPDATE OF position ON roadmap_items WHEN NEW.position = 1500 "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // Renumbering writes multiples of 1000, which the trigger lets through; the final write of c at
  // 1500 is what it aborts.
  auto failed = MoveRoadmapItem(*store_, ctx_, "c", "a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "move roadmap item: disk says no");
  // The original 1001 and 5000 show that the renumbering was rolled back. This also covers the
  // three refusals above, whose positions were not compared until now.
  EXPECT_EQ(Order(r), (V{"a@1000", "b@1001", "c@5000"}));
}

TEST_F(RoadmapsTest, UpdateSetsOnlyWhatIsGiven) {
  std::string r = NewRoadmap();
  auto item = AddRoadmapItem(*store_, ctx_, r, "title", "intent", 3, "planned");
  ASSERT_TRUE(item.has_value());
  const std::string id = item->ID;
  auto state = [&] {
    auto it = GetRoadmapItem(*store_, ctx_, id)->value();
    return it.Title + "|" + it.Intent + "|" + it.Status + "|" + std::to_string(it.Priority) + "|" + it.TaskID;
  };
  auto update = [](std::string title, std::string status, std::string task, int64_t priority, bool clear) {
    RoadmapItemUpdate u;
    u.Title = std::move(title);
    u.Status = std::move(status);
    u.TaskID = std::move(task);
    u.Priority = priority;
    // An empty TaskID means "leave it", so removing the task needs a flag of its own.
    u.ClearTask = clear;
    return u;
  };
  struct Case {
    RoadmapItemUpdate update;
    std::string want;
    // clang-format off
  } cases[] = {
      {update("", "", "", 0, false), "title|intent|planned|3|"},
      {update("", "done", "t1", 0, false), "title|intent|done|3|t1"},
      {update("new", "", "", -1, false), "new|intent|done|3|t1"},
      {update("", "", "t2", 1, true), "new|intent|done|1|"},  // clearing wins
  };
  // clang-format on
  for (const auto& c : cases) {
    // The cases build on one another: the third expects the status and task that the second one
    // wrote. Empty strings and a priority of 0 or -1 leave the stored value alone.
    ASSERT_TRUE(UpdateRoadmapItem(*store_, ctx_, id, c.update).has_value());
    EXPECT_EQ(state(), c.want);
  }
  // An update with nothing set succeeds even for an unknown ID; one with a field to write reports
  // the missing row.
  EXPECT_TRUE(UpdateRoadmapItem(*store_, ctx_, "nope", {}).has_value());
  auto missing = UpdateRoadmapItem(*store_, ctx_, "nope", update("", "done", "", 0, false));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  EXPECT_EQ(missing.error().Message(), "update roadmap item \"nope\": sql: no rows in result set");
}

TEST_F(RoadmapsTest, RemovingARoadmapWithoutARowDeletesNoItem) {
  std::string r = NewRoadmap();
  Place(r, {{"a", 1000}, {"b", 2000}});
  Place("orphan", {{"o", 1000}});
  ASSERT_TRUE(RemoveRoadmapItem(*store_, ctx_, "a").has_value());
  auto gone = RemoveRoadmapItem(*store_, ctx_, "a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNoRows()));
  EXPECT_EQ(gone.error().Message(), "remove roadmap item \"a\": sql: no rows in result set");

  auto orphan = RemoveRoadmap(*store_, ctx_, "orphan");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(base::Is(orphan.error(), base::ErrNoRows()));
  EXPECT_EQ(orphan.error().Message(), "remove roadmap \"orphan\": sql: no rows in result set");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roadmap_items WHERE roadmap_id = 'orphan'"), 1);

  ASSERT_TRUE(RemoveRoadmap(*store_, ctx_, r).has_value());
  // The item left is the orphan's: a was removed on its own and b went with its roadmap.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roadmap_items"), 1);
  EXPECT_FALSE(GetRoadmap(*store_, ctx_, r)->has_value());
}

TEST_F(RoadmapsTest, RacingAddsFailOnTheUniquePositionAndAreNotRetried) {
  // The read of the last position and the insert are separate statements, so
  // adds racing on one roadmap collide; run rounds until they have.
  const int kThreads = 8, kAdds = 10;
  int failures = 0, successes = 0;
  // Stops after the first round with a collision, or after 50 rounds of 80 adds each.
  for (int round = 0; round < 50 && failures == 0; ++round) {
    std::string r = NewRoadmap();
    std::atomic<int> ok{0};
    // One slot per add, so the threads write without a lock: thread 2's add 3 goes to 2 * 10 + 3 =
    // 23.
    std::vector<Error> errs(kThreads * kAdds);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it. The rest is captured by reference,
      // which holds only because the threads are joined before the round's locals go away.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kAdds; ++i) {
          auto got = AddRoadmapItem(*store_, ctx_, r, "item", "", 3, "planned");
          if (got) {
            ++ok;
          } else {
            errs[t * kAdds + i] = got.error();
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const Error& e : errs) {
      if (!e) continue;
      ++failures;
      // The error carries an "add roadmap item" prefix, yet the SQLite error must still be
      // reachable beneath it, so a caller can recognise the violation.
      const auto* sq = base::As<SqliteError>(e);
      ASSERT_NE(sq, nullptr) << e.Message();
      EXPECT_TRUE(sq->IsUniqueViolation());
      EXPECT_EQ(e.Message(),
                "add roadmap item: UNIQUE constraint failed: roadmap_items.roadmap_id, roadmap_items.position");
    }
    // A refused add leaves no row and a successful one leaves exactly one; the next count shows
    // that no two share a position.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM roadmap_items WHERE roadmap_id = ?", {r}), ok.load());
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT position) FROM roadmap_items WHERE roadmap_id = ?", {r}), ok.load());
    successes += ok.load();
  }
  EXPECT_GT(failures, 0) << "no two adds ever raced";
  EXPECT_GT(successes, 0);
}

TEST_F(RoadmapsTest, ItemsAndRoadmapsAreReadThroughIndexes) {
  struct Case {
    std::string sql, want;
    // clang-format off
  } cases[] = {
      {"SELECT id FROM roadmap_items WHERE roadmap_id = ? ORDER BY position",
       "SEARCH roadmap_items USING INDEX sqlite_autoindex_roadmap_items_2 (roadmap_id=?)"},
      {"SELECT COALESCE(MAX(position), 0) FROM roadmap_items WHERE roadmap_id = ?",
       "SEARCH roadmap_items USING COVERING INDEX sqlite_autoindex_roadmap_items_2 (roadmap_id=?)"},
      {"SELECT MIN(position) FROM roadmap_items WHERE roadmap_id = ? AND id <> ? AND position > ?",
       "SEARCH roadmap_items USING INDEX sqlite_autoindex_roadmap_items_2 (roadmap_id=? AND position>?)"},
      {"SELECT id FROM roadmaps WHERE project = ? ORDER BY created",
       "SEARCH roadmaps USING INDEX idx_roadmaps_project (project=?)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // One placeholder value for each question mark, three for the MIN(position) query; planning
    // does not run the statement.
    Params unbound(std::count(c.sql.begin(), c.sql.end(), '?'));
    auto rows = db().Query("EXPLAIN QUERY PLAN " + c.sql, unbound);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    std::string plan;
    for (const Row& r : *rows) plan += r.Text(3) + "\n";
    EXPECT_NE(plan.find(c.want), std::string::npos) << c.sql << "\n" << plan;
    // SQLite reports a sort as a temporary B-tree, so its absence shows that the rows come out of
    // the index already in order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace zk::store
