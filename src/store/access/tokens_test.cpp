/*
 * Exercises minting, authentication, revocation and granting of tokens against a store whose clock
 * the tests set by hand, so expiry is checked to the second. Secrets are minted through the store,
 * while tasks and some tokens are then changed by plain SQL, which lets a task token outlive its
 * claim without being revoked. A task token can be minted only while its worker holds the claim,
 * so tests insert a claimed task, mint, and only then alter the task. Refusals are compared as
 * whole texts, so a change of wording in the store shows up here. Several tests authenticate
 * repeatedly before a change, to catch a cached row that would answer after it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "store/access/capabilities.h"
#include "store/access/tokens.h"
#include "store/access/tokens_internal.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::Account;
using wire::Principal;
using wire::StrList;

// The second at which each fixture starts. Expiries are written as offsets from it: a session of
// 100 seconds ends at kTokensT0 + 100.
constexpr int64_t kTokensT0 = 1'700'000'000;

// The store, context, clock and SQL helpers come from the base class; this one adds shortcuts that
// mint a token or move a task, and one that reduces authentication to a comparable string.
class TokensTest : public testing::ClockedStoreTest {
 protected:
  TokensTest() : ClockedStoreTest(kTokensT0) {}

  // The project is fixed to 'proj' because a task token takes its project from its task, and tests
  // look for that value on the token.
  void InsertTask(const std::string& id, const std::string& status, const std::string& worker) {
    Exec("INSERT INTO tasks (id, status, assigned_worker, project, created, updated) VALUES (?, ?, ?, 'proj', ?, ?)",
         {id, status, worker, kTokensT0, kTokensT0});
  }
  // Writes the row directly, so none of the store's own task transitions run and no token is
  // revoked. That is what makes the refusal by task state reachable, apart from "token revoked".
  void SetTask(const std::string& id, const std::string& status, const std::string& worker) {
    Exec("UPDATE tasks SET status = ?, assigned_worker = ? WHERE id = ?", {status, worker, id});
  }
  std::string Seat(const std::string& name, const std::string& role = "runner") {
    auto t = CreateToken(*store_, ctx_, name, role, "");
    // error() is evaluated only when the expectation fails, since gtest skips the streamed
    // operands on success. An ASSERT would not compile here, as it returns void; a failure
    // therefore yields "", which authenticates as "invalid token".
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? t->Secret : "";
  }
  // The task must already be claimed by this worker, or minting is refused. Calling it again for
  // the same task revokes the token handed out before.
  std::string TaskToken(const std::string& task, const std::string& worker) {
    auto s = CreateTaskToken(*store_, ctx_, task, worker);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : "";
  }
  // The error text of Authenticate, or "" on success.
  std::string AuthError(const std::string& secret) {
    auto p = Authenticate(*store_, ctx_, secret);
    return p ? "" : p.error().Message();
  }
};

TEST_F(TokensTest, SecretsAreStoredOnlyAsDigests) {
  auto t = CreateTokenForSessionSeat(*store_, ctx_, "seat", "runner", "proj", {"can-review"}, true);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // Four characters of prefix and 64 hex digits make 68.
  ASSERT_EQ(t->Secret.size(), 68u);
  EXPECT_EQ(t->Secret.substr(0, 4), "zlk_");
  EXPECT_EQ(t->Secret.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // The well-known SHA-256 test vector for "abc". It pins the digest itself: stored hashes
  // compared only with HashSecret would still agree if both changed together.
  EXPECT_EQ(HashSecret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");

  auto row = db().QueryRow("SELECT hash, caps, session FROM auth_tokens WHERE id = ?", {t->ID});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Text(0), HashSecret(t->Secret));
  EXPECT_EQ(row->Text(1), "[\"can-review\"]");
  EXPECT_EQ(row->Int(2), 1);
  // Searches for the hex digits without the "zlk_" prefix, so a copy stored with or without the
  // prefix would be found. SQLite's || gives NULL if one operand is NULL, and such a row would not
  // be counted; this seat has its name, role, project and capabilities set.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE instr(id || name || hash || role || project || caps, ?) > 0",
                  {t->Secret.substr(4)}),
            0);

  auto p = Authenticate(*store_, ctx_, t->Secret);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->ID, t->ID);
  EXPECT_EQ(p->Name, "seat");
  EXPECT_EQ(p->Role, "runner");
  EXPECT_EQ(p->Project, "proj");
  EXPECT_EQ(p->Caps, StrList{"can-review"});
  EXPECT_TRUE(p->Session);
  // Zero means no expiry, not a time long past: the seat was just accepted with the clock at
  // kTokensT0.
  EXPECT_EQ(p->Expires, 0);

  // An empty name is allowed when minting. Without capabilities the column holds the empty JSON
  // list rather than NULL.
  auto plain = CreateToken(*store_, ctx_, "", "user", "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE id = ? AND caps = '[]' AND session = 0", {plain->ID}), 1);
}

TEST_F(TokensTest, MintingRefusals) {
  auto bad = CreateToken(*store_, ctx_, "x", "owner", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid role \"owner\" (want user|runner|admin)");
  // One capability that is not privileged refuses the whole list, even after a valid one; the
  // count below shows that no token was left with just "can-land".
  auto caps = CreateTokenWithCaps(*store_, ctx_, "x", "runner", "", {"can-land", "can-execute"});
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error().Message(),
            "capability \"can-execute\" is not privileged, so granting it to a token would have no effect "
            "(privileged: can-land, can-review, is-lead)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens"), 0);
  Account a{"acc1", "alice", "", "boss", "", 0, false};
  EXPECT_EQ(CreateSessionToken(*store_, ctx_, a, 60).error().Message(), "invalid role \"boss\"");
}

TEST_F(TokensTest, AuthenticateRefusals) {
  std::string seat = Seat("seat");
  Account acct{"acc1", "alice", "", "user", "p1", 0, false};
  auto session = CreateSessionToken(*store_, ctx_, acct, 100);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Expires, kTokensT0 + 100);

  // Serves the case that is both revoked and expired. Its 10 seconds are over when the table of
  // cases runs at kTokensT0 + 10, and the expected "token revoked" fixes that revocation is
  // reported ahead of expiry.
  auto both = CreateSessionToken(*store_, ctx_, acct, 10);
  ASSERT_TRUE(both.has_value());
  Exec("UPDATE auth_tokens SET revoked = 1 WHERE hash = ?", {HashSecret(both->Secret)});

  // Gives w1 a name, which the task token's own name is built from further down.
  Exec("INSERT INTO workers (id, name) VALUES ('w1', 'gpu-1')");
  InsertTask("task-done", "claimed", "w1");
  InsertTask("task-moved", "claimed", "w1");
  InsertTask("task-gone", "claimed", "w1");
  InsertTask("task-held", "claimed", "w1");
  InsertTask("task-unheld", "claimed", "w1");
  InsertTask("task-closed", "claimed", "w1");
  // All six are minted while their tasks are still claimed by w1, since minting checks the claim.
  // The changes below must stay after this block.
  std::string done = TaskToken("task-done", "w1");
  std::string moved = TaskToken("task-moved", "w1");
  std::string gone = TaskToken("task-gone", "w1");
  std::string held = TaskToken("task-held", "w1");
  std::string unheld = TaskToken("task-unheld", "w1");
  std::string closed = TaskToken("task-closed", "w1");
  SetTask("task-done", "done", "w1");
  // The status stays claimed, so only the comparison of the task's assignee with the token's
  // worker can refuse this one and the unheld one.
  SetTask("task-moved", "claimed", "w2");
  SetTask("task-unheld", "claimed", "");
  // With the task row gone, the LEFT JOIN still returns the token, with task_exists false. An
  // inner join would lose the row and give "invalid token" instead of naming the missing task.
  Exec("DELETE FROM tasks WHERE id = 'task-gone'");
  SetTask("task-closed", "done", "w1");
  // This task is done and its token revoked as well, so the case shows that revocation is reported
  // before the state of the task.
  ASSERT_EQ(RevokeTaskTokens(*store_, ctx_, "task-closed", "complete").Value, 1);

  struct Case {
    std::string name, secret, error;
    // clang-format off
  } cases[] = {
      {"seat", seat, ""},
      {"blank", "", "invalid token"},
      {"never issued", "zlk_" + std::string(64, 'a'), "invalid token"},
      {"surrounding blanks", " " + seat + " ", "invalid token"},
      {"session", session->Secret, ""},
      {"revoked and expired", both->Secret, "token revoked"},
      {"held task", held, ""},
      {"done task", done, "task token no longer valid: task task-done is done"},
      {"held elsewhere", moved, "task token no longer valid: task task-moved is claimed by another worker"},
      {"held by nobody", unheld, "task token no longer valid: task task-unheld is claimed by another worker"},
      {"missing task", gone, "task token no longer valid: task task-gone is missing"},
      {"completed and revoked", closed, "token revoked"},
  };
  // clang-format on
  clock_.SetUnix(kTokensT0 + 10);  // past the revoked session's expiry
  // The name is streamed because the loop runs on after a mismatch and the texts alone do not tell
  // which case failed.
  for (const auto& c : cases) EXPECT_EQ(AuthError(c.secret), c.error) << c.name;

  // The expiry second itself is already refused: with an expiry of kTokensT0 + 100, offset 99
  // passes and offset 100 does not.
  clock_.SetUnix(kTokensT0 + 99);
  EXPECT_EQ(AuthError(session->Secret), "");
  clock_.SetUnix(kTokensT0 + 100);
  EXPECT_EQ(AuthError(session->Secret), "session expired");

  auto p = Authenticate(*store_, ctx_, held);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->TaskID, "task-held");
  EXPECT_EQ(p->TaskWorker, "w1");
  EXPECT_EQ(p->Role, "runner");
  EXPECT_EQ(p->Project, "proj");
  // Built from the worker's name, "/task-" and the first eight characters of the task id:
  // "task-held" has nine, so "task-hel" remains.
  EXPECT_EQ(p->Name, "gpu-1/task-task-hel");
  // A task token lives 86400 seconds, one day, even while its claim still stands. At the end it is
  // refused with the same text as a login session.
  clock_.SetUnix(kTokensT0 + 86399);
  EXPECT_EQ(AuthError(held), "");
  clock_.SetUnix(kTokensT0 + 86400);
  EXPECT_EQ(AuthError(held), "session expired");
}

// Authentication keeps no answer past a change: each change below lands
// after the token was last accepted, and the very next request sees it.
TEST_F(TokensTest, AuthenticationSeesEveryChangeAtOnce) {
  Exec("INSERT INTO workers (id, name) VALUES ('w1', 'gpu-1')");
  InsertTask("task-1", "claimed", "w1");
  struct Case {
    std::string name;
    std::function<std::string()> issue;  // the secret, accepted before the change
    // Returns void, which the ASSERT macros inside these lambdas need. A failed ASSERT leaves only
    // the lambda, and the loop then still checks the secret.
    std::function<void(const std::string&)> change;
    std::string error;
  };
  // Every case mints a fresh token under the same name, which is allowed; the cases tell them
  // apart by digest.
  auto seat = [&] { return Seat("seat"); };
  std::vector<Case> cases = {
      {"revoked through the store", seat,
       [&](const std::string& secret) {
         // Seat returns only the secret, while RevokeToken wants the id, so the id is looked up by
         // digest.
         auto row = db().QueryRow("SELECT id FROM auth_tokens WHERE hash = ?", {HashSecret(secret)});
         ASSERT_TRUE(row.has_value());
         ASSERT_TRUE(RevokeToken(*store_, ctx_, row->Text(0)).has_value());
       },
       "token revoked"},
      {"deleted", seat,
       [&](const std::string& secret) { Exec("DELETE FROM auth_tokens WHERE hash = ?", {HashSecret(secret)}); },
       "invalid token"},
      {"its task finished", [&] { return TaskToken("task-1", "w1"); },
       [&](const std::string&) { SetTask("task-1", "done", "w1"); }, "task token no longer valid: task task-1 is done"},
      {"revoked by another connection, then any statement", seat,
       [&](const std::string& secret) {
         // A second connection to the same file, closed when the lambda ends. Its commit never
         // passes through the store under test, so the store can learn of it only from the change
         // stamp.
         Db other(DbPath());
         ASSERT_TRUE(other.Exec("UPDATE auth_tokens SET revoked = 1 WHERE hash = ?", {HashSecret(secret)}).has_value());
         // The number does not matter. The statement puts other work on this connection between
         // the foreign commit and the next authentication, in contrast to the following case.
         EXPECT_GE(Count("SELECT COUNT(*) FROM workers"), 0);
       },
       "token revoked"},
      {"revoked by another connection, nothing on this one since", seat,
       [&](const std::string& secret) {
         // Nothing runs on the store's connection after this commit, so the stamp must be asked
         // afresh by the authentication itself; one remembered from the last statement would let
         // the cached row through.
         Db other(DbPath());
         ASSERT_TRUE(other.Exec("UPDATE auth_tokens SET revoked = 1 WHERE hash = ?", {HashSecret(secret)}).has_value());
       },
       "token revoked"},
      {"its task finished through another connection",
       [&] {
         // An earlier case left task-1 done, and a token can be minted only for a claimed task.
         // The order of the cases matters for this reason.
         SetTask("task-1", "claimed", "w1");
         return TaskToken("task-1", "w1");
       },
       [&](const std::string&) {
         Db other(DbPath());
         // The assignee remains w1, so the status alone has to refuse the token.
         ASSERT_TRUE(other.Exec("UPDATE tasks SET status = 'failed' WHERE id = 'task-1'").has_value());
       },
       "task token no longer valid: task task-1 is failed"},
  };
  for (const auto& c : cases) {
    const std::string secret = c.issue();
    // Repeated so that the later calls can be answered from cached rows. With a single call the
    // change might land before a cached answer had ever been used.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AuthError(secret), "") << c.name;
    c.change(secret);
    // Exactly one request follows the change, because the promise is about the very next one; a
    // retry would hide a single stale answer.
    EXPECT_EQ(AuthError(secret), c.error) << c.name;
  }
}

// Two stores on one file, as two coordinators or an operator's tool beside
// one: what the second ends, the first refuses on its very next request.
TEST_F(TokensTest, AnotherStoresRevocationHoldsOnTheNextRequest) {
  Exec("INSERT INTO workers (id, name) VALUES ('w1', 'gpu-1')");
  InsertTask("task-1", "claimed", "w1");
  // Shares clock_ with the first store, so both judge time alike and only the revocations can make
  // a difference.
  auto other = Store::Open(DbPath(), clock_);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const std::string seat = Seat("seat"), task = TaskToken("task-1", "w1");
  // Both tokens must have been accepted, and so may be cached, before the other store acts.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AuthError(seat), "");
    ASSERT_EQ(AuthError(task), "");
  }
  auto id = db().QueryRow("SELECT id FROM auth_tokens WHERE hash = ?", {HashSecret(seat)});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(RevokeToken(**other, ctx_, id->Text(0)).has_value());
  EXPECT_EQ(AuthError(seat), "token revoked");
  // Revoking the seat moves the stamp for the whole database, not for one row. The task token's
  // row is read again and must come back as valid as before.
  EXPECT_EQ(AuthError(task), "") << "a change to another row";
  auto [n, err] = RevokeTaskTokens(**other, ctx_, "task-1", "complete");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(n, 1);
  EXPECT_EQ(AuthError(task), "token revoked");
}

// Only the clock moves between the requests, so the token's row can come from the cache each time.
// Expiry therefore has to be compared with the clock on every request, not once when the row is
// read.
TEST_F(TokensTest, SessionExpiryHoldsForAnUnchangedDatabase) {
  Account acct{"acc1", "alice", "", "user", "p1", 0, false};
  auto session = CreateSessionToken(*store_, ctx_, acct, 100);
  ASSERT_TRUE(session.has_value());
  clock_.SetUnix(kTokensT0 + 99);
  EXPECT_EQ(AuthError(session->Secret), "");
  // Now at 99.999 seconds: the comparison works in whole seconds, so this still counts as 99. One
  // more millisecond reaches 100 and ends the session.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(AuthError(session->Secret), "");
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(AuthError(session->Secret), "session expired");
}

TEST_F(TokensTest, TaskTokenIssueAndRevoke) {
  InsertTask("queued1", "queued", "");
  auto refused = CreateTaskToken(*store_, ctx_, "queued1", "w1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "task token for \"queued1\": task is not claimed by \"w1\": sql: no rows in result set");
  // A refused issue leaves neither a token nor an audit row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 0);

  // Worker row missing: the worker id stands in for its name; a short id stays whole.
  InsertTask("abcde", "claimed", "w9");
  std::string first = TaskToken("abcde", "w9");
  // Reissuing revokes the token issued before, so a task keeps one usable secret. The first row is
  // not deleted, which is why the count below finds two.
  std::string second = TaskToken("abcde", "w9");
  EXPECT_EQ(AuthError(first), "token revoked");
  EXPECT_EQ(AuthError(second), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE name = 'w9/task-abcde' AND role = 'runner' "
                  "AND expires = ? AND task_worker = 'w9' AND project = 'proj'",
                  {kTokensT0 + 86400}),
            2);
  auto audit = db().Query("SELECT actor, action, target, project FROM audit_log ORDER BY id");
  ASSERT_TRUE(audit.has_value());
  // Three entries from two issues: the second writes its revocation of the old token before its
  // own issue. The actor is the worker in each of them, also for the revocation.
  ASSERT_EQ(audit->size(), 3u);
  EXPECT_EQ((*audit)[0].Text(1), "task-token.issue");
  EXPECT_EQ((*audit)[1].Text(1), "task-token.revoke:reissue");
  EXPECT_EQ((*audit)[2].Text(1), "task-token.issue");
  for (const auto& r : *audit) {
    EXPECT_EQ(r.Text(0), "w9");
    EXPECT_EQ(r.Text(2), "abcde");
    EXPECT_EQ(r.Text(3), "proj");
  }

  // Nothing live: no change and no audit row.
  EXPECT_EQ(RevokeTaskTokens(*store_, ctx_, "nothing", "cancel").Value, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log"), 3);

  // The reclaim revocation leaves the tokens of a task that is claimed right now.
  auto [kept, kerr] = RevokeTaskTokens(*store_, ctx_, "abcde", "reclaim", TaskTokenScope::WhileUnclaimed);
  EXPECT_FALSE(kerr);
  EXPECT_EQ(kept, 0);
  // Releasing the claim is the only difference between the two calls, which shows that
  // WhileUnclaimed looks at the task's present state. The second call counts one token, as the
  // first was already revoked by the reissue.
  SetTask("abcde", "queued", "");
  auto [gone, gerr] = RevokeTaskTokens(*store_, ctx_, "abcde", "reclaim", TaskTokenScope::WhileUnclaimed);
  EXPECT_FALSE(gerr);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(AuthError(second), "token revoked");
}

// Seat tokens have no task, and the authentication query reads a missing task id as ''. A
// revocation that matched on an empty id in that way would take every seat with it.
TEST_F(TokensTest, EmptyTaskIdRevokesNothing) {
  std::string seat = Seat("seat");
  auto [n, err] = RevokeTaskTokens(*store_, ctx_, "", "cancel");
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(AuthError(seat), "");
}

TEST_F(TokensTest, DeadTokenSweep) {
  // With nothing to sweep, the result is a plain zero without an error.
  auto [none, nerr] = RevokeDeadTaskTokens(*store_, ctx_);
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(nerr);

  std::string seat = Seat("seat");
  InsertTask("t1", "claimed", "w1");
  InsertTask("t2", "claimed", "w1");
  std::string live = TaskToken("t1", "w1");
  TaskToken("t2", "w1");
  // A second live token of t2, as a crashed reissue could leave behind.
  Exec(
      "INSERT INTO auth_tokens (id, name, hash, role, created, expires, task_id, task_worker) "
      "VALUES ('extra', 'x', 'h', 'runner', 0, 0, 't2', 'w1')");
  // Both tokens of t2 are still unrevoked here, since the direct update revokes nothing. This is
  // the state the sweep exists for.
  SetTask("t2", "failed", "w1");
  auto [n, err] = RevokeDeadTaskTokens(*store_, ctx_);
  EXPECT_FALSE(err) << err.Message();
  // The sweep counts tasks, not tokens: two tokens of t2 are revoked, yet the result is 1, and the
  // audit log below likewise gets a single row.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens WHERE task_id = 't2' AND revoked = 0"), 0);
  EXPECT_EQ(AuthError(live), "");
  EXPECT_EQ(AuthError(seat), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'task-token.revoke:sweep' AND target = 't2'"), 1);
}

TEST_F(TokensTest, ListRevokeAndCount) {
  auto a = CreateToken(*store_, ctx_, "a", "admin", "");
  // Separates the creation times by a second, so that the oldest-first order of the listing is
  // determined and the indexes below are stable.
  clock_.Advance(std::chrono::seconds(1));
  auto b = CreateToken(*store_, ctx_, "b", "runner", "");
  clock_.Advance(std::chrono::seconds(1));
  auto sess = CreateSessionToken(*store_, ctx_, Account{"acc", "alice", "", "admin", "", 0, false}, 1);
  InsertTask("t1", "claimed", "w1");
  TaskToken("t1", "w1");
  ASSERT_TRUE(a && b && sess);

  ASSERT_TRUE(RevokeToken(*store_, ctx_, b->ID).has_value());
  // Revoking twice succeeds both times; only an id that matches no token gives ErrNoRows.
  ASSERT_TRUE(RevokeToken(*store_, ctx_, b->ID).has_value());
  auto unknown = RevokeToken(*store_, ctx_, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), base::ErrNoRows());
  EXPECT_EQ(SetTokenSession(*store_, ctx_, "nope", true).error(), base::ErrNoRows());
  // The token is already revoked at this point, so the session mark can be changed on a dead token
  // too.
  ASSERT_TRUE(SetTokenSession(*store_, ctx_, b->ID, true).has_value());

  auto list = ListTokens(*store_, ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // Four tokens exist, but the one for t1 is missing here: task tokens are not listed.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "a");
  EXPECT_EQ((*list)[1].Name, "b");
  EXPECT_TRUE((*list)[1].Revoked);
  EXPECT_TRUE((*list)[1].Session);
  EXPECT_EQ((*list)[2].Name, "alice");
  EXPECT_TRUE((*list)[2].Caps.empty());

  // The expired administrator session still counts.
  clock_.Advance(std::chrono::hours(1));
  auto admins = CountAdminTokens(*store_, ctx_);
  ASSERT_TRUE(admins.has_value());
  // The admin seat "a" and alice's session, which ran for one second and ended an hour ago. The
  // count goes by role and does not look at expiry.
  EXPECT_EQ(*admins, 2);
}

TEST_F(TokensTest, Grants) {
  auto seat = CreateTokenWithCaps(*store_, ctx_, "seat", "runner", "", {"can-land", "is-lead"});
  ASSERT_TRUE(seat.has_value());

  // The new list replaces the old one instead of adding to it. Before was can-land and is-lead;
  // can-land is in both lists, so only is-lead is reported as removed, and After keeps the order
  // passed in.
  auto g = GrantTokenCapsByID(*store_, ctx_, seat->ID, {"can-review", "can-land"});
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(g->Before, (StrList{"can-land", "is-lead"}));
  EXPECT_EQ(g->After, (StrList{"can-review", "can-land"}));
  EXPECT_EQ(g->Removed, StrList{"is-lead"});

  // An empty list is a valid grant and takes away every capability. It needs the name to match a
  // single live token, as it does at this point.
  auto cleared = GrantTokenCaps(*store_, ctx_, "seat", {});
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Message();
  EXPECT_TRUE(cleared->After.empty());
  EXPECT_EQ(cleared->Removed, (StrList{"can-review", "can-land"}));
  // The secret is the one handed out at the start: a grant changes what the token may do, not the
  // token itself.
  auto p = Authenticate(*store_, ctx_, seat->Secret);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Caps.empty());

  auto sess = CreateSessionToken(*store_, ctx_, Account{"acc9", "bob", "", "user", "", 0, false}, 60);
  ASSERT_TRUE(sess.has_value());
  auto bob_id = db().QueryRow("SELECT id FROM auth_tokens WHERE name = 'bob'");
  ASSERT_TRUE(bob_id.has_value());
  ASSERT_TRUE(CreateToken(*store_, ctx_, "twin", "runner", "").has_value());
  // A login session carries its account's name, so it collides with the seat of that name. Both
  // count as live tokens, and the grant by name is refused instead of preferring the seat.
  ASSERT_TRUE(CreateSessionToken(*store_, ctx_, Account{"acc8", "twin", "", "user", "", 0, false}, 60).has_value());
  auto revoked = CreateToken(*store_, ctx_, "old", "runner", "");
  ASSERT_TRUE(revoked.has_value());
  ASSERT_TRUE(RevokeToken(*store_, ctx_, revoked->ID).has_value());

  struct Case {
    std::string name;
    StrList caps;
    std::string error;
    // clang-format off
  } cases[] = {
      {"seat", {"can-execute"},
       "capability \"can-execute\" is not privileged, so granting it to a token would have no effect (privileged: "
       "can-land, can-review, is-lead)"},
      {"", {"can-land"},
       "refusing to resolve the EMPTY token name: every unnamed token carries it, so a grant by that name would "
       "reach all of them; use the token id"},
      {"nobody", {"can-land"}, "no live token named \"nobody\""},
      {"old", {"can-land"}, "no live token named \"old\""},
      {"bob", {"can-land"},
       "the only live token named \"bob\" is a LOGIN SESSION (account acc9), not a seat token; granting it would "
       "privilege a person's browser session -- pass the seat's token id if that is really the target"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = GrantTokenCaps(*store_, ctx_, c.name, c.caps);
    // Every case expects a refusal, so none of them alters the tokens that later checks rely on.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto twins = GrantTokenCaps(*store_, ctx_, "twin", {"can-land"});
  ASSERT_FALSE(twins.has_value());
  // Sorted by id because the refusal lists the ids in that order; both tokens are created in the
  // same second, so time could not order them.
  auto ids = db().Query("SELECT id FROM auth_tokens WHERE name = 'twin' ORDER BY id");
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(twins.error().Message(),
            base::Sprintf("2 live tokens are named \"twin\" (ids: %s, %s); refusing to guess which one to grant -- "
                          "pass the token id",
                          (*ids)[0].Text(0), (*ids)[1].Text(0)));

  // The login session can still be granted by its id.
  EXPECT_TRUE(GrantTokenCapsByID(*store_, ctx_, bob_id->Text(0), {"can-review"}).has_value());
  // A blank id is treated as an empty one and refused with its own text, not as an unknown token.
  EXPECT_EQ(GrantTokenCapsByID(*store_, ctx_, "  ", {}).error().Message(), "grant token caps: empty token id");
  // A revoked token is not found by id either, so a grant cannot reach it.
  EXPECT_EQ(GrantTokenCapsByID(*store_, ctx_, revoked->ID, {}).error().Message(),
            base::Sprintf("no live token with id %q", revoked->ID));
}

TEST_F(TokensTest, SessionKindGate) {
  base::Context none;
  // A context without a principal is let through; the gate applies only when there is a caller to
  // judge.
  EXPECT_TRUE(CheckSessionKindGrant(none, "seat").has_value());
  Principal admin{"t1", "ops", "admin", "", 0, "", {}, false, "", ""};
  EXPECT_TRUE(CheckSessionKindGrant(WithPrincipal(none, admin), "seat").has_value());
  // A plain runner passes here by the session mark alone, the eighth field; the admin above passes
  // by role without the mark.
  Principal marked{"t2", "lead", "runner", "", 0, "", {}, true, "", ""};
  EXPECT_TRUE(CheckSessionKindGrant(WithPrincipal(none, marked), "seat").has_value());
  Principal plain{"t3", "gpu-1", "runner", "", 0, "", {}, false, "", ""};
  auto r = CheckSessionKindGrant(WithPrincipal(none, plain), "lead-seat");
  ASSERT_FALSE(r.has_value());
  // The refusal has its own type, so a caller can recognise it without comparing texts.
  ASSERT_NE(base::As<SessionKindRefusal>(r.error()), nullptr);
  EXPECT_EQ(r.error().Message(),
            "refusing to create worker \"lead-seat\" as a session seat: token t3 (\"gpu-1\", role \"runner\") is not "
            "marked session-capable. A session seat is recorded once, at its first registration, and only under a "
            "token an admin marked: zelto token set-session t3 on");
}

TEST(PrincipalTest, JSONShape) {
  // The fields are set by position, so reordering Principal's members would break these
  // initialisers or quietly shift their values. For a token without a task, both task keys are
  // left out, while an empty capability list is still written as [].
  Principal seat{"t1", "seat", "runner", "", 0, "", {}, false, "", ""};
  EXPECT_EQ(*base::json::Marshal(seat),
            "{\"id\":\"t1\",\"name\":\"seat\",\"role\":\"runner\",\"project\":\"\",\"expires\":0,\"account\":\"\","
            "\"caps\":[],\"session\":false}");
  Principal task{"t2", "w/task-abc", "runner", "p", 9, "", {"can-land"}, true, "abc", "w1"};
  EXPECT_EQ(*base::json::Marshal(task),
            "{\"id\":\"t2\",\"name\":\"w/task-abc\",\"role\":\"runner\",\"project\":\"p\",\"expires\":9,"
            "\"account\":\"\",\"caps\":[\"can-land\"],\"session\":true,\"taskId\":\"abc\",\"taskWorker\":\"w1\"}");
}

}  // namespace
}  // namespace zk::store
