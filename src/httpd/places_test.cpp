// The places clients share: what a quiet caller still finds when others
// hold the rest, judged per address and per wider network.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpd/places_internal.h"
#include "httpd/share_internal.h"

namespace zk::httpd {
namespace {

TEST(PeerOf, AnAddressIsItsClientAndItsWiderNetwork) {
  struct Case {
    std::string addr, client, network;
  };
  const std::vector<Case> cases = {
      {"127.0.3.9", "127.0.3.9", "127.0.3.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:1:2ff:aa::1", "2001:db8:1:2ff::/64", "2001:db8:1:200::/56"},
      {"not an address", "not an address", "not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    const peerKey key = peerOf(c.addr);
    EXPECT_EQ(key.client, c.client);
    EXPECT_EQ(key.network, c.network);
  }
}

// The kept part goes to a known caller whose address and /24 each hold
// little: ten quiet addresses side by side are one busy network, and a
// caller nobody has checked gets none of it.
TEST(ClientShare, TheKeptPartIsForAKnownCallerOfAQuietNetwork) {
  clientShare share(100, 100, 20, 4);
  ASSERT_TRUE(share.Take(peerOf("127.0.9.1"), 80));  // the rest of the budget is the kept part
  struct Case {
    std::string name, addr;
    bool known;
    std::uint64_t before, n;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a known caller of a quiet network", "127.0.1.1", true, 0, 4, true},
      {"a caller nobody checked", "127.0.1.1", false, 0, 1, false},
      {"a known caller past quiet", "127.0.1.1", true, 0, 5, false},
      {"a known caller beside quiet addresses of its /24", "127.0.2.9", true, 4, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clientShare fresh(100, 100, 20, 4);
    ASSERT_TRUE(fresh.Take(peerOf("127.0.9.1"), 80));
    for (std::uint64_t i = 0; i < c.before; ++i) {
      ASSERT_TRUE(fresh.Take(peerOf("127.0.2." + std::to_string(i + 1)), 1, true));
    }
    EXPECT_EQ(fresh.Take(peerOf(c.addr), c.n, c.known), c.taken);
  }
  EXPECT_FALSE(share.Take(peerOf("127.0.9.2"), 1)) << "a busy network's neighbour stops short of the kept part";
}

class Places : public ::testing::Test {
 protected:
  // A seat that counts the times it is told to leave.
  std::shared_ptr<connSeat> seat(bool idle, std::int64_t since) {
    auto s = std::make_shared<connSeat>();
    s->idle = idle;
    s->idle_since = since;
    s->evict = [this, raw = s.get()] { evicted_.push_back(raw); };
    seats_.push_back(s);
    return s;
  }
  std::vector<const connSeat*> evicted_;
  std::vector<std::shared_ptr<connSeat>> seats_;
};

TEST_F(Places, AQuietNewcomerGetsTheKeptPartThenTheOldestIdlePlaceOfTheFullestNetwork) {
  connectionPlaces places(
      {.total = 10, .per_client = 10, .per_network = 10, .kept = 2, .quiet_client = 1, .quiet_network = 2});
  // Two networks fill all but the kept part; the busier one holds an idle
  // seat idle since 5, the other idle since 1.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(places.Enter(peerOf("127.0.1.1"), seat(i == 2, 5)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(places.Enter(peerOf("127.0.2.1"), seat(true, 1)));
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.1"), seat(false, 0))) << "a busy client stops short of the kept part";
  ASSERT_TRUE(places.Enter(peerOf("127.0.3.1"), seat(false, 0)));
  ASSERT_TRUE(places.Enter(peerOf("127.0.4.1"), seat(false, 0)));
  EXPECT_EQ(places.Held(), 10u);
  EXPECT_TRUE(evicted_.empty());

  // Full: a newcomer takes the place of the idle seat of the fullest
  // network, not of the seat idle longer in a network holding less.
  const connSeat* oldest_of_fullest = seats_[2].get();
  ASSERT_TRUE(places.Enter(peerOf("127.0.5.1"), seat(false, 0)));
  ASSERT_EQ(evicted_.size(), 1u);
  EXPECT_EQ(evicted_[0], oldest_of_fullest);
  EXPECT_EQ(places.Held(), 10u);
  places.Leave(peerOf("127.0.1.1"), oldest_of_fullest);  // its close, later: its place was given already
  EXPECT_EQ(places.Held(), 10u);

  // The fullest network has no idle seat left: the next fullest is not
  // asked, and a newcomer of a network as full as it gets nothing.
  EXPECT_FALSE(places.Enter(peerOf("127.0.6.1"), seat(false, 0)));
  EXPECT_EQ(evicted_.size(), 1u);
}

TEST_F(Places, NetworksHoldingAsMuchTakeNoPlaceFromEachOther) {
  connectionPlaces places(
      {.total = 4, .per_client = 4, .per_network = 4, .kept = 0, .quiet_client = 0, .quiet_network = 0});
  for (const char* addr : {"127.0.1.1", "127.0.1.1", "127.0.2.1", "127.0.2.1"}) {
    ASSERT_TRUE(places.Enter(peerOf(addr), seat(true, 1)));
  }
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.1"), seat(true, 2)));
  EXPECT_FALSE(places.Enter(peerOf("127.0.2.1"), seat(true, 2)));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_TRUE(places.Enter(peerOf("127.0.3.1"), seat(true, 2)));
  EXPECT_EQ(evicted_.size(), 1u);
}

// Within one /24, an address makes room only from an address holding more
// than it would.
TEST_F(Places, WithinANetworkTheAddressHoldingMostMakesRoom) {
  connectionPlaces places(
      {.total = 3, .per_client = 3, .per_network = 4, .kept = 0, .quiet_client = 0, .quiet_network = 0});
  for (const char* addr : {"127.0.1.1", "127.0.1.1", "127.0.1.2"})
    ASSERT_TRUE(places.Enter(peerOf(addr), seat(true, 1)));
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.2"), seat(true, 2)));
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.1"), seat(true, 2)));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_TRUE(places.Enter(peerOf("127.0.1.9"), seat(true, 2)));
  ASSERT_EQ(evicted_.size(), 1u);
  EXPECT_TRUE(evicted_[0] == seats_[0].get() || evicted_[0] == seats_[1].get()) << "one of 127.0.1.1's";
}

}  // namespace
}  // namespace zk::httpd
