/*
 * Drives the worker registry through its public calls against a store whose clock the test
 * controls, and checks both what a call returns and what the rows, events and log hold afterwards.
 * Seats are registered through the fixture or inserted by SQL where a state such as a dead token's
 * binding is wanted. Who is asking travels in the context: a bare one stands for no
 * authentication, and one built from a Principal carries the token id, role and session mark that
 * the refusals are decided on. Later steps in a test often build on rows left by earlier ones, so
 * their order matters. Refusals are paired with a check that nothing was written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/clock.h"
#include "base/log.h"
#include "store/access/capabilities.h"
#include "store/claim/claim.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/workers.h"
#include "store/fleet/workers_internal.h"
#include "store/settings.h"
#include "store/store_internal.h"
#include "store/testutil_test.h"
#include "wire/fleet.h"
#include "wire/messages.h"

namespace zk::store {
namespace {

using wire::JSONMap;
using wire::Principal;
using wire::StrList;
using wire::Worker;

// The clock starts here and moves only when a test advances it, so expected heartbeats are written
// as offsets such as kWorkersT0 + 5, and staleness and expiry can be tested to the exact second.
constexpr int64_t kWorkersT0 = 1'700'000'000;

// Captures the log beside the clocked store, because a re-registration that declares another kind
// succeeds and leaves its only trace in the log.
class WorkersTest : public testing::ClockedStoreTest {
 protected:
  WorkersTest() : ClockedStoreTest(kWorkersT0) {}
  void SetUp() override {
    // The sink is in place before the base opens the store, so whatever is logged during setup is
    // captured too.
    base::SetLogOutput(&log_);
    base::SetLogTimestamps(false);
    ClockedStoreTest::SetUp();
  }
  void TearDown() override {
    // The base goes first so that its own logging still has a live sink. The sink must then be
    // reset before the fixture dies, since the logger holds a bare pointer to log_.
    ClockedStoreTest::TearDown();
    base::SetLogTimestamps(true);
    base::SetLogOutput(nullptr);
  }
  // A failed registration is recorded without ending the test, and the caller goes on with an
  // empty Worker whose ID is blank. The default context carries no principal, so no grant or token
  // check stands in the way.
  Worker Register(const std::string& name, const JSONMap& meta = {}, const base::Context& ctx = {}) {
    auto w = RegisterWorkerSeat(*store_, ctx, name, {"can-execute"}, {"std"}, meta);
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? *w : Worker{};
  }
  // A failed read gives "?", which cannot be mistaken for the valid recorded kind "".
  std::string Kind(const std::string& id) { return workerRecordedKind(*store_, ctx_, id).value_or("?"); }
  // The token id is the same on each call, so seats registered through this helper share one owner
  // whatever role is passed. Tests about rival tokens build their own principals instead.
  base::Context As(const std::string& role, bool session = false) {
    Principal p;
    p.ID = "tok1";
    p.Name = "caller";
    p.Role = role;
    p.Session = session;
    return WithPrincipal(base::Context{}, p);
  }

  std::ostringstream log_;
};

TEST_F(WorkersTest, NamesAreExactAndNeverBlank) {
  auto blank = RegisterWorker(*store_, ctx_, " \t ", {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), wire::ErrWorkerNameRequired()));
  // Only the first 45 characters are compared, up to "A seat", which leaves the advice after them
  // free to change. The tab must appear escaped in the message.
  EXPECT_EQ(blank.error().Message().substr(0, 45), "a worker name is required: got \" \\t \". A seat");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workers"), 0);

  Worker spaced = Register(" alice ");
  Worker plain = Register("alice");
  // Names are stored as given: the surrounding spaces make a second worker instead of a
  // re-registration of the first.
  EXPECT_NE(spaced.ID, plain.ID);
  EXPECT_EQ(spaced.ID.size(), 16u);
  auto got = *GetWorkerByName(*store_, ctx_, " alice ");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, spaced.ID);
  EXPECT_FALSE(GetWorkerByName(*store_, ctx_, "ALICE")->has_value());
}

// Separates what a second registration replaces (capabilities, pipelines, status, heartbeat) from
// what it leaves alone (id, metadata, tier, recorded kind).
TEST_F(WorkersTest, ReRegistrationKeepsTheSeat) {
  Worker first = Register("gpu-1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'worker.registered' AND worker_id = ? AND data = 'gpu-1'",
                  {first.ID}),
            1);
  // Gives the row metadata and, with the next line, a tier of 45 and status "working", so that the
  // later checks can tell a kept value from a default.
  ASSERT_TRUE(SetWorkerMetadata(*store_, ctx_, first.ID, {{"host", "box"}, {"role", "worker"}}).has_value());
  ASSERT_TRUE(Heartbeat(*store_, ctx_, first.ID, "working", 45, "").has_value());

  clock_.Advance(std::chrono::seconds(5));
  auto again = RegisterWorkerSeat(*store_, ctx_, "gpu-1", {"can-review"}, {}, {{"role", "lead"}});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->ID, first.ID);
  EXPECT_EQ(again->Status, "idle");
  // The returned worker does not echo the stored tier or metadata: it shows 0 and an empty map
  // while the row still holds 45 and both keys. Read the row again when those are needed.
  EXPECT_EQ(again->MaxTier, 0);
  EXPECT_TRUE(again->Metadata.empty());
  EXPECT_EQ(again->LastHeartbeat, kWorkersT0 + 5);
  // The event marks the creation of a seat, so registering it again adds none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'worker.registered'"), 1);

  auto stored = GetWorker(*store_, ctx_, first.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Capabilities, StrList{"can-review"});
  EXPECT_TRUE(stored->Pipelines.empty());
  EXPECT_EQ(stored->Status, "idle");
  EXPECT_EQ(stored->MaxTier, 45);
  EXPECT_EQ(stored->Metadata, (JSONMap{{"host", "box"}, {"role", "worker"}}));
  // The first registration had no role and recorded "". Role "lead" now declares "session", but
  // the kind is write-once, so the call succeeds, keeps "" and logs the difference.
  EXPECT_EQ(Kind(first.ID), "");
  EXPECT_NE(log_.str().find("worker re-registration: gpu-1 (" + first.ID +
                            ") declared kind \"session\", but the recorded kind \"\" is write-once"),
            std::string::npos)
      << log_.str();
}

// The kind is derived from the metadata at first registration: a role other than "worker" or an
// explicit kind "session" makes a session seat, with case and surrounding spaces ignored. An
// unknown kind with an empty role records "".
TEST_F(WorkersTest, SessionSeats) {
  struct Case {
    JSONMap meta;
    std::string kind;
    // clang-format off
  } cases[] = {
      {{}, ""},
      {{{"role", "Worker"}}, ""},
      {{{"role", " WORKER "}}, ""},
      {{{"role", "lead"}}, "session"},
      {{{"kind", " SESSION "}}, "session"},
      {{{"kind", "other"}, {"role", ""}}, ""},
  };
  // clang-format on
  int i = 0;
  // Each case needs a name of its own (seat-0, seat-1 and so on), because a repeated name would
  // keep the kind recorded first.
  for (const auto& c : cases) {
    Worker w = Register("seat-" + std::to_string(i++), c.meta);
    EXPECT_EQ(Kind(w.ID), c.kind) << w.Name;
  }

  // A runner without the session mark may not create a session seat, and no row is left behind, so
  // the name is still free for the next registration.
  auto refused = RegisterWorkerSeat(*store_, As("runner"), "lead-seat", {}, {}, {{"role", "lead"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(base::As<SessionKindRefusal>(refused.error()), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workers WHERE name = 'lead-seat'"), 0);

  Worker marked = Register("lead-seat", {{"role", "lead"}}, As("runner", true));
  EXPECT_EQ(Kind(marked.ID), "session");
  // An admin needs no session mark for the same declaration.
  Worker by_admin = Register("lead-2", {{"role", "lead"}}, As("admin"));
  EXPECT_EQ(Kind(by_admin.ID), "session");
  // Re-registration does not consult the session grant.
  EXPECT_TRUE(RegisterWorkerSeat(*store_, As("runner"), "lead-seat", {}, {}, {{"role", "lead"}}).has_value());
}

TEST_F(WorkersTest, PrivilegedCapabilitiesNeedAGrant) {
  // One capability without a grant refuses the whole registration; it is not stripped from the
  // list while the rest goes through.
  auto refused = RegisterWorker(*store_, As("runner"), "gpu-1", {"can-land", "can-execute"});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(base::As<CapabilityGrantRefusal>(refused.error()), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workers"), 0);
  Principal granted;
  granted.Role = "runner";
  granted.Caps = {"can-land"};
  EXPECT_TRUE(RegisterWorker(*store_, WithPrincipal(base::Context{}, granted), "gpu-1", {"can-land"}).has_value());
}

// The last argument of Heartbeat is the name the caller expects the row to bear, and an empty one
// skips that check. A tier of nullopt means unchanged, while 0 is a value that gets written.
TEST_F(WorkersTest, Heartbeats) {
  Worker w = Register("gpu-1");
  ASSERT_TRUE(SetWorkerMetadata(*store_, ctx_, w.ID, {{"version", "1.0"}, {"note", "hi"}}).has_value());
  ASSERT_TRUE(Heartbeat(*store_, ctx_, w.ID, "working", 60, "gpu-1").has_value());
  EXPECT_EQ(WorkerMaxTier(*store_, ctx_, "gpu-1"), 60);
  clock_.Advance(std::chrono::seconds(3));
  // Only the pin is reported. The empty report fields must leave their keys alone, so version
  // stays "1.0"; the missing tier keeps 60, but the empty status is stored as it is.
  ASSERT_TRUE(
      HeartbeatWithReport(*store_, ctx_, w.ID, "", std::nullopt, "", wire::HeartbeatReport{"", "7", ""}).has_value());
  auto got = GetWorker(*store_, ctx_, w.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->MaxTier, 60);
  EXPECT_EQ(got->Status, "");
  EXPECT_EQ(got->LastHeartbeat, kWorkersT0 + 3);
  EXPECT_EQ(got->Metadata, (JSONMap{{"note", "hi"}, {"updatePin", "7"}, {"version", "1.0"}}));
  ASSERT_TRUE(HeartbeatWithVersion(*store_, ctx_, w.ID, "idle", 0, "", "2.0").has_value());
  got = GetWorker(*store_, ctx_, w.ID);
  // An explicit 0 overwrites the 60, unlike the nullopt before it.
  EXPECT_EQ(got->MaxTier, 0);
  EXPECT_EQ(got->Metadata.at("version"), "2.0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'worker.heartbeat'"), 3);

  // A NULL metadata column takes the report as a fresh object.
  Exec("UPDATE workers SET metadata = NULL WHERE id = ?", {w.ID});
  ASSERT_TRUE(HeartbeatWithVersion(*store_, ctx_, w.ID, "idle", std::nullopt, "", "3.0").has_value());
  EXPECT_EQ(GetWorker(*store_, ctx_, w.ID)->Metadata, (JSONMap{{"version", "3.0"}}));

  // An unknown id fails with no rows whether or not a name is expected, so it is not reported as a
  // name mismatch.
  auto missing = Heartbeat(*store_, ctx_, "ghost", "idle", std::nullopt, "gpu-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "heartbeat \"ghost\": sql: no rows in result set");
  auto missing_unchecked = Heartbeat(*store_, ctx_, "ghost", "idle", std::nullopt, "");
  ASSERT_FALSE(missing_unchecked.has_value());
  EXPECT_TRUE(base::Is(missing_unchecked.error(), base::ErrNoRows()));

  auto other = Heartbeat(*store_, ctx_, w.ID, "working", 90, "gpu-2");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), wire::ErrWorkerNameMismatch()));
  EXPECT_EQ(other.error().Message(),
            "worker name mismatch: this worker id does not belong to your session (configured id=" + w.ID +
                ", row name=\"gpu-1\", expected=\"gpu-2\")");
  // The mismatch is found before anything is written: the row keeps "idle" from the last good
  // heartbeat instead of taking "working".
  EXPECT_EQ(GetWorker(*store_, ctx_, w.ID)->Status, "idle");
}

// The names start with a, b and c so that the name order of the list is known and rows can be
// checked by index.
TEST_F(WorkersTest, PresenceByStaleTTL) {
  Worker fresh = Register("a-at-ttl");
  Worker stale = Register("b-past-ttl");
  Worker never = Register("c-never");
  // The age limit is inclusive. With the limit of 300 seconds in force here, a heartbeat exactly
  // 300 old still shows "working", and one 301 old shows "offline".
  Exec("UPDATE workers SET status = 'working', last_heartbeat = ? WHERE id = ?", {kWorkersT0 - 300, fresh.ID});
  Exec("UPDATE workers SET status = 'working', last_heartbeat = ? WHERE id = ?", {kWorkersT0 - 301, stale.ID});
  // A heartbeat of 0 stands for none so far and reads as offline, although the stored status is
  // "idle".
  Exec("UPDATE workers SET status = 'idle', last_heartbeat = 0 WHERE id = ?", {never.ID});

  auto list = ListWorkers(*store_, ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Status, "working");
  EXPECT_EQ((*list)[1].Status, "offline");
  EXPECT_EQ((*list)[2].Status, "offline");
  // Presence is worked out when listing and not written back, so reading the single worker gives
  // its stored status.
  EXPECT_EQ(GetWorker(*store_, ctx_, stale.ID)->Status, "working");
  // Message addressing sees the same presence.
  auto roster = listWorkersWithPresence(*store_, ctx_);
  ASSERT_TRUE(roster.has_value()) << roster.error().Message();
  ASSERT_EQ(roster->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*roster)[i].status, (*list)[i].Status) << (*list)[i].Name;

  // A limit of 0 turns staleness off: the list then shows the stored statuses, even for the worker
  // with no heartbeat.
  ASSERT_TRUE(SetWorkerStaleTTL(*store_, ctx_, 0).has_value());
  list = ListWorkers(*store_, ctx_);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[1].Status, "working");
  EXPECT_EQ((*list)[2].Status, "idle");

  // The window is passed in here and does not come from the setting just changed. At 300 only the
  // first worker counts, and at 0 all three do.
  EXPECT_EQ(*CountLiveWorkers(*store_, ctx_, 300), 1);
  EXPECT_EQ(*CountLiveWorkers(*store_, ctx_, 0), 3);
}

// A metadata write replaces the whole map, so leaving a gated key out counts as changing it. The
// last argument says whether the caller acts as an admin.
TEST_F(WorkersTest, GatedMetadata) {
  Worker w = Register("seat");
  // Unset gated keys may be set by anyone; values are stored trimmed.
  auto [set, set_err] = SetWorkerMetadataGated(*store_, ctx_, w.ID, {{"role", " lead "}, {"host", " h "}}, false);
  ASSERT_FALSE(set_err) << set_err.Message();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(GetWorker(*store_, ctx_, w.ID)->Metadata, (JSONMap{{"host", " h "}, {"role", "lead"}}));

  // Proposals are compared with the stored "lead" exactly as written, so " lead" and "Lead" both
  // count as changes. Adding the unset kind does not, but sending only host does, since it would
  // drop role.
  struct Case {
    JSONMap proposed;
    StrList changes;
    // clang-format off
  } cases[] = {
      {{{"role", "lead"}, {"kind", "session"}}, {}},
      {{{"role", " lead"}}, {"role"}},
      {{{"role", "Lead"}}, {"role"}},
      {{{"host", "h"}}, {"role"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto changes = GatedMetadataChanges(*store_, ctx_, w.ID, c.proposed);
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(*changes, c.changes);
    // The proposal without changes is not written. It would store a kind, and the later cases,
    // which leave kind out, would then report that key as well.
    if (c.changes.empty()) continue;
    auto [refused, err] = SetWorkerMetadataGated(*store_, ctx_, w.ID, c.proposed, false);
    EXPECT_EQ(refused, c.changes);
    ASSERT_NE(base::As<wire::GatedMetadataRefusal>(err), nullptr);
    EXPECT_EQ(err.Message(), "changing role on a registered worker requires an admin token");
  }
  EXPECT_EQ(GetWorker(*store_, ctx_, w.ID)->Metadata.at("role"), "lead");

  // The ungated writer puts both keys in place, so the empty proposal that follows drops two gated
  // keys and shows the order in which they are named.
  ASSERT_TRUE(SetWorkerMetadata(*store_, ctx_, w.ID, {{"role", "lead"}, {"kind", "x"}}).has_value());
  auto [both, both_err] = SetWorkerMetadataGated(*store_, ctx_, w.ID, {}, false);
  EXPECT_EQ(both, (StrList{"role", "kind"}));
  EXPECT_EQ(both_err.Message(), "changing role, kind on a registered worker requires an admin token");

  auto [admin, admin_err] = SetWorkerMetadataGated(*store_, ctx_, w.ID, {{"role", "reviewer"}}, true);
  EXPECT_FALSE(admin_err);
  // For an admin the list names what was changed, not what was refused, so callers must look at
  // the error to tell the two apart.
  EXPECT_EQ(admin, (StrList{"role", "kind"}));
  EXPECT_EQ(GetWorker(*store_, ctx_, w.ID)->Metadata, (JSONMap{{"role", "reviewer"}}));

  auto [none, none_err] = SetWorkerMetadataGated(*store_, ctx_, "ghost", {}, true);
  EXPECT_TRUE(base::Is(none_err, base::ErrNoRows()));
  // Only gated keys are trimmed; note keeps its spaces.
  EXPECT_EQ(wire::NormalizeGatedMetadata({{"kind", " s "}, {"note", " n "}}),
            (JSONMap{{"kind", "s"}, {"note", " n "}}));
}

// Deleting a worker does not cascade: the endpoint row survives with a worker_id that no longer
// matches a worker. A second delete reports no rows.
TEST_F(WorkersTest, DeleteLeavesLinkedEndpoints) {
  Worker w = Register("gpu-1");
  wire::Endpoint e;
  e.Provider = "ollama";
  e.Model = "llama3:8b";
  e.WorkerID = w.ID;
  ASSERT_TRUE(AddEndpoint(*store_, ctx_, e).has_value());
  auto deleted = DeleteWorker(*store_, ctx_, w.ID);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_TRUE(deleted->empty());
  auto again = DeleteWorker(*store_, ctx_, w.ID);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrNoRows()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM endpoints WHERE worker_id = ?", {w.ID}), 1);
}

// A seat is bound to the token that registered it; another token takes it
// over only once that token is revoked or expired, and an admin never moves
// the binding.
TEST_F(WorkersTest, RegistrationBindsTheSeatToItsToken) {
  auto caller = [](const std::string& id, const std::string& role) {
    Principal p;
    p.ID = id;
    p.Name = id;
    p.Role = role;
    return WithPrincipal(base::Context{}, p);
  };
  // An expires of 0 means no expiry. The last token expires exactly at the current time, which
  // already counts as expired.
  Exec(
      "INSERT INTO auth_tokens (id, name, hash, role, revoked, expires) VALUES "
      "('live', 'a', 'h1', 'runner', 0, 0), ('other', 'b', 'h2', 'runner', 0, 0), "
      "('revoked', 'c', 'h3', 'runner', 1, 0), ('expired', 'd', 'h4', 'runner', 0, ?)",
      {kWorkersT0});
  // A failed or empty read gives "?", distinct from the "" that marks a worker bound to no token.
  auto text = [&](const std::string& sql, const std::string& name) {
    auto row = db().QueryRow(sql, {name});
    return row ? row->Text(0) : std::string("?");
  };
  auto bound = [&](const std::string& name) {
    return text("SELECT registered_token FROM workers WHERE name = ?", name);
  };

  Register("w-live", {}, caller("live", "runner"));
  EXPECT_EQ(bound("w-live"), "live");
  Register("w-open", {}, base::Context{});  // authentication off
  EXPECT_EQ(bound("w-open"), "");

  // Here recorded is the token already in the row, caller and role are who registers again, and
  // after is the binding expected at the end.
  struct Case {
    std::string name, seat, recorded, caller, role;
    bool refused;
    std::string after;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"its own token", "s1", "live", "live", "runner", false, "live"},
      {"another live token", "s2", "live", "other", "runner", true, "live"},
      {"a revoked record", "s3", "revoked", "other", "runner", false, "other"},
      {"an expired record", "s4", "expired", "other", "runner", false, "other"},
      {"a record of no token", "s5", "gone", "other", "runner", false, "other"},
      {"an older row", "s6", "", "other", "runner", false, "other"},
      {"an admin keeps it", "s7", "live", "other", "admin", false, "live"},
      {"a user is no admin", "s8", "live", "other", "user", true, "live"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The row is written directly because a registration could not leave a binding to a token that
    // has no auth_tokens row, such as "gone". The odd capability is a marker that shows whether a
    // refused call touched the row.
    Exec("INSERT INTO workers (id, name, capabilities, status, registered_token) VALUES (?, ?, '[\"x\"]', 'idle', ?)",
         {c.seat + "-id", c.seat, c.recorded});
    auto got = RegisterWorkerSeat(*store_, caller(c.caller, c.role), c.seat, {"can-execute"}, {}, {});
    EXPECT_EQ(!got.has_value(), c.refused) << c.name;
    if (c.refused) {
      auto* ref = base::As<WorkerTokenRefusal>(got.error());
      ASSERT_NE(ref, nullptr) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrWorkerTokenBound())) << c.name;
      EXPECT_EQ(got.error().Message(), "worker \"" + c.seat + "\" is registered under another live token (" +
                                           c.recorded +
                                           "); re-register with that token, or have an admin revoke it or delete "
                                           "the worker")
          << c.name;
      // A refusal changes nothing: not even the capabilities.
      EXPECT_EQ(text("SELECT capabilities FROM workers WHERE name = ?", c.seat), "[\"x\"]") << c.name;
    }
    // Checked for accepted calls too: an admin's re-registration goes through, yet the seat stays
    // with "live".
    EXPECT_EQ(bound(c.seat), c.after) << c.name;
  }

  auto w = WorkerRegisteredToken(*store_, ctx_, "s1-id");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, std::optional<std::string>("live"));
  // A missing worker is a success holding no value, while an unbound one would give an empty
  // string.
  auto none = WorkerRegisteredToken(*store_, ctx_, "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A worker registered under no token goes to the first token that binds
// it; a later one learns whose it is and changes nothing.
TEST_F(WorkersTest, AnUnboundWorkerGoesToTheFirstTokenOnly) {
  Exec("INSERT INTO workers (id, name, status, registered_token) VALUES ('u-id', 'u', 'idle', '')");
  struct Step {
    std::string token, want;
  };
  // The order is the point: "first" claims the worker, "second" is told "first" owns it, and
  // "first" asking again gets the same answer. Losing the claim is no error, so a caller must
  // compare the returned token with its own.
  for (const Step& s : {Step{"first", "first"}, Step{"second", "first"}, Step{"first", "first"}}) {
    auto got = BindUnboundWorker(*store_, ctx_, "u-id", s.token);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, std::optional<std::string>(s.want)) << s.token;
  }
  EXPECT_EQ(*WorkerRegisteredToken(*store_, ctx_, "u-id"), std::optional<std::string>("first"));
  auto none = BindUnboundWorker(*store_, ctx_, "nope", "first");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // An empty token id is an error, since binding to it would leave the worker unbound.
  EXPECT_FALSE(BindUnboundWorker(*store_, ctx_, "u-id", "").has_value());
}

// A seat's name, its role and its address (worker:role) are seats' names;
// nothing else is.
TEST_F(WorkersTest, NamesOfSeats) {
  auto reviewer = RegisterWorker(*store_, ctx_, "reviewer-seat", {});
  ASSERT_TRUE(reviewer.has_value());
  ASSERT_TRUE(SetWorkerMetadata(*store_, ctx_, reviewer->ID, {{"role", "reviewer"}}).has_value());
  ASSERT_TRUE(RegisterWorker(*store_, ctx_, "plain-seat", {}).has_value());
  // json_extract raises an error on malformed JSON, which is why the role queries test json_valid
  // first. This row shows that one broken worker does not fail the lookups for other names.
  Exec("INSERT INTO workers (id, name, metadata) VALUES ('w-broken', 'broken-seat', 'not json')");
  // Both halves of an address must match the same worker: "plain-seat:reviewer" is refused
  // although the name and the role each exist. Case counts, and a blank name or a bare colon
  // matches nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"reviewer-seat", true},
      {"reviewer", true},
      {"reviewer-seat:reviewer", true},
      {"plain-seat", true},
      {"broken-seat", true},
      {"reviewer-seat:drafter", false},
      {"plain-seat:reviewer", false},
      {"other:reviewer", false},
      {"Reviewer-Seat", false},
      {"alice@example.com", false},
      {"", false},
      {":", false},
  };
  for (const auto& [name, seat] : cases) {
    auto is = NameIsSeat(*store_, ctx_, name);
    ASSERT_TRUE(is.has_value()) << name << ": " << is.error().Message();
    EXPECT_EQ(*is, seat) << name;
  }
}

// A role is declared only by a token that could register a seat with it,
// and never over another token's worker of that name or seat holding it;
// an admin, a caller of no authentication and a role already stored pass.
TEST_F(WorkersTest, RoleDeclarations) {
  // The fleet is split between tokA, tokB and no token at all. The unbound old-seat counts as
  // another token's, because the queries compare its empty token with the caller's and find them
  // different.
  Exec(
      "INSERT INTO workers (id, name, status, metadata, registered_token) VALUES "
      "('w-lead', 'lead', 'idle', '{}', 'tokA'), ('w-rev', 'rev', 'idle', '{\"role\":\"reviewer\"}', 'tokA'), "
      "('w-mine', 'mine', 'idle', '{\"host\":\"box\"}', 'tokB'), ('w-old', 'old-seat', 'idle', "
      "'{\"role\":\"deputy\"}', ''), ('w-plain', 'plain', 'idle', '{\"role\":\"worker\"}', 'tokA')");
  auto as = [](const std::string& token, const std::string& role, bool session) {
    Principal p;
    p.ID = token;
    p.Name = token;
    p.Role = role;
    p.Session = session;
    return WithPrincipal(base::Context{}, p);
  };
  enum class Want { Allowed, NotSessionCapable, Held };
  // An empty id stands for a worker not registered yet, which has no stored metadata that could
  // already hold the role.
  struct Case {
    std::string what;
    base::Context ctx;
    std::string id, role;
    Want want;
  };
  // The ordinary role "worker" is exempt, so any number of tokens may bear it. Other roles are
  // compared after trimming, and the coordinator's sending names also match across letter case and
  // an invisible U+200B. "manager" may be declared as a role although it is refused as a worker
  // name.
  const std::vector<Case> cases = {
      {"a role another token's seat holds", as("tokB", "runner", true), "w-mine", "reviewer", Want::Held},
      {"the same, written with spaces", as("tokB", "runner", true), "", " reviewer ", Want::Held},
      {"a role another token's worker is named", as("tokB", "runner", true), "w-mine", "lead", Want::Held},
      {"a role a seat of no recorded token holds", as("tokB", "runner", true), "", "deputy", Want::Held},
      {"a role its own token's worker is named", as("tokA", "runner", true), "", "lead", Want::Allowed},
      {"a role its own token's seat holds", as("tokA", "runner", true), "", "reviewer", Want::Allowed},
      {"a free role", as("tokB", "runner", true), "w-mine", "planner", Want::Allowed},
      {"a role by a token not session-capable", as("tokB", "runner", false), "w-mine", "planner",
       Want::NotSessionCapable},
      {"the ordinary role by such a token", as("tokB", "runner", false), "w-mine", "worker", Want::Allowed},
      {"the ordinary role another token's worker bears", as("tokB", "runner", true), "", "worker", Want::Allowed},
      {"a role already stored", as("tokA", "runner", false), "w-rev", "reviewer", Want::Allowed},
      {"an admin's choice", as("tokB", "admin", false), "w-mine", "reviewer", Want::Allowed},
      {"no authentication", base::Context{}, "w-mine", "lead", Want::Allowed},
      {"a name the coordinator sends as", as("tokB", "runner", true), "w-mine", "failwatch", Want::Held},
      {"one that reads as it", as("tokB", "runner", true), "", "Budget-Guard\u200b", Want::Held},
      {"a role the coordinator writes to", as("tokB", "runner", true), "", "manager", Want::Allowed},
  };
  for (const Case& c : cases) {
    Error err = RoleDeclarationRefusal(*store_, c.ctx, c.id, {{"role", c.role}});
    switch (c.want) {
      case Want::Allowed:
        EXPECT_FALSE(err) << c.what << ": " << err.Message();
        break;
      case Want::NotSessionCapable:
        EXPECT_NE(base::As<SessionKindRefusal>(err), nullptr) << c.what << ": " << err.Message();
        break;
      case Want::Held:
        EXPECT_TRUE(base::Is(err, ErrRoleHeld())) << c.what << ": " << err.Message();
        break;
    }
  }

  // Both writers refuse alike and write nothing.
  auto named = RegisterWorkerSeat(*store_, as("tokB", "runner", true), "rival", {}, {}, {{"role", "lead"}});
  // The caller is session-capable, so what stops it is tokA's worker named "lead": a role clashes
  // with names as well as with roles.
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(base::Is(named.error(), ErrRoleHeld()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workers WHERE name = 'rival'"), 0);
  // The role "planner" is free, so this refusal comes from the missing session mark alone.
  auto [fields, err] =
      SetWorkerMetadataGated(*store_, as("tokB", "runner", false), "w-mine", {{"role", "planner"}}, false);
  EXPECT_NE(base::As<SessionKindRefusal>(err), nullptr) << err.Message();
  EXPECT_EQ(GetWorker(*store_, ctx_, "w-mine")->Metadata, (JSONMap{{"host", "box"}}));
}

// Below admin a worker is never named as the coordinator's own address, in
// any letter case, nor "seat:role" where another token's worker is named the seat or
// bears the role; the refusal writes nothing, also for a worker of such a
// name registered before. The ordinary role, the caller's own seats and an
// admin pass.
TEST_F(WorkersTest, NamesThatSpeakForTheCoordinatorOrAnotherTokensSeat) {
  Exec(
      "INSERT INTO workers (id, name, status, last_heartbeat, metadata, registered_token) VALUES "
      "('w-mgr', 'mgr-seat', 'idle', 1, '{\"role\":\"manager\"}', 'tokA'), "
      "('w-seat1', 'seat1', 'idle', 1, '{}', 'tokA'), "
      "('w-plain', 'plain', 'idle', 1, '{\"role\":\"worker\"}', 'tokA'), "
      "('w-own', 'own-seat', 'idle', 1, '{\"role\":\"deputy\"}', 'tokB'), "
      "('w-old', 'failwatch', 'idle', 1, '{}', 'tokB')");
  // Each caller is session-capable here, so a refusal can only be about the name.
  auto as = [](const std::string& token, const std::string& role) {
    Principal p;
    p.ID = token;
    p.Name = token;
    p.Role = role;
    p.Session = true;
    return WithPrincipal(base::Context{}, p);
  };
  enum class Want { Allowed, Reserved, SeatHeld };
  struct Case {
    std::string name;
    base::Context ctx;
    Want want;
  };
  // The reserved check wins over the seat check: "seat1:manager" is reserved, while
  // "seat9:manager", with no worker named seat9, is refused because tokA's seat bears the role.
  // Reserved names match whole, ignoring case and outer spaces, so "failwatch-runner" passes.
  const std::vector<Case> cases = {
      {"pipeline-handoff", as("tokB", "runner"), Want::Reserved},
      {"operational-cap", as("tokB", "runner"), Want::Reserved},
      {" Budget-Guard", as("tokB", "runner"), Want::Reserved},
      {"failwatch", as("tokB", "runner"), Want::Reserved},      // its own worker from before
      {"seat1:manager", as("tokB", "runner"), Want::Reserved},  // the budget alert's address
      {"lead", as("tokB", "runner"), Want::Reserved},
      {"Manager", as("tokB", "runner"), Want::Reserved},
      {"seat1:deploy", as("tokB", "runner"), Want::SeatHeld},  // another token's worker is the seat
      {"seat9:manager", as("tokB", "runner"), Want::SeatHeld},
      {"seat9:worker", as("tokB", "runner"), Want::Allowed},  // the ordinary role makes no seat
      {"seat9:deputy", as("tokB", "runner"), Want::Allowed},  // a role its own token's seat holds
      {"seat9:manager", as("tokA", "runner"), Want::Allowed},
      {"failwatch-runner", as("tokB", "runner"), Want::Allowed},
      {"budget-guard", as("tokC", "admin"), Want::Allowed},
      {"seat1:manager", as("tokC", "admin"), Want::Allowed},
  };
  // In SQLite a NULL operand makes the whole concatenation NULL, and group_concat skips it. The
  // rows above therefore all set last_heartbeat and metadata, or they would drop out of the
  // snapshot unnoticed.
  const std::string everything = "SELECT group_concat(id || name || last_heartbeat || metadata, ',') FROM workers";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = db().QueryRow(everything)->Text(0);
    auto got = RegisterWorkerSeat(*store_, c.ctx, c.name, {}, {}, {});
    if (c.want == Want::Allowed) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      // Removes the worker just made, so that each case meets the same starting fleet and an
      // accepted name cannot influence a later case.
      if (got) Exec("DELETE FROM workers WHERE id = ?", {got->ID});
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), c.want == Want::Reserved ? wire::ErrReservedName() : ErrWorkerNameHeld()))
        << got.error().Message();
    // For "failwatch", which already has a row, this also proves that the refused call did not
    // refresh its heartbeat of 1.
    EXPECT_EQ(db().QueryRow(everything)->Text(0), before);
  }
  auto refused = RegisterWorkerSeat(*store_, as("tokB", "runner"), "seat1:deploy", {}, {}, {});
  EXPECT_EQ(refused.error().Message(),
            "worker name \"seat1:deploy\" is the address of another token's seat (another token's worker is named "
            "\"seat1\"), so messages sent to it would reach this worker instead; register under another name");
}

// SQLite uses an expression index only when the query repeats the indexed expression, so rewording
// the CASE in one of these queries could silently turn a lookup into a full scan. This test would
// then fail.
TEST_F(WorkersTest, RoleLookupsAreServedByIndexes) {
  struct Case {
    std::string_view sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kOtherTokensWorkerNamedSQL, "SEARCH workers USING INDEX idx_workers_name_unique (name=?)"},
      {kOtherTokensRoleHolderSQL, "SEARCH workers USING INDEX idx_workers_role (<expr>=?)"},
      {kTokenAndRoleOfNameSQL, "SEARCH workers USING INDEX idx_workers_name_unique (name=?)"},
      {kRoleHolderSQL, "SEARCH workers USING INDEX idx_workers_role (<expr>=?)"},
  };
  for (const auto& c : cases) {
    // One blank parameter is bound for each question mark, for example three for ?1, ?2 and ?3.
    // That holds only while each numbered parameter appears once and no literal contains the
    // character.
    auto rows =
        db().Query("EXPLAIN QUERY PLAN " + std::string(c.sql), Params(std::count(c.sql.begin(), c.sql.end(), '?')));
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    std::string plan;
    // Column 3 of the plan is its readable detail. The lines are joined and searched, so extra
    // steps such as a sort do not fail the check.
    for (const Row& r : *rows) plan += r.Text(3) + "\n";
    EXPECT_NE(plan.find(c.want), std::string::npos) << c.sql << "\n" << plan;
  }
}

}  // namespace
}  // namespace zk::store
