// Bearer tokens: minting (secrets handed out once, only digests stored),
// authentication, listing, grants, and the revocation of task tokens whose
// claim has ended.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "store/access/capabilities.h"
#include "store/access/capabilities_internal.h"
#include "store/access/tokens.h"
#include "store/access/tokens_internal.h"
#include "store/audit/audit.h"
#include "store/store_internal.h"
#include "store/vocab_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::DecodeStrList;
using wire::IssuedToken;
using wire::Principal;
using wire::RoleRank;
using wire::StrList;
using wire::TokenGrant;

namespace {

// In seconds: 24 * 60 * 60, one day. It is an upper bound, as a task token stops working earlier
// when its claim ends.
constexpr int64_t kTaskTokenTTL = 86400;

// "zlk_" + 64 hex digits of 32 secure random bytes.
Result<std::string> newSecret() {
  unsigned char b[32];
  // RAND_bytes reports success only as 1 and can return -1, which a plain truth test would take
  // for success and so use a buffer that was never filled.
  if (RAND_bytes(b, sizeof b) != 1) {
    return Fail(Errorf("generate secret: %w", base::NewError("secure random source failed")));
  }
  return "zlk_" + LowerHex(b, sizeof b);
}

// An empty list passes, which lets a grant take every capability away. Names are judged after
// trimming but stored as given, so readers such as CheckCapabilityGrant have to trim them again.
Result<> validateGrantableCaps(const StrList& caps) {
  for (const auto& c : caps) {
    if (IsPrivilegedCapability(c)) continue;
    StrList priv = privilegedCapabilities();
    std::sort(priv.begin(), priv.end());
    return Fail(
        Errorf("capability %q is not privileged, so granting it to a token would have no effect (privileged: %s)", c,
               base::JoinStrings(priv, ", ")));
  }
  return {};
}

// The account a token minted by the caller answers to: the caller's own
// when it is a login session, else the one its minting token answers to,
// so that a chain of tokens started from a login ends with the account.
// The bootstrap token and tokens no account minted give "". A minting
// token revoked meanwhile, or an account disabled, deleted or lowered below
// the role asked for since the caller was authenticated, is refused.
Result<std::string> minterFor(Querier& q, const Principal* caller, std::string_view role) {
  if (caller == nullptr || caller->ID.empty()) return std::string();
  // For a login session this is already the account. For a token minted earlier it is empty, and
  // the stored minted_by takes its place below. Login of account A mints T1 with minted_by A; T1
  // then mints T2, and T2 gets A as well.
  std::string minter = caller->Account;
  // NULLIF turns an empty account into NULL so that COALESCE moves on to minted_by. The row is
  // read even when the account is known, because revoked must be checked as it stands now.
  auto row = q.QueryRow("SELECT revoked, COALESCE(NULLIF(account, ''), minted_by, '') FROM auth_tokens WHERE id = ?",
                        {caller->ID});
  // A missing row is no failure: a caller that has no entry in auth_tokens goes on with the
  // account its principal carries, if any.
  if (!row && !base::Is(row.error(), base::ErrNoRows())) return Fail(Errorf("create token: %w", row.error()));
  if (row) {
    RowReader c(*row);
    const bool revoked = c.Int() != 0;
    std::string stored = c.Text();
    if (auto r = c.Done(); !r) return Fail(Errorf("create token: %w", r.error()));
    if (revoked) return Fail(base::NewError("token revoked"));
    if (minter.empty()) minter = std::move(stored);
  }
  // With no account behind the caller there is no role to compare with, so the checks below do not
  // apply.
  if (minter.empty()) return minter;
  auto account = q.QueryRow("SELECT role, disabled FROM accounts WHERE id = ?", {minter});
  if (!account) {
    if (base::Is(account.error(), base::ErrNoRows()))
      return Fail(Errorf("refusing to mint: account %s that this token answers to is deleted", minter));
    return Fail(Errorf("create token: %w", account.error()));
  }
  RowReader a(*account);
  const std::string account_role = a.Text();
  const bool disabled = a.Int() != 0;
  if (auto r = a.Done(); !r) return Fail(Errorf("create token: %w", r.error()));
  if (disabled) return Fail(Errorf("refusing to mint: account %s that this token answers to is disabled", minter));
  // Measured against the account's role now, not the one it had at login. An account lowered from
  // admin to runner can no longer mint admin tokens but can still mint runner ones, since equal
  // rank passes. An account role that RoleRank does not know ranks 0 and so mints nothing.
  if (RoleRank(role) > RoleRank(account_role)) {
    return Fail(Errorf("refusing to mint a token of role %s: account %s that this token answers to is %s now", role,
                       minter, account_role));
  }
  return minter;
}

Result<IssuedToken> createToken(Store& s, const base::Context& ctx, std::string_view name, std::string_view role,
                                std::string_view project, const StrList& caps, bool session) {
  // Must come before minterFor, whose rank comparison would let an unknown role through: rank 0 is
  // never above the account's.
  if (auto r = checkRole(role); !r) return Fail(r.error());
  auto secret = newSecret();
  if (!secret) return Fail(secret.error());
  auto caps_text = wire::EncodeStrList(caps);
  if (!caps_text) return Fail(Errorf("create token: %w", caps_text.error()));
  IssuedToken t{genID(), std::move(*secret)};
  // The minter's check and the row in one transaction, so that an account
  // off-boarded meanwhile leaves no token behind.
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("create token: %w", tx.error()));
  auto minter = minterFor(**tx, PrincipalOf(ctx), role);
  if (!minter) return Fail(minter.error());
  // Only the digest goes into the row. The plain secret exists solely in the returned IssuedToken
  // and cannot be recovered later.
  auto r = (*tx)->Exec(
      "INSERT INTO auth_tokens (id, name, hash, role, project, created, revoked, caps, session, minted_by) "
      "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
      {t.ID, name, HashSecret(t.Secret), role, project, unixNow(s), *caps_text, session ? 1 : 0, *minter});
  if (!r) return Fail(Errorf("create token: %w", r.error()));
  // The secret is handed out only after the commit succeeds, so a caller never holds one that has
  // no row behind it.
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("create token: %w", c.error()));
  return t;
}

}  // namespace

// The one digest used both for storing and for looking up. Changing it would make every token
// already stored fail to authenticate.
std::string HashSecret(std::string_view secret) { return Sha256Hex(secret); }

// ---- minting ----

Result<IssuedToken> CreateToken(Store& s, const base::Context& ctx, std::string_view name, std::string_view role,
                                std::string_view project) {
  return createToken(s, ctx, name, role, project, {}, false);
}

Result<IssuedToken> CreateTokenWithCaps(Store& s, const base::Context& ctx, std::string_view name,
                                        std::string_view role, std::string_view project, const StrList& caps) {
  // Goes through the session seat variant, and not straight to createToken, to have the
  // capabilities validated.
  return CreateTokenForSessionSeat(s, ctx, name, role, project, caps, false);
}

Result<IssuedToken> CreateTokenForSessionSeat(Store& s, const base::Context& ctx, std::string_view name,
                                              std::string_view role, std::string_view project, const StrList& caps,
                                              bool session) {
  if (auto r = validateGrantableCaps(caps); !r) return Fail(r.error());
  return createToken(s, ctx, name, role, project, caps, session);
}

// Stores a login as a token that takes its name, role and project from the account as they are
// now. The account column is what marks the row as a login: ResolveLiveTokenName refuses to name
// such a row for a grant, and minterFor reads the account from it. Capabilities and the session
// mark are left unset, which is why queries wrap those columns in COALESCE.
Result<wire::SessionToken> CreateSessionToken(Store& s, const base::Context&, const wire::Account& account,
                                              int64_t ttl_seconds) {
  if (RoleRank(account.Role) == 0) return Fail(Errorf("invalid role %q", account.Role));
  auto secret = newSecret();
  if (!secret) return Fail(secret.error());
  int64_t now = unixNow(s);
  wire::SessionToken t{std::move(*secret), now + ttl_seconds};
  auto r = db(s).Exec(
      "INSERT INTO auth_tokens (id, name, hash, role, project, created, revoked, expires, account) "
      "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)",
      {genID(), account.Username, HashSecret(t.Secret), account.Role, account.Project, now, t.Expires, account.ID});
  if (!r) return Fail(Errorf("create session token: %w", r.error()));
  return t;
}

// ---- authentication ----

Result<Principal> Authenticate(Store& s, const base::Context& ctx, std::string_view secret) {
  return AuthenticateHash(s, ctx, HashSecret(secret));
}

namespace {

Result<std::shared_ptr<const AuthRow>> readAuthRow(Store& s, std::string_view secret_hash) {
  auto row = db(s).QueryRow(kAuthenticateSQL, {secret_hash});
  if (!row) {
    // An unknown digest is an answer and not a failure: it gives a null pointer, which
    // AuthenticateHash reports as an invalid token. Database errors stay errors, so an outage is
    // not mistaken for a bad secret.
    if (base::Is(row.error(), base::ErrNoRows())) return std::shared_ptr<const AuthRow>();
    return Fail(row.error());
  }
  RowReader c(*row);
  auto a = std::make_shared<AuthRow>();
  // RowReader hands out columns in order, so these reads must follow the column order of
  // kAuthenticateSQL exactly. The comma operator keeps them running left to right.
  a->id = c.Text(), a->name = c.Text(), a->role = c.Text(), a->project = c.Text();
  a->revoked = c.Int() != 0;
  a->expires = c.Int();
  a->account = c.Text(), a->caps = c.Text();
  a->session = c.Int() != 0;
  a->task_id = c.Text(), a->task_worker = c.Text();
  a->task_exists = c.Int() != 0;
  a->task_status = c.Text(), a->task_assignee = c.Text();
  if (auto r = c.Done(); !r) return Fail(r.error());
  return std::shared_ptr<const AuthRow>(std::move(a));
}

// The row behind the digest (null when there is none), from the cache while
// the database is unchanged.
Result<std::shared_ptr<const AuthRow>> authRow(Store& s, std::string_view secret_hash) {
  AuthCache& cache = StoreAccess::Auth(s);
  // Taken before the read: a commit landing in between then only makes the
  // stored row look stale.
  auto stamp = db(s).Changes();
  if (!stamp) return Fail(stamp.error());
  {
    // A shared lock lets many requests hit the cache at once. The returned shared_ptr keeps the
    // row alive even if another thread clears the map right afterwards.
    std::shared_lock lock(cache.mu);
    if (cache.stamp == *stamp) {
      if (auto it = cache.rows.find(secret_hash); it != cache.rows.end()) return it->second;
    }
  }
  {
    // The shared lock cannot be upgraded, so it is released and the stamp compared again, because
    // another thread may have reset the cache in between. All rows in the map belong to one stamp;
    // when the database changes they are dropped together, and that is how a revocation or an
    // ended claim reaches cached tokens.
    std::lock_guard lock(cache.mu);
    if (cache.stamp != *stamp) {
      cache.rows.clear();
      cache.stamp = *stamp;
    }
  }
  // Read without holding the lock, so that a slow query does not hold up other authentications.
  auto row = readAuthRow(s, secret_hash);
  // Failures and unknown digests are not cached, so requests with made-up secrets cannot push real
  // rows out of the map.
  if (!row || !*row) return row;
  std::lock_guard lock(cache.mu);
  // Another thread may have moved the cache to a different stamp during the read. The row is then
  // still returned but not stored, as it would be filed under the wrong stamp.
  if (cache.stamp == *stamp) {
    // When full, the map is emptied instead of evicting single rows; the live tokens fill it again
    // on their next request.
    if (cache.rows.size() >= AuthCache::kCap) cache.rows.clear();
    cache.rows.insert_or_assign(std::string(secret_hash), *row);
  }
  return row;
}

}  // namespace

Result<Principal> AuthenticateHash(Store& s, const base::Context&, std::string_view secret_hash) {
  auto row = authRow(s, secret_hash);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(base::NewError("invalid token"));
  const AuthRow& a = **row;
  if (a.revoked) return Fail(base::NewError("token revoked"));
  // Tested on each call and not in the cached lookup, because time passes without any change to
  // the database. An expiry of 0 means none, and the bound is exclusive: with expires 1000 the
  // token works at 999 and is refused at 1000.
  if (a.expires != 0 && unixNow(s) >= a.expires) return Fail(base::NewError("session expired"));
  auto caps = DecodeStrList(a.caps);
  if (!caps) return Fail(caps.error());
  // Filled by position, so the order here has to match the fields of Principal.
  Principal p{a.id,      a.name,           a.role,    a.project, a.expires,
              a.account, std::move(*caps), a.session, a.task_id, a.task_worker};
  // Seat tokens and logins are done here. What follows ties a task token to its claim: it holds
  // only while the task exists, is claimed, and is assigned to the worker the token was issued
  // for. This works even before the row itself is marked revoked.
  if (p.TaskID.empty()) return p;
  std::string status = a.task_exists ? a.task_status : "missing";
  if (status == "claimed" && a.task_assignee == p.TaskWorker) return p;
  // Reworded because "task is claimed" would read as if the token were still good.
  if (status == "claimed") status = "claimed by another worker";
  return Fail(Errorf("task token no longer valid: task %s is %s", p.TaskID, status));
}

// ---- listing and changes ----

Result<std::vector<wire::TokenInfo>> ListTokens(Store& s, const base::Context&) {
  // Task tokens are left out, while login sessions are listed. The rowid settles the order of
  // tokens created in the same second.
  auto rows = db(s).Query(
      "SELECT id, name, role, project, created, revoked, COALESCE(caps, ''), COALESCE(session, 0), minted_by "
      "FROM auth_tokens WHERE task_id IS NULL OR task_id = '' ORDER BY created, rowid");
  if (!rows) return Fail(Errorf("list tokens: %w", rows.error()));
  std::vector<wire::TokenInfo> out;
  for (const auto& row : *rows) {
    RowReader c(row);
    std::string id = c.Text(), name = c.Text(), role = c.Text(), project = c.Text();
    const int64_t created = c.Int();
    const bool revoked = c.Int() != 0;
    auto caps = DecodeStrList(c.Text());
    const bool session = c.Int() != 0;
    std::string minted_by = c.Text();
    if (auto r = c.Done(); !r) return Fail(Errorf("list tokens: %w", r.error()));
    if (!caps) return Fail(caps.error());
    out.push_back({std::move(id), std::move(name), std::move(role), std::move(project), created, revoked,
                   std::move(*caps), session, std::move(minted_by)});
  }
  return out;
}

Result<> SetTokenSession(Store& s, const base::Context&, std::string_view id, bool session) {
  auto r = db(s).Exec("UPDATE auth_tokens SET session = ? WHERE id = ?", {session ? 1 : 0, id});
  if (!r) return Fail(Errorf("set token session: %w", r.error()));
  // No row matched, so the id does not exist. Setting the value a token already has still matches
  // its row and succeeds.
  if (r->RowsAffected == 0) return Fail(base::ErrNoRows());
  return {};
}

Result<> RevokeToken(Store& s, const base::Context&, std::string_view id) {
  // The condition does not ask for a live token, so revoking one twice succeeds and only an
  // unknown id is an error.
  auto r = db(s).Exec("UPDATE auth_tokens SET revoked = 1 WHERE id = ?", {id});
  if (!r) return Fail(Errorf("revoke token: %w", r.error()));
  if (r->RowsAffected == 0) return Fail(base::ErrNoRows());
  return {};
}

Result<int64_t> CountAdminTokens(Store& s, const base::Context&) {
  auto row = db(s).QueryRow("SELECT COUNT(*) FROM auth_tokens WHERE role = 'admin' AND revoked = 0");
  if (!row) return Fail(row.error());
  RowReader c(*row);
  return c.Done(c.Int());
}

// Turns a name into an id only when exactly one live token bears it. Names are not unique, and a
// grant to the wrong token would hand out privileges, so every doubtful case is refused with a
// hint to use the id.
Result<std::string> ResolveLiveTokenName(Store& s, const base::Context&, std::string_view name) {
  if (name.empty()) {
    return Fail(base::NewError(
        "refusing to resolve the EMPTY token name: every unnamed token carries it, so a grant by that name would "
        "reach all of them; use the token id"));
  }
  auto rows = db(s).Query(
      "SELECT id, COALESCE(account, '') FROM auth_tokens WHERE name = ? AND revoked = 0 ORDER BY id", {name});
  if (!rows) return Fail(Errorf("resolve token name: %w", rows.error()));
  if (rows->empty()) return Fail(Errorf("no live token named %q", name));
  StrList ids, accounts;
  for (const auto& row : *rows) {
    RowReader c(row);
    ids.push_back(c.Text());
    accounts.push_back(c.Text());
    if (auto r = c.Done(); !r) return Fail(Errorf("resolve token name: %w", r.error()));
  }
  // Logins count towards the number too: a seat token and a login session that share a name make
  // two, and the error below lists both ids.
  if (ids.size() == 1) {
    if (!accounts.front().empty()) {
      return Fail(
          Errorf("the only live token named %q is a LOGIN SESSION (account %s), not a seat token; granting it would "
                 "privilege a person's browser session -- pass the seat's token id if that is really the target",
                 name, accounts.front()));
    }
    return ids.front();
  }
  return Fail(Errorf("%d live tokens are named %q (ids: %s); refusing to guess which one to grant -- pass the token id",
                     static_cast<int64_t>(ids.size()), name, base::JoinStrings(ids, ", ")));
}

// Replaces the token's whole list and does not add to it. With {can-land, can-review} stored and
// {can-review} given, can-land ends up in Removed. An empty list removes everything.
Result<TokenGrant> GrantTokenCapsByID(Store& s, const base::Context&, std::string_view id, const StrList& caps) {
  if (base::TrimSpace(id).empty()) return Fail(base::NewError("grant token caps: empty token id"));
  if (auto r = validateGrantableCaps(caps); !r) return Fail(r.error());
  auto caps_text = wire::EncodeStrList(caps);
  if (!caps_text) return Fail(Errorf("grant token caps: %w", caps_text.error()));
  // Reading the old list and writing the new one share a transaction, so that Before is the list
  // this update replaced and not one changed meanwhile by another grant.
  auto tx = db(s).Begin();
  if (!tx) return Fail(Errorf("grant token caps: %w", tx.error()));
  auto row = (*tx)->QueryRow("SELECT COALESCE(caps, '') FROM auth_tokens WHERE id = ? AND revoked = 0", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Fail(Errorf("no live token with id %q", id));
    return Fail(Errorf("grant token caps: %w", row.error()));
  }
  RowReader c(*row);
  auto before_text = c.Done(c.Text());
  if (!before_text) return Fail(Errorf("grant token caps: %w", before_text.error()));
  auto before = DecodeStrList(*before_text);
  if (!before) return Fail(Errorf("grant token caps: %w", before.error()));
  auto up = (*tx)->Exec("UPDATE auth_tokens SET caps = ? WHERE id = ? AND revoked = 0", {*caps_text, id});
  if (!up) return Fail(Errorf("grant token caps: %w", up.error()));
  if (up->RowsAffected == 0) return Fail(Errorf("no live token with id %q", id));
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("grant token caps: %w", c.error()));
  TokenGrant g{std::string(id), std::move(*before), caps, {}};
  for (const auto& c : g.Before) {
    // Compared as exact strings, without trimming, so "can-land" replaced by " can-land" is
    // reported as removed.
    if (!wire::Contains(g.After, c)) g.Removed.push_back(c);
  }
  return g;
}

Result<TokenGrant> GrantTokenCaps(Store& s, const base::Context& ctx, std::string_view name, const StrList& caps) {
  // Checked again by GrantTokenCapsByID. Doing it here first reports a bad capability before any
  // complaint about the name.
  if (auto r = validateGrantableCaps(caps); !r) return Fail(r.error());
  auto id = ResolveLiveTokenName(s, ctx, name);
  if (!id) return Fail(id.error());
  return GrantTokenCapsByID(s, ctx, *id, caps);
}

// ---- task tokens ----

Result<std::string> CreateTaskToken(Store& s, const base::Context& ctx, std::string_view task_id,
                                    std::string_view worker_id) {
  // The query is also the permission check: it gives a row only while this worker holds the claim
  // on this task. The first placeholder is the fallback for a worker without a name, which is why
  // worker_id is bound twice.
  auto row = db(s).QueryRow(
      "SELECT COALESCE(k.project, ''), COALESCE(NULLIF(w.name, ''), ?) FROM tasks k "
      "LEFT JOIN workers w ON w.id = k.assigned_worker "
      "WHERE k.id = ? AND k.status = 'claimed' AND k.assigned_worker = ?",
      {worker_id, task_id, worker_id});
  if (!row) return Fail(Errorf("task token for %q: task is not claimed by %q: %w", task_id, worker_id, row.error()));
  RowReader c(*row);
  std::string project = c.Text();
  std::string display = c.Text();
  if (auto r = c.Done(); !r) return Fail(Errorf("task token for %q: %w", task_id, r.error()));
  // Earlier tokens of the task are revoked before the new one is inserted, leaving one live token
  // per task. The order matters: the same call after the insert would revoke the new token too.
  if (auto [n, err] = RevokeTaskTokens(s, ctx, task_id, "reissue", TaskTokenScope::All); err) return Fail(err);
  auto secret = newSecret();
  if (!secret) return Fail(secret.error());
  int64_t now = unixNow(s);
  auto ins = db(s).Exec(
      "INSERT INTO auth_tokens (id, name, hash, role, project, created, revoked, expires, task_id, task_worker) "
      "VALUES (?, ?, ?, 'runner', ?, ?, 0, ?, ?, ?)",
      {genID(), display + "/task-" + std::string(task_id.substr(0, 8)), HashSecret(*secret), project, now,
       now + kTaskTokenTTL, task_id, worker_id});
  if (!ins) return Fail(Errorf("create task token: %w", ins.error()));
  wire::AuditEntry a;
  a.Actor = display;
  a.Action = "task-token.issue";
  a.Target = std::string(task_id);
  a.Project = project;
  // The secret is returned only once the audit entry is written, so no task token is handed out
  // without a trace.
  if (auto r = AppendAudit(s, ctx, std::move(a)); !r) return Fail(r.error());
  return std::move(*secret);
}

base::WithError<int64_t> RevokeTaskTokens(Store& s, const base::Context& ctx, std::string_view task_id,
                                          std::string_view reason, TaskTokenScope scope) {
  // Seat tokens and login sessions carry an empty task id; an empty id must
  // never reach them.
  if (task_id.empty()) return {0, Error()};
  // Finds the names for the audit entry before the update, as the condition on live tokens no
  // longer matches afterwards. The left joins keep the row when the worker or task has been
  // deleted; the holder is then the bare worker id. No live token means nothing to do and nothing
  // to audit.
  auto live = db(s).QueryRow(
      "SELECT COALESCE(NULLIF(w.name, ''), t.task_worker), COALESCE(k.project, '') FROM auth_tokens t "
      "LEFT JOIN workers w ON w.id = t.task_worker LEFT JOIN tasks k ON k.id = t.task_id "
      "WHERE t.task_id = ? AND t.revoked = 0 LIMIT 1",
      {task_id});
  if (!live) {
    if (base::Is(live.error(), base::ErrNoRows())) return {0, Error()};
    return {0, Errorf("find live task tokens for %q: %w", task_id, live.error())};
  }
  RowReader c(*live);
  std::string holder = c.Text(), project = c.Text();
  if (auto r = c.Done(); !r) return {0, Errorf("find live task tokens for %q: %w", task_id, r.error())};
  // The narrower scope spares the tokens of a task that is claimed. That test sits inside the
  // UPDATE itself, so no claim can slip in between checking and revoking.
  Result<ExecResult> up =
      scope == TaskTokenScope::All
          ? db(s).Exec("UPDATE auth_tokens SET revoked = 1 WHERE task_id = ? AND revoked = 0", {task_id})
          : db(s).Exec(
                "UPDATE auth_tokens SET revoked = 1 WHERE task_id = ? AND revoked = 0 "
                "AND NOT EXISTS (SELECT 1 FROM tasks WHERE id = ? AND status = 'claimed')",
                {task_id, task_id});
  if (!up) return {0, Errorf("revoke task tokens for %q: %w", task_id, up.error())};
  int64_t n = up->RowsAffected;
  // The tokens were revoked by someone else since the query above, or the scope spared them;
  // neither is worth an audit entry.
  if (n == 0) return {0, Error()};
  wire::AuditEntry a;
  a.Actor = std::move(holder);
  a.Action = "task-token.revoke:" + std::string(reason);
  a.Target = std::string(task_id);
  a.Project = std::move(project);
  // The revocation has already taken place, so the count is returned along with the error.
  if (auto r = AppendAudit(s, ctx, std::move(a)); !r) return {n, r.error()};
  return {n, Error()};
}

// For callers whose own work is already done and should not fail over this. A failure is only
// logged, because RevokeDeadTaskTokens finds the leftover tokens later, and until then
// AuthenticateHash refuses them once the claim has ended.
void RevokeTaskTokensAfter(Store& s, const base::Context& ctx, std::string_view task_id, std::string_view reason) {
  if (auto [n, err] = RevokeTaskTokens(s, ctx, task_id, reason, TaskTokenScope::All); err) {
    base::Logf("task token: revoke for task %s (%s) failed, the sweep will retry: %v", task_id, reason, err);
  }
}

base::WithError<int64_t> RevokeDeadTaskTokens(Store& s, const base::Context& ctx) {
  // A token is dead when its task is gone, is not claimed, or is claimed by another worker.
  // COALESCE is needed because comparing with NULL gives NULL, which would silently leave such
  // rows out.
  auto rows = db(s).Query(
      "SELECT DISTINCT t.task_id FROM auth_tokens t LEFT JOIN tasks k ON k.id = t.task_id "
      "WHERE COALESCE(t.task_id, '') <> '' AND t.revoked = 0 AND "
      "(k.id IS NULL OR COALESCE(k.status, '') <> 'claimed' "
      "OR COALESCE(k.assigned_worker, '') <> COALESCE(t.task_worker, ''))");
  if (!rows) return {0, Errorf("find dead task tokens: %w", rows.error())};
  int64_t tasks = 0;
  std::vector<Error> failures;
  for (const auto& row : *rows) {
    RowReader c(row);
    auto task_id = c.Done(c.Text());
    if (!task_id) {
      failures.push_back(Errorf("find dead task tokens: %w", task_id.error()));
      continue;
    }
    // Scope All, because a task taken over by another worker is still claimed and the narrower
    // scope would spare its old token.
    auto [n, err] = RevokeTaskTokens(s, ctx, *task_id, "sweep", TaskTokenScope::All);
    // Counts tasks and not tokens. A task whose tokens were revoked but whose audit entry failed
    // is counted and also adds a failure; the loop goes on, so one bad task does not hold up the
    // rest.
    if (n > 0) ++tasks;
    if (err) failures.push_back(err);
  }
  return {tasks, base::Join(std::move(failures))};
}

}  // namespace zk::store
