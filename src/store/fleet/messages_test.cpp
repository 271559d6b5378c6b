/*
 * Drives the message store through its public functions on a test database and checks both the
 * returned values and the rows left behind, read with plain SQL. Most tests share one set of
 * workers and a settable clock. Messages are sent first, which resolves the address and writes
 * delivery rows, and then read, acknowledged or offered by recipient or role. Expected error texts
 * are compared in full in most places, so rewording an error in the store breaks tests here. The
 * last tests cover query plans, pipeline lookups and the delivery of messages stored under older
 * recipient names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/clock.h"
#include "store/events.h"
#include "store/fleet/messages.h"
#include "store/pipelines/pipelines.h"
#include "store/pipelines/pipelines_internal.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using testing::StoreTest;
using wire::ErrMalformedAddress;
using wire::ErrRoleUnheld;
using wire::Message;

// The clock starts at 1000, and the heartbeats below have meaning only against it. With the
// five-minute stale TTL, 990 and 995 are live, while 10 and 1 are long stale. Changing the start
// time or a heartbeat can change who holds a role in many tests at once.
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
  // Sends body to the address with a fixed id at the clock's time; fails the
  // test when the send fails.
  std::string Send(const std::string& id, const std::string& to, const std::string& project = "",
                   const std::string& sender = "sender") {
    // TS is left unset, so the message takes the clock's current second; call At first to choose
    // it. The given ID is kept, which lets tests name messages in later calls.
    Message m;
    m.ID = id;
    m.Sender = sender;
    m.Recipient = to;
    m.Project = project;
    m.Body = "body of " + id;
    auto [got, err] = SendMessage(*store_, ctx_, m);
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns a string.
    EXPECT_FALSE(err) << id << ": " << err.Message();
    return got;
  }
  // Moves the clock for later calls only; rows already written keep their times.
  void At(int64_t unix) { clock_.SetUnix(unix); }
  // Sorted by recipient, so expected lists are written in name order whatever order the rows were
  // inserted in.
  std::vector<std::string> Deliveries(const std::string& id) {
    std::vector<std::string> out;
    auto rows = db().Query("SELECT recipient FROM message_delivery WHERE message_id = ? ORDER BY recipient", {id});
    for (const Row& r : *rows) out.push_back(r.Text(0));
    return out;
  }
};

TEST_F(MessagesTest, AddressesResolveToWorkers) {
  struct Case {
    // The address as the sender writes it, and the recipient that the messages row must hold
    // afterwards.
    std::string to, stored;
    // clang-format off
  } cases[] = {
      {"lead-2", "lead-2"},                   // a worker's own name
      {"lead", "lead-1"},                     // role; equal heartbeats: first name holds it
      {"seat4:reviewer", "rev-new"},          // stale seat: the role's holder
      {"seatX:lead", "lead-1"},
      {"all", "all"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // No ID is set here, so the store makes one; the check below expects 16 characters.
    Message m;
    m.Sender = "sender";
    m.Recipient = c.to;
    m.Body = "hi";
    auto [id, err] = SendMessage(*store_, ctx_, m);
    ASSERT_FALSE(err) << c.to << ": " << err.Message();
    ASSERT_EQ(id.size(), 16u);
    auto row = db().QueryRow("SELECT recipient, project, kind, ts FROM messages WHERE id = ?", {id});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Text(0), c.stored) << c.to;
    // Project and kind were not given and are stored as "default" and "msg".
    EXPECT_EQ(row->Text(1) + "/" + row->Text(2) + "/" + row->Text(3), "default/msg/1000");
    // A broadcast keeps "all" in its messages row and gets one delivery row per named worker.
    // Stale workers and the sender itself are included; worker 5 has no name and gets none.
    if (c.to == "all") {
      EXPECT_EQ(Deliveries(id), (std::vector<std::string>{"lead-1", "lead-2", "rev-new", "seat4:reviewer", "sender"}));
    } else {
      EXPECT_EQ(Deliveries(id), std::vector<std::string>{c.stored});
    }
  }
  // Sending counts as a sign of life: the sender's heartbeat was 1 and is now the clock's 1000.
  EXPECT_EQ(db().QueryRow("SELECT last_heartbeat FROM workers WHERE name = 'sender'")->Int(0), 1000);
  auto ev = EventsSince(*store_, ctx_, 0);
  // One event per send, the broadcast included, so five cases give five. Index 1 is the send to
  // "lead", and its data is the resolved worker lead-1, not the address as written.
  ASSERT_EQ(ev->size(), 5u);
  EXPECT_EQ((*ev)[1].Kind + " " + (*ev)[1].WorkerID + " " + (*ev)[1].Data, "message.sent sender lead-1");
}

// A bare name that is a held role goes to its holder when the worker of
// that name is another token's: a worker named after a role takes none of
// its messages. Of one token, or with no tokens recorded (authentication
// off), the worker of the name keeps them.
TEST_F(MessagesTest, AHeldRoleGoesToItsHolderBeforeAnotherTokensWorkerOfItsName) {
  struct Case {
    // The token of the worker named "lead", the token of the two workers that bear the role, and
    // the worker that must get the message.
    std::string named_token, holder_token, want;
  };
  const std::vector<Case> cases = {
      {"runner-token", "seat-token", "lead-1"},
      {"", "seat-token", "lead-1"},
      {"seat-token", "seat-token", "lead"},
      {"", "", "lead"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named_token + " / " + c.holder_token);
    Exec("UPDATE workers SET registered_token = ? WHERE name IN ('lead-1', 'lead-2')", {c.holder_token});
    // The fixed id lets each case replace the row of the one before. This worker's heartbeat, 999,
    // is newer than lead-1's 990, but its metadata bears no role, so it can get the message only
    // through its name.
    Exec(
        "INSERT OR REPLACE INTO workers (id, name, status, last_heartbeat, metadata, registered_token) VALUES "
        "('named', 'lead', 'idle', 999, '{}', ?)",
        {c.named_token});
    const std::string id = "held-" + std::to_string(i++);
    Send(id, "lead");
    EXPECT_EQ(Deliveries(id), std::vector<std::string>{c.want});
  }
}

// A live worker named as an address gives it up to the holder of the
// address's role when it is another token's and does not bear the role
// itself: a worker named after a seat's address never takes the seat's
// messages, whichever registered first. The ordinary role makes no seat.
// Whose an address is, is answered alike for reading its inbox.
TEST_F(MessagesTest, ASeatsAddressGoesToTheRolesHolderBeforeAnotherTokensWorkerOfThatName) {
  // The shared workers include nobody with the role manager or worker, so a holder is added for
  // each; otherwise these addresses would have no one to fall back to.
  Exec(
      "INSERT INTO workers (id, name, status, last_heartbeat, metadata, registered_token) VALUES "
      "('m', 'mgr-seat', 'idle', 990, '{\"role\":\"manager\"}', 'seat-token'), "
      "('p', 'plain-seat', 'idle', 990, '{\"role\":\"worker\"}', 'seat-token')");
  struct Case {
    // The named worker's name, which is also the address sent to, then its token and the role it
    // bears, the token of the role holders, and the expected recipient.
    std::string named, token, role, holder_token, want;
  };
  // The fourth row shows that bearing the role is enough: the tokens differ and mgr-seat has the
  // newer heartbeat, yet the named worker keeps the message. The two rows with the role worker
  // keep it too, although plain-seat bears that role under another token.
  const std::vector<Case> cases = {
      {"seat1:manager", "runner-token", "", "seat-token", "mgr-seat"},
      {"seat1:manager", "", "", "seat-token", "mgr-seat"},
      {"seat1:manager", "seat-token", "", "seat-token", "seat1:manager"},
      {"seat1:manager", "runner-token", "manager", "seat-token", "seat1:manager"},  // bears it, though not newest
      {"seat1:manager", "", "", "", "seat1:manager"},                               // no tokens recorded
      {"seat1:worker", "runner-token", "", "seat-token", "seat1:worker"},
      {"worker", "runner-token", "", "seat-token", "worker"},
      {"manager", "runner-token", "", "seat-token", "mgr-seat"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named + " of " + c.token + " bearing " + c.role + ", holder of " + c.holder_token);
    Exec("UPDATE workers SET registered_token = ? WHERE id IN ('m', 'p')", {c.holder_token});
    // Takes away the previous case's worker, so that just one named worker exists while an address
    // is resolved.
    Exec("DELETE FROM workers WHERE id = 'named'");
    // A heartbeat of 800 is 200 seconds old at clock 1000: still inside the 300-second TTL, so the
    // worker is live, but older than the 990 of mgr-seat, so it is not the newest bearer of the
    // role.
    Exec(
        "INSERT INTO workers (id, name, status, last_heartbeat, metadata, registered_token) VALUES "
        "('named', ?, 'idle', 800, json_object('role', ?), ?)",
        {c.named, c.role, c.token});
    const std::string id = "seat-" + std::to_string(i++);
    Send(id, c.named);
    EXPECT_EQ(Deliveries(id), std::vector<std::string>{c.want});
    // The read side must agree with delivery: the answer is true exactly when the message went to
    // the worker of that name. If the two differed, a worker could look in an inbox its messages
    // never reach.
    auto keeps = NamedWorkerKeepsAddress(*store_, ctx_, c.named);
    ASSERT_TRUE(keeps.has_value()) << keeps.error().Message();
    EXPECT_EQ(*keeps, c.want == c.named);
  }
  // An address that names no worker is answered with false, not an error. The fallback of true
  // makes an error fail this check as well.
  EXPECT_FALSE(NamedWorkerKeepsAddress(*store_, ctx_, "nobody:manager").value_or(true));
}

TEST_F(MessagesTest, RefusedAddressesWriteNothing) {
  struct Case {
    std::string to;
    const Error* sentinel;
    // A malformed address is reported without being quoted, while an unheld role names the
    // address.
    std::string text;
    // clang-format off
  } cases[] = {
      {"", &ErrMalformedAddress(), "send message: malformed address"},
      {"a:b:c", &ErrMalformedAddress(), "send message: malformed address"},
      {":lead", &ErrMalformedAddress(), "send message: malformed address"},
      {"seat:", &ErrMalformedAddress(), "send message: malformed address"},
      {"manager", &ErrRoleUnheld(), "send message to \"manager\": role unheld"},
      {"seat1:manager", &ErrRoleUnheld(), "send message to \"seat1:manager\": role unheld"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Message m;
    m.Recipient = c.to;
    auto [id, err] = SendMessage(*store_, ctx_, m);
    // An empty id tells the caller that no message row was written; compare the failed fan-out
    // below, where the id comes back beside the error.
    EXPECT_EQ(id, "") << c.to;
    ASSERT_TRUE(err) << c.to;
    EXPECT_TRUE(base::Is(err, *c.sentinel)) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
  }
  // Counted after the loop, so a row left by any of the refused cases would show here.
  EXPECT_EQ(db().QueryRow("SELECT COUNT(*) FROM messages")->Int(0), 0);
}

TEST_F(MessagesTest, StaleSeatOfAnUnheldRoleIsExplained) {
  // Takes the role from both reviewers. With rev-new still bearing it, the message would be
  // delivered there, as in the first test. The 990s in the expected text is the clock's 1000 less
  // the heartbeat of 10.
  Exec("UPDATE workers SET metadata = '{}' WHERE id IN ('3', '4')");
  Message m;
  m.Recipient = "seat4:reviewer";
  auto [id, err] = SendMessage(*store_, ctx_, m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrRoleUnheld()));
  EXPECT_EQ(err.Message(),
            "send message to \"seat4:reviewer\": role unheld: \"seat4:reviewer\" is registered but has derived "
            "OFFLINE (last heartbeat 990s ago, older than the 5m0s stale TTL), so it left the live set and no "
            "session holds role \"reviewer\"");
}

TEST_F(MessagesTest, AFailedFanOutKeepsTheMessageAndReturnsItsID) {
  // Only the insert for lead-2 fails. ABORT undoes that one statement and keeps earlier changes,
  // so the message row and lead-1's delivery stay unless the store itself rolls them back, which
  // it must not do.
  Exec(
      "CREATE TRIGGER refuse_lead2 BEFORE INSERT ON message_delivery WHEN NEW.recipient = 'lead-2' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  Message m;
  m.Sender = "sender";
  m.Recipient = "all";
  auto [id, err] = SendMessage(*store_, ctx_, m);
  ASSERT_EQ(id.size(), 16u);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrNotDelivered()));
  EXPECT_EQ(err.Message(), "send message: fan out \"all\": message was recorded but not delivered: disk says no");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE id = ?", {id}), 1);
  EXPECT_EQ(Deliveries(id), std::vector<std::string>{"lead-1"});  // name order, stopped at the failure
  // The event stands for a completed delivery, so a fan-out that stops halfway leaves none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'message.sent'"), 0);
}

TEST_F(MessagesTest, InboxIsTheRecipientsDeliveriesNewestFirst) {
  // Two layers are checked: the outer result says whether the query worked, the inner optional
  // whether there is a list. Callers must keep nullopt and an empty list apart, as they are
  // written out differently.
  auto none = Inbox(*store_, ctx_, "", "lead-1", false);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());  // written as null
  auto unacked_all = Inbox(*store_, ctx_, "", "", true);
  ASSERT_TRUE(unacked_all.has_value());
  ASSERT_TRUE(unacked_all->has_value());  // written as []
  EXPECT_TRUE((*unacked_all)->empty());

  // "lead" resolves to lead-1, so m1 and the broadcast m2 reach that worker and m3 does not.
  At(1000);
  Send("m1", "lead", "p1");
  At(1001);
  Send("m2", "all", "p2");
  At(1002);
  Send("m3", "rev-new", "p1");
  ASSERT_TRUE(AckMessage(*store_, ctx_, "m2", "lead-1").has_value());

  // Joins id, project, acknowledged flag, delivery time and read time into one string per message.
  // A missing list and an empty one look the same here, which is why they are told apart above.
  auto summary = [](const std::optional<std::vector<Message>>& list) {
    std::vector<std::string> out;
    for (const Message& m : list.value_or(std::vector<Message>{}))
      out.push_back(m.ID + " " + m.Project + " " + std::to_string(m.Acked) + " " + std::to_string(m.DeliveredAt) + " " +
                    std::to_string(m.ReadAt));
    return out;
  };
  struct Case {
    std::string project, recipient;
    bool unacked;
    std::vector<std::string> want;
    // clang-format off
  } cases[] = {
      // The project does not narrow the inbox.
      {"p1", "lead-1", false, {"m2 p2 1 1001 0", "m1 p1 0 1000 0"}},
      {"p1", "lead-1", true, {"m1 p1 0 1000 0"}},
      {"", "lead-2", false, {"m2 p2 0 1001 0"}},  // lead-1's acknowledgement is its own
      {"", "", false, {"m3 p1 0 0 0", "m2 p2 0 0 0", "m1 p1 0 0 0"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = Inbox(*store_, ctx_, c.project, c.recipient, c.unacked);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(summary(*got), c.want) << c.recipient << " " << c.unacked;
  }

  // Two in one second: the later one is the newer, whatever their ids.
  At(1003);
  // m9 is sent before m4 in the same second. Ordering by id downwards would put m9 first; the
  // expected m4 shows that the later insert wins.
  Send("m9", "lead", "p1");
  Send("m4", "lead", "p1");
  auto same = Inbox(*store_, ctx_, "", "lead-1", true);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(summary(*same), (std::vector<std::string>{"m4 p1 0 1003 0", "m9 p1 0 1003 0", "m1 p1 0 1000 0"}));
  auto all = Inbox(*store_, ctx_, "", "", false);
  ASSERT_TRUE(all.has_value());
  // The listing without a recipient breaks the tie the same way, and its recipient-specific fields
  // are 0.
  EXPECT_EQ(summary(*all).front(), "m4 p1 0 0 0");
}

TEST_F(MessagesTest, ReadStateKeepsTheFirstReadAndAcknowledgingDoesNotRead) {
  At(1000);
  Send("m1", "lead-1");
  At(1003);
  auto first = OpenMessage(*store_, ctx_, "m1", "lead-1");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->ReadAt, 0);  // the state before this open
  EXPECT_EQ(first->Body, "body of m1");
  At(1007);
  auto second = OpenMessage(*store_, ctx_, "m1", "lead-1");
  ASSERT_TRUE(second.has_value());
  // The open at 1007 reports the read time set by the first open at 1003, and neither it nor
  // SetRead moves that time.
  EXPECT_EQ(second->ReadAt, 1003);
  ASSERT_TRUE(SetRead(*store_, ctx_, "m1", "lead-1").has_value());
  EXPECT_EQ(Count("SELECT read_at FROM message_delivery WHERE message_id = 'm1'"), 1003);

  ASSERT_TRUE(ClearRead(*store_, ctx_, "m1", "lead-1").has_value());
  ASSERT_TRUE(ClearRead(*store_, ctx_, "m1", "lead-1").has_value());  // an unread row still matches
  EXPECT_EQ(Count("SELECT read_at FROM message_delivery WHERE message_id = 'm1'"), 0);

  ASSERT_TRUE(AckMessage(*store_, ctx_, "m1", "lead-1").has_value());
  ASSERT_TRUE(AckMessage(*store_, ctx_, "m1", "lead-1").has_value());
  // Read state was cleared just before, so a 0 here shows that acknowledging twice set no read
  // time.
  EXPECT_EQ(Count("SELECT read_at FROM message_delivery WHERE message_id = 'm1'"), 0);
  auto st = MessageStatus(*store_, ctx_, "m1", "sender");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(st->Deliveries.has_value());
  ASSERT_EQ(st->Deliveries->size(), 1u);
  const wire::MessageDelivery& d = st->Deliveries->front();
  EXPECT_EQ(d.Recipient + " " + std::to_string(d.DeliveredAt) + " " + std::to_string(d.ReadAt) + " " +
                std::to_string(d.AckedAt),
            "lead-1 1000 0 1000");  // acknowledged at the message's own time
}

TEST_F(MessagesTest, AMissingDeliveryIsExplainedAsNotFound) {
  // The ids are chosen for their prefixes: "abc" fits two messages to lead-1, "abc1" one, and
  // "abd" only a message that lead-1 neither sent nor received.
  Send("abc1000000000001", "lead-1");
  Send("abc2000000000002", "lead-1");
  Send("abd3000000000003", "lead-2");
  using Op = Result<> (*)(Store&, const base::Context&, std::string_view, std::string_view);
  // OpenMessage returns a message and the other three return nothing, so this wrapper drops the
  // value and keeps the error. It captures nothing, which lets it convert to the plain function
  // pointer.
  Op open = [](Store& s, const base::Context& c, std::string_view id, std::string_view to) -> Result<> {
    auto r = OpenMessage(s, c, id, to);
    if (!r) return base::Fail(r.error());
    return {};
  };
  struct OpCase {
    std::string name;
    Op op;
  } ops[] = {{"open message", open},
             {"set read for message", SetRead},
             {"clear read for message", ClearRead},
             {"ack message", AckMessage}};
  const std::string absent = "no message has that id";
  struct Case {
    // The middle part of the error; the loop adds the operation and id before it and the no-rows
    // text after it.
    std::string id, recipient, why;
    // clang-format off
  } cases[] = {
      {"zzz", "lead-1", absent},
      {"abc1", "lead-1", absent + "; it is a PREFIX of exactly one message, whose full id is abc1000000000001"},
      {"abc", "lead-1", absent + "; it is an AMBIGUOUS prefix matching 2 messages, so none was chosen"},
      {"abd", "lead-1", absent},  // neither sent nor received by lead-1
      {"abd", "sender", absent + "; it is a PREFIX of exactly one message, whose full id is abd3000000000003"},
      {"ab%", "lead-1", absent},  // no pattern matching
      {"ab_", "lead-1", absent},
      {"abc1000000000001", "sender",
       "that message exists and sender is its SENDER, not a recipient; use `zelto msg status abc1000000000001` to "
       "see its delivery state"},
      {"abc1000000000001", "lead-2", "that message exists but was not delivered to lead-2"},
  };
  // clang-format on
  for (const auto& op : ops) {
    for (const auto& c : cases) {
      // A prefix is only explained, never acted on: even "abc1", which fits exactly one message,
      // fails and leaves the caller to repeat the call with the full id.
      auto got = op.op(*store_, ctx_, c.id, c.recipient);
      ASSERT_FALSE(got.has_value()) << op.name << " " << c.id;
      EXPECT_TRUE(base::Is(got.error(), base::ErrNoRows()));
      EXPECT_EQ(got.error().Message(), op.name + " \"" + c.id + "\": " + c.why + ": sql: no rows in result set");
    }
  }
  // Acknowledging must check for a delivery before it writes; otherwise the failed calls above
  // would have left rows here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_ack"), 0);
}

TEST_F(MessagesTest, StatusIsTheExactSendersView) {
  At(1000);
  Send("m1", "all");
  Send("m2", "lead-1");
  // Leaves a message with no deliveries, for the last check: its status still succeeds, with the
  // delivery list absent.
  Exec("DELETE FROM message_delivery WHERE message_id = 'm2'");
  struct Case {
    std::string id, requester, err;
    // True when the error must wrap ErrSentByAnotherSession, false when it must wrap ErrNoRows.
    // The two checks below also make sure it never wraps both.
    bool sentinel;
    // clang-format off
  } cases[] = {
      {"m1", "Sender", "message \"m1\" was sent by sender, not Sender: message was sent by another session", true},
      {"m1", "", "message status for \"m1\": no sender given: message was sent by another session", true},
      {"nope", "sender", "message \"nope\": sql: no rows in result set", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = MessageStatus(*store_, ctx_, c.id, c.requester);
    ASSERT_FALSE(got.has_value()) << c.requester;
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(base::Is(got.error(), ErrSentByAnotherSession()), c.sentinel);
    EXPECT_EQ(base::Is(got.error(), base::ErrNoRows()), !c.sentinel);
  }
  auto all = MessageStatus(*store_, ctx_, "m1", "sender");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Message.Recipient, "all");
  EXPECT_EQ(all->Message.TS, 1000);
  std::vector<std::string> names;
  for (const auto& d : all->Deliveries.value()) names.push_back(d.Recipient);
  EXPECT_EQ(names, (std::vector<std::string>{"lead-1", "lead-2", "rev-new", "seat4:reviewer", "sender"}));
  auto none = MessageStatus(*store_, ctx_, "m2", "sender");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Deliveries.has_value());
}

TEST_F(MessagesTest, WakeOffersFollowTheRolesHolder) {
  At(1000);
  Send("m1", "lead", "p1");
  At(1001);
  Send("m2", "lead-1", "p1");
  Send("m0", "lead-1", "p1");  // same second: id breaks the tie
  At(1002);
  Send("m3", "lead-1", "p2");
  Send("m4", "lead-1", "p1");
  // lead-2 bears the role too, but with equal heartbeats the first name, lead-1, holds it, so m5
  // must not show up in the counts or offers.
  Send("m5", "lead-2", "p1");  // not the holder's
  ASSERT_TRUE(AckMessage(*store_, ctx_, "m4", "lead-1").has_value());
  Exec("UPDATE message_delivery SET read_at = 1 WHERE message_id = 'm3'");

  struct CountCase {
    std::string project;
    // For p1, lead-1 has m1 at 1000 and m2 and m0 at 1001 unacknowledged; m4 is acknowledged.
    // Since 999 gives 3, since 1000 gives 2 because the bound is strict, and since 1001 gives 0.
    // In p2, m3 counts although it has been read.
    int64_t since, want;
  } counts[] = {{"p1", 999, 3}, {"p1", 1000, 2}, {"p1", 1001, 0}, {"p2", 0, 1}};
  for (const auto& c : counts) {
    auto n = UnackedSince(*store_, ctx_, c.project, "lead", c.since);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.project << " " << c.since;
  }
  auto ids = UnofferedInbox(*store_, ctx_, "lead");
  ASSERT_TRUE(ids.has_value());
  // m3 is left out because it is read, m4 because it is acknowledged. Projects are not asked for
  // here.
  EXPECT_EQ(*ids, (std::vector<std::string>{"m1", "m0", "m2"}));

  // m5 has no delivery to lead-1; it is passed over without an error. The second call shows that a
  // later offer keeps the first stamp, 1500.
  ASSERT_TRUE(MarkOffered(*store_, ctx_, "lead", {"m1", "m5"}, 1500).has_value());
  ASSERT_TRUE(MarkOffered(*store_, ctx_, "lead", {"m1"}, 1600).has_value());
  EXPECT_EQ(Count("SELECT woken_at FROM message_delivery WHERE message_id = 'm1'"), 1500);
  EXPECT_EQ(Count("SELECT woken_at FROM message_delivery WHERE message_id = 'm5'"), 0);  // lead-2's row
  EXPECT_EQ(*UnofferedInbox(*store_, ctx_, "lead"), (std::vector<std::string>{"m0", "m2"}));

  // One failing row leaves every row of the call unstamped.
  Exec(
      "CREATE TRIGGER refuse_m2 BEFORE UPDATE ON message_delivery WHEN NEW.message_id = 'm2' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // m0 comes first and its update succeeds before m2 is refused, so the 0 read back below proves
  // that the whole call was rolled back.
  auto failed = MarkOffered(*store_, ctx_, "lead", {"m0", "m2"}, 1700);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "mark offered m2: disk says no");
  EXPECT_EQ(Count("SELECT woken_at FROM message_delivery WHERE message_id = 'm0'"), 0);

  // With no ids there is nothing to stamp, so the call succeeds even for a role nobody holds; with
  // an id the same role is an error.
  EXPECT_TRUE(MarkOffered(*store_, ctx_, "ghost", {}, 1).has_value());
  EXPECT_EQ(UnackedSince(*store_, ctx_, "p1", "ghost", 0).error().Message(),
            "unacked since: role \"ghost\" is not staffed by any worker");
  EXPECT_EQ(UnofferedInbox(*store_, ctx_, "ghost").error().Message(),
            "unoffered inbox: role \"ghost\" is not staffed by any worker");
  EXPECT_EQ(MarkOffered(*store_, ctx_, "ghost", {"m1"}, 1).error().Message(),
            "mark offered: role \"ghost\" is not staffed by any worker");
}

TEST_F(StoreTest, MessageLookupsAreServedByIndexes) {
  struct Case {
    // The statement and a piece of the plan it must produce. The SQL is spelled out here, so a
    // change to a query elsewhere is not noticed by this test. The plan text is SQLite's own
    // wording, and the autoindex names come from the tables' key constraints.
    std::string sql, want;
    // clang-format off
  } cases[] = {
      {"SELECT m.id FROM message_delivery d JOIN messages m ON m.id = d.message_id LEFT JOIN message_ack a ON "
       "a.message_id = d.message_id AND a.recipient = d.recipient WHERE d.recipient = ? AND a.message_id IS NULL "
       "ORDER BY m.ts DESC, m.rowid DESC",
       "SEARCH d USING INDEX idx_message_delivery_recipient (recipient=?)"},
      {"SELECT COUNT(*) FROM message_delivery d JOIN messages m ON m.id = d.message_id WHERE d.recipient = ? AND "
       "m.project = ? AND m.ts > ? AND NOT EXISTS (SELECT 1 FROM message_ack a WHERE a.message_id = d.message_id "
       "AND a.recipient = d.recipient)",
       "SEARCH d USING INDEX idx_message_delivery_recipient (recipient=?)"},
      {"SELECT d.message_id FROM message_delivery d JOIN messages m ON m.id = d.message_id WHERE d.recipient = ? "
       "AND d.read_at = 0 AND d.woken_at = 0 AND NOT EXISTS (SELECT 1 FROM message_ack a WHERE a.message_id = "
       "d.message_id AND a.recipient = d.recipient) ORDER BY m.ts, m.id",
       "SEARCH d USING INDEX idx_message_delivery_recipient (recipient=?)"},
      {"SELECT d.recipient, d.ts, d.read_at, COALESCE(a.ts, 0) FROM message_delivery d LEFT JOIN message_ack a ON "
       "a.message_id = d.message_id AND a.recipient = d.recipient WHERE d.message_id = ? ORDER BY d.recipient",
       "SEARCH d USING INDEX sqlite_autoindex_message_delivery_1 (message_id=?)"},
      {"SELECT COUNT(*) FROM message_ack WHERE message_id = ? AND recipient = ?",
       "SEARCH message_ack USING COVERING INDEX sqlite_autoindex_message_ack_1 (message_id=? AND recipient=?)"},
      {"SELECT COUNT(*), COALESCE(MIN(m.id), '') FROM messages m WHERE m.id >= ? AND m.id < ? AND "
       "substr(m.id, 1, length(?)) = ? AND (m.sender = ? OR EXISTS (SELECT 1 FROM message_delivery d WHERE "
       "d.message_id = m.id AND d.recipient = ?))",
       "SEARCH m USING INDEX sqlite_autoindex_messages_1 (id>? AND id<?)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // One unset parameter per question mark. EXPLAIN QUERY PLAN does not run the statement, so no
    // real values are needed.
    Params unbound(std::count(c.sql.begin(), c.sql.end(), '?'));
    auto rows = db().Query("EXPLAIN QUERY PLAN " + c.sql, unbound);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    std::string plan;
    // Column 3 of the plan output is the readable detail; the columns before it are numbers.
    for (const Row& r : *rows) plan += r.Text(3) + "\n";
    EXPECT_NE(plan.find(c.want), std::string::npos) << c.sql << "\n" << plan;
    // The line break matters: "SCAN d" at the end of a line is a walk through the whole table,
    // while a scan that uses an index has more text after the name.
    EXPECT_EQ(plan.find("SCAN d\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN m\n"), std::string::npos) << plan;
  }
}

TEST_F(StoreTest, TemplateForTaskFollowsEveryRole) {
  Exec(
      "INSERT INTO pipelines (parent_task, template, draft_task, review_task, subtasks, updated) VALUES "
      "('p1', 'execute-review', 'd1', 'r1', '[]', 1), ('p2', 'plan-execute', '', '', '[]', 1)");
  ASSERT_TRUE(SetSubtasks(*store_, ctx_, "p2", {"s1", "s2"}).has_value());
  struct Case {
    // The task is looked up as parent, draft, review and subtask in turn. A task in no pipeline
    // gives an empty template and no error, whereas PipelineByTaskID below reports no rows for it.
    std::string task, want;
  } cases[] = {{"p1", "execute-review"},
               {"d1", "execute-review"},
               {"r1", "execute-review"},
               {"s2", "plan-execute"},
               {"none", ""}};
  for (const auto& c : cases) {
    auto got = templateForTask(*store_, ctx_, c.task);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.task;
  }
  auto p = PipelineByReviewTask(*store_, ctx_, "r1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->DraftTask, "d1");
  // The insert above gave no status, and it reads back as "active".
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
  // An unreadable subtask list must surface as an error; an empty template would wrongly say that
  // s2 belongs to no pipeline.
  auto bad = templateForTask(*store_, ctx_, "s2");
  ASSERT_FALSE(bad.has_value());
  // Finding the text at position 0 checks the prefix only, leaving the parser's own wording after
  // it open.
  EXPECT_EQ(bad.error().Message().rfind("template for task \"s2\": scan pipeline for subtask: ", 0), 0u);
}

TEST_F(StoreTest, BackfillLegacyDeliveriesDeliversToTheSeatsOnce) {
  struct Msg {
    std::string id, recipient;
    // Optional so that m5 can be stored with a NULL time, which its delivery row turns into 0.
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
  // The read time of 99 would be lost if the backfill replaced the row instead of leaving it.
  Exec("INSERT INTO message_delivery (message_id, recipient, ts, read_at) VALUES ('m1', 'seat2:lead', 10, 99)");

  auto added = BackfillLegacyDeliveries(*store_, ctx_);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  // The four are m2, m3, m4 and m5. m1 already has its row, and m6 and m7 get none: "seat2:lead"
  // is already a full seat address, and "Lead" differs from "lead" in case.
  EXPECT_EQ(*added, 4);
  auto rows = db().Query("SELECT message_id, recipient, ts, read_at FROM message_delivery ORDER BY message_id");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (const auto& row : *rows) {
    got.push_back(row.Text(0) + " " + row.Text(1) + " " + std::to_string(row.Int(2)) + " " +
                  std::to_string(row.Int(3)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"m1 seat2:lead 10 99", "m2 seat5:monitor 20 0", "m3 seat1:manager 30 0",
                                           "m4 seat4:reviewer 40 0", "m5 seat2:lead 0 0"}));

  // A second run finds the rows of the first and adds nothing, so the backfill can be repeated.
  added = BackfillLegacyDeliveries(*store_, ctx_);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, 0);
}

}  // namespace
}  // namespace zk::store
