/*
 * Tests directed messages, the lookup of a pipeline from one of its tasks, and the backfill of
 * deliveries for legacy recipient names. The tests seed rows with SQL, call the store function and
 * then read the tables back or compare whole error texts. Message sending uses a fixture with a
 * set of workers and a clock reading 1000, so that ages and stored times come out exact; the other
 * tests start from the plain store fixture and seed their own rows.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/clock.h"
#include "store/events.h"
#include "store/messages.h"
#include "store/pipelines.h"
#include "store/pipelines_internal.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;

// The rows are chosen for the edge cases of resolving at time 1000. The two leads tie at 990, the
// stale reviewer is 990 seconds old, and one row has no name and must be skipped. The sender
// starts at heartbeat 1, so a refresh is plain to see.
class MessagesTest : public testing::ClockedStoreTest {
 protected:
  MessagesTest() : ClockedStoreTest(1000) {}
  void SetUp() override {
    ClockedStoreTest::SetUp();
    // lead-1 and lead-2 hold "lead" with equal heartbeats; seat4:reviewer is stale.
    Exec(
        "INSERT INTO workers (id, name, status, last_heartbeat, metadata) VALUES "
        "('1', 'lead-2', 'idle', 990, '{\"role\":\"lead\"}'), "
        "('2', 'lead-1', 'idle', 990, '{\"role\":\"lead\"}'), "
        "('3', 'seat4:reviewer', 'idle', 10, '{\"role\":\"reviewer\"}'), "
        "('4', 'rev-new', 'idle', 995, '{\"role\":\"reviewer\"}'), "
        "('5', '', 'idle', 999, '{}'), "
        "('6', 'sender', 'idle', 1, '{}')");
  }
  // Sorted by recipient, so the expected lists do not depend on the order in which deliveries were
  // written.
  std::vector<std::string> Deliveries(const std::string& id) {
    std::vector<std::string> out;
    auto rows = db().Query("SELECT recipient FROM message_delivery WHERE message_id = ? ORDER BY recipient", {id});
    for (const Row& r : *rows) out.push_back(r.Text(0));
    return out;
  }
};

// lead-2 is inserted before lead-1, yet "lead" resolves to lead-1: the tie is settled by the order
// in which workers are listed, not by insertion.
TEST_F(MessagesTest, AddressesResolveToWorkers) {
  struct Case {
    std::string to, stored;
  } cases[] = {
      {"lead-2", "lead-2"},                   // a worker's own name
      {"lead", "lead-1"},                     // role; equal heartbeats: first name holds it
      {"seat4:reviewer", "rev-new"},          // stale seat: the role's holder
      {"seatX:lead", "lead-1"},
      {"all", "all"},
  };
  for (const auto& c : cases) {
    Message m;
    m.Sender = "sender";
    m.Recipient = c.to;
    m.Body = "hi";
    auto [id, err] = SendMessage(*store_, ctx_, m);
    ASSERT_FALSE(err) << c.to << ": " << err.Message();
    // The message brings no ID, so this is the length of a generated one.
    ASSERT_EQ(id.size(), 16u);
    auto row = db().QueryRow("SELECT recipient, project, kind, ts FROM messages WHERE id = ?", {id});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Text(0), c.stored) << c.to;
    // Project and kind were left empty and take their defaults; the time is the fixture's clock.
    EXPECT_EQ(row->Text(1) + "/" + row->Text(2) + "/" + row->Text(3), "default/msg/1000");
    // A broadcast reaches the stale seat and the sender too; only the worker without a name is
    // left out.
    if (c.to == "all") {
      EXPECT_EQ(Deliveries(id),
                (std::vector<std::string>{"lead-1", "lead-2", "rev-new", "seat4:reviewer", "sender"}));
    } else {
      EXPECT_EQ(Deliveries(id), std::vector<std::string>{c.stored});
    }
  }
  // The sender's heartbeat moved from 1 to the clock's 1000 through sending alone.
  EXPECT_EQ(db().QueryRow("SELECT last_heartbeat FROM workers WHERE name = 'sender'")->Int(0), 1000);
  auto ev = EventsSince(*store_, ctx_, 0);
  // Five sends give five events: a broadcast records one event, not one for each addressee. Index
  // 1 is the "lead" case, and its event names the resolved worker.
  ASSERT_EQ(ev->size(), 5u);
  EXPECT_EQ((*ev)[1].Kind + " " + (*ev)[1].WorkerID + " " + (*ev)[1].Data, "message.sent sender lead-1");
}

// Covers both refusals: text that cannot be split into seat and role, and a well-formed role that
// no worker holds. The empty address belongs to the first kind.
TEST_F(MessagesTest, RefusedAddressesWriteNothing) {
  struct Case {
    std::string to;
    const Error* sentinel;
    std::string text;
  } cases[] = {
      {"", &ErrMalformedAddress(), "send message: malformed address"},
      {"a:b:c", &ErrMalformedAddress(), "send message: malformed address"},
      {":lead", &ErrMalformedAddress(), "send message: malformed address"},
      {"seat:", &ErrMalformedAddress(), "send message: malformed address"},
      {"manager", &ErrRoleUnheld(), "send message to \"manager\": role unheld"},
      {"seat1:manager", &ErrRoleUnheld(), "send message to \"seat1:manager\": role unheld"},
  };
  for (const auto& c : cases) {
    Message m;
    m.Recipient = c.to;
    auto [id, err] = SendMessage(*store_, ctx_, m);
    EXPECT_EQ(id, "") << c.to;
    ASSERT_TRUE(err) << c.to;
    // The sentinel must still be found beneath the added context, and the next check pins the full
    // text as well.
    EXPECT_TRUE(base::Is(err, *c.sentinel)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
  }
  // Checked after all the cases: resolving comes before the insert, so no refused address has left
  // a row.
  EXPECT_EQ(db().QueryRow("SELECT COUNT(*) FROM messages")->Int(0), 0);
}

TEST_F(MessagesTest, StaleSeatOfAnUnheldRoleIsExplained) {
  // Both reviewers lose the role; were rev-new to keep it, the message would go there and no
  // explanation would be built.
  Exec("UPDATE workers SET metadata = '{}' WHERE id IN ('3', '4')");
  Message m;
  m.Recipient = "seat4:reviewer";
  auto [id, err] = SendMessage(*store_, ctx_, m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrRoleUnheld()));
  // The age is 1000 - 10 = 990 seconds, against a TTL of 300 seconds printed as 5m0s.
  EXPECT_EQ(err.Message(),
            "send message to \"seat4:reviewer\": role unheld: \"seat4:reviewer\" is registered but has derived "
            "OFFLINE (last heartbeat 990s ago, older than the 5m0s stale TTL), so it left the live set and no "
            "session holds role \"reviewer\"");
}

// A task leads to its pipeline as parent, draft, review or listed subtask. For an unknown task
// templateForTask returns an empty string without an error, whereas PipelineByTaskID reports that
// no row was found.
TEST_F(StoreTest, TemplateForTaskFollowsEveryRole) {
  Exec(
      "INSERT INTO pipelines (parent_task, template, draft_task, review_task, subtasks, updated) VALUES "
      "('p1', 'execute-review', 'd1', 'r1', '[]', 1), ('p2', 'plan-execute', '', '', '[]', 1)");
  // The list is written through the store's own function, so it has the form that the subtask
  // lookup reads.
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "p2", {"s1", "s2"}).has_value());
  struct Case {
    std::string task, want;
  } cases[] = {{"p1", "execute-review"}, {"d1", "execute-review"}, {"r1", "execute-review"},
               {"s2", "plan-execute"},   {"none", ""}};
  for (const auto& c : cases) {
    auto got = templateForTask(*store_, ctx_, c.task);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.task;
  }
  auto p = PipelineByReviewTask(*store_, ctx_, "r1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->DraftTask, "d1");
  // The insert above names no status, so "active" is what a row without one reads as.
  EXPECT_EQ(p->Status, "active");
  auto missing = PipelineByReviewTask(*store_, ctx_, "zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNoRows()));
  EXPECT_EQ(missing.error().Message(), "pipeline by review task \"zz\": sql: no rows in result set");

  auto none = PipelineByTaskID(*store_, ctx_, "none");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), base::ErrNoRows()));
  EXPECT_EQ(none.error().Message(), "pipeline for task \"none\": sql: no rows in result set");
  EXPECT_EQ(PipelineByTaskID(*store_, ctx_, "s1")->ParentTask, "p2");

  // The row that lists the subtask no longer reads.
  Exec("UPDATE pipelines SET subtasks = 'not json' WHERE parent_task = 'p2'");
  // An unreadable subtask list has to surface as an error; an empty template would look the same
  // as a task without a pipeline.
  auto bad = templateForTask(*store_, ctx_, "s2");
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix, which leaves the wording of the underlying parse
  // error open.
  EXPECT_EQ(bad.error().Message().rfind("template for task \"s2\": scan pipeline for subtask: ", 0), 0u);
}

// Of the seven messages, m2 to m5 gain a delivery, which makes the count 4. m1 already has one, m6
// is addressed in the seat form, and m7 fails to match because "Lead" differs in case from "lead".
TEST_F(StoreTest, BackfillLegacyDeliveriesDeliversToTheSeatsOnce) {
  struct Msg {
    std::string id, recipient;
    // Empty stores NULL, which the backfill has to turn into time 0.
    std::optional<int64_t> ts;
  };
  for (const Msg& m : std::vector<Msg>{{"m1", "lead", 10},
                                       {"m2", "monitor", 20},
                                       {"m3", "seat1", 30},
                                       {"m4", "worker-3", 40},
                                       {"m5", "lead", std::nullopt},
                                       {"m6", "seat2:lead", 60},
                                       {"m7", "Lead", 70}}) {
    Exec("INSERT INTO messages (id, sender, recipient, body, ts) VALUES (?, 's', ?, 'b', ?)",
         {m.id, m.recipient, m.ts});
  }
  // Already delivered: left as it is, not counted.
  Exec("DELETE FROM message_delivery");
  // The read mark 99 shows whether the existing row survives: had it been replaced, the mark would
  // be lost.
  Exec("INSERT INTO message_delivery (message_id, recipient, ts, read_at) VALUES ('m1', 'seat2:lead', 10, 99)");

  auto added = BackfillLegacyDeliveries(*store_, ctx_);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(*added, 4);
  auto rows = db().Query("SELECT message_id, recipient, ts, read_at FROM message_delivery ORDER BY message_id");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (const auto& row : *rows) {
    // Rows added by the backfill set no read_at, which prints as 0 here.
    got.push_back(row.Text(0) + " " + row.Text(1) + " " + std::to_string(row.Int(2)) + " " +
                  std::to_string(row.Int(3)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"m1 seat2:lead 10 99", "m2 seat5:monitor 20 0", "m3 seat1:manager 30 0",
                                           "m4 seat4:reviewer 40 0", "m5 seat2:lead 0 0"}));

  // The deliveries now exist, so repeating the backfill changes nothing and reports 0.
  added = BackfillLegacyDeliveries(*store_, ctx_);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 0);
}

}  // namespace
}  // namespace zk::store
