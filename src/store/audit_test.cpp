/*
 * Checks the audit log's hash chain, its filtered queries and its CSV form. The chain tests append
 * rows through AppendAudit, then change the table with raw SQL on the same database and look at
 * what VerifyAudit reports. The query test relies on ids and times that disagree, and the CSV test
 * formats hand-built entries without a store.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/audit.h"
#include "store/audit_internal.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;

class AuditTest : public StoreTest {
 protected:
  // With ts left at 0 the store fills in the current time. The ASSERT in here returns from this
  // helper only, so the calling test goes on after a failed append.
  void Append(const std::string& actor, int64_t ts = 0) {
    AuditEntry e;
    e.TS = ts;
    e.Actor = actor;
    e.Action = "POST";
    e.Target = "/tasks";
    e.Status = 200;
    auto r = AppendAudit(*store_, ctx_, e);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  AuditVerification Verify() {
    // A broken chain comes back as a value with OK false, not as an error, so this holds in the
    // tampering test too.
    auto [v, err] = VerifyAudit(*store_, ctx_);
    EXPECT_FALSE(err) << err.Message();
    return v;
  }
};

TEST_F(AuditTest, RowHashMatchesTheDocumentedLayout) {
  AuditEntry e{0, 1234, "admin", "POST", "/tasks", 200, "", "", ""};
  // sha256("\n1234\nadmin\nPOST\n/tasks\n200\n")
  EXPECT_EQ(auditRowHash("", e), "347f0df233d59564113d6edbe39015d39c11fc4d17b47514cb0b1e18843b88ff");
  // The previous row's hash is part of the hashed text; that is what ties each row to the one
  // before.
  EXPECT_NE(auditRowHash("x", e), auditRowHash("", e));
  // The sign of a status must reach the hash: -1 and 1 may not collide.
  e.Status = -1;
  EXPECT_NE(auditRowHash("", e), auditRowHash("", AuditEntry{0, 1234, "admin", "POST", "/tasks", 1, "", "", ""}));
}

TEST_F(AuditTest, ChainVerifiesAndStartsAfterLegacyRows) {
  AuditVerification empty = Verify();
  EXPECT_TRUE(empty.OK);
  EXPECT_EQ(empty.Entries, 0);
  EXPECT_EQ(*base::json::Marshal(empty), "{\"ok\":true,\"entries\":0}");

  Append("a", 100);
  auto first = db().QueryRow("SELECT prev_hash, ts FROM audit_log ORDER BY id LIMIT 1");
  EXPECT_EQ(first->Text(0), "");
  EXPECT_EQ(first->Int(1), 100);
  // This insert names neither prev_hash nor hash, which makes the row a legacy one. The tip is
  // then "", so the next append starts a new chain.
  Exec("INSERT INTO audit_log (ts, actor, action, target, status) VALUES (1, 'legacy', 'GET', '/', 200)");
  Append("b");
  auto after = db().QueryRow("SELECT prev_hash, ts FROM audit_log ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(after->Text(0), "");
  EXPECT_GT(after->Int(1), 0);
  Append("c");
  AuditVerification v = Verify();
  EXPECT_TRUE(v.OK);
  // a, b and c are counted here; the legacy row between them is counted apart.
  EXPECT_EQ(v.Entries, 3);
  EXPECT_EQ(v.Legacy, 1);
}

TEST_F(AuditTest, TamperingWithAnyFieldOrDeletingAMiddleRowIsDetected) {
  // clang-format off
  const char* edits[] = {
      "UPDATE audit_log SET ts = ts + 1 WHERE id = 2",
      "UPDATE audit_log SET actor = 'mallory' WHERE id = 2",
      "UPDATE audit_log SET action = 'DELETE' WHERE id = 2",
      "UPDATE audit_log SET target = '/x' WHERE id = 2",
      "UPDATE audit_log SET status = 500 WHERE id = 2",
      "UPDATE audit_log SET project = 'p' WHERE id = 2",
      "UPDATE audit_log SET prev_hash = 'x' WHERE id = 2",
      "UPDATE audit_log SET hash = 'x' || substr(hash, 2) WHERE id = 2",
  };
  // clang-format on
  for (const char* edit : edits) {
    SCOPED_TRACE(edit);
    Exec("DELETE FROM audit_log");
    // Clearing SQLite's autoincrement counter makes the new rows 1, 2 and 3 again, so that each
    // edit's id = 2 hits the middle one.
    Exec("DELETE FROM sqlite_sequence WHERE name = 'audit_log'");
    Append("a");
    Append("b");
    Append("c");
    Exec(edit);
    AuditVerification v = Verify();
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.BrokenAt, 2);
    // Three rows exist, but the count ends with the broken one.
    EXPECT_EQ(v.Entries, 2);
  }
  Exec("DELETE FROM audit_log");
  Exec("DELETE FROM sqlite_sequence WHERE name = 'audit_log'");
  Append("a");
  Append("b");
  Append("c");
  Exec("DELETE FROM audit_log WHERE id = 2");
  AuditVerification v = Verify();
  EXPECT_FALSE(v.OK);
  // Row 3 still names the hash of the deleted row 2, so the break shows at the first row after the
  // gap.
  EXPECT_EQ(v.BrokenAt, 3);
}

TEST_F(AuditTest, QueryFiltersNewestFirstWithDefaultLimit) {
  for (int i = 0; i < 105; ++i) Append(i % 2 ? "odd" : "even", 1000 + i);
  auto [all, err] = ListAudit(*store_, ctx_, 0);
  ASSERT_FALSE(err);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().TS, 1104);
  AuditFilter f;
  f.Actor = "odd";
  f.Since = 1100;
  f.Limit = 2;
  auto [some, err2] = QueryAudit(*store_, ctx_, f);
  ASSERT_FALSE(err2);
  ASSERT_EQ(some.size(), 2u);
  // Odd rows from 1100 on are 1101 and 1103, returned with the higher id first.
  EXPECT_EQ(some[0].TS, 1103);
  EXPECT_EQ(some[1].TS, 1101);
  // A time bound alone, looked up by its own index, still comes newest
  // first: rows whose time runs against their order are sorted by id.
  Append("late", 999);
  AuditFilter since;
  since.Since = 1102;
  auto [recent, err3] = QueryAudit(*store_, ctx_, since);
  ASSERT_FALSE(err3);
  std::vector<int64_t> ts;
  for (const AuditEntry& e : recent) ts.push_back(e.TS);
  EXPECT_EQ(ts, (std::vector<int64_t>{1104, 1103, 1102}));
  // This bound admits all 106 rows, so the default limit cuts them to 100. The row timed 999 leads
  // because it has the highest id.
  since.Since = 1;
  auto [every, err4] = QueryAudit(*store_, ctx_, since);
  ASSERT_FALSE(err4);
  ASSERT_EQ(every.size(), 100u);
  EXPECT_EQ(every.front().TS, 999);
}

TEST(AuditCSVTest, QuotesOnlyCommaQuoteLineFeedAndCarriageReturn) {
  // clang-format off
  std::vector<AuditEntry> rows = {
      {1, 10, "a,b", "say \"hi\"", "line\nbreak", 200, "\r", "prev", "h1"},
      {2, 11, "plain", "GET", "/x", -1, "", "", ""},
  };
  // clang-format on
  EXPECT_EQ(AuditCSV(rows),
            "id,ts,actor,action,target,status,project,hash\n"
            "1,10,\"a,b\",\"say \"\"hi\"\"\",\"line\nbreak\",200,\"\r\",h1\n"
            "2,11,plain,GET,/x,-1,,\n");
}

}  // namespace
}  // namespace zk::store
