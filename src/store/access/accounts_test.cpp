/*
 * Drives account creation, login, role changes, disabling, deletion and sign-on binding against a
 * real store, and judges the outcome mostly by logging in again or authenticating a token instead
 * of reading columns. The fixture's store_ and ctx_ are shared by the helpers and tests. A typical
 * test creates an account, mints tokens under it, changes the account and then checks which
 * secrets still work, so minting has to come before the change. Raw SQL through Exec sets up
 * states the account functions would not produce, such as a broken hash or a missing column. The
 * crypt library makes a hash with an older prefix.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/access/accounts.h"
#include "store/access/capabilities.h"
#include "store/access/tokens.h"
#include "store/testutil_test.h"

namespace zk::store {
namespace {

using wire::Account;

class AccountsTest : public testing::StoreTest {
 protected:
  // A failed creation is recorded and yields an empty Account, so the calling test runs on with an
  // empty ID. The message is streamed only when the expectation fails, so error() is not reached
  // on a success. An empty role is stored as user.
  Account Create(const std::string& user, const std::string& password, const std::string& role = "") {
    auto a = CreateAccount(*store_, ctx_, user, password, "Display", role, "proj");
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a ? *a : Account{};
  }
  // False means the login went through. A refusal is also compared with ErrInvalidLogin, so each
  // test that expects a refusal checks at the same time that the error does not tell why.
  bool LoginRefused(const std::string& user, const std::string& password) {
    auto a = VerifyLogin(*store_, ctx_, user, password);
    if (a) return false;
    EXPECT_EQ(a.error(), ErrInvalidLogin()) << a.error().Message();
    return true;
  }
};

// Names are trimmed and lowercased before they are stored and before they are looked up, so "
// Alice " is kept as "alice", and both "ALICE" and " aLiCe" find it.
TEST_F(AccountsTest, UsernamesIgnoreCaseAndBlanks) {
  Account a = Create("  Alice ", "password1");
  EXPECT_EQ(a.Username, "alice");
  EXPECT_EQ(a.Role, "user");
  EXPECT_FALSE(a.Disabled);
  // The folded name collides with the first account's even though the password differs, and the
  // message quotes the folded form, not what was typed.
  auto twin = CreateAccount(*store_, ctx_, "ALICE", "password2", "", "", "");
  ASSERT_FALSE(twin.has_value());
  EXPECT_EQ(twin.error().Message(), "username \"alice\" is taken");

  auto login = VerifyLogin(*store_, ctx_, "ALICE", "password1");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->ID, a.ID);
  EXPECT_EQ(login->DisplayName, "Display");
  EXPECT_EQ(login->Project, "proj");

  // The outer dereference takes the optional out of the Result. An unknown id gives an empty
  // optional and no error, which the last check relies on.
  auto by_name = *AccountByUsername(*store_, ctx_, " aLiCe");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->ID, a.ID);
  EXPECT_EQ(*GetAccount(*store_, ctx_, "nope"), std::nullopt);
}

// Each row breaks one rule. Seven characters are one short of the minimum and 73 bytes one over
// bcrypt's limit. The NUL row passes its length of 9 explicitly: without it the string would end
// at "pass", and its 4 bytes would be refused as too short instead.
TEST_F(AccountsTest, CreationRefusals) {
  struct Case {
    std::string user, password, role, error;
    // clang-format off
  } cases[] = {
      {"  ", "password1", "", "username is required"},
      {"u1", "1234567", "", "password must be at least 8 characters"},
      {"u2", "password1", "owner", "invalid role \"owner\" (want user|runner|admin)"},
      {"u3", std::string(73, 'p'), "", "hash password: bcrypt: password length exceeds 72 bytes"},
      {"u4", std::string("pass\0word", 9), "", "hash password: bcrypt: password contains a NUL byte"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto a = CreateAccount(*store_, ctx_, c.user, c.password, "", c.role, "");
    ASSERT_FALSE(a.has_value()) << c.user;
    EXPECT_EQ(a.error().Message(), c.error);
  }
  // Refusals must leave no row behind, whether they come from the early checks or from hashing.
  auto count = CountAccounts(*store_, ctx_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0);
}

// Both limits are measured in bytes: four two-byte characters make 8 and are just enough, and 72
// bytes are just allowed.
TEST_F(AccountsTest, PasswordLengthsCountBytes) {
  std::string four_two_byte = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 4 characters, 8 bytes
  std::string longest(72, 'q');
  Create("short", four_two_byte, "admin");
  Create("long", longest);
  EXPECT_FALSE(LoginRefused("short", four_two_byte));
  EXPECT_FALSE(LoginRefused("long", longest));
  // Never truncated: a longer password sharing the first 72 bytes does not match.
  EXPECT_TRUE(LoginRefused("long", longest + "x"));
  // One byte fewer must fail as well, so the 72nd byte counts towards the hash.
  EXPECT_TRUE(LoginRefused("long", std::string(71, 'q')));

  // The first seven characters of the stored hash name the bcrypt variant, 2b, and the cost, 10.
  auto row = db().QueryRow("SELECT pass_hash FROM accounts WHERE username = 'long'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Text(0).substr(0, 7), "$2b$10$");
}

// Covers four causes: disabled account, unknown name, unreadable hash and wrong password.
// LoginRefused checks that they all give the same error.
TEST_F(AccountsTest, EveryRefusedLoginLooksTheSame) {
  Account a = Create("bob", "correct-horse");
  Create("carol", "correct-horse");
  ASSERT_TRUE(SetAccountDisabled(*store_, ctx_, a.ID, true).has_value());
  // A malformed hash has to count as a refusal like the others, not surface as an error of its
  // own.
  Exec("UPDATE accounts SET pass_hash = 'not-a-hash' WHERE username = 'carol'");
  EXPECT_TRUE(LoginRefused("bob", "correct-horse"));     // disabled
  EXPECT_TRUE(LoginRefused("nobody", "correct-horse"));  // unknown
  EXPECT_TRUE(LoginRefused("carol", "correct-horse"));   // malformed hash
  // Enabled again, the account can be refused for the wrong password alone. The last login shows
  // that disabling left the stored hash in place.
  ASSERT_TRUE(SetAccountDisabled(*store_, ctx_, a.ID, false).has_value());
  EXPECT_TRUE(LoginRefused("bob", "wrong-horse"));
  EXPECT_FALSE(LoginRefused("bob", "correct-horse"));
}

TEST_F(AccountsTest, OlderBcryptPrefixIsAccepted) {
  Create("dave", "placeholder");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest bcrypt takes, which keeps the hashing quick. A null pointer with length 0
  // makes the library draw the salt's random bytes itself.
  ASSERT_NE(crypt_gensalt_rn("$2a$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  // crypt_data is a large structure, so it lives on the heap, and crypt_r needs it zeroed before
  // its first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string hash = crypt_r("legacy-pass", setting, data.get());
  // Guards the test's premise: with any other prefix the login below would prove nothing about
  // older hashes.
  ASSERT_EQ(hash.substr(0, 4), "$2a$");
  // Replaces the hash made at creation, which is why "placeholder" stops working afterwards.
  Exec("UPDATE accounts SET pass_hash = ? WHERE username = 'dave'", {hash});
  EXPECT_FALSE(LoginRefused("dave", "legacy-pass"));
  EXPECT_TRUE(LoginRefused("dave", "placeholder"));
}

TEST_F(AccountsTest, RoleDisableDeleteAndTokens) {
  Account a = Create("erin", "password1", "runner");
  auto sess = CreateSessionToken(*store_, ctx_, a, 3600);
  ASSERT_TRUE(sess.has_value());
  // Minted with the plain context and no account behind it, so it has to outlive whatever happens
  // to erin.
  auto seat = CreateToken(*store_, ctx_, "seat", "runner", "");
  ASSERT_TRUE(seat.has_value());

  // An empty role is refused here, whereas creation takes it to mean user.
  EXPECT_EQ(SetAccountRole(*store_, ctx_, a.ID, "").error().Message(), "invalid role \"\" (want user|runner|admin)");
  ASSERT_TRUE(SetAccountRole(*store_, ctx_, a.ID, "admin").has_value());
  auto got = *GetAccount(*store_, ctx_, a.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Role, "admin");
  // Sessions keep the role they were minted with.
  EXPECT_EQ(Authenticate(*store_, ctx_, sess->Secret)->Role, "runner");

  struct Missing {
    // The calls run while the array is being filled, so the loop only inspects finished results.
    Result<> result;
    std::string text;
    // clang-format off
  } missing[] = {
      {SetAccountRole(*store_, ctx_, "ghost", "user"), "set account role \"ghost\": sql: no rows in result set"},
      {SetAccountDisabled(*store_, ctx_, "ghost", true), "set account disabled \"ghost\": sql: no rows in result set"},
      {DeleteAccount(*store_, ctx_, "ghost"), "delete account \"ghost\": sql: no rows in result set"},
  };
  // clang-format on
  for (const auto& m : missing) {
    ASSERT_FALSE(m.result.has_value()) << m.text;
    // The error is wrapped: its text names the operation and the id, yet it still matches the
    // no-rows error, so callers can test for a missing account without parsing the message.
    EXPECT_TRUE(base::Is(m.result.error(), base::ErrNoRows()));
    EXPECT_EQ(m.result.error().Message(), m.text);
  }

  // An empty account id reaches no token: seat and task tokens carry one.
  auto none = RevokeAccountTokens(*store_, ctx_, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(Authenticate(*store_, ctx_, seat->Secret).has_value());

  ASSERT_TRUE(DeleteAccount(*store_, ctx_, a.ID).has_value());
  // The answer is "token revoked", so the token's row stays after the account is gone.
  EXPECT_EQ(Authenticate(*store_, ctx_, sess->Secret).error().Message(), "token revoked");
  EXPECT_TRUE(Authenticate(*store_, ctx_, seat->Secret).has_value());
  EXPECT_FALSE(GetAccount(*store_, ctx_, a.ID)->has_value());
}

// A demotion revokes the account's live tokens above the new role and no
// others; a raise revokes nothing.
TEST_F(AccountsTest, LoweringARoleRevokesTheTokensAboveIt) {
  Account a = Create("fay", "password1", "admin");
  auto seat = CreateToken(*store_, ctx_, "seat", "admin", "");
  ASSERT_TRUE(seat.has_value());
  std::map<std::string, std::string> secrets;  // label -> secret
  // The session takes its role from the Account passed in, so a changed copy yields a token of any
  // role. The captured account keeps its role from creation and does not follow setRole.
  auto mint = [&](const std::string& label, const std::string& role) {
    Account as = a;
    as.Role = role;
    auto t = CreateSessionToken(*store_, ctx_, as, 3600);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    secrets[label] = t->Secret;
  };
  // The map iterates in label order and each label is followed by a space, so the expected strings
  // are sorted and end in a blank.
  auto live = [&] {
    std::string out;
    for (const auto& [label, secret] : secrets) {
      if (Authenticate(*store_, ctx_, secret)) out += label + " ";
    }
    return out;
  };
  auto setRole = [&](const std::string& role) {
    auto r = SetAccountRole(*store_, ctx_, a.ID, role);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  };
  mint("admin1", "admin");
  setRole("runner");
  EXPECT_EQ(live(), "");
  mint("runner1", "runner");
  // Raising the role back does not revive admin1: revocation is permanent, and runner1 is
  // untouched.
  setRole("admin");
  EXPECT_EQ(live(), "runner1 ");
  mint("admin2", "admin");
  setRole("runner");
  EXPECT_EQ(live(), "runner1 ");
  mint("runner2", "runner");
  mint("user1", "user");
  // Going down to user revokes both runner tokens, the older and the newer, while user1 equals the
  // new role and stays. Setting the same role again then changes nothing.
  setRole("user");
  EXPECT_EQ(live(), "user1 ");
  setRole("user");
  EXPECT_EQ(live(), "user1 ");
  EXPECT_TRUE(Authenticate(*store_, ctx_, seat->Secret).has_value());
}

// Tokens minted under an account's login, directly or through a token so
// minted, end with the account; the bootstrap token and what it mints do
// not. Each row off-boards a fresh account one way.
TEST_F(AccountsTest, TokensAnAccountMintedEndWithIt) {
  // An empty parent mints with the plain context, which stands for no account. Otherwise the
  // parent's secret is authenticated and its principal put in the context, which is how
  // CreateToken learns who is minting.
  auto mintAs = [&](const std::string& parent, const std::string& name, const std::string& role) {
    base::Context ctx = ctx_;
    if (!parent.empty()) {
      auto p = Authenticate(*store_, ctx_, parent);
      EXPECT_TRUE(p.has_value()) << name << ": " << p.error().Message();
      if (p) ctx = WithPrincipal(ctx_, *p);
    }
    auto t = CreateToken(*store_, ctx, name, role, "");
    EXPECT_TRUE(t.has_value()) << name << ": " << t.error().Message();
    return t ? t->Secret : "";
  };
  const std::string seat = mintAs("", "seat", "admin");
  const std::string seat_child = mintAs(seat, "seat-child", "admin");
  struct Row {
    std::string name;
    std::function<Result<>(const std::string&)> offboard;
    std::string live;  // the account's tokens still authenticating after
  };
  std::vector<Row> rows = {
      {"disabled", [&](const std::string& id) { return SetAccountDisabled(*store_, ctx_, id, true); }, ""},
      {"deleted", [&](const std::string& id) { return DeleteAccount(*store_, ctx_, id); }, ""},
      {"demoted to runner", [&](const std::string& id) { return SetAccountRole(*store_, ctx_, id, "runner"); },
       "runner grand "},
      {"demoted to user", [&](const std::string& id) { return SetAccountRole(*store_, ctx_, id, "user"); }, "grand "},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row needs its own account, since the row before may have left its account disabled,
    // deleted or demoted. The counter keeps the usernames unique.
    Account a = Create("off" + std::to_string(n++), "password1", "admin");
    auto sess = CreateSessionToken(*store_, ctx_, a, 3600);
    ASSERT_TRUE(sess.has_value());
    // A vector keeps the order of minting, so the surviving labels are joined as session, admin,
    // runner, grand.
    std::vector<std::pair<std::string, std::string>> mine = {{"session", sess->Secret}};
    mine.emplace_back("admin", mintAs(sess->Secret, row.name + "-admin", "admin"));
    mine.emplace_back("runner", mintAs(sess->Secret, row.name + "-runner", "runner"));
    // Minted through the admin token, not the session, yet MintedBy must still be the account's
    // id. Its role is user, so it survives both demotions even though the admin token that minted
    // it is revoked: a token's end does not by itself end the tokens it minted.
    mine.emplace_back("grand", mintAs(mine[1].second, row.name + "-grand", "user"));
    auto listed = ListTokens(*store_, ctx_);
    ASSERT_TRUE(listed.has_value());
    int shown = 0;
    for (const wire::TokenInfo& t : *listed) {
      if (t.Name.starts_with(row.name + "-")) {
        EXPECT_EQ(t.MintedBy, a.ID) << row.name << ": " << t.Name;
        ++shown;
      } else if (t.Name == a.Username || t.Name.starts_with("seat")) {
        // A login session has no minter. The revocation reaches it through its account column, and
        // the minted tokens through minted_by.
        EXPECT_EQ(t.MintedBy, "") << row.name << ": " << t.Name;
      }
    }
    // Three are expected: admin, runner and grand. Without the count, a loop that matched no names
    // would pass.
    EXPECT_EQ(shown, 3) << row.name;

    ASSERT_TRUE(row.offboard(a.ID).has_value()) << row.name;
    std::string live;
    for (const auto& [label, secret] : mine) {
      if (Authenticate(*store_, ctx_, secret)) live += label + " ";
    }
    EXPECT_EQ(live, row.live) << row.name;
    EXPECT_TRUE(Authenticate(*store_, ctx_, seat).has_value()) << row.name;
    EXPECT_TRUE(Authenticate(*store_, ctx_, seat_child).has_value()) << row.name;
  }
}

// A token that answers to an account mints nothing the account could not:
// not once the account is disabled or gone, nor above its role now, even
// when the token itself was never revoked.
TEST_F(AccountsTest, MintingAnswersToTheAccountAsItIsNow) {
  Account a = Create("hal", "password1", "admin");
  auto sess = CreateSessionToken(*store_, ctx_, a, 3600);
  ASSERT_TRUE(sess.has_value());
  auto p = Authenticate(*store_, ctx_, sess->Secret);
  ASSERT_TRUE(p.has_value());
  // The principal is captured once, while hal is an enabled admin, and reused for all rows, so
  // each refusal must come from the database's present state and not from the context.
  const base::Context as = WithPrincipal(ctx_, *p);
  // The rows build on one another, so their order matters. The second restores the admin role so
  // that being disabled is the only obstacle. All but the first ask for user, the lowest role, so
  // the role cannot be the cause. In the last row the account is gone too, yet the revoked token
  // is what gets reported.
  struct Row {
    std::string name, change, role, refusal;
  };
  // The changes bypass the store's revocation, as a race would.
  std::vector<Row> rows = {
      {"account lowered to runner", "UPDATE accounts SET role = 'runner'", "admin",
       "refusing to mint a token of role admin: account " + a.ID + " that this token answers to is runner now"},
      {"account disabled", "UPDATE accounts SET role = 'admin', disabled = 1", "user",
       "refusing to mint: account " + a.ID + " that this token answers to is disabled"},
      {"account deleted", "DELETE FROM accounts", "user",
       "refusing to mint: account " + a.ID + " that this token answers to is deleted"},
      {"token revoked", "UPDATE auth_tokens SET revoked = 1", "user", "token revoked"},
  };
  for (const Row& row : rows) {
    // Equal counts before and after show that a refused mint writes no token row.
    const int64_t before = Count("SELECT COUNT(*) FROM auth_tokens");
    Exec(row.change);
    auto t = CreateToken(*store_, as, "late-" + row.name, row.role, "");
    ASSERT_FALSE(t.has_value()) << row.name;
    EXPECT_EQ(t.error().Message(), row.refusal) << row.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_tokens"), before) << row.name;
  }
}

// The revocation shares the role write's transaction: when it fails, the
// role stays as it was.
TEST_F(AccountsTest, AFailedDemotionChangesNothing) {
  Account a = Create("gil", "password1", "admin");
  auto sess = CreateSessionToken(*store_, ctx_, a, 3600);
  ASSERT_TRUE(sess.has_value());
  // The trigger makes any update of a token row fail. In SQLite, ABORT undoes the failing
  // statement but leaves the transaction open, so the role goes back only if the store rolls the
  // whole transaction back.
  Exec("CREATE TRIGGER no_revocations BEFORE UPDATE ON auth_tokens BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = SetAccountRole(*store_, ctx_, a.ID, "user");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "set account role: revoke tokens above user: refused");
  EXPECT_EQ((*GetAccount(*store_, ctx_, a.ID))->Role, "admin");
  // The session still works with its admin role, so neither half of the demotion took hold.
  EXPECT_EQ(Authenticate(*store_, ctx_, sess->Secret)->Role, "admin");
}

// Sign-on accounts are marked and bound with their identity at once; a
// deleted account takes its bindings with it.
TEST_F(AccountsTest, SignOnAccountsAndTheirBindings) {
  const SSOIdentity kim{"oidc https://idp.example", "sub-1"};
  auto made = CreateSSOAccount(*store_, ctx_, " Kim@Example.com", "0123456789abcdef", "Kim", "", "p", kim);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->Username, "kim@example.com");
  EXPECT_EQ(made->Role, "user");
  EXPECT_TRUE(*AccountSSOOnly(*store_, ctx_, made->ID));
  auto bound = AccountBySSOIdentity(*store_, ctx_, kim);
  ASSERT_TRUE(bound.has_value() && bound->has_value());
  EXPECT_EQ((*bound)->ID, made->ID);
  EXPECT_EQ((*bound)->DisplayName, "Kim");
  // The same subject at another provider is another identity.
  EXPECT_FALSE(AccountBySSOIdentity(*store_, ctx_, {"oidc https://other", "sub-1"})->has_value());

  Account pw = Create("lee", "password1");
  EXPECT_FALSE(*AccountSSOOnly(*store_, ctx_, pw.ID));
  EXPECT_TRUE(base::Is(AccountSSOOnly(*store_, ctx_, "ghost").error(), base::ErrNoRows()));
  Account fresh = Create("ray", "password1");
  EXPECT_FALSE(*AccountSSOBound(*store_, ctx_, pw.ID));
  ASSERT_TRUE(BindSSOIdentity(*store_, ctx_, {"oidc https://idp.example", "sub-2"}, pw.ID).has_value());
  EXPECT_TRUE(*AccountSSOBound(*store_, ctx_, pw.ID));
  // fresh has no binding and passes the NOT EXISTS condition, so it is the unique key on provider
  // and subject that refuses an identity already held by made.
  auto twice = BindSSOIdentity(*store_, ctx_, kim, fresh.ID);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(),
            "bind sso identity: UNIQUE constraint failed: sso_identity.provider, sso_identity.subject");
  EXPECT_EQ((*AccountBySSOIdentity(*store_, ctx_, kim))->ID, made->ID);
  // An account bound to one identity is never bound to a second.
  auto second = BindSSOIdentity(*store_, ctx_, {"saml https://idp.example", "lee"}, pw.ID);
  // Here the identity is new and the key does not clash. The insert's NOT EXISTS finds lee's
  // binding and adds no row, which has to be reported as an error and not pass as success.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "bind sso identity: account " + pw.ID + " is bound to another identity");
  EXPECT_FALSE(AccountBySSOIdentity(*store_, ctx_, {"saml https://idp.example", "lee"})->has_value());
  EXPECT_FALSE(*AccountSSOBound(*store_, ctx_, fresh.ID));

  // A taken name binds nothing.
  auto taken = CreateSSOAccount(*store_, ctx_, "LEE", "0123456789abcdef", "", "", "", {"oidc x", "sub-3"});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(), "username \"lee\" is taken");
  EXPECT_FALSE(AccountBySSOIdentity(*store_, ctx_, {"oidc x", "sub-3"})->has_value());
  // No provider: marked, bound to nothing (SCIM).
  auto scim = CreateSSOAccount(*store_, ctx_, "max", "0123456789abcdef", "", "", "", {});
  ASSERT_TRUE(scim.has_value());
  EXPECT_TRUE(*AccountSSOOnly(*store_, ctx_, scim->ID));
  // The two are kim's binding to the first account and sub-2's to lee. The refused attempts and
  // the SCIM account added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_identity"), 2);

  auto sess = CreateSessionToken(*store_, ctx_, *made, 3600);
  ASSERT_TRUE(sess.has_value());
  ASSERT_TRUE(DeleteAccount(*store_, ctx_, made->ID).has_value());
  EXPECT_FALSE(AccountBySSOIdentity(*store_, ctx_, kim)->has_value());
  EXPECT_EQ(Authenticate(*store_, ctx_, sess->Secret).error().Message(), "token revoked");
  // What remains is lee's binding, so the deletion removed the deleted account's rows and no
  // others.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sso_identity"), 1);
}

// Created in reverse order, so a list in order of insertion would fail. "Amy" is listed in its
// stored form, "amy".
TEST_F(AccountsTest, ListedByUsername) {
  Create("zed", "password1");
  Create("Amy", "password1");
  auto list = ListAccounts(*store_, ctx_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Username, "amy");
  EXPECT_EQ((*list)[1].Username, "zed");
}

// How an account was made is kept with it; a database from before reads
// its sign-on and SCIM accounts as sign-on's and the others as unknown.
TEST_F(AccountsTest, EachAccountKeepsHowItWasMade) {
  const std::string by_admin = Create("ada", "password1").ID;
  auto signup = CreateSignupAccount(*store_, ctx_, " Sid@Example.com ", "password1", "Sid");
  ASSERT_TRUE(signup.has_value()) << signup.error().Message();
  EXPECT_EQ(signup->Username, "sid@example.com");
  EXPECT_EQ(signup->Role, "user");
  EXPECT_EQ(signup->Project, "");
  // The origin argument is left out and defaults to SignOn. The SCIM account below has to name its
  // own.
  auto signon = CreateSSOAccount(*store_, ctx_, "kim", "0123456789abcdef", "", "", "", {"oidc x", "k"});
  auto scim = CreateSSOAccount(*store_, ctx_, "max", "0123456789abcdef", "", "", "", {}, AccountOrigin::SCIM);
  ASSERT_TRUE(signon.has_value() && scim.has_value());
  const std::vector<std::pair<std::string, AccountOrigin>> want = {{by_admin, AccountOrigin::Admin},
                                                                   {signup->ID, AccountOrigin::Signup},
                                                                   {signon->ID, AccountOrigin::SignOn},
                                                                   {scim->ID, AccountOrigin::SCIM}};
  for (const auto& [id, origin] : want) EXPECT_EQ(*GetAccountOrigin(*store_, ctx_, id), origin) << id;
  EXPECT_FALSE(*AccountSSOOnly(*store_, ctx_, signup->ID));
  EXPECT_TRUE(base::Is(GetAccountOrigin(*store_, ctx_, "ghost").error(), base::ErrNoRows()));

  // Without the column the file looks like a database from before origins were kept, and opening
  // it again has to supply them.
  Exec("ALTER TABLE accounts DROP COLUMN origin");
  // Lets go of the first store before the same file is opened again. The new one is moved into
  // store_, so the fixture goes on with it.
  store_.reset();
  auto reopened = Store::Open(DbPath(), StoreClock());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  store_ = std::move(*reopened);
  // What is left in the file tells accounts made by sign-on or SCIM from the rest, but not from
  // each other. So the SCIM account comes back as SignOn, and the admin's and the sign-up both as
  // Unknown.
  for (const auto& [id, origin] :
       std::vector<std::pair<std::string, AccountOrigin>>{{by_admin, AccountOrigin::Unknown},
                                                          {signup->ID, AccountOrigin::Unknown},
                                                          {signon->ID, AccountOrigin::SignOn},
                                                          {scim->ID, AccountOrigin::SignOn}}) {
    EXPECT_EQ(*GetAccountOrigin(*store_, ctx_, id), origin) << id;
  }
}

}  // namespace
}  // namespace zk::store
