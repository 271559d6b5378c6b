// A real zelto-coordinator serving many tenants, tried as an anonymous
// client would: requests for subdomains that name no tenant, a flood of new
// ones where the operator lets requests create tenants, and a tenant whose
// opening is stuck. Another tenant is served all the while.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/fakemodel_test.h"
#include "api/server.h"
#include "api/tenant.h"
#include "base/scope.h"
#include "coordinator_run_test.h"
#include "httpd/rawclient_test.h"
#include "silent_server_test.h"
#include "store/access/tokens.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using zk::coordinator::testing::kPatience;
using zk::httpd::testing::RawClient;
using zk::httpd::testing::RawReply;

class HostileTenants : public zk::coordinator::testing::CoordinatorRun {
 protected:
  void SetUp() override {
    CoordinatorRun::SetUp();
    root_ = dir_ + "/tenants";
  }
  // Multi-tenant with authentication, the rate limit as shipped, and the
  // tenant acme made by its operator, with a user token of its own.
  void LaunchMulti(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(std::filesystem::create_directories(root_ + "/acme"));
    {
      auto st = zk::store::Store::Open(root_ + "/acme/zelto.db");
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      for (auto [name, token] :
           {std::pair{"acme-user", &acme_token_}, {"acme-prober", &prober_token_}, {"acme-admin", &acme_admin_}}) {
        auto issued =
            zk::store::CreateToken(**st, zk::base::Context{}, name, token == &acme_admin_ ? "admin" : "user", "");
        ASSERT_TRUE(issued.has_value()) << issued.error().Message();
        *token = issued->Secret;
      }
    }
    {
      // The operator's own, in the coordinator's database.
      auto st = zk::store::Store::Open(db_);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      auto issued = zk::store::CreateToken(**st, zk::base::Context{}, "operator", "admin", "");
      ASSERT_TRUE(issued.has_value()) << issued.error().Message();
      operator_token_ = issued->Secret;
    }
    std::vector<std::string> flags = {"-auth", "-tenant", "multi", "-tenant-root", root_, "-domain", "zelto.test"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    Launch(flags);
  }
  RawReply Ask(const std::string& tenant, const std::string& method, const std::string& path,
               const std::string& from = "", const std::string& token = "") {
    return AskHost(tenant + ".zelto.test", method, path, from, token);
  }
  RawReply AskHost(const std::string& host, const std::string& method, const std::string& path,
                   const std::string& from = "", const std::string& token = "") {
    RawClient c(port_, kPatience);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!from.empty()) req += "X-Forwarded-For: " + from + "\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    const std::string body = method == "POST" ? R"({"username":"nobody","password":"guess"})" : "";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    c.Send(req);
    return c.Read();
  }
  // The folders under the tenant root other than acme's.
  int NewFolders() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      if (e.is_directory() && e.path().filename() != "acme") ++n;
    }
    return n;
  }

  // acme_token_ for the test's own requests, prober_token_ for a prober
  // that spends its token's rate.
  std::string root_, acme_token_, prober_token_, acme_admin_, operator_token_;
};

// A flood of requests for new subdomains, from one address and from many:
// with tenants made by the operator alone each is answered 404 and makes
// nothing; with creation on request it makes no more than its bounds allow.
// The health probe opens no tenant in either. Acme answers throughout.
TEST_F(HostileTenants, AFloodOfNewSubdomainsStaysWithinItsBounds) {
  struct Row {
    std::string name;
    std::vector<std::string> flags;
    bool creates;
  };
  const std::vector<Row> rows = {
      {"tenants made by the operator", {}, false},
      {"tenants created on request", {"-create-tenants"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (&row != &rows.front()) {  // a fresh program on fresh folders
      TearDown();
      pid_ = -1;
      raw_ = nullptr;
      SetUp();
    }
    LaunchMulti(row.flags);
    ASSERT_EQ(Ask("acme", "GET", "/tasks", "", acme_token_).status, 200) << Log();

    std::atomic<bool> probing{true};
    // Acme's own requests, as fast as they are answered; past its token's
    // rate they are told 429, which is the limit doing its work.
    std::atomic<int> probes{0}, failed{0};
    std::thread prober([&] {
      while (probing.load()) {
        const int status = Ask("acme", "GET", "/tasks", "", prober_token_).status;
        if (status == 200) {
          ++probes;
        } else if (status != 429) {
          ++failed;
        }
      }
    });
    const zk::base::ScopeGuard stop_probing([&] {
      probing = false;
      if (prober.joinable()) prober.join();
    });

    const auto started = std::chrono::steady_clock::now();
    // One address, probes among its requests.
    int one_made = 0;
    for (int i = 0; i < 30; ++i) {
      const std::string id = "one" + std::to_string(i);
      if (i % 10 == 0) {
        EXPECT_EQ(Ask("acme", "GET", "/tasks", "", acme_token_).status, 200) << i;
      }
      if (i % 3 == 2) {
        const RawReply probe = Ask(id, "GET", "/healthz");
        EXPECT_EQ(probe.status, 200) << id;
        continue;
      }
      const RawReply r = Ask(id, i % 3 == 0 ? "GET" : "POST", i % 3 == 0 ? "/tasks" : "/login");
      if (!row.creates) {
        EXPECT_EQ(r.status, 404) << id;
        EXPECT_EQ(r.body, "unknown tenant\n") << id;
      } else if (r.status == 401) {
        ++one_made;
      } else {
        EXPECT_EQ(r.status, 429) << id << ": " << r.body;
        EXPECT_EQ(r.body, "too many new tenants; try again later\n") << id;
      }
    }
    // Many addresses, one new subdomain each.
    int many_made = 0;
    for (int i = 0; i < 60; ++i) {
      const RawReply r = Ask("many" + std::to_string(i), "GET", "/tasks",
                             "10.4." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
      if (i % 10 == 0) {
        EXPECT_EQ(Ask("acme", "GET", "/tasks", "", acme_token_).status, 200) << i;
      }
      if (!row.creates) {
        EXPECT_EQ(r.status, 404) << i << ": " << r.body;
      } else if (r.status == 401) {
        ++many_made;
      } else {
        EXPECT_EQ(r.status, 429) << i << ": " << r.body;
      }
    }
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);

    if (!row.creates) {
      EXPECT_EQ(NewFolders(), 0);
    } else {
      EXPECT_EQ(one_made, static_cast<int>(zk::api::kTenantCreationsPerAddress));
      // Twenty at once from everyone, and what the minute's refill added
      // while the flood ran.
      const int bound = static_cast<int>(zk::api::kTenantCreationsAtOnce) +
                        static_cast<int>(minutes / zk::api::kTenantCreationRefill) + 1;
      EXPECT_GE(one_made + many_made, static_cast<int>(zk::api::kTenantCreationsAtOnce));
      EXPECT_LE(one_made + many_made, bound);
      EXPECT_EQ(NewFolders(), one_made + many_made);
    }
    // None of the probes made a folder: only the requests counted above did.
    for (int i = 2; i < 30; i += 3) {
      EXPECT_FALSE(std::filesystem::exists(root_ + "/one" + std::to_string(i))) << i;
    }

    // Acme was answered while the flood ran, and is after it.
    const int after = probes.load();
    ASSERT_TRUE(Eventually([&] { return probes.load() >= after + 2; }, kPatience));
    probing = false;
    prober.join();
    EXPECT_EQ(failed.load(), 0);
  }
}

// A host names its tenant in any letter case, with or without the trailing
// dot of a fully qualified name: each spelling reaches acme with acme's own
// token, and with creation on none of them makes a second tenant; a tenant
// made on request gets a lower-case folder that every spelling reaches.
// A tenant's admin acts on its own tenant alone: the update check acts on
// the whole process and is the operator's, whatever host it is sent to, and
// a backup's answers name the snapshot, never where the host keeps it.
TEST_F(HostileTenants, ATenantsAdminActsOnItsTenantAlone) {
  LaunchMulti();
  const std::string refusal =
      "forbidden: /update/check acts on the whole coordinator, every tenant's with it: only the operator's token "
      "runs it, never a tenant's\n";
  for (const std::string& token : {acme_admin_, acme_token_}) {
    const RawReply tenant = Ask("acme", "POST", "/update/check", "", token);
    EXPECT_EQ(tenant.status, 403) << tenant.body;
    EXPECT_EQ(tenant.body, refusal);
  }
  // The operator's token reaches the check (which has no update channel
  // here to act on) by a tenant's host and by the base domain's.
  for (const char* host : {"acme.zelto.test", "zelto.test"}) {
    const RawReply op = AskHost(host, "POST", "/update/check", "", operator_token_);
    EXPECT_EQ(op.status, 503) << host << ": " << op.body;
    EXPECT_THAT(op.body, ::testing::HasSubstr("self-update is not configured")) << host;
  }
  EXPECT_EQ(Ask("acme", "GET", "/tasks", "", operator_token_).status, 401);

  const RawReply taken = Ask("acme", "POST", "/backup", "", acme_token_);
  ASSERT_EQ(taken.status, 200) << taken.body;
  const auto answer = nlohmann::json::parse(taken.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << taken.body;
  const std::string name = answer.value("path", "");
  EXPECT_THAT(name, ::testing::MatchesRegex("zelto-[^/]+\\.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/backups/acme/" + name)) << name;
  const RawReply status = Ask("acme", "GET", "/backup/status", "", acme_token_);
  EXPECT_EQ(status.status, 200) << status.body;
  for (const RawReply& r : {taken, status}) EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr(dir_)));
}

TEST_F(HostileTenants, AHostNamesItsTenantInAnyCaseWithOrWithoutATrailingDot) {
  const std::vector<std::string> spellings = {"ACME.zelto.test", "Acme.ZELTO.Test", "acme.zelto.test.",
                                              "ACME.Zelto.Test.:" + std::to_string(port_)};
  struct Row {
    std::string name;
    std::vector<std::string> flags;
  };
  const std::vector<Row> rows = {
      {"tenants made by the operator", {}},
      {"tenants created on request", {"-create-tenants"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (&row != &rows.front()) {
      TearDown();
      pid_ = -1;
      raw_ = nullptr;
      SetUp();
    }
    LaunchMulti(row.flags);
    for (const std::string& host : spellings) {
      const RawReply r = AskHost(host, "GET", "/tasks", "", acme_token_);
      EXPECT_EQ(r.status, 200) << host << ": " << r.body;
    }
    EXPECT_EQ(NewFolders(), 0);
  }
  // Creation is on in the last program: a capitalised new name is made once,
  // lower-case, and reached again by its other spellings.
  EXPECT_EQ(AskHost("NewCo.Zelto.Test", "GET", "/tasks").status, 401);
  EXPECT_EQ(AskHost("newco.zelto.test.", "GET", "/tasks").status, 401);
  EXPECT_EQ(NewFolders(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/newco"));
}

// The model gateway on a shared host, one, two and three tenants flooding
// a silent model, each with three tokens: the first holds its share, all of
// them together leave the places kept for tenants holding none, their calls
// beyond are answered 429, and a fourth tenant's call to its own model is
// served meanwhile.
TEST_F(HostileTenants, TenantsFloodingASilentModelLeaveTheGatewayToAnother) {
  zk::api::testing::FakeModel answering("127.0.0.3");
  // Each tenant's store, its tokens and the model it knows.
  auto tenant = [&](const std::string& id, int tokens, const std::string& model, const std::string& url) {
    std::filesystem::create_directories(root_ + "/" + id);
    const std::string db = root_ + "/" + id + "/zelto.db";
    std::vector<std::string> secrets;
    {
      auto st = zk::store::Store::Open(db);
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      if (!st) return secrets;
      for (int i = 0; i < tokens; ++i) {
        auto issued = zk::store::CreateToken(**st, zk::base::Context{}, id + "-" + std::to_string(i), "user", "");
        EXPECT_TRUE(issued.has_value()) << issued.error().Message();
        if (issued) secrets.push_back(issued->Secret);
      }
    }
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    const std::string sql = "INSERT INTO endpoints (id, provider, address, model, available) VALUES ('" + id +
                            "-model', 'ollama', '" + url + "', '" + model + "', 1)";
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return secrets;
  };
  auto chat = [](const std::string& tenant_id, const std::string& token, const std::string& body) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: " + tenant_id + ".zelto.test\r\nAuthorization: Bearer " +
           token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const int per_caller = static_cast<int>(zk::api::kMaxGatewayCallsPerCaller);
  const int share = static_cast<int>(zk::api::kMaxGatewayCallsPerTenant);
  const int open_to_floods = static_cast<int>(zk::api::kMaxGatewayCalls - zk::api::kGatewayPlacesKeptForQuietTenants);
  ASSERT_GT(per_caller * 3, share);
  struct Row {
    int flooders;
    int held_least, held_most;  // the places the floods hold together
  };
  // A third flood whose first call comes once the others have stopped
  // takes one kept place: its first.
  const std::vector<Row> rows = {
      {1, share, share}, {2, open_to_floods, open_to_floods}, {3, open_to_floods, open_to_floods + 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.flooders) + " flooding");
    zk::coordinator::testing::SilentServer silent("127.0.0.2");
    const std::string prefix = "r" + std::to_string(row.flooders) + "-";
    std::vector<std::pair<std::string, std::string>> callers;  // tenant, token
    for (int t = 0; t < row.flooders; ++t) {
      const std::string id = prefix + "flood" + std::to_string(t);
      const std::vector<std::string> tokens = tenant(id, 3, "silent", silent.URL());
      ASSERT_EQ(tokens.size(), 3u);
      for (const std::string& token : tokens) {
        for (int i = 0; i < per_caller; ++i) callers.emplace_back(id, token);
      }
    }
    const std::vector<std::string> quiet = tenant(prefix + "quiet", 1, "whole-answer", answering.URL());
    ASSERT_EQ(quiet.size(), 1u);
    // The two models stand for machines outside this host.
    Launch({"-auth", "-tenant", "multi", "-tenant-root", root_, "-domain", "zelto.test", "-egress-allow",
            "127.0.0.2, 127.0.0.3"});

    const int sent = static_cast<int>(callers.size());
    auto calls = zk::coordinator::testing::SendCalls(port_, sent, kPatience, [&](int i) {
      const auto& [id, token] = callers[static_cast<std::size_t>(i)];
      return chat(id, token, R"({"model":"silent","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    });
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(sent));
    zk::coordinator::testing::FloodAnswers answers(calls);
    int told = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          told = answers.ReadNew([](const RawReply& r) {
            EXPECT_EQ(r.status, 429) << r.body;
            EXPECT_EQ(r.body, "too many of this tenant's model gateway calls are open; retry when one has ended\n");
          });
          return told + silent.Open() == sent;
        },
        kPatience))
        << told << " told, " << silent.Open() << " open upstream";
    EXPECT_GE(silent.Open(), row.held_least);
    EXPECT_LE(silent.Open(), row.held_most);

    RawClient other(port_, kPatience);
    ASSERT_TRUE(other.Send(
        chat(prefix + "quiet", quiet[0], R"({"model":"whole-answer","messages":[{"role":"user","content":"hi"}]})")));
    const RawReply served = other.Read();
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(served.Header("X-Zelto-Routed-Model"), "whole-answer");
    EXPECT_GE(silent.Open(), row.held_least);
    // The next row starts a coordinator of its own.
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    sqlite3_close(raw_);
    raw_ = nullptr;
  }
}

// A tenant whose opening is stuck (its key file is a pipe nobody writes
// yet) holds up its own requests alone: acme is served, and a tenant the
// operator adds meanwhile opens, before the stuck one is let go.
TEST_F(HostileTenants, ATenantStuckOpeningHoldsUpNoOther) {
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/stuck"));
  const std::string key = root_ + "/stuck/secret.key";
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  LaunchMulti();
  ASSERT_FALSE(HasFailure()) << Log();

  RawClient stuck(port_, kPatience);
  ASSERT_TRUE(stuck.Send("GET /tasks HTTP/1.1\r\nHost: stuck.zelto.test\r\n\r\n"));
  // The opening is inside the key's read once the pipe has a reader.
  int writer = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        writer = ::open(key.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
      },
      kPatience))
      << Log();
  auto let_go = [&] {
    if (writer < 0) return;
    const std::string bytes(32, 'k');
    (void)!::write(writer, bytes.data(), bytes.size());
    ::close(writer);
    writer = -1;
  };
  const zk::base::ScopeGuard let_go_anyway(let_go);

  EXPECT_EQ(Ask("acme", "GET", "/tasks", "", acme_token_).status, 200);
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/late"));
  EXPECT_EQ(Ask("late", "GET", "/tasks").status, 401);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/late/zelto.db"));
  EXPECT_EQ(Ask("other", "GET", "/tasks").status, 404);
  // Let go, the stuck tenant opens and answers its request.
  let_go();
  EXPECT_EQ(stuck.Read().status, 401);
}

}  // namespace
