/*
 * Checks cadence parsing on its own and the recurring templates against a real store. Rows are
 * written partly through the store's functions and partly with plain SQL, which allows NULL
 * columns and task pipelines of any shape. The template tests cover replacement, defaults and
 * missing ids; the last test sets up tasks with look-alike pipelines and counts and lists them by
 * template.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "store/tasks/recurring.h"

#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::RecurringEntry;
using wire::StrList;

TEST(CadenceDurationTest, Grammar) {
  using std::chrono::hours;
  // An empty err marks a cadence that must be accepted; otherwise want is not looked at and the
  // message must match in full.
  struct Case {
    std::string cadence;
    hours want;
    std::string err;
    // clang-format off
  } cases[] = {
      {"@HOURLY", hours(1), ""},
      {"@daily", hours(24), ""},
      {"  09:30 Daily  ", hours(24), ""},
      {"every 6h", hours(6), ""},
      {"Every 12H", hours(12), ""},
      {"every 0h", hours(0), "cadence \"every 0h\": invalid hour count"},
      {"every h", hours(0), "cadence \"every h\": invalid hour count"},
      {"every six h", hours(0), "cadence \"every six h\": invalid hour count"},
      {"every -2h", hours(0), "cadence \"every -2h\": invalid hour count"},
      {"weekly", hours(0), "unparseable cadence \"weekly\": accepted: @hourly, @daily, HH:MM daily, every <N>h"},
      {"30m", hours(0), "unparseable cadence \"30m\": accepted: @hourly, @daily, HH:MM daily, every <N>h"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The accepted cases mix letter case and outer spaces, so they also cover the clean-up before
    // the forms are compared. "09:30 Daily" gives 24 hours whatever its clock time.
    auto got = CadenceDuration(c.cadence);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.cadence << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.cadence;
    } else {
      ASSERT_FALSE(got.has_value()) << c.cadence;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

using RecurringTest = testing::StoreTest;

// Uses one id throughout: a refused template, then a stored one, then its replacement.
TEST_F(RecurringTest, UpsertReplacesEveryColumnAndRefusesABadCadence) {
  RecurringEntry e;
  e.ID = "r1";
  e.Brief = "nightly sweep";
  e.Cadence = "every 0h";
  auto bad = UpsertRecurring(*store_, ctx_, e);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "recurring \"r1\": cadence \"every 0h\": invalid hour count");
  // The refusal comes before the insert, so the table is still empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recurring"), 0);

  e.Cadence = "@daily";
  // These fields get values other than their defaults, so that the second upsert can be seen to
  // reset them.
  e.Priority = 2;
  e.RequiredCaps = {"can-execute"};
  e.TierStrict = true;
  e.Schedule = "mon-fri";
  e.PileupPolicy = "queue";
  e.LastMinted = 77;
  e.Enabled = true;
  ASSERT_TRUE(UpsertRecurring(*store_, ctx_, e).has_value());
  auto got = GetRecurring(*store_, ctx_, "r1");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // No project was set, so the upsert filled one in.
  EXPECT_EQ(got->Project, "default");
  EXPECT_EQ(got->RequiredCaps, StrList{"can-execute"});
  EXPECT_TRUE(got->TierStrict);
  EXPECT_EQ(got->LastMinted, 77);

  // A fresh entry with the same id and hardly any fields, so each value left over from the first
  // would show.
  RecurringEntry again;
  again.ID = "r1";
  again.Cadence = "every 6h";
  again.Project = "p";
  ASSERT_TRUE(UpsertRecurring(*store_, ctx_, again).has_value());
  got = GetRecurring(*store_, ctx_, "r1");
  ASSERT_TRUE(got.has_value());
  // Compares the whole record at once. lastMinted has gone from 77 to 0 and enabled is false.
  // pileupPolicy stays "" because the default 'skip' replaces only NULL, not an empty text.
  EXPECT_EQ(*base::json::Marshal(*got),
            R"({"id":"r1","brief":"","type":"","project":"p","priority":0,"requiredCaps":[],"complexity":0,)"
            R"("tierStrict":false,"cadence":"every 6h","pileupPolicy":"","lastMinted":0,"enabled":false})");
}

TEST_F(RecurringTest, NullColumnsReadAsTheirDefaults) {
  // Row b holds the NULLs and row a holds set values, with b inserted first. A tier_strict of 2
  // checks that any nonzero number reads as true.
  Exec(
      "INSERT INTO recurring (id, brief, cadence, tier_strict, schedule, pileup_policy, last_minted, enabled) "
      "VALUES ('b', 'x', '@hourly', NULL, NULL, NULL, NULL, NULL), ('a', 'y', '@daily', 2, 's', 'replace', 5, 0)");
  auto list = ListRecurring(*store_, ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const RecurringEntry& a = (*list)[0];
  const RecurringEntry& b = (*list)[1];
  // The list is sorted by id, so a comes first although it was inserted second.
  EXPECT_EQ(a.ID + b.ID, "ab");
  // A NULL enabled reads as true: such a template counts as switched on, unlike one stored with 0.
  EXPECT_EQ(std::make_tuple(b.TierStrict, b.Schedule, b.PileupPolicy, b.LastMinted, b.Enabled),
            std::make_tuple(false, std::string(), std::string("skip"), int64_t{0}, true));
  EXPECT_EQ(std::make_tuple(a.TierStrict, a.Schedule, a.PileupPolicy, a.LastMinted, a.Enabled),
            std::make_tuple(true, std::string("s"), std::string("replace"), int64_t{5}, false));

  ASSERT_TRUE(SetRecurringLastMinted(*store_, ctx_, "b", 900).has_value());
  EXPECT_EQ(GetRecurring(*store_, ctx_, "b")->LastMinted, 900);
  // Both calls must report a missing id with the same cause, though one is an UPDATE that fails no
  // query and the other a lookup that finds nothing.
  struct Case {
    Error err;
    std::string want;
    // clang-format off
  } cases[] = {
      {SetRecurringLastMinted(*store_, ctx_, "nope", 1).error(),
       "set recurring last_minted \"nope\": sql: no rows in result set"},
      {GetRecurring(*store_, ctx_, "nope").error(), "get recurring \"nope\": sql: no rows in result set"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_TRUE(base::Is(c.err, base::ErrNoRows()));
    EXPECT_EQ(c.err.Message(), c.want);
  }
}

TEST_F(RecurringTest, InstancesMatchTheirTemplateOnly) {
  // t1 to t3 belong to a_b, t2 in capitals. t4 would match if _ were a wildcard, t5 and t6 hold a
  // backslash and a percent sign, and t7 is no recurring task.
  Exec(
      "INSERT INTO tasks (id, brief, pipeline, status, required_caps, deps, context_refs, created, updated, "
      "project, tags) VALUES "
      "('t1', 'b1', 'recurring:a_b', 'queued', '[\"can-execute\"]', '[]', '[]', 1, 2, 'p', '[\"area:api\"]'), "
      "('t2', 'b2', 'RECURRING:A_B', 'claimed', '[]', '[]', '[]', 1, 2, 'p', ''), "
      "('t3', 'b3', 'recurring:a_b', 'done', '[]', '[]', '[]', 1, 2, 'p', ''), "
      "('t4', 'b4', 'recurring:aXb', 'queued', '[]', '[]', '[]', 1, 2, 'p', ''), "
      "('t5', 'b5', 'recurring:a\\b', 'blocked', '[]', '[]', '[]', 1, 2, 'p', ''), "
      "('t6', 'b6', 'recurring:a%', 'queued', '[]', '[]', '[]', 1, 2, 'p', ''), "
      "('t7', 'b7', 'execute-review', 'queued', '[]', '[]', '[]', 1, 2, 'p', '')");
  using V = std::vector<std::string>;
  // "a%" in status queued must give 1; unescaped it would also match t1 and t4 and give 3. "A_B"
  // finds t2, and would find t1 as well if the status allowed it, since LIKE ignores case here.
  struct Case {
    std::string id;
    V statuses;
    int64_t want;
    // clang-format off
  } cases[] = {
      {"a_b", {"queued"}, 1},  // not aXb's
      {"a_b", {"queued", "claimed", "done"}, 3},
      {"a_b", {}, 0},
      {"a%", {"queued"}, 1},
      {"a\\b", {"blocked"}, 1},
      {"A_B", {"claimed"}, 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto n = CountRecurringInstances(*store_, ctx_, c.id, c.statuses);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.id << " " << c.statuses.size();
  }
  // Counts over all templates: t1, t4 and t6 are queued, while t7 is queued too but has another
  // pipeline.
  EXPECT_EQ(*CountTaskInstances(*store_, ctx_, {"queued"}), 3);
  EXPECT_EQ(*CountTaskInstances(*store_, ctx_, {}), 0);

  auto open = ListUnfinishedRecurringInstances(*store_, ctx_, "a_b");
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  V ids;
  for (const wire::Task& t : *open) ids.push_back(t.ID + " " + t.Status);
  // The list comes in no set order, so the ids are sorted before the comparison. t3 is missing
  // because it is done.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (V{"t1 queued", "t2 claimed"}));
  // Picks t1 from either position, for the same reason.
  const wire::Task& t1 = (*open)[0].ID == "t1" ? (*open)[0] : (*open)[1];
  EXPECT_EQ(t1.RequiredCaps, StrList{"can-execute"});
  EXPECT_EQ(t1.Tags, StrList{"area:api"});
  EXPECT_EQ(t1.Brief + " " + t1.Project + " " + std::to_string(t1.Updated), "b1 p 2");
}

}  // namespace
}  // namespace zk::store
