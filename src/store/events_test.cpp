/*
 * Exercises the event log and the ledger against a database that the fixture provides as store_.
 * The tests write and read back through the public calls, and go to the database handle itself
 * where they need an open transaction, a deleted row or a column's raw value. They pin down
 * numbering that survives deletes, appends that share the fate of their transaction, refusal under
 * a cancelled context, and ledger rows whose local flag may be true, false or unset.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/events.h"
#include "store/events_internal.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;
using wire::LedgerEntry;

TEST_F(StoreTest, EventLogIsNumberedAndResumable) {
  EXPECT_EQ(*MaxEventID(*store_, ctx_), 0);
  ASSERT_TRUE(AppendEvent(*store_, ctx_, "task.created", "t1", "", "execute").has_value());
  ASSERT_TRUE(AppendEvent(*store_, ctx_, "worker.heartbeat", "", "w1", "idle").has_value());
  auto all = EventsSince(*store_, ctx_, 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Kind, "task.created");
  EXPECT_EQ((*all)[0].Data, "execute");
  EXPECT_EQ((*all)[1].WorkerID, "w1");
  int64_t max = *MaxEventID(*store_, ctx_);
  EXPECT_EQ(max, (*all)[1].ID);
  // The bound is exclusive: asking from the newest ID returns nothing.
  EXPECT_TRUE(EventsSince(*store_, ctx_, max)->empty());

  // Ids are never reused, even after the newest row is gone.
  Exec("DELETE FROM events WHERE id = ?", {max});
  ASSERT_TRUE(AppendEvent(*store_, ctx_, "k", "", "", "").has_value());
  // Numbering from the highest remaining row would hand out max again here.
  EXPECT_GT(*MaxEventID(*store_, ctx_), max);
}

TEST_F(StoreTest, AppendEventInsideATransactionRollsBackWithIt) {
  {
    // Nothing commits this transaction, so leaving the block drops it together with the event.
    auto tx = db().Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(appendEventOn(**tx, unixNow(*store_), "endpoint.hosted", "", "w", "x").has_value());
  }
  EXPECT_EQ(*MaxEventID(*store_, ctx_), 0);
}

TEST_F(StoreTest, CancelledContextIsRefused) {
  auto [c, cancel] = base::WithTimeout(base::Context(), std::chrono::hours(1));
  // The deadline is an hour away, so the refusal below can only come from this call.
  cancel();
  auto r = AppendEvent(*store_, c, "k", "", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCanceled()));
}

TEST_F(StoreTest, LedgerRowsKeepTheLocalFlagThreeWays) {
  // Rows without a time take the adding store's clock.
  base::FakeClock clock(1700000000);
  // A second store on the same file: it writes with the fake clock, and store_ reads the rows
  // back.
  auto clocked = Store::Open(DbPath(), clock);
  ASSERT_TRUE(clocked.has_value()) << clocked.error().Message();
  LedgerEntry a;
  a.TaskID = "t";
  a.Stage = "draft";
  a.TokensIn = -5;  // stored as given
  a.Cost = 0.25;
  LedgerEntry b = a;
  b.Ts = 10;
  b.Local = false;
  LedgerEntry c = a;
  c.Ts = 20;
  c.Local = true;
  LedgerEntry other;  // empty task id is accepted
  for (const auto& e : {a, b, c, other}) ASSERT_TRUE(AddLedger(**clocked, ctx_, e).has_value());

  auto rows = LedgerForTask(*store_, ctx_, "t");
  ASSERT_TRUE(rows.has_value());
  // The fourth entry has an empty task id and stays out. The rest return by time, 10, 20,
  // 1700000000, so a, added first, comes last.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Ts, 10);
  EXPECT_EQ((*rows)[0].Local, std::optional<bool>(false));
  EXPECT_EQ((*rows)[1].Local, std::optional<bool>(true));
  EXPECT_EQ((*rows)[2].Ts, 1700000000);
  EXPECT_EQ((*rows)[2].Local, std::nullopt);
  // Read within the bounds of a row, while the column keeps what was given.
  EXPECT_EQ((*rows)[2].TokensIn, 0);
  // Plain SQL skips the bounds applied by the ledger reader and shows the stored values.
  auto raw = db().QueryRow("SELECT local, tokens_in FROM ledger WHERE ts = 1700000000 AND task_id = 't'");
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->IsNull(0));
  EXPECT_EQ(raw->Int(1), -5);
  EXPECT_TRUE(LedgerForTask(*store_, ctx_, "none")->empty());
}

}  // namespace
}  // namespace zk::store
