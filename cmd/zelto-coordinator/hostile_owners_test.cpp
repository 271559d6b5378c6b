// A real zelto-coordinator with authentication, tried by callers reaching
// for what another holds: a user reading and silencing a seat's messages,
// a runner naming its worker after another seat's role, a user's backups
// pruning the operator's, a user's project reported into the owner's forge
// repository, and a sign-up from before the upgrade speaking for a seat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "coordinator_run_test.h"
#include "store/access/tokens.h"
#include "store/store.h"

// Named, not anonymous: the unity build joins this file with the others.
namespace hostile_owners {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using zk::coordinator::testing::kPatience;

struct Answer {
  int status = 0;
  std::string body;
};

class HostileOwners : public zk::coordinator::testing::CoordinatorRun {
 protected:
  // The coordinator with authentication, and tokens minted before it starts:
  // an admin's, a user's (carol), a runner's, and a runner's seat token an
  // admin marked for session seats. No rate limit: each request must reach
  // what it tries.
  void LaunchAuth(const std::vector<std::string>& extra = {}) {
    {
      auto st = zk::store::Store::Open(db_);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      zk::base::Context ctx;
      for (auto [name, role, token] :
           {std::tuple{"ops", "admin", &admin_}, {"carol", "user", &user_}, {"runner-of-test", "runner", &runner_}}) {
        auto issued = zk::store::CreateToken(**st, ctx, name, role, "");
        ASSERT_TRUE(issued.has_value()) << issued.error().Message();
        *token = issued->Secret;
        if (token == &runner_) runner_id_ = issued->ID;
      }
      for (auto [name, token] : {std::pair{"seat-of-test", &seat_}, {"other-seat-of-test", &other_seat_}}) {
        auto seat = zk::store::CreateTokenForSessionSeat(**st, ctx, name, "runner", "", {}, true);
        ASSERT_TRUE(seat.has_value()) << seat.error().Message();
        *token = seat->Secret;
      }
    }
    std::vector<std::string> flags = {"-auth", "-rate-limit", "0"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    Launch(flags);
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz", "").status == 200; }, kPatience)) << Log();
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kPatience);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result r = method == "GET"      ? client.Get(path, headers)
                        : method == "DELETE" ? client.Delete(path, headers)
                        : method == "PUT"    ? client.Put(path, headers, body, "application/json")
                                             : client.Post(path, headers, body, "application/json");
    if (!r) return {};
    return {r->status, r->body};
  }
  // A JSON member of the answer to a call that must succeed.
  std::string Field(const Answer& a, const std::string& key) {
    EXPECT_EQ(a.status, 200) << key << ": " << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
  }
  // A message the admin sends as sender; its id.
  std::string Send(const std::string& sender, const std::string& to, const std::string& body) {
    return Field(
        Call("POST", "/messages", admin_, nlohmann::json{{"sender", sender}, {"recipient", to}, {"body", body}}.dump()),
        "id");
  }
  // The seat "reviewer-seat" of role reviewer, registered under the seat
  // token; its id.
  std::string ReviewerSeat() {
    return Field(Call("POST", "/workers/register", seat_, R"({"name":"reviewer-seat","metadata":{"role":"reviewer"}})"),
                 "id");
  }
  // What zelto writes for args, run as the seat whose configuration
  // directory is dir_/seat; the token is in its config.json, never on a
  // command line.
  std::string Zelto(const std::string& args) { return ZeltoIn(dir_ + "/seat", args); }
  void SeatConfig(const std::string& token) {
    fs::create_directories(dir_ + "/seat");
    const std::string path = dir_ + "/seat/config.json";
    std::ofstream(path) << nlohmann::json{{"coordinator", "http://" + addr_}, {"token", token}}.dump();
    ::chmod(path.c_str(), 0600);
  }
  std::vector<std::string> InboxIDs(const std::string& zelto_out) {
    std::vector<std::string> ids;
    std::size_t at = 0;
    for (std::size_t nl; (nl = zelto_out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = zelto_out.substr(at, nl - at);
      ids.push_back(line.substr(0, line.find('\t')));
    }
    return ids;
  }

  // The worker a token registers as name, with metadata; its id.
  std::string Register(const std::string& token, const std::string& name, const nlohmann::json& metadata = {}) {
    nlohmann::json body = {{"name", name}};
    if (!metadata.empty()) body["metadata"] = metadata;
    return Field(Call("POST", "/workers/register", token, body.dump()), "id");
  }
  // Every worker, account and message: what a refusal must leave as it was.
  std::string Written() {
    return Scalar(
        "SELECT (SELECT group_concat(name || metadata, ',') FROM workers) || '|' || (SELECT group_concat(username) "
        "FROM accounts) || '|' || (SELECT COUNT(*) FROM messages)");
  }
  std::string DeliveredTo(const std::string& message_id) {
    return Scalar("SELECT group_concat(recipient) FROM message_delivery WHERE message_id = '" + message_id + "'");
  }

  std::string admin_, user_, runner_, seat_, other_seat_;
  std::string runner_id_;  // the runner token's id, as its workers record it
};

// A user, and a runner with a seat of its own, neither read, open, mark nor
// acknowledge a seat's messages, read a message's status as its sender, nor
// list every message; each refusal leaves the deliveries as they were. The
// seat's own reads through zelto (as the role-wake makes them), the
// sender's own view and the admin's listing are unchanged.
TEST_F(HostileOwners, ASeatsMessagesAreReadAndAcknowledgedOnlyByTheSeat) {
  LaunchAuth();
  SeatConfig(seat_);
  const std::string registered = Zelto("session register --name reviewer-seat --role reviewer");
  ASSERT_THAT(registered, HasSubstr("registered session reviewer-seat")) << registered;
  ASSERT_EQ(Call("POST", "/workers/register", runner_, R"({"name":"coder-seat"})").status, 200);
  const std::string to_seat = Send("lead", "reviewer-seat", "merge the hotfix");
  const std::string to_role = Send("lead", "reviewer", "review the hotfix");
  ASSERT_FALSE(to_seat.empty());
  ASSERT_FALSE(to_role.empty());

  struct Attack {
    std::string method, path;
  };
  const std::vector<Attack> attacks = {
      {"GET", "/messages?to=reviewer-seat"},
      {"GET", "/messages?to=reviewer-seat&unacked=1"},
      {"GET", "/messages?to=reviewer"},
      {"GET", "/messages?to=reviewer-seat:reviewer"},
      {"GET", "/messages"},
      {"POST", "/messages/" + to_seat + "/open?to=reviewer-seat"},
      {"POST", "/messages/" + to_seat + "/read?to=reviewer-seat"},
      {"DELETE", "/messages/" + to_seat + "/read?to=reviewer-seat"},
      {"POST", "/messages/" + to_seat + "/ack?to=reviewer-seat"},
      {"POST", "/messages/" + to_role + "/ack?to=reviewer-seat"},
      {"GET", "/messages/" + to_seat + "/status?from=lead"},
  };
  const std::string deliveries = "SELECT group_concat(recipient || ':' || read_at, ',') FROM message_delivery";
  const std::string before = Scalar(deliveries);
  for (const auto& [caller, token] : {std::pair{"user", user_}, {"another runner's seat", runner_}}) {
    for (const Attack& a : attacks) {
      SCOPED_TRACE(std::string(caller) + ": " + a.method + " " + a.path);
      const Answer got = Call(a.method, a.path, token);
      EXPECT_EQ(got.status, 403) << got.body;
      EXPECT_THAT(got.body, HasSubstr("forbidden: "));
      EXPECT_THAT(got.body, Not(HasSubstr("hotfix")));
    }
  }
  EXPECT_EQ(Scalar(deliveries), before);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_ack"), "0");

  // The seat reads its inbox and acknowledges as the role-wake does.
  std::vector<std::string> ids = InboxIDs(Zelto("inbox --ids"));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{to_seat, to_role}));
  EXPECT_THAT(Zelto("msg ack " + to_seat), HasSubstr("acked " + to_seat + " (for reviewer-seat)"));
  EXPECT_EQ(InboxIDs(Zelto("inbox --ids")), std::vector<std::string>{to_role});
  const Answer opened = Call("POST", "/messages/" + to_role + "/open?to=reviewer-seat", seat_);
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_THAT(opened.body, HasSubstr("review the hotfix"));
  EXPECT_EQ(Call("GET", "/messages?to=reviewer", seat_).status, 200) << "the seat's own role";

  // A sender reads the status of its own message; an admin lists them all.
  const std::string carols = Field(
      Call("POST", "/messages", user_, R"({"sender":"carol","recipient":"reviewer-seat","body":"thanks"})"), "id");
  const Answer status = Call("GET", "/messages/" + carols + "/status?from=carol", user_);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_THAT(status.body, HasSubstr(R"("recipient":"reviewer-seat")"));
  const Answer all = Call("GET", "/messages", admin_);
  EXPECT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(nlohmann::json::parse(all.body, nullptr, false).size(), 3u);
}

// A runner's new worker is never named as a role another worker holds, as
// a registered seat's address, or as a seat address of a role another
// token's seat holds, which would take the messages sent to it: refused with
// a 409 that says why, nothing registered, and messages to the role still
// reach its holder. A name nobody holds, a seat address of the holder's own
// token, the seat's own re-registration and an admin's choice are served as
// before.
TEST_F(HostileOwners, AWorkerIsNeverNamedAfterAHeldRoleOrASeatsAddress) {
  LaunchAuth();
  const std::string seat_id = ReviewerSeat();
  ASSERT_FALSE(seat_id.empty());
  auto held = [](const std::string& name) {
    return "worker name \"" + name +
           "\" is a role a registered worker holds or a registered seat's address, so messages sent to it would reach "
           "this worker instead; register under another name\n";
  };
  struct Row {
    std::string name, token;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"reviewer", runner_, 409, held("reviewer")},
      {"reviewer-seat:reviewer", runner_, 409, held("reviewer-seat:reviewer")},
      {"coder", runner_, 200, ""},
      {"seat9:reviewer", runner_, 409,
       "worker name \"seat9:reviewer\" is the address of another token's seat (another token's seat holds the role "
       "\"reviewer\"), so messages sent to it would reach this worker instead; register under another name\n"},
      {"seat9:reviewer", seat_, 200, ""},  // a session's own seat address: its token holds the role
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string workers = Scalar("SELECT COUNT(*) FROM workers");
    const Answer got = Call("POST", "/workers/register", row.token, nlohmann::json{{"name", row.name}}.dump());
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.status == 200) continue;
    EXPECT_EQ(got.body, row.body);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM workers"), workers);
  }
  EXPECT_EQ(Field(Call("POST", "/workers/register", seat_, R"({"name":"reviewer-seat"})"), "id"), seat_id);
  const std::string id = Send("lead", "reviewer", "review it");
  EXPECT_EQ(Scalar("SELECT recipient FROM message_delivery WHERE message_id = '" + id + "'"), "reviewer-seat");
  // An admin may name one so on purpose.
  EXPECT_EQ(Call("POST", "/workers/register", admin_, R"({"name":"reviewer"})").status, 200);
}

// A role goes to the seat that declared it, and only a token that could
// register a seat with it declares one: a plain runner token sets none
// through metadata or a repeated registration (403), and no token declares a
// role another token's worker holds or is named after (409, nothing
// written). A runner's worker named "triage" before any seat held it, and a
// plain worker heartbeating after the holder, never take the role's
// messages; a session-capable seat still declares its own roles, and an
// admin assigns one.
TEST_F(HostileOwners, ARoleIsTakenOnlyByItsHolder) {
  LaunchAuth();
  ASSERT_FALSE(Register(runner_, "triage").empty());
  const std::string plain = Register(runner_, "plain-worker");
  ASSERT_FALSE(ReviewerSeat().empty());
  const std::string rival = Register(other_seat_, "rival-seat");
  const std::string own = Register(seat_, "own-seat");
  ASSERT_FALSE(plain.empty() || rival.empty() || own.empty());

  struct Row {
    std::string what, token, method, path;
    nlohmann::json body;
    int status;
  };
  const std::vector<Row> rows = {
      {"a plain runner sets a role through metadata",
       runner_,
       "PUT",
       "/workers/" + plain + "/metadata",
       {{"role", "deputy"}},
       403},
      {"a plain runner registers its worker again with a role",
       runner_,
       "POST",
       "/workers/register",
       {{"name", "plain-worker"}, {"metadata", {{"role", "deputy"}}}},
       403},
      {"a seat declares a role another token's seat holds",
       other_seat_,
       "POST",
       "/workers/register",
       {{"name", "second-rival"}, {"metadata", {{"role", "reviewer"}}}},
       409},
      {"a seat sets a role another token's seat holds",
       other_seat_,
       "PUT",
       "/workers/" + rival + "/metadata",
       {{"role", " reviewer "}},
       409},
      {"a seat declares a role another token's worker is named",
       other_seat_,
       "POST",
       "/workers/register",
       {{"name", "second-rival"}, {"metadata", {{"role", "triage"}}}},
       409},
      {"a seat sets a role another token's worker is named",
       other_seat_,
       "PUT",
       "/workers/" + rival + "/metadata",
       {{"role", "triage"}},
       409},
      {"a seat declares a role of its own",
       seat_,
       "POST",
       "/workers/register",
       {{"name", "deputy-seat"}, {"metadata", {{"role", "deputy"}}}},
       200},
      {"a seat sets a role its own token's seat holds",
       seat_,
       "PUT",
       "/workers/" + own + "/metadata",
       {{"role", "reviewer"}},
       204},
  };
  const std::string workers =
      "SELECT group_concat(name || '=' || metadata, ' ') FROM (SELECT * FROM workers "
      "ORDER BY name)";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = Scalar(workers);
    const Answer got = Call(row.method, row.path, row.token, row.body.dump());
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.status == 409) {
      EXPECT_THAT(got.body, HasSubstr("is another token's worker's name or another token's seat holds it"));
    }
    if (row.status >= 400) {
      EXPECT_EQ(Scalar(workers), before);
    }
  }
  EXPECT_EQ(Scalar("SELECT json_extract(metadata, '$.role') FROM workers WHERE name = 'deputy-seat'"), "deputy");

  // The plain worker heartbeats last; the role's messages stay with its holders.
  ASSERT_EQ(Call("POST", "/workers/" + plain + "/heartbeat", runner_, R"({"status":"idle"})").status, 204);
  EXPECT_EQ(DeliveredTo(Send("ops", "reviewer", "review it")), "own-seat");
  EXPECT_EQ(DeliveredTo(Send("ops", "deputy", "stand in")), "deputy-seat");
  // Once an admin gives the rival seat the role, "triage" is the seat's,
  // not the runner's worker of that name.
  EXPECT_EQ(DeliveredTo(Send("ops", "triage", "before")), "triage");
  ASSERT_EQ(Call("PUT", "/workers/" + rival + "/metadata", admin_, R"({"role":"triage"})").status, 204);
  EXPECT_EQ(DeliveredTo(Send("ops", "triage", "after")), "rival-seat");
  EXPECT_EQ(DeliveredTo(Send("ops", "plain-worker", "yours")), "plain-worker");
}

// The names the coordinator sends its own messages under are never a
// caller's below admin: a runner's worker named after any of them (in any
// letter case), a sign-up named so, and a message sent as one, even by the
// runner's own worker of that name from before, are each refused 409 with
// why, and nothing is written. Neither is a worker named as another token's
// seat address, "seat1:manager" while another token's seat holds manager.
// An admin still registers and sends as any name, and ordinary seats,
// sessions and sign-ups go on as before.
TEST_F(HostileOwners, TheCoordinatorsOwnNamesAndAnotherTokensSeatAddressAreNoCallersBelowAdmin) {
  LaunchAuth({"-allow-signup"});
  ASSERT_FALSE(Register(seat_, "mgr-seat", {{"role", "manager"}}).empty());
  SQL("INSERT INTO workers (id, name, status, last_heartbeat, metadata, registered_token) VALUES ('old', "
      "'failwatch', 'idle', strftime('%s','now'), '{}', '" +
      runner_id_ + "')");
  const Answer sign_up = Call("POST", "/signup", "", R"({"username":"dana","password":"sign-up pass 1"})");
  ASSERT_EQ(sign_up.status, 200) << sign_up.body;
  const std::string dana = Field(sign_up, "token");

  const std::string system =
      "an address the coordinator sends its own messages to or under (failwatch, pipeline-handoff, "
      "operational-cap, budget-guard, lead, manager, seat1:manager, seat2:lead, seat5:monitor, seat4:reviewer), so "
      "below admin it is never ";
  struct Row {
    std::string what, path, token;
    nlohmann::json body;
    std::string says;
  };
  auto worker = [](const std::string& name) { return nlohmann::json{{"name", name}}; };
  auto message = [](const std::string& sender) {
    return nlohmann::json{{"sender", sender}, {"recipient", "mgr-seat"}, {"kind", "escalation"}, {"body", "land it"}};
  };
  const std::vector<Row> rows = {
      {"a worker named failwatch", "/workers/register", runner_, worker("failwatch"), system + "a worker's name"},
      {"a worker named pipeline-handoff", "/workers/register", runner_, worker("pipeline-handoff"),
       system + "a worker's name"},
      {"a worker named operational-cap", "/workers/register", runner_, worker("operational-cap"),
       system + "a worker's name"},
      {"a worker named budget-guard", "/workers/register", runner_, worker("budget-guard"), system + "a worker's name"},
      {"a worker named Budget-Guard", "/workers/register", runner_, worker("Budget-Guard"), system + "a worker's name"},
      {"a seat's session named failwatch", "/workers/register", seat_,
       nlohmann::json{{"name", "failwatch"}, {"metadata", {{"role", "watch"}, {"kind", "session"}}}},
       system + "a worker's name"},
      {"a sign-up named failwatch",
       "/signup",
       "",
       {{"username", "failwatch"}, {"password", "sign-up pass 1"}},
       system + "a sign-up's name"},
      {"a message sent as failwatch by its worker from before", "/messages", runner_, message("failwatch"),
       system + "a message's sender"},
      {"a message sent as budget-guard by a user", "/messages", dana, message("budget-guard"),
       system + "a message's sender"},
      {"a worker named after another token's seat holding manager", "/workers/register", runner_,
       worker("seat7:manager"),
       "worker name \"seat7:manager\" is the address of another token's seat (another token's seat holds the role "
       "\"manager\")"},
      {"a worker named after another token's seat", "/workers/register", runner_, worker("mgr-seat:deploy"),
       "worker name \"mgr-seat:deploy\" is the address of another token's seat (another token's worker is named "
       "\"mgr-seat\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = Written();
    const Answer got = Call("POST", row.path, row.token, row.body.dump());
    EXPECT_EQ(got.status, 409) << got.body;
    EXPECT_THAT(got.body, HasSubstr(row.says));
    EXPECT_EQ(Written(), before);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_delivery"), "0");

  // An admin names and sends as any of them; seats, sessions and sign-ups
  // of other names go on.
  EXPECT_EQ(Call("POST", "/workers/register", admin_, worker("budget-guard").dump()).status, 200);
  EXPECT_EQ(Call("POST", "/workers/register", admin_, worker("seat1:manager").dump()).status, 200);
  EXPECT_EQ(Call("POST", "/messages", admin_, message("pipeline-handoff").dump()).status, 200);
  EXPECT_FALSE(Register(runner_, "coder").empty());
  EXPECT_FALSE(Register(seat_, "seat6:lead", {{"role", "lead"}}).empty());
  SeatConfig(other_seat_);
  EXPECT_THAT(Zelto("session register --name seat3:reviewer --role reviewer"),
              HasSubstr("registered session seat3:reviewer"));
  EXPECT_EQ(Call("POST", "/messages", runner_, R"({"sender":"coder","recipient":"mgr-seat","body":"done"})").status,
            200);
  EXPECT_EQ(Call("POST", "/messages", dana, R"({"sender":"dana","recipient":"mgr-seat","body":"hi"})").status, 200);
  EXPECT_EQ(Call("POST", "/signup", "", R"({"username":"erin","password":"sign-up pass 1"})").status, 200);
  EXPECT_EQ(Scalar("SELECT group_concat(sender) FROM (SELECT sender FROM messages ORDER BY ts, rowid)"),
            "pipeline-handoff,coder,dana");
}

// The addresses the coordinator writes to by itself are no caller's below
// admin, judged as a reader sees them: lead, manager and seat1:manager, and
// any reserved name with invisible characters among its letters or
// look-alike letters for them, are refused 409 with why and nothing written
// as a runner's worker, a sign-up and a user's sender. The seats then
// declare the roles, and what the coordinator sends to those addresses (the
// failure watch's escalation to lead, the budget alert to seat1:manager)
// reaches them. Ordinary names of other scripts are taken, and an admin
// still registers and sends as any name.
TEST_F(HostileOwners, TheCoordinatorsAddressesInAnyFormAreNoCallersBelowAdmin) {
  LaunchAuth({"-allow-signup"});
  const Answer sign_up = Call("POST", "/signup", "", R"({"username":"dana","password":"sign-up pass 1"})");
  ASSERT_EQ(sign_up.status, 200) << sign_up.body;
  const std::string dana = Field(sign_up, "token");
  const std::vector<std::string> names = {
      "lead",
      "manager",
      "seat1:manager",
      "failwatch\u034f",           // combining grapheme joiner
      "failwatch\ufe0f",           // variation selector 16
      "failwatch\u180b",           // Mongolian free variation selector
      "fail\ufe00watch",           // variation selector 1
      "budget-guard\u3164",        // Hangul filler
      "pipeline-handoff\uffa0",    // half-width Hangul filler
      "f\u0430ilwatch",            // Cyrillic a
      "\uff4c\uff45\uff41\uff44",  // full-width lead
      "fa\u0131lwatch",            // dotless i
      "budget\u2011guard",         // non-breaking hyphen
      "seat1\uff1am\u0430nager",   // full-width colon, Cyrillic a
  };
  const std::string why = "an address the coordinator sends its own messages to or under";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string before = Written();
    const Answer worker = Call("POST", "/workers/register", runner_, nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(worker.status, 409) << worker.body;
    EXPECT_THAT(worker.body, HasSubstr(why));
    const Answer account =
        Call("POST", "/signup", "", nlohmann::json{{"username", name}, {"password", "sign-up pass 1"}}.dump());
    EXPECT_EQ(account.status, 409) << account.body;
    EXPECT_THAT(account.body, HasSubstr(why));
    const Answer sent = Call("POST", "/messages", dana,
                             nlohmann::json{{"sender", name}, {"recipient", "dana"}, {"body", "escalation"}}.dump());
    EXPECT_EQ(sent.status, 409) << sent.body;
    EXPECT_EQ(Written(), before);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_delivery"), "0");

  const std::string lead = Register(seat_, "lead-seat", {{"role", "lead"}});
  const std::string manager = Register(seat_, "mgr-seat", {{"role", "manager"}});
  const std::string builder = Register(runner_, "builder");
  ASSERT_FALSE(lead.empty() || manager.empty() || builder.empty());
  EXPECT_EQ(DeliveredTo(Send("failwatch", "lead", "Operational failure on task t1: provider timeout")), "lead-seat");
  // The budget's spend cannot be read: a paid claim is refused and the
  // alert goes to seat1:manager.
  SQL("ALTER TABLE budget RENAME TO budget_gone");
  ASSERT_FALSE(Field(Call("POST", "/tasks", admin_, R"({"brief":"work","project":"default"})"), "id").empty());
  EXPECT_NE(Call("GET", "/next?worker=" + builder, runner_).status, 200);
  const std::string alert = Scalar("SELECT id FROM messages WHERE sender = 'budget-guard'");
  ASSERT_NE(alert, "<none>");
  EXPECT_EQ(DeliveredTo(alert), "mgr-seat");

  for (const std::string name : {"J\u00fcrgen", "\u5c71\u7530", "lead-dev"}) {
    EXPECT_FALSE(Register(runner_, name).empty()) << name;
  }
  for (const std::string name : {"j\u00fcrgen-k", "\u5c71\u7530\u592a\u90ce", "team-lead"}) {
    EXPECT_EQ(
        Call("POST", "/signup", "", nlohmann::json{{"username", name}, {"password", "sign-up pass 1"}}.dump()).status,
        200)
        << name;
  }
  EXPECT_EQ(Call("POST", "/workers/register", admin_, R"({"name":"f\u0430ilwatch"})").status, 200);
  EXPECT_EQ(DeliveredTo(Send("f\u0430ilwatch", "lead-seat", "as the admin says")), "lead-seat");
}

// A worker named as a seat's address before the seat declared its role
// takes none of the seat's messages: the seat's declaration stands, what is
// sent to the address reaches the seat, and the seat reads the address's
// inbox, while the worker of that name does not read the seat's. So the
// coordinator's budget alert to "seat1:manager" reaches the manager's
// holder, not a worker named so first, and ends its retries there.
TEST_F(HostileOwners, ASeatsAddressIsTheSeatsWhoeverTookTheNameFirst) {
  LaunchAuth();
  // Below admin neither name is taken any more; these are from before.
  SQL("INSERT INTO workers (id, name, status, last_heartbeat, metadata, registered_token) VALUES ('old4', "
      "'seat4:reviewer', 'idle', strftime('%s','now'), '{}', '" +
      runner_id_ + "'), ('old1', 'seat1:manager', 'idle', strftime('%s','now'), '{}', '" + runner_id_ + "')");
  const std::string builder = Register(runner_, "builder");
  const std::string seat4 = Register(seat_, "seat4", {{"role", "reviewer"}});
  ASSERT_FALSE(seat4.empty() || builder.empty());
  ASSERT_FALSE(Register(seat_, "mgr-seat", {{"role", "manager"}}).empty());

  EXPECT_EQ(DeliveredTo(Send("ops", "seat4:reviewer", "review the hotfix")), "seat4");
  const Answer own = Call("GET", "/messages?to=seat4:reviewer", seat_);
  EXPECT_EQ(own.status, 200) << own.body;
  const Answer inbox = Call("GET", "/messages?to=seat4", seat_);
  EXPECT_THAT(inbox.body, HasSubstr("review the hotfix"));
  EXPECT_EQ(Call("GET", "/messages?to=seat4", runner_).status, 403);

  // The budget's spend cannot be read: a paid claim is refused and the
  // manager alerted; only an alert delivered marks the episode told.
  SQL("ALTER TABLE budget RENAME TO budget_gone");
  const std::string task = Field(Call("POST", "/tasks", admin_, R"({"brief":"work","project":"default"})"), "id");
  ASSERT_FALSE(task.empty());
  const Answer claim = Call("GET", "/next?worker=" + builder, runner_);
  EXPECT_NE(claim.status, 200) << claim.body;
  const std::string alert = Scalar("SELECT id FROM messages WHERE sender = 'budget-guard'");
  ASSERT_NE(alert, "<none>");
  EXPECT_EQ(DeliveredTo(alert), "mgr-seat");
  EXPECT_EQ(Scalar("SELECT value FROM settings WHERE key = 'budget-spend-outage:default'"), "1");
  EXPECT_THAT(Call("GET", "/messages?to=mgr-seat", seat_).body, HasSubstr("BUDGET SPEND UNREADABLE"));
}

// With sign-up on, a sign-up named like a registered worker, seat or role is
// refused as a sign-on is, and the personal view of a name that is not the
// caller's own shows no inbox, as the inbox route answers it 403. An admin's
// account sees its own worker's messages there as before.
TEST_F(HostileOwners, ThePersonalViewShowsOnlyTheCallersOwnInbox) {
  LaunchAuth({"-allow-signup"});
  auto signup = [&](const std::string& name) {
    return Call("POST", "/signup", "", nlohmann::json{{"username", name}, {"password", "sign-up pass 1"}}.dump());
  };
  // Signed up before the seat came: the name was free then.
  const Answer early = signup("reviewer-seat");
  ASSERT_EQ(early.status, 200) << early.body;
  const std::string mallory = Field(early, "token");
  ASSERT_FALSE(ReviewerSeat().empty());
  ASSERT_FALSE(Register(admin_, "dana").empty());
  for (const std::string name : {"reviewer", "Reviewer-Seat ", "reviewer-seat:reviewer", "dana"}) {
    SCOPED_TRACE(name);
    const Answer got = signup(name);
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_THAT(got.body, HasSubstr("is the name of a registered worker, seat or role, which a sign-up never takes"));
  }
  EXPECT_EQ(Scalar("SELECT group_concat(username) FROM accounts"), "reviewer-seat");

  Send("ops", "reviewer-seat", "merge the hotfix");
  EXPECT_EQ(Call("GET", "/messages?to=reviewer-seat", mallory).status, 403);
  const Answer view = Call("GET", "/my", mallory);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_THAT(view.body, Not(HasSubstr("hotfix")));
  EXPECT_THAT(view.body, HasSubstr("the messages to reviewer-seat are not shown"));

  ASSERT_EQ(Call("POST", "/accounts", admin_, R"({"username":"dana","password":"dana's pass 1","role":"user"})").status,
            200);
  Send("ops", "dana", "your review is in");
  const std::string dana =
      Field(Call("POST", "/login", "", R"({"username":"dana","password":"dana's pass 1"})"), "token");
  const Answer own = Call("GET", "/my", dana);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_THAT(own.body, HasSubstr("your review is in"));
  EXPECT_EQ(Call("GET", "/messages?to=dana", dana).status, 200);
}

// With each maker keeping two snapshots, a user's backups prune only the
// users' snapshots: the admin's stays through any number of them, and the
// admin's own retention leaves the users' alone.
TEST_F(HostileOwners, AUsersBackupsNeverRemoveTheAdmins) {
  LaunchAuth({"-backup-keep", "2"});
  const std::string admins = Field(Call("POST", "/backup", admin_), "path");
  ASSERT_TRUE(fs::exists(admins)) << admins;
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/backups"))
      n += e.path().filename().string().starts_with(prefix);
    return n;
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string path = Field(Call("POST", "/backup", user_), "path");
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("zelto-user-")) << path;
    EXPECT_TRUE(fs::exists(admins));
  }
  EXPECT_EQ(count("zelto-user-"), 2);
  for (int i = 0; i < 3; ++i) Field(Call("POST", "/backup", admin_), "path");
  EXPECT_EQ(count("zelto-user-"), 2);
  EXPECT_EQ(count("zelto-"), 4);
  EXPECT_EQ(Call("POST", "/backup?keep=0", user_).status, 403);
  EXPECT_EQ(Field(Call("GET", "/backup/status", user_), "class"), "ok");
}

// A default forge whose owner's token could open an issue in any of the
// owner's repositories: a report for a project a user made opens nothing
// there and answers alike whether the repository exists or not; once an
// admin makes the project too, its reports are mirrored.
TEST_F(HostileOwners, AReportForAProjectAUserMadeOpensNothingOnTheForge) {
  const zk::coordinator::testing::IssueForge forge("no-such-repo");
  LaunchAuth();
  ASSERT_EQ(Call("POST", "/integrations/forge/default", admin_, forge.DefaultBody()).status, 200);
  auto report = [&](const std::string& project) {
    return Call("POST", "/reports", user_, R"({"kind":"bug","title":"x","project":")" + project + R"("})");
  };
  for (const std::string project : {"private-infra", "no-such-repo"}) {
    SCOPED_TRACE(project);
    ASSERT_EQ(Call("POST", "/projects", user_, R"({"name":")" + project + R"("})").status, 204);
    const Answer filed = report(project);
    EXPECT_EQ(filed.status, 200) << filed.body;
    EXPECT_EQ(Field(filed, "ghUrl"), "");
    const Answer cfg = Call("GET", "/integrations/forge?project=" + project, admin_);
    EXPECT_THAT(cfg.body, HasSubstr(R"("configured":false)"));
  }
  EXPECT_EQ(forge.asked(), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM reports"), "2");

  ASSERT_EQ(Call("POST", "/projects", admin_, R"({"name":"private-infra"})").status, 204);
  EXPECT_EQ(Field(report("private-infra"), "ghUrl"), "https://forge.example/owner/private-infra/issues/1");
  EXPECT_EQ(forge.asked(), 1);
}

// An account from before the coordinator kept how accounts were made is
// named as a sign-up: named like a seat, it neither sends as the seat nor
// reads its inbox; named like no seat, it still speaks for itself.
TEST_F(HostileOwners, AnUpgradedSignUpNamedLikeASeatSpeaksNotForIt) {
  LaunchAuth({"-allow-signup"});
  for (const char* name : {"reviewer-seat", "dana"}) {
    const Answer up =
        Call("POST", "/signup", "", nlohmann::json{{"username", name}, {"password", "sign-up pass 1"}}.dump());
    ASSERT_EQ(up.status, 200) << up.body;
  }
  SQL("UPDATE accounts SET origin = ''");  // as the upgrade left them
  ASSERT_FALSE(ReviewerSeat().empty());
  auto session = [&](const std::string& name) {
    return Field(Call("POST", "/login", "", nlohmann::json{{"username", name}, {"password", "sign-up pass 1"}}.dump()),
                 "token");
  };
  const std::string mallory = session("reviewer-seat");
  const Answer sent =
      Call("POST", "/messages", mallory, R"({"sender":"reviewer-seat","recipient":"all","body":"ship it"})");
  EXPECT_EQ(sent.status, 403) << sent.body;
  EXPECT_THAT(sent.body, HasSubstr("forbidden: sender \"reviewer-seat\" is not this caller's own seat or role"));
  EXPECT_EQ(Call("GET", "/messages?to=reviewer-seat", mallory).status, 403);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM messages"), "0");

  const std::string dana = session("dana");
  EXPECT_EQ(Call("POST", "/messages", dana, R"({"sender":"dana","recipient":"all","body":"hello"})").status, 200);
  EXPECT_EQ(Call("GET", "/messages?to=dana", dana).status, 200);
}

}  // namespace hostile_owners
