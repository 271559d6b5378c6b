// Accounts: people who log in with a password kept only as a bcrypt hash.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "store/access/accounts.h"
#include "store/access/accounts_internal.h"
#include "store/access/capabilities.h"
#include "store/access/capabilities_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::Account;
using wire::RoleRank;

namespace {

// The cost is a base-two logarithm, so 10 means 1024 rounds of key setup. It is written into each
// hash, so a change here reaches only hashes made afterwards, and stored ones are still checked at
// the cost they carry.
constexpr int kBcryptCost = 10;
constexpr size_t kBcryptMaxPassword = 72;

// Creation and lookup by name both go through this, so " Alice " and "alice" are one account. A
// change to the folding would leave rows already stored under the old form out of reach.
std::string normalizeUsername(std::string_view u) { return base::ToLower(base::TrimSpace(u)); }

// bcrypt reads only the first 72 bytes and stops at a NUL byte; such a
// password would be checked shorter than it is, so it is refused instead.
Result<> checkBcryptPassword(std::string_view password) {
  // The limit counts bytes, not characters: 72 ASCII letters pass, while 25 characters of three
  // bytes each make 75 and are refused.
  if (password.size() > kBcryptMaxPassword) return Fail(base::NewError("bcrypt: password length exceeds 72 bytes"));
  if (password.find('\0') != std::string_view::npos)
    return Fail(base::NewError("bcrypt: password contains a NUL byte"));
  return {};
}

Result<std::string> bcryptHash(std::string_view password) {
  if (auto r = checkBcryptPassword(password); !r) return Fail(r.error());
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail(base::NewError("bcrypt: secure random source failed"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The setting joins the scheme, the cost and the encoded salt: "$2b$10$" is 7 characters and the
  // 16 salt bytes become 22 more. crypt_r later copies it to the front of its result, so the salt
  // needs no column of its own.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                       sizeof setting) == nullptr) {
    return Fail(Errorf("bcrypt: make salt: %s", std::strerror(errno)));
  }
  // crypt_data is many kilobytes, too large to put on a thread's stack lightly, and it must be
  // zeroed before its first use by crypt_r.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  // crypt_r can report failure by a null pointer or by a string that starts with '*', so both are
  // tested before the result is taken as a hash.
  if (out == nullptr || out[0] != '$') return Fail(base::NewError("bcrypt: hashing failed"));
  return std::string(out);
}

// Checks the shape only: 7 characters of scheme and cost, 22 of salt and 31 of digest make 60.
// Other prefixes, such as "$2y$", count as unusable and so can never match a password.
bool isBcryptHash(std::string_view h) {
  return h.size() == 60 && (h.substr(0, 4) == "$2a$" || h.substr(0, 4) == "$2b$");
}

// A hash of a random password nobody knows, made once: logins for unknown
// or disabled accounts are checked against it so that they cost the same.
const std::string& dummyHash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    unsigned char b[24];
    if (RAND_bytes(b, sizeof b) != 1) return;
    // The hex form of 24 random bytes is 48 characters with no NUL, so it passes the checks in
    // bcryptHash. On a failure the hash stays empty and is not made again, so the reader of
    // dummyHash must accept an empty string.
    if (auto h = bcryptHash(LowerHex(b, sizeof b))) hash = *h;
  });
  return hash;
}

// Hashes the password again under the salt and cost of the stored hash and compares the two. When
// the hash or the password is unusable it still does one bcrypt run, against the dummy hash, and
// then answers false.
bool bcryptMatches(std::string_view hash, std::string_view password) {
  bool usable = isBcryptHash(hash) && checkBcryptPassword(password).has_value();
  std::string stored(usable ? hash : std::string_view(dummyHash()));
  if (!isBcryptHash(stored)) return false;
  // A refused password is not handed to crypt_r, which would silently cut it at byte 72 or at the
  // NUL; a fixed "x" takes its place for the run.
  std::string pw = usable ? std::string(password) : std::string("x");
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(pw.c_str(), stored.c_str(), data.get());
  // The lengths must agree first, because the comparison below reads stored.size() bytes from both
  // sides.
  if (out == nullptr || std::strlen(out) != stored.size()) return false;
  // The usable flag keeps a run against the dummy hash from ever counting as a login.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return usable && CRYPTO_memcmp(out, stored.data(), stored.size()) == 0;
}

// The order here is the order in which readAccount reads; a column added, moved or dropped must be
// changed in both places.
constexpr const char* kAccountColumns = "id, username, display_name, role, project, created, disabled";

// Reads the account columns, leaving r after them.
Account readAccount(RowReader& r) {
  // Each call takes the next column, so the order of evaluation matters. Braces guarantee left to
  // right; the arguments of an ordinary function call would not.
  return Account{r.Text(), r.Text(), r.Text(), r.Text(), r.Text(), r.Int(), r.Int() != 0};
}

Result<Account> scanAccount(const Row& row) {
  RowReader r(row);
  Account a = readAccount(r);
  return r.Done(std::move(a));
}

// The column name is joined into the SQL text, so it must be a literal from this code and never
// input; only the value is bound. No matching row is an empty optional, not an error.
Result<std::optional<Account>> accountWhere(Db& db, std::string_view where_column, std::string_view value,
                                            std::string_view context) {
  std::string sql =
      std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE " + std::string(where_column) + " = ?";
  auto row = db.QueryRow(sql, {value});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<Account>();
    return Fail(Errorf("%s: %w", context, row.error()));
  }
  auto a = scanAccount(*row);
  if (!a) return Fail(Errorf("%s: %w", context, a.error()));
  return std::optional<Account>(std::move(*a));
}

Result<> bindIdentity(Querier& q, const SSOIdentity& identity, std::string_view account_id, int64_t now) {
  auto r = q.Exec(kBindSSOIdentitySQL, {identity.Provider, identity.Subject, account_id, now, account_id});
  if (!r) return Fail(Errorf("bind sso identity: %w", r.error()));
  // The statement signals a refusal by changing no row rather than by an error, so the count has
  // to be looked at.
  if (r->RowsAffected == 0)
    return Fail(Errorf("bind sso identity: account %s is bound to another identity", account_id));
  return {};
}

}  // namespace

// An unknown name, a disabled account and a wrong password all get this one error, so the answer
// does not tell which names exist.
ZK_FIXED_ERROR(ErrInvalidLogin, "invalid username or password")

namespace {

// A new account's row: the refusals of CreateAccount, then the hash.
struct newAccount {
  Account account;
  std::string pass_hash;
};
// Touches no database, so callers can finish the slow hash before they open a transaction.
Result<newAccount> makeAccount(Store& s, std::string_view username, std::string_view password,
                               std::string_view display_name, std::string_view role, std::string_view project) {
  std::string user = normalizeUsername(username);
  if (user.empty()) return Fail(base::NewError("username is required"));
  // This counts bytes as well. With the upper limit in bcryptHash, a password may be 8 to 72 bytes
  // long.
  if (password.size() < 8) return Fail(base::NewError("password must be at least 8 characters"));
  // The default is filled in before checkRole, so an empty role becomes "user" instead of being
  // judged as given.
  std::string r = role.empty() ? "user" : std::string(role);
  if (auto ok = checkRole(r); !ok) return Fail(ok.error());
  auto hash = bcryptHash(password);
  if (!hash) return Fail(Errorf("hash password: %w", hash.error()));
  return newAccount{Account{genID(), user, std::string(display_name), r, std::string(project), unixNow(s), false},
                    std::move(*hash)};
}

// The stored words of AccountOrigin; '' for Unknown.
constexpr std::pair<AccountOrigin, std::string_view> kOrigins[] = {
    {AccountOrigin::Admin, "admin"},
    {AccountOrigin::Signup, "signup"},
    {AccountOrigin::SignOn, "sso"},
    {AccountOrigin::SCIM, "scim"},
};

std::string_view originWord(AccountOrigin o) {
  for (const auto& [origin, word] : kOrigins) {
    if (origin == o) return word;
  }
  return "";
}

// The reverse of originWord. A word that is not in the table reads as Unknown rather than failing,
// just as the empty string does.
AccountOrigin originOfWord(std::string_view w) {
  for (const auto& [origin, word] : kOrigins) {
    if (word == w) return origin;
  }
  return AccountOrigin::Unknown;
}

Result<> insertAccount(Querier& q, const newAccount& n, AccountOrigin origin) {
  const Account& a = n.account;
  // Origins SignOn and SCIM store sso_only as 1; Admin, Signup and Unknown store 0.
  const bool sso_only = origin == AccountOrigin::SignOn || origin == AccountOrigin::SCIM;
  auto ins = q.Exec(
      "INSERT INTO accounts (id, username, pass_hash, display_name, role, project, created, disabled, sso_only, "
      "origin) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
      {a.ID, a.Username, n.pass_hash, a.DisplayName, a.Role, a.Project, a.Created, sso_only ? 1 : 0,
       originWord(origin)});
  if (!ins) {
    // A taken name is found by the insert itself, not by a lookup beforehand, so two creations of
    // the same name at once cannot both pass.
    if (ins.error().Message().find("UNIQUE") != std::string::npos) {
      return Fail(Errorf("username %q is taken", a.Username));
    }
    return Fail(Errorf("create account: %w", ins.error()));
  }
  return {};
}

Result<Account> createAccount(Store& s, std::string_view username, std::string_view password,
                              std::string_view display_name, std::string_view role, std::string_view project,
                              AccountOrigin origin) {
  auto n = makeAccount(s, username, password, display_name, role, project);
  if (!n) return Fail(n.error());
  if (auto r = insertAccount(db(s), *n, origin); !r) return Fail(r.error());
  return std::move(n->account);
}

}  // namespace

Result<Account> CreateAccount(Store& s, const base::Context&, std::string_view username, std::string_view password,
                              std::string_view display_name, std::string_view role, std::string_view project) {
  return createAccount(s, username, password, display_name, role, project, AccountOrigin::Admin);
}

// Role and project are fixed here, so someone signing up cannot choose them.
Result<Account> CreateSignupAccount(Store& s, const base::Context&, std::string_view username,
                                    std::string_view password, std::string_view display_name) {
  return createAccount(s, username, password, display_name, "user", "", AccountOrigin::Signup);
}

Result<Account> CreateSSOAccount(Store& s, const base::Context&, std::string_view username, std::string_view password,
                                 std::string_view display_name, std::string_view role, std::string_view project,
                                 const SSOIdentity& identity, AccountOrigin origin) {
  auto n = makeAccount(s, username, password, display_name, role, project);
  if (!n) return Fail(n.error());
  // The transaction opens only after makeAccount has hashed the password. Insert and binding then
  // commit together, so a refused binding leaves no account behind.
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("create account: %w", tx.error()));
  if (auto r = insertAccount(**tx, *n, origin); !r) return Fail(r.error());
  // An identity lacking its provider or its subject is not an error: the account is created
  // without a binding.
  if (!identity.Provider.empty() && !identity.Subject.empty()) {
    if (auto r = bindIdentity(**tx, identity, n->account.ID, n->account.Created); !r) return Fail(r.error());
  }
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("create account: %w", r.error()));
  return std::move(n->account);
}

Result<Account> VerifyLogin(Store& s, const base::Context&, std::string_view username, std::string_view password) {
  (void)dummyHash();  // made before any path forks, so no first refusal costs more
  // pass_hash must stay behind the account columns, since readAccount stops right before it and
  // the next Text call picks it up.
  auto row = db(s).QueryRow(std::string("SELECT ") + kAccountColumns + ", pass_hash FROM accounts WHERE username = ?",
                            {normalizeUsername(username)});
  if (!row) {
    // A database failure is returned as itself, so that it is not mistaken for a wrong password.
    if (!base::Is(row.error(), base::ErrNoRows())) return Fail(row.error());
    (void)bcryptMatches("", password);
    return Fail(ErrInvalidLogin());
  }
  RowReader r(*row);
  Account a = readAccount(r);
  const std::string pass_hash = r.Text();
  if (auto done = r.Done(); !done) return Fail(done.error());
  // A disabled account is refused even with the right password, after the same bcrypt work as an
  // unknown name.
  if (a.Disabled) {
    (void)bcryptMatches("", password);
    return Fail(ErrInvalidLogin());
  }
  if (!bcryptMatches(pass_hash, password)) return Fail(ErrInvalidLogin());
  return a;
}

Result<int64_t> CountAccounts(Store& s, const base::Context&) {
  auto row = db(s).QueryRow("SELECT COUNT(*) FROM accounts");
  if (!row) return Fail(Errorf("count accounts: %w", row.error()));
  RowReader c(*row);
  return c.Done(c.Int());
}

namespace {

// Seat and task tokens carry an empty account and minter; an empty id must
// not reach them.
Result<int64_t> revokeAccountTokens(Querier& q, std::string_view id) {
  // Nothing is revoked for an empty id, and that counts as success with zero tokens.
  if (id.empty()) return 0;
  auto r = q.Exec(kRevokeAccountTokensSQL, {id, id});
  if (!r) return Fail(Errorf("revoke account tokens: %w", r.error()));
  return r->RowsAffected;
}

}  // namespace

// Disabling takes the account's sessions and the tokens it minted with it,
// in the same transaction, whichever path disables it.
Result<> SetAccountDisabled(Store& s, const base::Context&, std::string_view id, bool disabled) {
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("set account disabled: %w", tx.error()));
  auto r = (*tx)->Exec("UPDATE accounts SET disabled = ? WHERE id = ?", {disabled ? 1 : 0, id});
  if (!r) return Fail(Errorf("set account disabled: %w", r.error()));
  // An unknown id is reported with ErrNoRows wrapped inside, so callers can test for it with
  // base::Is. The return comes before the commit.
  if (r->RowsAffected == 0) return Fail(Errorf("set account disabled %q: %w", id, base::ErrNoRows()));
  // Enabling an account again does not bring back the tokens that disabling revoked.
  if (disabled) {
    if (auto n = revokeAccountTokens(**tx, id); !n) return Fail(n.error());
  }
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("set account disabled: %w", c.error()));
  return {};
}

// The account's tokens, those it minted, its sign-on bindings and its row
// go together.
Result<> DeleteAccount(Store& s, const base::Context&, std::string_view id) {
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("delete account: %w", tx.error()));
  if (auto n = revokeAccountTokens(**tx, id); !n) return Fail(n.error());
  if (auto r = (*tx)->Exec(kDeleteSSOIdentitiesSQL, {id}); !r) return Fail(Errorf("delete account: %w", r.error()));
  auto r = (*tx)->Exec("DELETE FROM accounts WHERE id = ?", {id});
  if (!r) return Fail(Errorf("delete account: %w", r.error()));
  // Whether the account exists is learned only here, after the tokens and bindings were deleted;
  // returning without a commit keeps those deletions from taking effect.
  if (r->RowsAffected == 0) return Fail(Errorf("delete account %q: %w", id, base::ErrNoRows()));
  if (auto c = (*tx)->Commit(); !c) return Fail(Errorf("delete account: %w", c.error()));
  return {};
}

// A lowered role takes the privileges it lowers from the account's live
// tokens and from those it minted, in the same transaction: an admin
// demoted to user must not stay admin for the rest of a session, nor
// through an admin token minted beforehand.
Result<> SetAccountRole(Store& s, const base::Context&, std::string_view id, std::string_view role) {
  // Unlike account creation, an empty role gets no default here and goes to checkRole as it is.
  if (auto r = checkRole(role); !r) return Fail(r.error());
  auto tx = db(s).Begin(true);
  if (!tx) return Fail(Errorf("set account role: %w", tx.error()));
  // The old role is read inside the transaction that replaces it, so the comparison below is made
  // against the value actually overwritten.
  auto row = (*tx)->QueryRow("SELECT role FROM accounts WHERE id = ?", {id});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return Fail(Errorf("set account role %q: %w", id, row.error()));
    return Fail(Errorf("set account role: %w", row.error()));
  }
  RowReader c(*row);
  auto old = c.Done(c.Text());
  if (!old) return Fail(Errorf("set account role: %w", old.error()));
  if (auto r = (*tx)->Exec("UPDATE accounts SET role = ? WHERE id = ?", {role, id}); !r)
    return Fail(Errorf("set account role: %w", r.error()));
  // An equal or higher role leaves the tokens alone.
  if (RoleRank(role) < RoleRank(*old) && !id.empty()) {
    // Collects the roles that outrank the new one: going from "admin" to "runner" gives just
    // "admin", which then fills both places. The list must not be empty for front and back, and it
    // holds at least the old role as long as that is one of the three named here; a new role has
    // to be added to the loop too.
    std::vector<std::string> above;
    for (const char* r : {"user", "runner", "admin"}) {
      if (RoleRank(r) > RoleRank(role)) above.emplace_back(r);
    }
    // The statement takes two roles; a single one is named twice.
    if (auto r = (*tx)->Exec(kRevokeAccountTokensAboveSQL, {id, id, above.front(), above.back()}); !r)
      return Fail(Errorf("set account role: revoke tokens above %s: %w", role, r.error()));
  }
  if (auto r = (*tx)->Commit(); !r) return Fail(Errorf("set account role: %w", r.error()));
  return {};
}

// Does not check that the account exists: an unknown id simply gives a count of zero.
Result<int64_t> RevokeAccountTokens(Store& s, const base::Context&, std::string_view id) {
  return revokeAccountTokens(db(s), id);
}

Result<std::vector<Account>> ListAccounts(Store& s, const base::Context&) {
  auto rows = db(s).Query(std::string("SELECT ") + kAccountColumns + " FROM accounts ORDER BY username");
  if (!rows) return Fail(Errorf("list accounts: %w", rows.error()));
  std::vector<Account> out;
  for (const auto& r : *rows) {
    auto a = scanAccount(r);
    // One unreadable row fails the whole list, so a caller never gets a shortened one.
    if (!a) return Fail(Errorf("list accounts: %w", a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::optional<Account>> GetAccount(Store& s, const base::Context&, std::string_view id) {
  return accountWhere(db(s), "id", id, "get account");
}

Result<std::optional<Account>> AccountByUsername(Store& s, const base::Context&, std::string_view username) {
  return accountWhere(db(s), "username", normalizeUsername(username), "account by username");
}

Result<bool> AccountSSOOnly(Store& s, const base::Context&, std::string_view id) {
  auto row = db(s).QueryRow("SELECT sso_only FROM accounts WHERE id = ?", {id});
  // A missing account is an error here, not an empty result as in GetAccount, so "not found"
  // cannot be read as false.
  if (!row) return Fail(Errorf("account sso_only %q: %w", id, row.error()));
  RowReader c(*row);
  return c.Done(c.Int() != 0);
}

Result<AccountOrigin> GetAccountOrigin(Store& s, const base::Context&, std::string_view id) {
  auto row = db(s).QueryRow("SELECT origin FROM accounts WHERE id = ?", {id});
  if (!row) return Fail(Errorf("account origin %q: %w", id, row.error()));
  RowReader c(*row);
  auto word = c.Done(c.Text());
  if (!word) return Fail(Errorf("account origin %q: %w", id, word.error()));
  return originOfWord(*word);
}

Result<std::optional<Account>> AccountBySSOIdentity(Store& s, const base::Context&, const SSOIdentity& identity) {
  auto row = db(s).QueryRow(kAccountBySSOIdentitySQL, {identity.Provider, identity.Subject});
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::optional<Account>();
    return Fail(Errorf("account by sso identity: %w", row.error()));
  }
  // The statement must yield the columns of kAccountColumns in that order, because scanAccount
  // reads them by position.
  auto a = scanAccount(*row);
  if (!a) return Fail(Errorf("account by sso identity: %w", a.error()));
  return std::optional<Account>(std::move(*a));
}

Result<bool> AccountSSOBound(Store& s, const base::Context&, std::string_view id) {
  auto row = db(s).QueryRow(kAccountSSOBoundSQL, {id});
  if (!row) return Fail(Errorf("account sso binding %q: %w", id, row.error()));
  RowReader c(*row);
  return c.Done(c.Int() != 0);
}

// Binds an existing account, stamped with the current time; CreateSSOAccount uses the account's
// creation time instead. An account bound to another identity is refused.
Result<> BindSSOIdentity(Store& s, const base::Context&, const SSOIdentity& identity, std::string_view account_id) {
  return bindIdentity(db(s), identity, account_id, unixNow(s));
}

}  // namespace zk::store
