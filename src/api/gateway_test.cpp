// The chat gateway against a fake model server on 127.0.0.2: routing,
// what is forwarded and what is not, whole and streamed relays, the ledger
// rows they book, the /chat relay and the listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "api/fakemodel_test.h"
#include "api/gateway_internal.h"
#include "api/testserver_test.h"
#include "httpc/fakeserver_test.h"
#include "store/access/capabilities.h"
#include "store/events.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/policy.h"
#include "store/settings.h"

namespace zk::api {
namespace {

using testing::FakeModel;
using testing::LogCapture;
using testing::Reply;
using zk::wire::Endpoint;

// The fixed address is only a placeholder for the routing cases, which never dial it; AddAt puts a
// real one in its place. Without out_rate the endpoint has no output rate at all, which the
// routing cases treat as different from a low one.
Endpoint ollama(const std::string& id, const std::string& model, std::optional<double> out_rate = std::nullopt) {
  Endpoint e;
  e.ID = id;
  e.Provider = "ollama";
  e.Address = "http://10.9.9.9:11434";
  e.Model = model;
  e.CostOutPerMtok = out_rate;
  return e;
}

// A caller that reads a streamed answer as it comes.
class streamClient {
 public:
  explicit streamClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // After 20 seconds without data a read fails, so a relay that stalls makes ReadUntil return
    // false instead of hanging the whole test run.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Closing the socket is also how a test hangs up on the gateway: ending the object's scope ends
  // the call, even in the middle of a stream.
  ~streamClient() { close(fd_); }
  // A copy would share the descriptor, and the second destructor would close a number that may by
  // then belong to another socket.
  streamClient(const streamClient&) = delete;
  streamClient& operator=(const streamClient&) = delete;

  // Sends the request and returns without waiting for an answer, so a test can act while the
  // stream is still open. Content-Length is the body's size in bytes, and the answer is read
  // afterwards through ReadUntil.
  void Post(const std::string& path, const std::string& body) {
    const std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd_, req.data(), req.size());
  }
  // Reads until the body holds text; false when the answer ends first.
  bool ReadUntil(const std::string& text) {
    // What has already arrived is searched before any read, since one read may bring several
    // lines; text received earlier is found without blocking.
    while (Body().find(text) == std::string::npos) {
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      // Zero means the server closed the connection, a negative value an error or the receive
      // timeout; either way the text can no longer be expected.
      if (n <= 0) return false;
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Decodes everything received so far afresh on each call, because a chunk's framing may be split
  // between two reads. Until the blank line after the headers has arrived the body is "", and the
  // 4 skips that "\r\n\r\n".
  std::string Body() const {
    const std::size_t head = raw_.find("\r\n\r\n");
    return head == std::string::npos ? "" : testing::Dechunk(raw_.substr(head + 4));
  }

 private:
  int fd_;
  // Every byte as received, response headers and chunk framing included; Body takes both off.
  std::string raw_;
};

TEST(RouteChatEndpointTest, PicksByExactNameThenScoreAndRate) {
  struct Case {
    const char* what;
    std::vector<Endpoint> pool;
    std::vector<std::pair<std::string, double>> scores;
    std::string name;
    std::string want;  // the chosen id, "" for none
  };
  // The pool order and the ids agree, so a tie is visible as the lower id. In the second case both
  // scores are 0.5, e1 has no rate and e2 costs 2: e2 wins, so an unknown rate loses to a known
  // one. In the zelto-fast case with rates 5 and 1, e2 wins at 1 although only e1 has a score.
  const std::vector<Case> cases = {
      {"an exact name: the lower id, whatever scores and rates",
       {ollama("e1", "other", 1), ollama("e2", "m", 9), ollama("e3", "m", 1)},
       {{"m", 0.1}, {"other", 0.9}},
       "m",
       "e2"},
      {"auto, equal scores: the lower output rate",
       {ollama("e1", "a"), ollama("e2", "b", 2)},
       {{"a", 0.5}, {"b", 0.5}},
       "auto",
       "e2"},
      {"auto: the higher score whatever its rate",
       {ollama("e1", "a", 1), ollama("e2", "b")},
       {{"a", 0.4}, {"b", 0.6}},
       "auto",
       "e2"},
      {"zelto-fast, no rates: the higher score",
       {ollama("e1", "a"), ollama("e2", "b")},
       {{"a", 0.2}, {"b", 0.3}},
       "zelto-fast",
       "e2"},
      {"zelto-fast, no rates, equal scores: the first", {ollama("e1", "a"), ollama("e2", "b")}, {}, "zelto-fast", "e1"},
      {"zelto-fast: the lower rate beats the higher score",
       {ollama("e1", "a", 5), ollama("e2", "b", 1)},
       {{"a", 0.9}},
       "zelto-fast",
       "e2"},
      {"a name nobody serves is routed like auto", {ollama("e1", "a"), ollama("e2", "b")}, {{"b", 0.7}}, "gpt-9", "e2"},
      {"an alias never matches a model of its name",
       {ollama("e1", "auto"), ollama("e2", "b")},
       {{"b", 0.7}},
       "auto",
       "e2"},
      {"a model without a score counts 0", {ollama("e1", "a", 3), ollama("e2", "b", 1)}, {{"a", -1}}, "", "e2"},
      {"no candidate", {}, {}, "auto", ""},
  };
  for (const Case& c : cases) {
    // An empty pool yields no endpoint, which is compared as "" so that every row can use the same
    // check.
    auto got = routeChatEndpoint(c.pool, c.name, c.scores);
    EXPECT_EQ(got ? got->ID : "", c.want) << c.what;
  }
}

TEST(ParseUsageLineTest, ReportsOnlyDataLinesWithACount) {
  using P = std::optional<std::pair<int64_t, int64_t>>;
  // Blanks around the line and a missing space after the colon are accepted. One count above zero
  // is enough, so 0 and 3 are reported, while 0 and 0 count as no usage. A fractional count such
  // as 1.5 is not taken as a number of tokens.
  struct {
    const char* line;
    P want;
  } cases[] = {
      {R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":2}})", std::make_pair(int64_t{5}, int64_t{2})},
      {R"(  data:{"usage":{"prompt_tokens":0,"completion_tokens":3}}  )", std::make_pair(int64_t{0}, int64_t{3})},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"(data: {"usage":null})", std::nullopt},
      {R"(data: {"choices":[]})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1.5}})", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"data:", std::nullopt},
      {R"(event: {"usage":{"prompt_tokens":5}})", std::nullopt},
      {"data: not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUsageLine(c.line), c.want) << c.line;
}

TEST(LedgerTest, ChatRowIsPricedAtTheEndpointAndFrontierRates) {
  // Multiplying the counts by 3 and 15 per million would give 3 + 7.5 = 10.5. The expected 8.07 is
  // lower, so the function must not be replaced by that plain sum.
  EXPECT_EQ(zk::wire::FrontierEquivCost(1000000, 500000, 3, 15), 8.07);
}

// A gateway call's place for caller in tenant, taken and given back as
// the handlers' places are.
httpd::ShareVerdict takeCall(Server& s, const std::string& caller, const std::string& tenant = "") {
  // Takes a single place and returns the verdict: Taken, or which limit refused it. OwnerFull is
  // the caller's own share, GroupFull the tenant's, Full the gateway's places. An empty tenant
  // stands for a single host.
  return s.GatewayCalls().Take({caller, tenant}, 1);
}
// Must name the same caller and tenant as the take it undoes, since the place is counted against
// both.
void giveCall(Server& s, const std::string& caller, const std::string& tenant = "") {
  s.GatewayCalls().Give({caller, tenant}, 1);
}

// One caller holds at most its share of the places; the others' calls still
// find one, until every place is taken, the last ones by callers holding
// none.
TEST(GatewayShareTest, OneCallerHoldsAtMostItsShare) {
  // The places are counted in the Server object, which need not be started for this; a new one
  // begins with none taken.
  Server s{ServerOptions{}};
  using P = httpd::ShareVerdict;
  const int64_t share = kMaxGatewayCallsPerCaller;
  // If the share were zero or reached the total, the loops below would pass or fail without
  // showing anything about one caller against the others.
  ASSERT_GT(share, 0);
  ASSERT_LT(share, kMaxGatewayCalls);
  for (int64_t i = 0; i < share; ++i) ASSERT_EQ(takeCall(s, "flood"), P::Taken) << i;
  EXPECT_EQ(takeCall(s, "flood"), P::OwnerFull);
  int64_t held = share;
  // Each new caller takes one place and held none before, so these calls can also use the places
  // kept to the last. When the loop ends every place is taken.
  for (int64_t i = 0; held < kMaxGatewayCalls; ++i, ++held) {
    ASSERT_EQ(takeCall(s, "caller-" + std::to_string(i)), P::Taken) << i;
  }
  EXPECT_EQ(takeCall(s, "late"), P::Full);
  EXPECT_EQ(takeCall(s, "flood"), P::OwnerFull);  // its share says no first
  giveCall(s, "flood");
  EXPECT_EQ(takeCall(s, "late"), P::Taken);
  // After this second return flood is two below its own share, and one place is free. Its next
  // call is therefore refused with Full rather than OwnerFull, and a caller holding nothing gets
  // that place.
  giveCall(s, "flood");
  EXPECT_EQ(takeCall(s, "flood"), P::Full) << "the place left is kept for a caller holding none";
  EXPECT_EQ(takeCall(s, "later"), P::Taken);
}

// On a shared host one tenant's callers together hold at most the tenant's
// share, whatever tokens it has; another tenant's call still finds a place.
TEST(GatewayShareTest, OneTenantHoldsAtMostItsShare) {
  Server s{ServerOptions{}};
  using P = httpd::ShareVerdict;
  ASSERT_LT(kMaxGatewayCallsPerTenant, kMaxGatewayCalls);
  int64_t held = 0;
  // Each token takes no more than a caller's share before the next one starts, so OwnerFull cannot
  // come up and only the tenant's limit can end the filling.
  for (int token = 0; held < kMaxGatewayCallsPerTenant; ++token) {
    for (int64_t i = 0; i < kMaxGatewayCallsPerCaller && held < kMaxGatewayCallsPerTenant; ++i, ++held) {
      ASSERT_EQ(takeCall(s, "acme\ntoken:" + std::to_string(token), "acme"), P::Taken) << held;
    }
  }
  // This token holds nothing yet, so the refusal can only come from what its tenant's other tokens
  // hold.
  EXPECT_EQ(takeCall(s, "acme\ntoken:fresh", "acme"), P::GroupFull);
  EXPECT_EQ(takeCall(s, "beta\ntoken:b", "beta"), P::Taken);
  giveCall(s, "acme\ntoken:0", "acme");
  EXPECT_EQ(takeCall(s, "acme\ntoken:fresh", "acme"), P::Taken);
  // A single host has no tenant share: its callers fill the gateway, the
  // places kept to the last for callers holding none.
  Server single{ServerOptions{}};
  // The places a caller may take while already holding some; the rest go only to callers that hold
  // none.
  const int64_t open = kMaxGatewayCalls - kGatewayPlacesKeptForQuietTenants;
  for (int64_t i = 0; i < open; ++i) {
    // The division gives each token a run of consecutive calls exactly as long as a caller's
    // share, so no token is refused for its own count.
    ASSERT_EQ(takeCall(single, "token:" + std::to_string(i / kMaxGatewayCallsPerCaller)), P::Taken) << i;
  }
  // The first call takes one of the kept places because the caller holds none. The second is
  // refused although kept places remain, as the caller now holds one.
  EXPECT_EQ(takeCall(single, "token:late"), P::Taken);
  EXPECT_EQ(takeCall(single, "token:late"), P::Full);
  // Starts one further on because token:late already has the first kept place; a new name for each
  // call lets the remaining ones be filled.
  for (int64_t i = open + 1; i < kMaxGatewayCalls; ++i) {
    ASSERT_EQ(takeCall(single, "token:quiet-" + std::to_string(i)), P::Taken) << i;
  }
}

// Tenants flooding in turn, each until refused, then a quiet tenant: the
// first holds its share, the second what leaves the kept places free, each
// later one a single place; the quiet one is served until ten tenants hold
// places. Flooding side by side, the floods leave the kept places whole.
TEST(GatewayShareTest, TenantsHoldingNoCallFindPlacesWhileOthersFlood) {
  using P = httpd::ShareVerdict;
  const int64_t kept = kGatewayPlacesKeptForQuietTenants;
  ASSERT_GT(kept, 0);
  // Keeps the second flooder's computed share below from becoming negative.
  ASSERT_LE(kMaxGatewayCallsPerTenant + kept, kMaxGatewayCalls);
  // A tenant's flood over callers of its own: how many places it got.
  auto flood = [](Server& s, const std::string& tenant) {
    int64_t got = 0;
    // The loop has no bound of its own and ends at the first refusal. As no caller asks for more
    // than its share, that refusal comes from the tenant's limit or from the gateway's places, and
    // the count is what the tenant could get in all.
    for (int caller = 0;; ++caller) {
      P p = P::Taken;
      for (int64_t i = 0; i < kMaxGatewayCallsPerCaller && p == P::Taken; ++i) {
        p = takeCall(s, tenant + "\ntoken:" + std::to_string(caller), tenant);
        if (p == P::Taken) ++got;
      }
      if (p != P::Taken) return got;
    }
  };
  struct Row {
    int flooders;
    std::vector<int64_t> holds;  // each flooder's places, in turn
    bool quiet_served;
  };
  // What is left outside the kept places once the first tenant has its full share. From the third
  // flooder on, only kept places remain, and each tenant gets one of them because it then holds a
  // call.
  const int64_t second = kMaxGatewayCalls - kept - kMaxGatewayCallsPerTenant;
  // clang-format off
  const std::vector<Row> rows = {
      {1, {kMaxGatewayCallsPerTenant}, true},
      {2, {kMaxGatewayCallsPerTenant, second}, true},
      {3, {kMaxGatewayCallsPerTenant, second, 1}, true},
      {9, {kMaxGatewayCallsPerTenant, second, 1, 1, 1, 1, 1, 1, 1}, true},
      {10, {kMaxGatewayCallsPerTenant, second, 1, 1, 1, 1, 1, 1, 1, 1}, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flooders);
    Server s{ServerOptions{}};
    for (int t = 0; t < row.flooders; ++t) {
      EXPECT_EQ(flood(s, "flood-" + std::to_string(t)), row.holds[static_cast<std::size_t>(t)]) << t;
    }
    // The last two rows depend on the number of kept places. Nine flooders use up seven of them
    // and a quiet tenant is still served; the tenth takes an eighth and nothing is left. A change
    // to that constant needs these rows changed as well.
    EXPECT_EQ(takeCall(s, "quiet\ntoken:q", "quiet"), row.quiet_served ? P::Taken : P::Full);
  }
  // Side by side: every flooder has its first call before the others
  // fill; together they stop with the kept places free.
  for (int flooders : {2, 3, 8}) {
    SCOPED_TRACE("side by side " + std::to_string(flooders));
    Server s{ServerOptions{}};
    int64_t held = 0;
    // Goes round the tenants one call at a time and stops after a round in which nobody was
    // served. One refusal is not enough to stop, as another tenant may still find a place.
    for (bool more = true; more;) {
      more = false;
      for (int t = 0; t < flooders; ++t) {
        const std::string tenant = "flood-" + std::to_string(t);
        // The running count gives every granted place its own caller name, so a caller's share
        // never plays a part here.
        if (takeCall(s, tenant + "\ntoken:" + std::to_string(held), tenant) == P::Taken) {
          ++held;
          more = true;
        }
      }
    }
    EXPECT_EQ(held, kMaxGatewayCalls - kept);
    // Takes the kept places one tenant each, which leaves the gateway completely full for the
    // check that follows.
    for (int64_t q = 0; q < kept; ++q) {
      EXPECT_EQ(takeCall(s, "quiet-" + std::to_string(q) + "\ntoken:q", "quiet-" + std::to_string(q)), P::Taken);
    }
    // A quiet tenant served is one holding a call: it waits as the others do.
    giveCall(s, "quiet-0\ntoken:q", "quiet-0");
    // One place is free again, but quiet-1 still holds a call, so its new token is refused. The
    // verdict is GroupFull, where a caller without a tenant in the same position gets Full.
    EXPECT_EQ(takeCall(s, "quiet-1\ntoken:r", "quiet-1"), P::GroupFull);
  }
}

// Whose share a call counts against: an account's sessions are one caller,
// tokens are each their own, a caller without one is its address, and each
// tenant's names are its own.
TEST(GatewayShareTest, TheCallerIsTheAccountTheTokenOrTheAddressInItsTenant) {
  auto request = [](const std::string& tenant, std::optional<std::pair<std::string, std::string>> who,
                    const std::string& xff) {
    // Request keeps only a reference to the raw request, so raw has to live until gatewayCaller
    // has returned its string.
    auto raw = std::make_shared<httpd::Request>();
    // The same peer address in every case, so two callers without a principal can only differ
    // through X-Forwarded-For. The one trusted hop a Request has by default is what makes that
    // header count.
    raw->RemoteAddr = "127.0.0.1";
    if (!xff.empty()) raw->AddHeader("X-Forwarded-For", xff);
    auto r = std::make_shared<Request>(*raw);
    r->TenantID = tenant;
    if (who) {
      zk::wire::Principal p;
      // The pair is the token's id and its account; an empty account leaves the token to stand for
      // itself.
      p.ID = who->first;
      p.Account = who->second;
      r->Principal = p;
    }
    return gatewayCaller(*r);
  };
  struct Case {
    std::string name, a, b;
    bool same;
  };
  // The last case guards against a clash of kinds: a token with id x and a session of account x
  // must not share one count, although the bare names are equal.
  const std::vector<Case> cases = {
      {"two sessions of one account", request("", std::pair{"tok1", "acct"}, ""),
       request("", std::pair{"tok2", "acct"}, ""), true},
      {"two tokens", request("", std::pair{"tok1", ""}, ""), request("", std::pair{"tok2", ""}, ""), false},
      {"one token in two tenants", request("acme", std::pair{"tok1", ""}, ""),
       request("beta", std::pair{"tok1", ""}, ""), false},
      {"one address", request("", std::nullopt, "10.0.0.1"), request("", std::nullopt, "10.0.0.1"), true},
      {"two addresses", request("", std::nullopt, "10.0.0.1"), request("", std::nullopt, "10.0.0.2"), false},
      {"a token named like an account", request("", std::pair{"x", ""}, ""), request("", std::pair{"y", "x"}, ""),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a == c.b, c.same) << c.name;
}

class GatewayTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Start();
  }
  zk::store::Store& St() { return *store_; }
  // A failure is reported but does not stop the test, which then goes on with an empty id.
  std::string Add(Endpoint e) {
    auto id = zk::store::AddEndpoint(St(), ctx_, e);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or("");
  }
  // Gives rates of 2 in and 4 out unless told otherwise, so that a booked row has a cost to check.
  // The id is left empty, and callers use the one the store returns.
  std::string AddAt(const std::string& model, const std::string& address, std::optional<double> in_rate = 2,
                    std::optional<double> out_rate = 4) {
    Endpoint e = ollama("", model, out_rate);
    e.Address = address;
    e.CostInPerMtok = in_rate;
    return Add(e);
  }
  Reply Post(const std::string& path, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::RawRequest(port_, "POST", path, headers, body);
  }
  // Each test has its own fake, so Requests starts empty and at(0) is that test's first forwarded
  // call. The model name selects how it answers: sse-a and nousage go to the same fake, and only
  // the first reports usage.
  FakeModel fake_;
};

TEST_F(GatewayTest, PoolsLeaveOutWhatTheCoordinatorMayNotReach) {
  ASSERT_TRUE(zk::store::SetLocalNetworks(St(), ctx_, "10.20.0.0/16").has_value());
  // One endpoint record is reused for all the additions, so a field keeps its last value until it
  // is set again; inserting a step in between can change the ones after it.
  Endpoint e = ollama("", "local-fake");
  e.Address = fake_.URL();
  const std::string fake = Add(e);
  // Stays in the expected list, so the provider has to be matched without regard to case.
  e.Provider = "OLLAMA";
  e.Model = "upper-case-provider";
  Add(e);
  e.Provider = "ollama";
  e.Model = "lan";
  e.Address = "http://10.20.3.4:11434/";
  Add(e);
  e.Model = "outside";
  e.Address = "http://203.0.113.5:11434";
  Add(e);
  e.Model = "outside-hosted";
  e.Address = "https://203.0.113.6";
  const std::string hosted = Add(e);
  // The address is outside the local networks, and only this mark brings the endpoint into the
  // pool. It is set in the store, not on e, so the endpoints added later do not carry it.
  ASSERT_TRUE(zk::store::SetEndpointHosted(St(), ctx_, hosted, true).has_value());
  e.Model = "named-host";
  e.Address = "http://models.example:11434";
  Add(e);
  e.Model = "via-localhost";
  e.Address = "http://localhost:11434";
  Add(e);
  e.Model = "via-127.0.0.1";
  e.Address = "http://127.0.0.1:11434";
  Add(e);
  e.Model = "images";
  e.Provider = "openai-images";
  // The address is one the pool accepts, which leaves the provider as the only reason for the
  // endpoint to be missing.
  e.Address = fake_.URL();
  Add(e);
  e.Provider = "ollama";
  e.Model = "switched-off";
  e.Address = fake_.URL();
  const std::string off = Add(e);
  ASSERT_TRUE(zk::store::SetEndpointAvailable(St(), ctx_, off, false).has_value());
  e.Model = "local-fake";  // a second server of a model is listed once
  e.Machine = "other";
  Add(e);
  (void)fake;

  // Members keep the store's order (by id).
  const std::set<std::string> members = {"local-fake", "upper-case-provider", "lan", "outside-hosted"};
  // The ids come from the store, so the expected order is read back from it. The search in want
  // keeps only the first of the two local-fake endpoints.
  std::vector<std::string> want;
  auto all = zk::store::ListEndpoints(St(), ctx_);
  ASSERT_TRUE(all.has_value());
  for (const Endpoint& x : *all) {
    if (members.contains(x.Model) && std::find(want.begin(), want.end(), x.Model) == want.end())
      want.push_back(x.Model);
  }
  ASSERT_EQ(want.size(), 4u);
  // Has to exist before the first request that reads the pool: each left-out endpoint is logged
  // only once, and an earlier read would use that line up.
  LogCapture log;
  Reply models = Do("GET", "/chat/models");
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(nlohmann::json::parse(models.body)["models"].get<std::vector<std::string>>(), want);
  Reply openai = Do("GET", "/v1/models");
  ASSERT_EQ(openai.status, 200);
  auto list = nlohmann::json::parse(openai.body);
  EXPECT_EQ(list["object"], "list");
  std::vector<std::string> ids;
  for (const auto& m : list["data"]) {
    ids.push_back(m["id"]);
    EXPECT_EQ(m["object"], "model");
    EXPECT_EQ(m["owned_by"], "zeltokorva");
  }
  want.insert(want.begin(), {"auto", "zelto-smart", "zelto-fast"});
  EXPECT_EQ(ids, want);
  // Each endpoint left out is logged once, however often the pool is read.
  const std::string text = log.Text();
  for (const char* addr : {"http://203.0.113.5:11434", "http://models.example:11434"}) {
    const std::string line =
        std::string(") is neither loopback nor in local_networks nor marked hosted; not forwarded");
    const auto at = text.find(std::string("(") + addr + line);
    EXPECT_NE(at, std::string::npos) << addr << "\n" << text;
    // Searches again from just after the first hit. Both listings above have read the pool by now,
    // so a line written for each read would be found here.
    EXPECT_EQ(text.find(std::string("(") + addr + line, at + 1), std::string::npos) << addr;
  }
  EXPECT_EQ(text.find("203.0.113.6"), std::string::npos) << "the hosted one is forwarded";
}

TEST_F(GatewayTest, AnEmptyPoolListsTheAliasesAlone) {
  Reply openai = Do("GET", "/v1/models");
  // Compared as exact text, which also fixes the order of the keys and the newline at the end.
  EXPECT_EQ(openai.body, R"({"object":"list","data":[{"id":"auto","object":"model","owned_by":"zeltokorva"},)"
                         R"({"id":"zelto-smart","object":"model","owned_by":"zeltokorva"},)"
                         R"({"id":"zelto-fast","object":"model","owned_by":"zeltokorva"}]})"
                         "\n");
  EXPECT_EQ(Do("GET", "/chat/models").body, "{\"models\":[]}\n");
  EXPECT_EQ(Do("GET", "/models/capability").body, "[]\n");
}

TEST_F(GatewayTest, RefusalsBeforeAnythingIsForwarded) {
  // null and [1] are valid JSON but no objects, and get the same refusal as broken text. The last
  // body is well formed and fails only because no endpoint has been added.
  struct {
    const char* body;
    int status;
    const char* text;
  } cases[] = {
      {"null", 400, "invalid JSON body\n"},
      {"[1]", 400, "invalid JSON body\n"},
      {"{", 400, "invalid JSON body\n"},
      {"", 400, "invalid JSON body\n"},
      {R"({"model":"x","messages":[]})", 503, "no reachable model in the pool\n"},
  };
  for (const auto& c : cases) {
    Reply r = Post("/v1/chat/completions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(GatewayTest, AWholeCompletionIsForwardedAsWrittenAndBooked) {
  // The two slashes at the end must not reach the upstream path, which is checked below.
  const std::string id = AddAt("whole-a", fake_.URL() + "//", 2, 4);
  // The model is not a string, so no name can match and the only endpoint is chosen. The seed is
  // beyond the signed 64-bit range and would lose digits as a double. "stream" holds the text
  // "true", not the boolean, so the answer is relayed whole.
  const std::string body = R"({"z":1,"model":{"not":"a string"},"seed":12345678901234567890,"temperature":1.50,)"
                           R"("messages":[{"role":"user","content":"<hi> & bye"}],"stream":"true"})";
  Reply r = Post("/v1/chat/completions", body,
                 {{"Authorization", "Bearer secret-token"},
                  {"Cookie", "zelto_session=abc"},
                  {"X-Custom", "1"},
                  {"Content-Type", "application/json; charset=utf-8"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, FakeModel::kWholeBody);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Zelto-Routed-Model"), "whole-a");

  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].Body, R"({"z":1,"model":"whole-a","seed":12345678901234567890,"temperature":1.50,)"
                          R"("messages":[{"role":"user","content":"\u003chi\u003e \u0026 bye"}],"stream":"true"})");
  EXPECT_EQ(seen[0].Header.count("Authorization"), 0u);
  EXPECT_EQ(seen[0].Header.count("Cookie"), 0u);
  EXPECT_EQ(seen[0].Header.count("X-Custom"), 0u);
  auto ct = seen[0].Header.find("Content-Type");
  ASSERT_NE(ct, seen[0].Header.end());
  // The caller's charset parameter is gone: the type is set anew, not copied from the request.
  EXPECT_EQ(ct->second, "application/json");

  // Gateway calls belong to no task, so their rows are found under the empty task id.
  auto rows = zk::store::LedgerForTask(St(), ctx_, "");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.EndpointID, id);
  EXPECT_EQ(row.Stage, "api-chat");
  EXPECT_EQ(row.TokensIn, 11);
  EXPECT_EQ(row.TokensOut, 7);
  EXPECT_EQ(row.Model, "");
  // 11 tokens at 2 and 7 at 4 per million come to 0.000022 + 0.000028 = 0.00005. The doubles are
  // compared exactly, so both sides must divide before they multiply.
  EXPECT_EQ(row.Cost, 11 / 1e6 * 2 + 7 / 1e6 * 4);
  EXPECT_EQ(row.FrontierEquivCost, zk::wire::FrontierEquivCost(11, 7, 3, 15));
  EXPECT_GT(row.Ts, 0);
}

TEST_F(GatewayTest, AnUpstreamRefusalIsRelayedWholeOrAsStreamedLines) {
  AddAt("missing", fake_.URL());
  Reply whole = Post("/v1/chat/completions", R"({"model":"missing"})");
  EXPECT_EQ(whole.status, 404);
  EXPECT_EQ(whole.body, "model \"missing\" not found\ntry another\n");
  EXPECT_EQ(whole.Header("X-Zelto-Routed-Model"), "missing");

  Reply streamed = Post("/v1/chat/completions", R"({"model":"missing","stream":true})");
  // The caller sees 200 even though the upstream refused; the refusal appears only as the streamed
  // text. The same request without stream gets the 404 itself.
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamed.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(streamed.Header("X-Zelto-Routed-Model"), "missing");
  EXPECT_EQ(testing::Dechunk(streamed.body), "model \"missing\" not found\ntry another\n");
  auto rows = zk::store::LedgerForTask(St(), ctx_, "");
  // Neither refusal carried usage, so nothing was booked.
  EXPECT_TRUE(rows && rows->empty());
}

TEST_F(GatewayTest, AStreamIsRelayedLineByLineAndTheLastUsageBooked) {
  const std::string id = AddAt("sse-a", fake_.URL(), 1, 1);
  Reply r =
      Post("/v1/chat/completions", R"({"model":"sse-a","stream":true,"stream_options":{"keep":"me"},"messages":[]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Zelto-Routed-Model"), "sse-a");
  const std::string got = testing::Dechunk(r.body);
  EXPECT_NE(got.find("data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\""), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("data: [DONE]\n\n")) << got;
  // include_usage is added beside the caller's own option, as the row checked below needs the
  // upstream to report its counts.
  EXPECT_EQ(fake_.Requests().at(0).Body,
            R"({"model":"sse-a","stream":true,"stream_options":{"keep":"me","include_usage":true},"messages":[]})");

  auto rows = zk::store::LedgerForTask(St(), ctx_, "");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].EndpointID, id);
  EXPECT_EQ((*rows)[0].TokensIn, 11);
  EXPECT_EQ((*rows)[0].TokensOut, 7);

  // stream_options that is not an object is replaced; no usage, no row.
  AddAt("nousage", fake_.URL());
  Reply quiet = Post("/v1/chat/completions", R"({"model":"nousage","stream":true,"stream_options":[1]})");
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(fake_.Requests().at(1).Body,
            R"({"model":"nousage","stream":true,"stream_options":{"include_usage":true}})");
  rows = zk::store::LedgerForTask(St(), ctx_, "");
  // Still the one row from sse-a: the second stream reported no counts.
  EXPECT_EQ(rows->size(), 1u);
}

// Line 2 leaves the fake only after the test has read line 1, so line 1
// reached the caller on its own.
TEST_F(GatewayTest, EachLineIsFlushedAsItArrives) {
  AddAt("held", fake_.URL());
  // Post returns only a finished reply, and this stream cannot finish before Release, so the test
  // needs a client that reads as it goes.
  streamClient c(port_);
  c.Post("/v1/chat/completions", R"({"model":"held","stream":true})");
  ASSERT_TRUE(c.ReadUntil("\"first\"")) << c.Body();
  EXPECT_EQ(c.Body().find("second"), std::string::npos);
  fake_.Release();
  ASSERT_TRUE(c.ReadUntil("data: [DONE]\n")) << c.Body();
  EXPECT_NE(c.Body().find("\"first\"}}]}\n\n"), std::string::npos) << "CRLF becomes LF: " << c.Body();
}

// The caller hangs up while the upstream is quiet: the relay notices
// between its waits and closes the upstream call.
TEST_F(GatewayTest, ACallerThatHangsUpEndsTheUpstreamCall) {
  AddAt("idle", fake_.URL());
  {
    streamClient c(port_);
    c.Post("/v1/chat/completions", R"({"model":"idle","stream":true})");
    // Waiting for the first line makes sure the upstream call is open and being relayed when the
    // socket closes at the end of this block.
    ASSERT_TRUE(c.ReadUntil("\"first\"")) << c.Body();
  }
  EXPECT_TRUE(fake_.WaitForHangup());
}

TEST_F(GatewayTest, AnOverLongLineEndsTheRelayAndIsLogged) {
  const std::string id = AddAt("long", fake_.URL());
  LogCapture log;
  Reply r = Post("/v1/chat/completions", R"({"model":"long","stream":true})");
  EXPECT_EQ(r.status, 200);
  // The status was already 200 when the line grew too long; nothing of it is passed on, and only
  // the log tells why the relay ended.
  EXPECT_EQ(testing::Dechunk(r.body), "");
  EXPECT_NE(log.Text().find("gateway: upstream line over 1 MiB from endpoint " + id + "; relay ended"),
            std::string::npos)
      << log.Text();
}

TEST_F(GatewayTest, AnUnreachableEndpointIsABadGateway) {
  // The address is one the pool accepts, so the request is routed and fails only when the gateway
  // tries to connect.
  AddAt("whole-gone", "http://127.0.0.2:" + std::to_string(httpc::testing::ClosedPort()));
  // The streamed request also gets a plain 502, so the 200 of a stream must not be sent before the
  // upstream connection stands.
  for (const char* body : {R"({"model":"whole-gone"})", R"({"model":"whole-gone","stream":true})"}) {
    Reply r = Post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 502) << body;
    // The port differs from run to run, so only the text before and after it is compared.
    EXPECT_TRUE(r.body.starts_with("upstream: Post \"http://127.0.0.2:")) << r.body;
    EXPECT_TRUE(r.body.ends_with("/v1/chat/completions\": connection refused\n")) << r.body;
  }
  Reply chat = Post("/chat", R"({"model":"whole-gone","messages":[{"role":"user"}]})");
  EXPECT_EQ(chat.status, 502);
}

TEST_F(GatewayTest, ChatRelaysTheNamedModelAndBooksNothing) {
  AddAt("sse-chat", fake_.URL());
  Reply r = Post("/chat", R"({"model":"sse-chat","messages":[{"role":"user","content":"hi","n":1.0}],"extra":1})",
                 {{"Authorization", "Bearer x"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
  EXPECT_TRUE(testing::Dechunk(r.body).ends_with("data: [DONE]\n\n")) << r.body;
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The body is built anew from model and messages, with stream set to true: "extra" is dropped
  // and no usage is asked for, while 1.0 keeps its form.
  EXPECT_EQ(seen[0].Body, R"({"model":"sse-chat","messages":[{"role":"user","content":"hi","n":1.0}],"stream":true})");
  EXPECT_EQ(seen[0].Header.count("Authorization"), 0u);
  auto rows = zk::store::LedgerForTask(St(), ctx_, "");
  EXPECT_TRUE(rows && rows->empty());

  // An unknown name is refused here, whereas /v1/chat/completions would route it like auto. A
  // model of the wrong type is reported as such before the check for missing fields.
  struct {
    const char* body;
    int status;
    std::string text;
  } refusals[] = {
      {R"({"model":"sse-chat"})", 400, "model and messages are required\n"},
      {R"({"messages":[{}]})", 400, "model and messages are required\n"},
      {R"({"model":"nobody","messages":[{}]})", 400, "no reachable endpoint serves model nobody\n"},
      {R"({"model":1})", 400, "json: cannot unmarshal number into field model of type string\n"},
  };
  for (const auto& c : refusals) {
    Reply x = Post("/chat", c.body);
    EXPECT_EQ(x.status, c.status) << c.body;
    EXPECT_EQ(x.body, c.text) << c.body;
  }
}

// /chat takes an endpoint the pool leaves out for its address when no
// reachable one serves the model.
TEST_F(GatewayTest, ChatFallsBackToALocalhostEndpoint) {
  FakeModel on_loopback("127.0.0.1");
  AddAt("sse-local", "http://localhost:" + std::to_string(on_loopback.Port()));
  Reply pooled = Post("/v1/chat/completions", R"({"model":"sse-local"})");
  EXPECT_EQ(pooled.status, 503);
  Reply r = Post("/chat", R"({"model":"sse-local","messages":[{"role":"user"}]})");
  EXPECT_EQ(r.status, 200);
  // The one request is the /chat call; the 503 before it sent nothing upstream.
  EXPECT_EQ(on_loopback.Requests().size(), 1u);
}

TEST_F(GatewayTest, CapabilityScoresAreStoredAsGiven) {
  Reply set = Post("/models/capability", R"({"model":"m1","score":-2.5})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"model\":\"m1\",\"score\":-2.5}\n");
  Post("/models/capability", R"({"model":"m2","score":7})");
  auto list = nlohmann::json::parse(Do("GET", "/models/capability").body);
  ASSERT_EQ(list.size(), 2u);
  // m2 with 7 comes before m1 with -2.5 although it was stored later, so the list is not in the
  // order of posting.
  EXPECT_EQ(list[0]["model"], "m2");
  EXPECT_EQ(list[1]["score"], -2.5);
  EXPECT_GT(list[1]["updated"].get<int64_t>(), 0);
  Reply empty = Post("/models/capability", R"({"score":1})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "model is required\n");
  EXPECT_EQ(Post("/models/capability", "{").status, 400);
}

}  // namespace
}  // namespace zk::api
