/*
 * Tests endpoint registration, rate checking, the cost verdict for a worker, the cheapest pick and
 * deletion, all through the public store calls. Make fixes the provider, address and machine, so
 * model and worker alone decide here whether two registrations match. Add registers an endpoint
 * and hands back the id written, which later calls use. Seat writes a worker row with plain SQL,
 * since the cost verdict depends on the worker's kind as well as on its linked endpoints.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/fleet/endpoints.h"
#include "store/fleet/workers.h"
#include "store/testutil_test.h"
#include "wire/fleet.h"

namespace zk::store {
namespace {

using wire::Endpoint;

class EndpointsTest : public testing::StoreTest {
 protected:
  // A rate of nullopt means no rate was recorded, which is not the same as 0.0, a recorded free
  // rate. Several tests turn on that difference.
  static Endpoint Make(std::string model, std::string worker, std::optional<double> in, std::optional<double> out) {
    Endpoint e;
    e.Provider = "ollama";
    e.Address = "http://box:11434";
    e.Model = std::move(model);
    e.Machine = "box";
    e.WorkerID = std::move(worker);
    e.CostInPerMtok = in;
    e.CostOutPerMtok = out;
    e.CapabilityTier = 20;
    e.Context = 8192;
    return e;
  }
  // A failed registration is recorded as a test failure and yields "", so the calling test still
  // runs to its end.
  std::string Add(const Endpoint& e) {
    auto id = AddEndpoint(*store_, ctx_, e);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id ? *id : "";
  }
  // The id is the name plus "-id", so seat "mixed" becomes "mixed-id", the form the expected
  // reason texts spell out.
  std::string Seat(const std::string& name, const std::string& kind) {
    std::string id = name + "-id";
    Exec("INSERT INTO workers (id, name, kind) VALUES (?, ?, ?)", {id, name, kind});
    return id;
  }
};

TEST_F(EndpointsTest, ReRegistrationUpdatesTheMatch) {
  Endpoint first = Make("llama3:8b", "w1", 1.0, 2.0);
  first.ID = "given";
  EXPECT_EQ(Add(first), "given");

  // The five matching parts equal those of the first registration, so this one updates that row
  // and the new id is dropped in favour of "given".
  Endpoint again = Make("llama3:8b", "w1", std::nullopt, 0.5);
  again.ID = "ignored";
  again.CapabilityTier = 30;
  again.Context = 4096;
  again.Available = false;
  EXPECT_EQ(Add(again), "given");

  auto list = ListEndpoints(*store_, ctx_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const Endpoint& e = list->front();
  // A nullopt rate leaves the stored one alone: the input rate stays 1.0, while the output rate
  // goes from 2.0 to 0.5.
  EXPECT_EQ(e.CostInPerMtok, 1.0);
  EXPECT_EQ(e.CostOutPerMtok, 0.5);
  EXPECT_EQ(e.CapabilityTier, 30);
  EXPECT_EQ(e.Context, 4096);
  EXPECT_FALSE(e.Available);
  EXPECT_EQ(e.WorkerID, "w1");

  // Another worker, or none, is another endpoint.
  std::string other = Add(Make("llama3:8b", "w2", 0.0, 0.0));
  std::string unlinked = Add(Make("llama3:8b", "", std::nullopt, std::nullopt));
  EXPECT_NE(other, "given");
  EXPECT_NE(unlinked, other);
  // No id was supplied, so the store made one of 16 characters.
  EXPECT_EQ(unlinked.size(), 16u);
  EXPECT_EQ(ListEndpoints(*store_, ctx_)->size(), 3u);

  // A taken id on a new match key makes the insert fail.
  Endpoint clash = Make("other-model", "w1", 0.0, 0.0);
  clash.ID = "given";
  auto r = AddEndpoint(*store_, ctx_, clash);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().substr(0, 14), "add endpoint: ");
}

TEST_F(EndpointsTest, RatesAreValidated) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  // Each pair holds one bad value, negative, NaN or infinite, and between them they cover both the
  // input and the output rate.
  for (auto [in, out] : {std::pair<double, double>{-1, 0}, {0, nan}, {inf, 0}}) {
    auto r = AddEndpoint(*store_, ctx_, Make("m", "w1", in, out));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), wire::ErrInvalidRate()));
  }
  // A refused rate must leave no row behind. The registration after it shows that zero itself is a
  // valid rate.
  EXPECT_TRUE(ListEndpoints(*store_, ctx_)->empty());
  Add(Make("m", "w1", 0.0, 0.0));
  EXPECT_EQ(ListEndpoints(*store_, ctx_)->size(), 1u);
}

TEST_F(EndpointsTest, DispatchCost) {
  std::string free_seat = Seat("free", "");
  Add(Make("a", free_seat, 0.0, 0.0));
  std::string mixed = Seat("mixed", "");
  Add(Make("a", mixed, 0.0, 0.0));
  // The unrecorded output rate alone makes this endpoint count as billing, hence "1 of 2" in the
  // expected reason although no rate here is above zero.
  Add(Make("b", mixed, 0.0, std::nullopt));
  std::string session = Seat("lead", "session");
  std::string bare = Seat("bare", "");

  struct Case {
    std::string worker;
    bool paid;
    int64_t linked;
    std::string reason;
    bool quota;
    bool error;
    // clang-format off
  } cases[] = {
      {free_seat, false, 1, "", false, false},
      {mixed, true, 2, "1 of worker mixed-id's 2 linked endpoint(s) bill a non-zero or unrecorded rate", false, false},
      {session, true, 0,
       "worker lead-id is a session seat, so its dispatch is billed against a subscription quota rather than in "
       "dollars",
       true, false},
      {bare, true, 0,
       "worker bare-id has no linked endpoint, so its dispatch cost is unproven and counts as paid (the runner "
       "records the link when it registers; an endpoint with an empty workerId in GET /endpoints is unlinked)",
       false, false},
      {"", true, 0, "no worker id, so no endpoint can be linked to it", false, false},
      {"ghost", true, 0,
       "worker ghost has no linked endpoint and its registration could not be read, so its dispatch counts as paid",
       false, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The record and the error come back together, so the "ghost" case can check the paid verdict
    // even though the call failed.
    auto [cost, err] = DispatchCost(*store_, ctx_, c.worker);
    EXPECT_EQ(cost.Paid, c.paid) << c.worker;
    EXPECT_EQ(cost.Linked, c.linked) << c.worker;
    EXPECT_EQ(cost.Reason, c.reason) << c.worker;
    EXPECT_EQ(cost.Quota, c.quota) << c.worker;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.worker;
  }
  auto [ghost, err] = DispatchCost(*store_, ctx_, "ghost");
  EXPECT_TRUE(base::Is(err, base::ErrNoRows()));

  auto proven = AnyProvenZeroCostWorker(*store_, ctx_);
  ASSERT_TRUE(proven.has_value());
  EXPECT_TRUE(proven->Any);
  // The four workers are the seats free, mixed, lead and bare; "ghost" has no row and is not
  // counted.
  EXPECT_EQ(proven->Workers, 4);
  // The free seat was the one worker with proven zero cost, so a rate of 0.1 on its endpoint
  // leaves none.
  Exec("UPDATE endpoints SET cost_out_per_mtok = 0.1 WHERE worker_id = ?", {free_seat});
  EXPECT_FALSE(AnyProvenZeroCostWorker(*store_, ctx_)->Any);
}

TEST_F(EndpointsTest, PickCheapest) {
  Endpoint pricey = Make("pricey", "", 0.0, 2.0);
  pricey.ID = "a";
  // The input rate of 9.0 is the highest here, yet this endpoint must come first, because the
  // order looks at the output rate: 0.5 before 2.0.
  Endpoint cheap = Make("cheap", "w1", 9.0, 0.5);
  cheap.ID = "b";
  Endpoint unpriced = Make("unpriced", "", std::nullopt, std::nullopt);
  // The id "0" sorts before "a" and "b", so finding this endpoint last shows that a missing rate
  // ranks behind the recorded ones whatever the id.
  unpriced.ID = "0";
  // This endpoint and the weak one are free, so either would head the list if the availability or
  // the tier filter let it through.
  Endpoint off = Make("off", "", 0.0, 0.0);
  off.ID = "c";
  off.Available = false;
  Endpoint weak = Make("weak", "", 0.0, 0.0);
  weak.ID = "d";
  weak.CapabilityTier = 10;
  for (const auto& e : {pricey, cheap, unpriced, off, weak}) Add(e);

  auto list = PickEndpoints(*store_, ctx_, 20);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "b");
  // The pick leaves the worker link out, although this endpoint was registered for "w1".
  EXPECT_TRUE((*list)[0].WorkerID.empty());
  EXPECT_EQ((*list)[1].ID, "a");
  EXPECT_EQ((*list)[2].ID, "0");
  EXPECT_EQ(PickEndpoint(*store_, ctx_, 20)->ID, "b");
  auto none = PickEndpoint(*store_, ctx_, 99);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "pick endpoint (minTier 99): sql: no rows in result set");
}

TEST_F(EndpointsTest, DeleteAndAvailability) {
  auto missing = DeleteEndpoint(*store_, ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "delete endpoint \"nope\": sql: no rows in result set");
  // Unlike deletion, setting availability on an unknown id succeeds and changes nothing.
  EXPECT_TRUE(SetEndpointAvailable(*store_, ctx_, "nope", false).has_value());
  std::string id = Add(Make("m", "", 0.0, 0.0));
  ASSERT_TRUE(SetEndpointAvailable(*store_, ctx_, id, false).has_value());
  EXPECT_FALSE(ListEndpoints(*store_, ctx_)->front().Available);
  ASSERT_TRUE(DeleteEndpoint(*store_, ctx_, id).has_value());
  EXPECT_TRUE(ListEndpoints(*store_, ctx_)->empty());
}

}  // namespace
}  // namespace zk::store
