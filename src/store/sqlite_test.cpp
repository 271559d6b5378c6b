// The connection layer's cursor: rows stepped one at a time and read in
// place, the connection held while it lives, and statements of the thread
// that holds it still running between steps; and the row reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "store/sqlite.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::TempDirTest;

class CursorTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = std::make_unique<Db>(Path("c.db"));
    ASSERT_TRUE(db_->ExecScript("PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v);").has_value());
    const std::vector<Params> rows = {{1, "one"}, {2, 2.5}, {3, nullptr}, {4, Blob{std::string("b\0y", 3)}}, {5, -7}};
    for (const Params& p : rows) {
      ASSERT_TRUE(db_->Exec("INSERT INTO t (id, v) VALUES (?, ?)", p).has_value());
    }
  }
  void TearDown() override {
    db_.reset();
    TempDirTest::TearDown();
  }
  std::unique_ptr<Db> db_;
};

constexpr const char* kAll = "SELECT id, v FROM t WHERE id >= ? ORDER BY id";

// Whatever the type of a column, the cursor reads it as the whole-result
// row does.
TEST_F(CursorTest, ReadsEachColumnAsTheWholeResultDoes) {
  auto rows = db_->Query(kAll, {1});
  ASSERT_TRUE(rows.has_value());
  auto c = db_->OpenCursor(kAll, {1});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  size_t n = 0;
  for (;;) {
    auto more = c->Next();
    ASSERT_TRUE(more.has_value()) << more.error().Message();
    if (!*more) break;
    ASSERT_LT(n, rows->size());
    const Row& want = (*rows)[n++];
    ASSERT_EQ(c->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(n) + " column " + std::to_string(i));
      EXPECT_EQ(c->Type(i), want[i].type());
      EXPECT_EQ(c->IsNull(i), want.IsNull(i));
      EXPECT_EQ(c->Int(i), want.Int(i));
      EXPECT_EQ(c->Real(i), want.Real(i));
      EXPECT_EQ(c->OptInt(i), want.OptInt(i));
      EXPECT_EQ(c->Text(i), want.Text(i));
      if (want[i].type() == Value::Type::Text || want[i].type() == Value::Type::Blob) {
        EXPECT_EQ(c->TextView(i), want.Text(i));
      }
      EXPECT_EQ(c->Current()[i].Text(), want.Text(i));
    }
  }
  EXPECT_EQ(n, rows->size());
  EXPECT_FALSE(c->IsOpen());
  auto again = c->Next();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

// A reader over the cursor's row reads each kind as one over the whole
// result's row, and counts the columns alike.
TEST_F(CursorTest, RowReaderReadsACursorAsARow) {
  auto rows = db_->Query(kAll, {1});
  ASSERT_TRUE(rows.has_value());
  auto c = db_->OpenCursor(kAll, {1});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  for (const Row& want : *rows) {
    auto more = c->Next();
    ASSERT_TRUE(more.has_value() && *more);
    SCOPED_TRACE(want.Text(0));
    for (int kind = 0; kind < 4; ++kind) {
      RowReader got(*c), row(want);
      EXPECT_EQ(got.Int(), row.Int());
      EXPECT_EQ(got.Type(), row.Type());
      switch (kind) {
        case 0:
          EXPECT_EQ(got.Text(), row.Text());
          break;
        case 1:
          EXPECT_EQ(got.OptInt(), row.OptInt());
          break;
        case 2:
          EXPECT_EQ(got.OptReal(), row.OptReal());
          break;
        case 3:
          EXPECT_EQ(got.Next().Text(), row.Next().Text());
          break;
      }
      EXPECT_TRUE(got.Done().has_value());
      EXPECT_EQ(got.Text(), "");
      EXPECT_EQ(got.Done().error().Message(), "store: 3 columns read of a row of 2");
    }
  }
}

// The holder judges each row with statements of its own, the cursor's own
// text among them, and writes between steps; the cursor goes on undisturbed.
TEST_F(CursorTest, HolderRunsStatementsBetweenSteps) {
  auto c = db_->OpenCursor(kAll, {1});
  ASSERT_TRUE(c.has_value());
  std::vector<int64_t> seen;
  for (;;) {
    auto more = c->Next();
    ASSERT_TRUE(more.has_value()) << more.error().Message();
    if (!*more) break;
    seen.push_back(c->Int(0));
    auto whole = db_->Query(kAll, {c->Int(0)});
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    EXPECT_EQ(whole->size(), 6u - static_cast<size_t>(c->Int(0)));
    auto one = db_->QueryRow("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    ASSERT_TRUE(db_->Exec("UPDATE t SET v = v WHERE id = ?", {c->Int(0)}).has_value());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(CursorTest, HolderCannotBeginATransactionUntilItCloses) {
  auto c = db_->OpenCursor(kAll, {1});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->Next().value_or(false));
  auto tx = db_->Begin();
  ASSERT_FALSE(tx.has_value());
  EXPECT_TRUE(base::Is(tx.error(), ErrConnBusy()));
  c->Close();
  tx = db_->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  EXPECT_TRUE((*tx)->Commit().has_value());
}

// Another thread's statement waits for the cursor, and runs once it closes
// early, before its last row.
TEST_F(CursorTest, OtherThreadsWaitUntilTheCursorCloses) {
  auto c = db_->OpenCursor(kAll, {1});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->Next().value_or(false));
  std::atomic<bool> closed{false};
  std::atomic<bool> ran_after_close{false};
  std::thread other([&] {
    auto r = db_->Exec("INSERT INTO t (id, v) VALUES (6, 'six')");
    ran_after_close = r.has_value() && closed.load();
  });
  // Long enough for the other thread to reach the connection; it must still
  // be waiting when the cursor closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  closed = true;
  c->Close();
  other.join();
  EXPECT_TRUE(ran_after_close);
  auto n = db_->QueryRow("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Int(0), 6);
}

// The change stamp moves with every commit to the file, this connection's
// and another's, the latter with no statement here in between; a read
// leaves it as it was.
TEST_F(CursorTest, ChangeStampMovesWithEveryCommit) {
  auto now = [&] {
    auto c = db_->Changes();
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(Db::ChangeStamp{});
  };
  const Db::ChangeStamp start = now();
  EXPECT_EQ(now(), start) << "asked again";
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM t").has_value());
  EXPECT_EQ(now(), start) << "a read";

  ASSERT_TRUE(db_->Exec("INSERT INTO t (id, v) VALUES (7, 'seven')").has_value());
  const Db::ChangeStamp own = now();
  EXPECT_NE(own, start) << "this connection's commit";

  Db other(Path("c.db"));
  ASSERT_TRUE(other.Exec("UPDATE t SET v = 'eight' WHERE id = 7").has_value());
  const Db::ChangeStamp others = now();
  EXPECT_NE(others, own) << "another's commit, before any statement here";
  EXPECT_EQ(now(), others);

  // Asked while this thread reads through a cursor, the connection is shared.
  auto c = db_->OpenCursor("SELECT id FROM t");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(now(), others) << "beside a live cursor";
}

// Another connection's commit moves the stamp whatever the log did before:
// reset by a checkpoint to the same length as it had, left by this
// connection, or never used.
TEST_F(CursorTest, ChangeStampSeesAnotherConnectionsCommitWhateverTheLog) {
  struct Case {
    const char* name;
    const char* mode;
    const char* here;  // on the watching connection, before the first stamp
    const char* there;
  };
  const char* bump = "UPDATE t SET v = v + 1";
  const char* resetAndBump = "PRAGMA wal_checkpoint(TRUNCATE); UPDATE t SET v = v + 1";
  const std::vector<Case> cases = {
      {"in WAL mode", "WAL", "", bump},
      {"the log reset to the length it had", "WAL", resetAndBump, resetAndBump},
      {"this connection left WAL mode", "WAL", "PRAGMA journal_mode=DELETE", bump},
      {"a rollback journal", "DELETE", "", bump},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("log-" + std::to_string(n++) + ".db");
    Db db(path);
    ASSERT_TRUE(
        db.ExecScript(base::Sprintf("PRAGMA journal_mode=%s; CREATE TABLE t (v); INSERT INTO t VALUES (1);", c.mode))
            .has_value());
    auto stamp = [&] {
      auto st = db.Changes();
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      return st.value_or(Db::ChangeStamp{});
    };
    (void)stamp();
    if (*c.here != '\0') {
      ASSERT_TRUE(db.ExecScript(c.here).has_value());
    }
    const Db::ChangeStamp before = stamp();
    EXPECT_EQ(stamp(), before) << "asked again";
    {
      Db other(path);
      auto r = other.ExecScript(c.there);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    const Db::ChangeStamp after = stamp();
    EXPECT_NE(after, before) << "another's commit";
    EXPECT_EQ(stamp(), after) << "asked again";
  }
}

// Stamps are read without the connection; the connection leaving WAL mode
// unmaps what they read, and readers asking meanwhile never touch it after.
TEST_F(CursorTest, ChangeStampReadersOutlastLeavingWalMode) {
  ASSERT_TRUE(db_->Changes().has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_TRUE(db_->Changes().has_value());
        asked.fetch_add(1);
      }
    });
  }
  while (asked.load() < 1000) std::this_thread::yield();
  ASSERT_TRUE(db_->ExecScript("PRAGMA journal_mode=DELETE").has_value());
  const int then = asked.load();
  while (asked.load() < then + 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  auto mode = db_->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->Text(0), "delete");
}

TEST_F(CursorTest, RefusalsLeaveTheConnectionFree) {
  struct Case {
    const char* name;
    const char* sql;
    Params params;
    // clang-format off
  } cases[] = {
      {"bad statement", "SELECT nope FROM t", {}},
      {"missing parameter", kAll, {}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    auto c = db_->OpenCursor(tc.sql, tc.params);
    EXPECT_FALSE(c.has_value()) << tc.name;
    // Neither this thread nor another is kept out afterwards.
    EXPECT_TRUE(db_->Begin().has_value()) << tc.name;
    bool other_ran = false;
    std::thread([&] { other_ran = db_->Exec("SELECT 1").has_value(); }).join();
    EXPECT_TRUE(other_ran) << tc.name;
  }
}

// A cursor on a transaction sees its uncommitted rows, and the end of the
// transaction closes a cursor left open.
TEST_F(CursorTest, TransactionCursorEndsWithTheTransaction) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t (id, v) VALUES (9, 'nine')").has_value());
  auto c = (*tx)->OpenCursor(kAll, {9});
  ASSERT_TRUE(c.has_value());
  Cursor moved = std::move(*c);
  ASSERT_TRUE(moved.Next().value_or(false));
  EXPECT_EQ(moved.TextView(1), "nine");
  ASSERT_TRUE((*tx)->Commit().has_value());
  EXPECT_FALSE(moved.IsOpen());
  auto after = moved.Next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(*after);
  // The statement went back to the cache in a clean state.
  auto rows = db_->Query(kAll, {9});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(CursorTest, QueryRowReadsOnlyTheFirstRow) {
  auto row = db_->QueryRow(kAll, {2});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Int(0), 2);
  auto none = db_->QueryRow(kAll, {100});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), base::ErrNoRows()));
}

// The store failing itself stops a row-by-row loop; a refusal or a bad row
// does not.
TEST_F(CursorTest, StorageFailuresAreToldFromRefusals) {
  auto unique = db_->Exec("INSERT INTO t (id, v) VALUES (1, 'again')");
  ASSERT_FALSE(unique.has_value());
  EXPECT_FALSE(IsStorageFailure(unique.error()));
  auto missing = db_->QueryRow("SELECT v FROM t WHERE id = 99");
  EXPECT_FALSE(IsStorageFailure(missing.error()));
  EXPECT_FALSE(IsStorageFailure(base::Errorf("scan task: %w", base::NewError("bad json"))));
  EXPECT_FALSE(IsStorageFailure(Error()));
  EXPECT_TRUE(IsStorageFailure(base::Errorf("list tasks: %w", base::ErrCanceled())));
  EXPECT_TRUE(IsStorageFailure(base::Errorf("x: %w", base::MakeError<SqliteError>(5, 5, "database is locked"))));
  EXPECT_TRUE(IsStorageFailure(base::MakeError<SqliteError>(13, 13, "database or disk is full")));
  ASSERT_TRUE(db_->Close().has_value());
  auto closed = db_->QueryRow("SELECT v FROM t WHERE id = 1");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(IsStorageFailure(base::Errorf("get task %q: %w", "t", closed.error())));
}

TEST(RowReaderTest, ReadsEachKindInColumnOrder) {
  const std::string bytes("\0\xff", 2);
  Row row({Value(int64_t{7}), Value(2.5), Value("text"), Value(Blob{bytes}), Value(), Value(int64_t{-3})});
  RowReader c(row);
  EXPECT_EQ(c.Int(), 7);
  EXPECT_EQ(c.Real(), 2.5);
  EXPECT_EQ(c.Text(), "text");
  EXPECT_EQ(c.Text(), bytes);
  EXPECT_TRUE(c.Next().IsNull());
  EXPECT_EQ(c.OptInt(), std::optional<int64_t>(-3));
  EXPECT_TRUE(c.Done().has_value());
}

TEST(RowReaderTest, NullReadsAsZeroEmptyOrAbsent) {
  Row row({Value(), Value(), Value(), Value(), Value(), Value(int64_t{0}), Value(0.0)});
  RowReader c(row);
  EXPECT_EQ(c.Int(), 0);
  EXPECT_EQ(c.Real(), 0.0);
  EXPECT_EQ(c.Text(), "");
  EXPECT_EQ(c.OptInt(), std::nullopt);
  EXPECT_EQ(c.OptReal(), std::nullopt);
  // Zero is a value, not an absence.
  EXPECT_EQ(c.OptInt(), std::optional<int64_t>(0));
  EXPECT_EQ(c.OptReal(), std::optional<double>(0.0));
  EXPECT_TRUE(c.Done().has_value());
}

TEST(RowReaderTest, DoneNamesBothCountsWhenTheyDiffer) {
  const Row row({Value(int64_t{1}), Value("a"), Value(int64_t{3})});
  struct Case {
    int reads;
    std::string error;  // "" = Done passes
  };
  // clang-format off
  const Case cases[] = {
      {0, "store: 0 columns read of a row of 3"},
      {2, "store: 2 columns read of a row of 3"},
      {3, ""},
      {4, "store: 4 columns read of a row of 3"},
  };
  // clang-format on
  for (const Case& tc : cases) {
    RowReader c(row);
    for (int i = 0; i < tc.reads; ++i) (void)c.Next();
    auto done = c.Done();
    auto value = c.Done(std::string("v"));
    if (tc.error.empty()) {
      EXPECT_TRUE(done.has_value()) << tc.reads;
      ASSERT_TRUE(value.has_value()) << tc.reads;
      EXPECT_EQ(*value, "v");
    } else {
      ASSERT_FALSE(done.has_value()) << tc.reads;
      EXPECT_EQ(done.error().Message(), tc.error);
      ASSERT_FALSE(value.has_value()) << tc.reads;
      EXPECT_EQ(value.error().Message(), tc.error);
    }
  }
}

TEST(RowReaderTest, ReadingPastTheLastColumnGivesNull) {
  const Row row({Value("only")});
  RowReader c(row);
  EXPECT_EQ(c.Text(), "only");
  EXPECT_EQ(c.Text(), "");
  EXPECT_EQ(c.OptInt(), std::nullopt);
  EXPECT_FALSE(c.Done().has_value());
}

}  // namespace
}  // namespace zk::store
