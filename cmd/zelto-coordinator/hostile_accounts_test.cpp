// A real zelto-coordinator with authentication, tried as an off-boarded
// administrator would: the tokens an account's login minted, directly or
// through one another, end when the account is disabled, demoted or
// deleted, through the accounts API or through SCIM; the bootstrap token
// and what it minted stay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/ratelimit.h"
#include "coordinator_run_test.h"
#include "store/access/tokens.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Long enough for any answer on a loaded machine; only a broken server
// makes a test wait it out.
constexpr auto kAnswerWithin = 10s;

class HostileAccounts : public zk::coordinator::testing::CoordinatorRun {
 protected:
  // The coordinator with authentication and an admin token minted before it
  // starts, standing for the bootstrap token: no account minted it. No rate
  // limit: each request must reach what it tries.
  void LaunchAuth() {
    {
      auto st = zk::store::Store::Open(db_);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      auto issued = zk::store::CreateToken(**st, zk::base::Context{}, "bootstrap-of-test", "admin", "");
      ASSERT_TRUE(issued.has_value()) << issued.error().Message();
      bootstrap_ = issued->Secret;
    }
    Launch({"-auth", "-rate-limit", "0"});
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz", "").status == 200; }, kAnswerWithin)) << Log();
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kAnswerWithin);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return client.Get(path, headers);
      if (method == "DELETE") return client.Delete(path, headers);
      if (method == "PUT") return client.Put(path, headers, body, "application/json");
      if (method == "PATCH") return client.Patch(path, headers, body, "application/json");
      return client.Post(path, headers, body, "application/json");
    };
    const httplib::Result r = send();
    if (!r) return {};
    return {r->status, r->body};
  }
  // The JSON answer of a call that must succeed.
  nlohmann::json Must(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body = "") {
    const Answer a = Call(method, path, token, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  // A token minted by the caller; its id and secret.
  std::pair<std::string, std::string> Mint(const std::string& caller, const std::string& name,
                                           const std::string& role) {
    auto j = Must("POST", "/tokens", caller, R"({"name":")" + name + R"(","role":")" + role + R"("})");
    return {j.value("id", ""), j.value("secret", "")};
  }

  std::string bootstrap_;
};

// One row per way of off-boarding an admin whose login minted tokens:
// every token that answers to the account and ranks above what it keeps
// answers 401 on GET /accounts and mints nothing; one a demotion leaves
// answers 403 there; and the refusals change no row.
TEST_F(HostileAccounts, OffBoardingEndsTheTokensAnAccountMinted) {
  LaunchAuth();
  const auto [seat_child_id, seat_child] = Mint(bootstrap_, "minted-by-bootstrap", "admin");

  struct Row {
    std::string name;
    std::function<Answer(const std::string& account_id)> offboard;
    int offboard_status;
    // GET /accounts after, per token: the session, an admin token and a
    // runner token it minted, and an admin token minted by that admin token.
    std::map<std::string, int> accounts_after;
  };
  auto call = [this](const std::string& method, const std::string& path, const std::string& body = "") {
    return [this, method, path, body](const std::string& id) { return Call(method, path + id, bootstrap_, body); };
  };
  auto scim = [this](const std::string& method, const std::string& body) {
    return
        [this, method, body](const std::string& id) { return Call(method, "/scim/v2/Users/" + id, bootstrap_, body); };
  };
  const std::map<std::string, int> all_gone = {{"session", 401}, {"admin", 401}, {"runner", 401}, {"grand", 401}};
  const std::vector<Row> rows = {
      {"disabled through the accounts API",
       [this](const std::string& id) {
         return Call("POST", "/accounts/" + id + "/disable", bootstrap_, R"({"disabled":true})");
       },
       204, all_gone},
      {"demoted to user through the accounts API",
       [this](const std::string& id) {
         return Call("POST", "/accounts/" + id + "/role", bootstrap_, R"({"role":"user"})");
       },
       204, all_gone},
      {"demoted to runner through the accounts API",
       [this](const std::string& id) {
         return Call("POST", "/accounts/" + id + "/role", bootstrap_, R"({"role":"runner"})");
       },
       204,
       {{"session", 401}, {"admin", 401}, {"runner", 403}, {"grand", 401}}},
      {"deleted through the accounts API", call("DELETE", "/accounts/"), 204, all_gone},
      {"deactivated by a SCIM patch",
       scim("PATCH", R"({"Operations":[{"op":"replace","path":"active","value":false}]})"), 200, all_gone},
      {"deactivated by a SCIM replace", scim("PUT", R"({"active":false})"), 200, all_gone},
      {"deleted through SCIM", scim("DELETE", ""), 204, all_gone},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string user = "offboard" + std::to_string(n++);
    const auto account = Must("POST", "/accounts", bootstrap_,
                              R"({"username":")" + user + R"(","password":"password1","role":"admin"})");
    const std::string account_id = account.value("id", "");
    ASSERT_FALSE(account_id.empty());
    const std::string session =
        Must("POST", "/login", "", R"({"username":")" + user + R"(","password":"password1"})").value("token", "");
    ASSERT_FALSE(session.empty());
    std::map<std::string, std::pair<std::string, std::string>> tokens;  // label -> id, secret
    tokens["admin"] = Mint(session, user + "-admin", "admin");
    tokens["runner"] = Mint(session, user + "-runner", "runner");
    tokens["grand"] = Mint(tokens["admin"].second, user + "-grand", "admin");
    ASSERT_EQ(Call("GET", "/accounts", tokens["grand"].second).status, 200);

    // The listing names the minter of each.
    std::map<std::string, std::string> minters;
    for (const auto& t : Must("GET", "/tokens", bootstrap_)) minters[t.value("name", "")] = t.value("mintedBy", "?");
    for (const char* label : {"admin", "runner", "grand"}) {
      EXPECT_EQ(minters[user + "-" + label], account_id) << label;
    }
    EXPECT_EQ(minters[user], "") << "the login session itself";
    EXPECT_EQ(minters["minted-by-bootstrap"], "");
    EXPECT_EQ(minters["bootstrap-of-test"], "");

    const Answer off = row.offboard(account_id);
    ASSERT_EQ(off.status, row.offboard_status) << off.body;

    tokens["session"] = {"", session};
    for (const auto& [label, want] : row.accounts_after) {
      SCOPED_TRACE(label);
      const std::string& secret = tokens[label].second;
      const std::string count = Scalar("SELECT COUNT(*) FROM auth_tokens");
      const Answer listed = Call("GET", "/accounts", secret);
      EXPECT_EQ(listed.status, want) << listed.body;
      const Answer minted = Call("POST", "/tokens", secret, R"({"name":"late","role":"admin"})");
      EXPECT_EQ(minted.status, want) << minted.body;
      EXPECT_THAT(minted.body, Not(HasSubstr("secret")));
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM auth_tokens"), count) << "a refused mint wrote a row";
      if (want == 401) {
        EXPECT_THAT(listed.body, HasSubstr("token revoked"));
        if (!tokens[label].first.empty()) {
          EXPECT_EQ(Scalar("SELECT revoked FROM auth_tokens WHERE id = '" + tokens[label].first + "'"), "1");
        }
      }
    }
    // What no account minted stays.
    EXPECT_EQ(Call("GET", "/accounts", bootstrap_).status, 200);
    EXPECT_EQ(Call("GET", "/accounts", seat_child).status, 200);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM auth_tokens WHERE name = 'late'"), "0");
  EXPECT_EQ(Scalar("SELECT revoked FROM auth_tokens WHERE id = '" + seat_child_id + "'"), "0");
}

// A revocation written by another connection to the database, as an
// operator's tool would, holds on the coordinator's very next request.
TEST_F(HostileAccounts, ARevocationByAnotherConnectionHoldsOnTheNextRequest) {
  LaunchAuth();
  const auto [id, secret] = Mint(bootstrap_, "revoked-beside", "admin");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Call("GET", "/accounts", secret).status, 200);
  SQL("UPDATE auth_tokens SET revoked = 1 WHERE id = '" + id + "'");
  const Answer after = Call("GET", "/accounts", secret);
  EXPECT_EQ(after.status, 401) << after.body;
  EXPECT_THAT(after.body, HasSubstr("token revoked"));
}

// Password login with the rate limit as shipped, its name map cut to fifty
// names so that a flood fills it quickly: invented names from many
// addresses push one another out rather than share what is left, one
// address brings only so many, and a real user's first login succeeds
// during the flood.
TEST_F(HostileAccounts, AFloodOfInventedNamesLocksNoOneOut) {
  {
    auto st = zk::store::Store::Open(db_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto issued = zk::store::CreateToken(**st, zk::base::Context{}, "bootstrap-of-test", "admin", "");
    ASSERT_TRUE(issued.has_value()) << issued.error().Message();
    bootstrap_ = issued->Secret;
  }
  Launch({"-auth", "-login-names", "50"});
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz", "").status == 200; }, kAnswerWithin)) << Log();
  Must("POST", "/accounts", bootstrap_, R"({"username":"fresh","password":"password1"})");

  auto login = [this](const std::string& from, const std::string& name, const std::string& password) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kAnswerWithin);
    auto r = client.Post("/login", {{"X-Forwarded-For", from}},
                         R"({"username":")" + name + R"(","password":")" + password + R"("})", "application/json");
    return r ? Answer{r->status, r->body} : Answer{};
  };
  // Twenty addresses bring ten names each, four times what the map holds,
  // in parallel; each name is a guess the store checks.
  std::atomic<int> checked{0}, other{0};
  std::vector<std::thread> flood;
  for (int a = 0; a < 20; ++a) {
    flood.emplace_back([&, a] {
      for (int i = 0; i < 10; ++i) {
        const Answer r =
            login("10.7.0." + std::to_string(a + 1), "flood-" + std::to_string(a) + "-" + std::to_string(i), "guess");
        ++(r.status == 401 ? checked : other);
      }
    });
  }
  // The real user, from an address of its own, while the flood runs.
  const Answer during = login("10.6.0.1", "fresh", "password1");
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(during.status, 200) << during.body;
  EXPECT_EQ(checked.load(), 200);
  EXPECT_EQ(other.load(), 0);

  // One address listing names is stopped at its allowance of fifty, and
  // what a name every ten seconds added while it listed; so is one that
  // writes a new first X-Forwarded-For entry each time, since the address
  // is the entry the proxy here appended.
  struct Lister {
    std::string name;
    std::function<std::string(int)> from;
  };
  const std::vector<Lister> listers = {
      {"one address", [](int) { return std::string("10.8.0.1"); }},
      {"forged first entries before one appended address",
       [](int i) { return "203.0.113." + std::to_string(i % 250) + ", 10.9.0.1"; }},
  };
  for (const Lister& l : listers) {
    SCOPED_TRACE(l.name);
    int listed = 0;
    Answer last;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200 && last.status != 429; ++i) {
      last = login(l.from(i), l.name.substr(0, 3) + "-listed-" + std::to_string(i), "guess");
      if (last.status == 401) ++listed;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(last.status, 429);
    EXPECT_EQ(last.body, "too many usernames tried from this address; try again later\n");
    EXPECT_GE(listed, 50);
    EXPECT_LE(listed, 50 + static_cast<int>(took / 10s) + 1);
  }

  // After the flood, the full map still gives the real user its tries.
  EXPECT_EQ(login("10.6.0.2", "fresh", "password1").status, 200);
  EXPECT_EQ(login("10.6.0.3", "fresh", "wrong password").status, 401);
}

// Every per-address bound counts a client as its address, however the
// proxy here writes it: with a port (one per connection, as some load
// balancers write it), in brackets, with a zone, IPv4-mapped; an IPv6
// client is its /64, of which it may use any address; an entry that is no
// address counts as the proxy's own, said once in the log. Each client
// brings 60 new login names: one bucket stops it at its fifty (and what the
// refill adds while it runs), two buckets let all 60 through.
TEST_F(HostileAccounts, EverySpellingOfOneClientIsOneBucket) {
  {
    auto st = zk::store::Store::Open(db_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  Launch({"-auth"});
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz", "").status == 200; }, kAnswerWithin)) << Log();
  auto login = [this](const std::string& from, const std::string& name) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kAnswerWithin);
    auto r = client.Post("/login", {{"X-Forwarded-For", from}}, R"({"username":")" + name + R"(","password":"guess"})",
                         "application/json");
    return r ? Answer{r->status, r->body} : Answer{};
  };
  struct Row {
    std::string name;
    std::function<std::string(int)> from;
    bool one_bucket;
  };
  auto hex = [](int i) {
    char b[8];
    std::snprintf(b, sizeof b, "%x", i);
    return std::string(b);
  };
  const std::vector<Row> rows = {
      {"one address, a port per connection", [](int i) { return "198.51.100.21:" + std::to_string(40000 + i); }, true},
      {"in brackets with a port, and bare",
       [](int i) { return i % 2 ? "[2001:db8:7::7]:" + std::to_string(443 + i) : std::string("2001:db8:7::7"); }, true},
      {"with a zone, and without",
       [](int i) { return i % 2 ? "2001:db8:8::8%eth" + std::to_string(i) : std::string("2001:db8:8::8"); }, true},
      {"IPv4-mapped, and IPv4", [](int i) { return std::string(i % 2 ? "::ffff:198.51.100.11" : "198.51.100.11"); },
       true},
      {"60 addresses of one /64", [&](int i) { return "2001:db8:9:1:" + hex(i + 1) + "::" + hex(i + 7); }, true},
      {"no address at all", [](int i) { return "client-" + std::to_string(i); }, true},
      {"two /64s", [](int i) { return std::string(i % 2 ? "2001:db8:a:1::1" : "2001:db8:a:2::1"); }, false},
      {"two IPv4 addresses", [](int i) { return std::string(i % 2 ? "198.51.100.31" : "198.51.100.32"); }, false},
  };
  const int allowance = static_cast<int>(zk::api::kLoginNewNamesPerAddress);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    int checked = 0, refused = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) {
      const Answer a = login(row.from(i), "row" + std::to_string(r) + "-name" + std::to_string(i));
      if (a.status == 401) {
        ++checked;
      } else {
        EXPECT_EQ(a.status, 429) << a.body;
        EXPECT_EQ(a.body, "too many usernames tried from this address; try again later\n");
        ++refused;
      }
    }
    const int refilled =
        static_cast<int>((std::chrono::steady_clock::now() - started) / zk::api::kLoginNewNameRefill) + 1;
    if (row.one_bucket) {
      EXPECT_GE(checked, allowance);
      EXPECT_LE(checked, allowance + refilled);
    } else {
      EXPECT_EQ(checked, 60);
    }
  }
  const std::string log = Log();
  std::size_t said = 0;
  for (std::size_t at = log.find("is not an address"); at != std::string::npos;
       at = log.find("is not an address", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << log;
  EXPECT_NE(log.find("warn: client address: the X-Forwarded-For entry \"client-0\" from the proxy at 127.0.0.1"),
            std::string::npos)
      << log;
}

}  // namespace
