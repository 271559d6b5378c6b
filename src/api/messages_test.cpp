/*
 * Sends HTTP requests to the message routes on a test server and checks the reply together with
 * the rows it leaves behind. The fixture and the server share one database file: helpers write
 * workers, times and tasks straight into it with SQL, then read it back to show what a request
 * stored or left alone. The first tests run with authentication off, where every caller counts as
 * admin, so their errors come from the query checks, the body reader or the store. The last two
 * turn authentication on before the server starts and try callers against the names they may act
 * as.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/respond_internal.h"
#include "api/testserver_test.h"
#include "store/access/tokens.h"
#include "store/sqlite.h"

namespace zk::api {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;
using mjson = nlohmann::json;

class MessageRouteTest : public testing::ServerTest {
 protected:
  // A failed ASSERT_TRUE returns from this helper only; the failure is recorded with its SQL, and
  // the calling test runs on.
  void Exec(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    ASSERT_TRUE(d.Exec(sql, {}).has_value()) << sql;
  }
  // Gives the first column of the first row as text, so counts and times are compared as strings
  // such as "0". The "(no row)" marker keeps an absent row distinct from an empty value.
  std::string Text(const std::string& sql) {
    zk::store::Db d(dir_ + "/zelto.db");
    auto row = d.QueryRow(sql);
    return row ? row->Text(0) : "(no row)";
  }
  // A live worker holding role under the token id (none: "").
  void Worker(const std::string& id, const std::string& name, const std::string& role, const std::string& token) {
    // The values are pasted into a JSON object inside an SQL literal, so they must hold neither
    // single nor double quotes. An empty role is still written as a key, which namesOwnWorker
    // treats as no role at all.
    Exec("INSERT INTO workers (id, name, status, last_heartbeat, metadata, registered_token) VALUES ('" + id + "', '" +
         name + "', 'idle', 0, '{\"role\":\"" + role + "\"}', '" + token + "')");
  }
  // Sends and expects success, then hands back the new message's id for use in later targets and
  // SQL. Tests that expect a refusal call Send themselves.
  std::string Sent(const std::string& sender, const std::string& to, const std::string& token = "",
                   const std::string& body = "hello") {
    Reply r = Send("POST", "/messages", token, mjson({{"sender", sender}, {"recipient", to}, {"body", body}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return mjson::parse(r.body, nullptr, false).value("id", "");
  }
  std::string Messages() { return Text("SELECT COUNT(*) FROM messages"); }
};

TEST_F(MessageRouteTest, SendAndListAnInbox) {
  Worker("wa", "alice", "planner", "");
  Worker("wb", "bob", "builder", "");
  Start();
  // Unresolvable addresses and oversized bodies store nothing.
  Reply ghost = Send("POST", "/messages", "", R"({"sender":"ops","recipient":"ghost","body":"x"})");
  // sendMessage maps only ErrNobodyToReadIt to 409, so an address that resolves to no worker ends
  // as 500 with the store's error as the body.
  EXPECT_EQ(ghost.status, 500);
  EXPECT_EQ(ghost.body, "send message to \"ghost\": role unheld\n");
  // One byte over the cap: 1048576 + 1 = 1048577, the size the reply reports. The body is read
  // before the sender is checked or the store is called.
  Reply big =
      Send("POST", "/messages", "",
           mjson({{"sender", "ops"}, {"recipient", "alice"}, {"body", std::string(kStoredTextCap + 1, 'x')}}).dump());
  EXPECT_EQ(big.status, 413);
  EXPECT_THAT(big.body, StartsWith("body is 1048577 bytes"));
  EXPECT_EQ(Send("POST", "/messages", "", "{").status, 400);
  // One count covers all three refusals above: unknown recipient, oversized body and broken JSON.
  EXPECT_EQ(Messages(), "0");

  const std::string m1 = Sent("ops", "alice");
  const std::string m2 = Sent("ops", "builder");  // a role goes to its holder
  // Fixed times make the expected order certain: the list is newest first, so m2 at 200 comes
  // before m1 at 100.
  Exec("UPDATE messages SET ts = 100 WHERE id = '" + m1 + "'");
  Exec("UPDATE messages SET ts = 200 WHERE id = '" + m2 + "'");
  ASSERT_EQ(Send("POST", "/messages/" + m1 + "/ack?to=alice", "", "").status, 204);

  struct Case {
    std::string query;
    int status;
    std::vector<std::string> ids;  // in order; the whole body when the status is not 200
    std::string body;
  };
  // Authentication is off, so leaving out `to` is allowed. An empty result is "[]" without `to`
  // but "null" with one. "yes" does not parse as a boolean and becomes false, so alice's acked m1
  // is still listed. bob finds m2, which was addressed to his role, and the project does not
  // narrow the list. The last row names "other" although "zz" comes first in the query, so the
  // keys are not checked in request order.
  const Case cases[] = {
      {"", 200, {m2, m1}, ""},
      {"?unacked=true", 200, {}, "[]\n"},
      {"?to=alice", 200, {m1}, ""},
      {"?to=alice&unacked=1", 200, {}, "null\n"},
      {"?to=alice&unacked=yes", 200, {m1}, ""},  // not a boolean: false
      {"?to=bob&project=elsewhere", 200, {m2}, ""},
      {"?to=nobody", 200, {}, "null\n"},
      {"?to=alice&zz=1&other=2", 400, {}, "unknown query parameter \"other\" \u2014 accepted: project, to, unacked\n"},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/messages" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // A given body is compared exactly and the ids are skipped, since "[]" and "null" would both
    // read as an empty id list.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.query;
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& m : mjson::parse(r.body, nullptr, false)) ids.push_back(m["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // Listing with `to` shows the message with that recipient's own state: the ack made above and
  // the time of delivery.
  mjson alice = mjson::parse(Do("GET", "/messages?to=alice").body, nullptr, false);
  EXPECT_EQ(alice[0]["acked"], true);
  EXPECT_EQ(alice[0]["recipient"], "alice");
  EXPECT_GT(alice[0]["deliveredAt"].get<int64_t>(), 0);
}

TEST_F(MessageRouteTest, RecipientStateAndTheSendersView) {
  Worker("wa", "alice", "planner", "");
  Start();
  const std::string id = Sent("ops", "alice");

  struct Case {
    std::string method, target;
    int status;
    std::string want;  // what the body begins with
  };
  // The first five rows stop at the query check, before the store is asked. With authentication
  // off callerActsAs lets anyone through, so the refusals of ops and mallory come from the store:
  // ops has no delivery to open, giving 404, and mallory did not send the message, giving 403.
  const Case missing[] = {
      {"POST", "/messages/" + id + "/open", 400, "missing 'to' (the opening recipient)\n"},
      {"POST", "/messages/" + id + "/read", 400, "missing 'to' (the reading recipient)\n"},
      {"DELETE", "/messages/" + id + "/read", 400, "missing 'to' (the recipient marking it unread)\n"},
      {"POST", "/messages/" + id + "/ack", 400, "missing 'to' (the acking recipient)\n"},
      {"GET", "/messages/" + id + "/status", 400, "missing 'from' (the sending session)\n"},
      {"POST", "/messages/" + id + "/open?to=ops", 404,
       "open message \"" + id +
           "\": that message exists and ops is "
           "its SENDER, not a recipient"},
      {"POST", "/messages/nope/open?to=alice", 404, "open message \"nope\": no message has that id"},
      {"POST", "/messages/nope/read?to=alice", 404, "set read for message \"nope\": no message has that id"},
      {"POST", "/messages/nope/ack?to=alice", 404, "ack message \"nope\""},
      {"GET", "/messages/nope/status?from=ops", 404, "message \"nope\""},
      {"GET", "/messages/" + id + "/status?from=mallory", 403, "message \"" + id + "\" was sent by ops, not mallory"},
  };
  for (const Case& c : missing) {
    Reply r = Send(c.method, c.target, "", "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_THAT(r.body, StartsWith(c.want)) << c.method << " " << c.target;
  }
  // The table checks how this body begins; its end is the text of the error that messageStatus
  // maps to 403.
  EXPECT_THAT(Send("GET", "/messages/" + id + "/status?from=mallory", "", "").body,
              EndsWith("message was sent by another session\n"));

  // Opening returns the message as it was, and an earlier read time stays.
  Reply first = Send("POST", "/messages/" + id + "/open?to=alice", "", "");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(mjson::parse(first.body)["readAt"], 0);
  // A recognisable read time: had the second open or the read call below written the current time,
  // 5 would be gone.
  Exec("UPDATE message_delivery SET read_at = 5 WHERE message_id = '" + id + "'");
  Reply again = Send("POST", "/messages/" + id + "/open?to=alice", "", "");
  EXPECT_EQ(mjson::parse(again.body)["readAt"], 5);
  EXPECT_EQ(Send("POST", "/messages/" + id + "/read?to=alice", "", "").status, 204);
  EXPECT_EQ(Text("SELECT read_at FROM message_delivery WHERE message_id = '" + id + "'"), "5");
  EXPECT_EQ(Send("DELETE", "/messages/" + id + "/read?to=alice", "", "").status, 204);
  EXPECT_EQ(Text("SELECT read_at FROM message_delivery WHERE message_id = '" + id + "'"), "0");
  // Acking twice succeeds both times, so a client may repeat the call.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Send("POST", "/messages/" + id + "/ack?to=alice", "", "").status, 204) << i;

  Reply status = Do("GET", "/messages/" + id + "/status?from=ops");
  ASSERT_EQ(status.status, 200) << status.body;
  mjson got = mjson::parse(status.body);
  EXPECT_EQ(got["message"]["id"], id);
  ASSERT_EQ(got["deliveries"].size(), 1u);
  EXPECT_EQ(got["deliveries"][0]["recipient"], "alice");
  EXPECT_GT(got["deliveries"][0]["ackedAt"].get<int64_t>(), 0);
}

// A broadcast while no worker has a name would be read by nobody: it is
// refused and nothing is stored, until a worker is there to read it.
TEST_F(MessageRouteTest, ABroadcastToNobodyIsRefused) {
  Start();
  Reply nobody = Send("POST", "/messages", "", R"({"sender":"ann","recipient":"all","body":"hello all"})");
  EXPECT_EQ(nobody.status, 409);
  EXPECT_EQ(nobody.body,
            "send message to \"all\": nobody would read it: no worker is registered yet, so nothing was stored\n");
  EXPECT_EQ(Messages(), "0");
  // Added while the server is running, so the next send has to see the workers as they are then,
  // not as they were at start.
  Worker("wa", "alice", "planner", "");
  Sent("ann", "all");
  // A broadcast is delivered under the worker's name, not under "all".
  EXPECT_EQ(Text("SELECT recipient FROM message_delivery"), "alice");
}

TEST_F(MessageRouteTest, AFailedFanOutGivesNoID) {
  Worker("wa", "alice", "planner", "");
  // The trigger blocks only the delivery row, so the message row is written first and the send
  // fails halfway.
  Exec("CREATE TRIGGER refuse_delivery BEFORE INSERT ON message_delivery BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Start();
  // The request picks its own id, since the failed reply gives none and the stored row must still
  // be recognised below.
  Reply r = Send("POST", "/messages", "", R"({"id":"m-kept","sender":"ops","recipient":"alice","body":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("message was recorded but not delivered"));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("\"id\"")));
  EXPECT_EQ(Text("SELECT id FROM messages"), "m-kept");
}

// Who may send as whom with authentication on: an admin as anyone; a task
// token as its worker only; anyone else as its own name or as a worker its
// token registered (by name, role or seat address).
TEST_F(MessageRouteTest, SendersAreBoundToTheCaller) {
  options_.AuthEnabled = true;
  options_.TaskTokens = true;
  // A token's ID ties workers to it through registered_token; its Secret is what a request
  // presents.
  const auto seat = NamedToken("seat-a", "runner");
  const auto other = NamedToken("seat-b", "runner");
  const std::string admin = NamedToken("ops", "admin").Secret;
  const std::string user = NamedToken("carol", "user").Secret;
  Worker("wa", "alice", "planner", seat.ID);
  Worker("wb", "bob", "builder", other.ID);
  // The task is assigned to worker wa before a token is made for that same pair.
  Exec(
      "INSERT INTO tasks (id, brief, type, status, assigned_worker, created, updated) VALUES "
      "('t1', 'b', 'execute', 'claimed', 'wa', 1, 1)");
  auto task = zk::store::CreateTaskToken(*store_, ctx_, "t1", "wa");
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  Start();

  const std::string refused_text =
      "forbidden: sender \"%s\" is not this caller's own seat or role; only an admin may send as another sender\n";
  struct Case {
    std::string caller, token, sender;
    int status;
  };
  // "alice:builder" joins one worker's name to another's role, so it is no seat address of this
  // token. An empty sender is refused by speaksFor. carol has no worker and passes on her token's
  // name alone. The task token speaks as alice but not as seat-a, though alice is registered under
  // seat-a's token.
  const Case cases[] = {
      {"admin", admin, "bob", 200},
      {"admin", admin, "anyone", 200},
      {"seat", seat.Secret, "seat-a", 200},
      {"seat", seat.Secret, "alice", 200},
      {"seat", seat.Secret, "planner", 200},
      {"seat", seat.Secret, "alice:planner", 200},
      {"seat", seat.Secret, "bob", 403},
      {"seat", seat.Secret, "builder", 403},
      {"seat", seat.Secret, "bob:builder", 403},
      {"seat", seat.Secret, "alice:builder", 403},
      {"seat", seat.Secret, "", 403},
      {"user", user, "carol", 200},
      {"user", user, "alice", 403},
      {"task token", *task, "alice", 200},
      {"task token", *task, "seat-a", 403},
  };
  for (const Case& c : cases) {
    const std::string before = Messages();
    // A refused send must not count as a sign of life from the worker it names; bob's heartbeat is
    // the one watched.
    const std::string beat = Text("SELECT last_heartbeat FROM workers WHERE id = 'wb'");
    Reply r = Send("POST", "/messages", c.token, mjson({{"sender", c.sender}, {"recipient", "alice"}}).dump());
    EXPECT_EQ(r.status, c.status) << c.caller << " as " << c.sender << ": " << r.body;
    if (c.status == 200) continue;
    EXPECT_EQ(Messages(), before) << c.caller << " as " << c.sender;
    EXPECT_EQ(Text("SELECT last_heartbeat FROM workers WHERE id = 'wb'"), beat) << c.caller << " as " << c.sender;
    // callerMaySendAs never takes a task token on to callerActsAs, so its refusal is worded
    // differently.
    if (c.caller == "task token") {
      EXPECT_THAT(r.body, StartsWith("forbidden: a task token for task t1 may act only on that task"));
      EXPECT_THAT(r.body, HasSubstr("send messages as alice; POST /messages is outside it"));
    } else {
      EXPECT_EQ(r.body, base::Sprintf(refused_text, c.sender)) << c.caller;
    }
  }
}

// Whom a caller reads, changes and asks the status of messages as, with
// authentication on: an admin anyone's, with or without `to`; anyone else
// its own name or a worker its token registered, by name, role or seat
// address, as delivery resolves it: a role its seat holds is its own even
// where another token's worker is named after it.
TEST_F(MessageRouteTest, InboxesAndStatusesAreTheCallersOwn) {
  options_.AuthEnabled = true;
  const auto seat = NamedToken("seat-a", "runner");
  const auto other = NamedToken("seat-b", "runner");
  const std::string admin = NamedToken("ops", "admin").Secret;
  const std::string user = NamedToken("carol", "user").Secret;
  Worker("wa", "alice", "planner", seat.ID);
  Worker("wr", "alice-2", "reviewer", seat.ID);
  Worker("wb", "bob", "builder", other.ID);
  Worker("wp", "reviewer", "", other.ID);  // named as the seat's other role, which the seat takes
  Start();
  const std::string id = Sent("ops", "alice", admin);

  struct Case {
    std::string caller, token, method, target;
    int status;
  };
  const std::string m = "/messages/" + id;
  // For "reviewer" the seat matches by the role of alice-2, and namesOwnWorker then asks whether
  // the other token's worker of that name keeps the address; it does not, so the answer is 200.
  // The seat's own ack comes last, after the refused changes.
  const Case cases[] = {
      {"admin", admin, "GET", "/messages", 200},
      {"admin", admin, "GET", "/messages?to=bob", 200},
      {"admin", admin, "GET", m + "/status?from=ops", 200},
      {"seat", seat.Secret, "GET", "/messages?to=alice", 200},
      {"seat", seat.Secret, "GET", "/messages?to=planner", 200},
      {"seat", seat.Secret, "GET", "/messages?to=alice:planner", 200},
      {"seat", seat.Secret, "GET", "/messages?to=seat-a", 200},
      {"seat", seat.Secret, "GET", "/messages?to=reviewer", 200},
      {"seat", seat.Secret, "GET", "/messages?to=bob", 403},
      {"seat", seat.Secret, "GET", "/messages?to=builder", 403},
      {"seat", seat.Secret, "GET", "/messages", 403},
      {"seat", seat.Secret, "GET", "/messages?unacked=true", 403},
      {"seat", seat.Secret, "GET", m + "/status?from=ops", 403},
      {"other seat", other.Secret, "POST", m + "/ack?to=alice", 403},
      {"other seat", other.Secret, "POST", m + "/open?to=alice", 403},
      {"user", user, "GET", "/messages?to=carol", 200},
      {"user", user, "GET", "/messages?to=alice", 403},
      {"user", user, "DELETE", m + "/read?to=alice", 403},
      {"seat", seat.Secret, "POST", m + "/ack?to=alice", 204},
  };
  for (const Case& c : cases) {
    Reply r = Send(c.method, c.target, c.token, "");
    EXPECT_EQ(r.status, c.status) << c.caller << ": " << c.method << " " << c.target << ": " << r.body;
    if (c.status == 403) {
      EXPECT_THAT(r.body, StartsWith("forbidden: ")) << c.caller << ": " << c.target;
    }
  }
  // The single ack is the seat's own from the last row, so the other seat's refused one stored
  // nothing. A read time of 0 shows that the refused open did not mark the message read.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM message_ack"), "1");
  EXPECT_EQ(Text("SELECT read_at FROM message_delivery"), "0");
}

}  // namespace
}  // namespace zk::api
