// The shares clients hold: what a quiet caller still finds when others hold
// the rest, judged per owner and per wider group, and the connection
// places, where a newcomer takes the place of a connection that waits on
// nothing but its client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpd/places_internal.h"
#include "httpd/share.h"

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
    const ShareKey key = peerOf(c.addr);
    EXPECT_EQ(key.Owner, c.client);
    EXPECT_EQ(key.Group, c.network);
  }
}

// 100 in all, 40 an owner, 60 a group; the last 20 only for a known taker
// whose owner holds at most 4 and whose group at most 8 once it has taken.
TEST(Share, EachShareAndTheKeptPart) {
  const ShareLimits limits{.Total = 100, .PerOwner = 40, .PerGroup = 60, .Kept = 20, .QuietOwner = 4, .QuietGroup = 8};
  struct Take {
    ShareKey who;
    std::uint64_t n;
  };
  struct Case {
    std::string name;
    std::vector<Take> before;
    Take take;
    bool known;
    ShareVerdict want;
  };
  const std::vector<Take> eighty = {{{"a", "g1"}, 40}, {{"b", "g2"}, 40}};  // the rest is the kept part
  auto with = [&](std::vector<Take> more) {
    std::vector<Take> out = eighty;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"within every share", {}, {{"a", "g1"}, 40}, false, ShareVerdict::Taken},
      {"past its owner's share", {{{"a", "g1"}, 40}}, {{"a", "g1"}, 1}, true, ShareVerdict::OwnerFull},
      {"past its group's share",
       {{{"a", "g1"}, 40}, {{"b", "g1"}, 20}},
       {{"c", "g1"}, 1},
       true,
       ShareVerdict::GroupFull},
      {"past the whole",
       with({{{"c1", "g3"}, 4}, {{"c2", "g4"}, 4}, {{"c3", "g5"}, 4}, {{"c4", "g6"}, 4}, {{"c5", "g7"}, 4}}),
       {{"d", "g8"}, 1},
       true,
       ShareVerdict::Full},
      {"the kept part to a known quiet taker", eighty, {{"d", "g4"}, 4}, true, ShareVerdict::Taken},
      {"not to a taker nobody checked", eighty, {{"d", "g4"}, 1}, false, ShareVerdict::Full},
      {"not to an owner past quiet", eighty, {{"d", "g4"}, 5}, true, ShareVerdict::Full},
      {"not to a taker of a busy group", eighty, {{"e", "g1"}, 1}, true, ShareVerdict::GroupFull},
      {"not beside quiet owners of its group",
       with({{{"x1", "g3"}, 4}, {{"x2", "g3"}, 4}}),
       {{"x3", "g3"}, 1},
       true,
       ShareVerdict::GroupFull},
      {"an empty owner and group: only the whole judges", {{{"", ""}, 60}}, {{"", ""}, 30}, true, ShareVerdict::Taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Share share(limits);
    std::uint64_t held = 0;
    for (const Take& t : c.before) {
      ASSERT_EQ(share.Take(t.who, t.n), ShareVerdict::Taken);
      held += t.n;
    }
    EXPECT_EQ(share.Take(c.take.who, c.take.n, c.known), c.want);
    EXPECT_EQ(share.Held(), held + (c.want == ShareVerdict::Taken ? c.take.n : 0)) << "a refusal takes nothing";
  }
}

// Where a group is a network, the kept part goes to an owner holding none
// whoever holds the rest of its group, and only while it holds none.
TEST(Share, AnOwnerHoldingNoneIsQuietWhateverItsNetworkHolds) {
  Share share({.Total = 10, .Kept = 4, .QuietOwner = 2, .QuietGroup = 2, .NewOwnerQuiet = true});
  ASSERT_EQ(share.Take({"a", "net"}, 6), ShareVerdict::Taken);
  EXPECT_EQ(share.Take({"a", "net"}, 1), ShareVerdict::GroupFull) << "holds some, in a busy network";
  EXPECT_EQ(share.Take({"b", "net"}, 3), ShareVerdict::GroupFull) << "more than a quiet owner takes";
  EXPECT_EQ(share.Take({"b", "net"}, 1, false), ShareVerdict::Full) << "nobody checked it";
  ASSERT_EQ(share.Take({"b", "net"}, 2), ShareVerdict::Taken);
  EXPECT_EQ(share.Take({"b", "net"}, 1), ShareVerdict::GroupFull) << "no longer holding none";
}

TEST(Share, AFreedPlaceIsNotJudgedForQuietAndRefusalsMapToStatuses) {
  Share share({.Total = 4, .PerOwner = 4, .Kept = 2, .QuietOwner = 1});
  ASSERT_EQ(share.Take({"busy", "g"}, 2), ShareVerdict::Taken);
  EXPECT_EQ(share.Take({"busy", "g"}, 1), ShareVerdict::Full) << "only the kept part is left";
  share.Give({"other", "g"}, 1);  // holds nothing: gives nothing back
  EXPECT_EQ(share.Held(), 2u);
  EXPECT_EQ(share.TakeFreed({"busy", "g"}, 1), ShareVerdict::Taken);
  EXPECT_EQ(share.Holds({"busy", "g"}).Owner, 3u);

  EXPECT_EQ(RefusalStatus(ShareVerdict::OwnerFull), 429);
  EXPECT_EQ(RefusalStatus(ShareVerdict::GroupFull), 429);
  EXPECT_EQ(RefusalStatus(ShareVerdict::Full), 503);
}

// One part larger than an owner's share goes to an owner holding nothing
// else, counted whole against the total and its kept part.
TEST(SharePlace, AloneAPartPassesTheSharesButNotTheWhole) {
  Share share({.Total = 10, .PerOwner = 2, .PerGroup = 2, .Kept = 2, .QuietOwner = 1});
  SharePlace big, beside, other, fits, quiet;
  ASSERT_EQ(big.Hold(share, {"a", "g"}, 6, true, true), ShareVerdict::Taken);
  EXPECT_EQ(big.Hold(share, {"a", "g"}, 7, true, true), ShareVerdict::Taken) << "it grows while it is alone";
  EXPECT_EQ(beside.Hold(share, {"a", "g"}, 1, true, true), ShareVerdict::OwnerFull) << "not beside another";
  EXPECT_EQ(other.Hold(share, {"b", "h"}, 4, true, true), ShareVerdict::Full) << "past the whole";
  EXPECT_EQ(fits.Hold(share, {"b", "h"}, 1, true, true), ShareVerdict::Taken);
  EXPECT_EQ(quiet.Hold(share, {"c", "h"}, 1, false, true), ShareVerdict::Full) << "the kept part";
  EXPECT_EQ(quiet.Hold(share, {"c", "h"}, 1, true, true), ShareVerdict::Taken);
  EXPECT_EQ(share.Held(), 9u);
}

TEST(SharePlace, HoldsGrowsShrinksAndGivesBackWhenLetGo) {
  Share share({.Total = 10, .PerOwner = 6});
  const ShareKey who{"a", "g"};
  {
    SharePlace place;
    EXPECT_FALSE(place);
    ASSERT_EQ(place.Hold(share, who, 4), ShareVerdict::Taken);
    EXPECT_EQ(share.Held(), 4u);
    EXPECT_EQ(place.Hold(share, who, 7), ShareVerdict::OwnerFull);
    EXPECT_EQ(place.Holds(), 4u) << "a refusal keeps what it held";
    ASSERT_EQ(place.Hold(share, who, 1), ShareVerdict::Taken);
    EXPECT_EQ(share.Held(), 1u);
    SharePlace moved = std::move(place);
    EXPECT_FALSE(place);
    EXPECT_EQ(moved.Holds(), 1u);
    SharePlace refused;
    EXPECT_EQ(refused.Hold(share, who, 6), ShareVerdict::OwnerFull);
    EXPECT_FALSE(refused) << "an empty place refused stays unbound";
  }
  EXPECT_EQ(share.Held(), 0u);
}

class Places : public ::testing::Test {
 protected:
  // A seat that counts the times it is told to leave.
  std::shared_ptr<connSeat> seat(standing now, std::int64_t since) {
    auto s = std::make_shared<connSeat>();
    s->now = now;
    s->since = since;
    s->evict = [this, raw = s.get()] { evicted_.push_back(raw); };
    seats_.push_back(s);
    return s;
  }
  std::vector<const connSeat*> evicted_;
  std::vector<std::shared_ptr<connSeat>> seats_;
};

TEST_F(Places, AQuietNewcomerGetsTheKeptPartThenAPlaceOfTheFullestNetwork) {
  connectionPlaces places({.Total = 10, .PerOwner = 10, .PerGroup = 10, .Kept = 2, .QuietOwner = 1, .QuietGroup = 2});
  // Two networks fill all but the kept part; the busier one holds a
  // waiting seat waiting since 5, the other ones waiting since 1.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(places.Enter(peerOf("127.0.1.1"), seat(i == 2 ? standing::waiting : standing::working, 5)));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(places.Enter(peerOf("127.0.2.1"), seat(standing::waiting, 1)));
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.1"), seat(standing::working, 0)))
      << "a busy client stops short of the kept part";
  ASSERT_TRUE(places.Enter(peerOf("127.0.3.1"), seat(standing::working, 0)));
  ASSERT_TRUE(places.Enter(peerOf("127.0.4.1"), seat(standing::working, 0)));
  EXPECT_EQ(places.Held(), 10u);
  EXPECT_TRUE(evicted_.empty());

  // Full: a newcomer takes the place of the waiting seat of the fullest
  // network, not of the seat waiting longer in a network holding less.
  const connSeat* waiting_of_fullest = seats_[2].get();
  ASSERT_TRUE(places.Enter(peerOf("127.0.5.1"), seat(standing::working, 0)));
  ASSERT_EQ(evicted_.size(), 1u);
  EXPECT_EQ(evicted_[0], waiting_of_fullest);
  EXPECT_EQ(places.Held(), 10u);
  places.Leave(peerOf("127.0.1.1"), waiting_of_fullest);  // its close, later: its place was given already
  EXPECT_EQ(places.Held(), 10u);
}

// Full places, a network of four seats and one of two, and a newcomer from
// a network holding none: which seat makes room for it.
TEST_F(Places, TheOneThatMadeNoProgressLongestMakesRoomAHeaderFirstABodyLast) {
  struct Case {
    std::string name;
    std::vector<std::pair<standing, std::int64_t>> fullest;
    std::vector<std::pair<standing, std::int64_t>> next;
    int evicted;  // index among the six seats; -1: none, and the newcomer is refused
  };
  using enum standing;
  const std::vector<Case> cases = {
      {"a header before an unread answer, however older",
       {{working, 1}, {unread, 1}, {waiting, 5}, {working, 1}},
       {{waiting, 0}, {waiting, 0}},
       2},
      {"the header waiting longest",
       {{waiting, 5}, {waiting, 3}, {waiting, 4}, {working, 1}},
       {{waiting, 0}, {waiting, 0}},
       1},
      {"the answer untaken longest",
       {{unread, 5}, {working, 1}, {unread, 3}, {unread, 4}},
       {{waiting, 0}, {waiting, 0}},
       2},
      {"a header before a checked caller's connection beyond its share",
       {{idle, 1}, {waiting, 5}, {working, 1}, {working, 1}},
       {{waiting, 0}, {waiting, 0}},
       1},
      {"a checked caller's connection beyond its share before an unread answer",
       {{unread, 1}, {idle, 5}, {working, 1}, {working, 1}},
       {{waiting, 0}, {waiting, 0}},
       1},
      {"an unread answer before a body arriving, however older",
       {{arriving, 1}, {unread, 5}, {working, 1}, {working, 1}},
       {{waiting, 0}, {waiting, 0}},
       1},
      {"the body begun longest ago",
       {{arriving, 5}, {arriving, 3}, {working, 1}, {working, 1}},
       {{waiting, 0}, {waiting, 0}},
       1},
      {"nothing there to send away: the next fullest network",
       {{working, 1}, {working, 1}, {working, 1}, {working, 1}},
       {{working, 0}, {unread, 7}},
       5},
      {"nothing anywhere", {{working, 1}, {working, 1}, {working, 1}, {working, 1}}, {{working, 0}, {working, 0}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seats_.clear();
    evicted_.clear();
    connectionPlaces places({.Total = 6, .PerOwner = 6, .PerGroup = 6});
    for (const auto& [now, since] : c.fullest) ASSERT_TRUE(places.Enter(peerOf("127.0.1.1"), seat(now, since)));
    for (const auto& [now, since] : c.next) ASSERT_TRUE(places.Enter(peerOf("127.0.2.1"), seat(now, since)));
    EXPECT_EQ(places.Enter(peerOf("127.0.9.1"), seat(working, 9)), c.evicted >= 0);
    if (c.evicted < 0) {
      EXPECT_TRUE(evicted_.empty());
    } else {
      ASSERT_EQ(evicted_.size(), 1u);
      EXPECT_EQ(evicted_[0], seats_[static_cast<std::size_t>(c.evicted)].get());
    }
    EXPECT_EQ(places.Held(), 6u);
  }
}

TEST_F(Places, NetworksHoldingAsMuchTakeNoPlaceFromEachOther) {
  connectionPlaces places({.Total = 4, .PerOwner = 4, .PerGroup = 4});
  for (const char* addr : {"127.0.1.1", "127.0.1.1", "127.0.2.1", "127.0.2.1"}) {
    ASSERT_TRUE(places.Enter(peerOf(addr), seat(standing::waiting, 1)));
  }
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.1"), seat(standing::waiting, 2)));
  EXPECT_FALSE(places.Enter(peerOf("127.0.2.1"), seat(standing::waiting, 2)));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_TRUE(places.Enter(peerOf("127.0.3.1"), seat(standing::waiting, 2)));
  EXPECT_EQ(evicted_.size(), 1u);
}

// Within one /24, an address makes room only from an address holding more
// than it would.
TEST_F(Places, WithinANetworkTheAddressHoldingMostMakesRoom) {
  connectionPlaces places({.Total = 3, .PerOwner = 3, .PerGroup = 4});
  for (const char* addr : {"127.0.1.1", "127.0.1.1", "127.0.1.2"}) {
    ASSERT_TRUE(places.Enter(peerOf(addr), seat(standing::waiting, 1)));
  }
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.2"), seat(standing::waiting, 2)));
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.1"), seat(standing::waiting, 2)));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_TRUE(places.Enter(peerOf("127.0.1.9"), seat(standing::waiting, 2)));
  ASSERT_EQ(evicted_.size(), 1u);
  EXPECT_TRUE(evicted_[0] == seats_[0].get() || evicted_[0] == seats_[1].get()) << "one of 127.0.1.1's";
}

// The network's own share full, with places to spare: a newcomer holding
// none takes the place of an address holding more, until every address
// holds as much; one that never waits is never the one.
TEST_F(Places, ANewcomerToAFullNetworkTakesThePlaceOfANeighbour) {
  connectionPlaces places({.Total = 20, .PerOwner = 4, .PerGroup = 4});
  ASSERT_TRUE(places.Enter(peerOf("127.0.1.2"), seat(standing::working, 1)));
  ASSERT_TRUE(places.Enter(peerOf("127.0.1.2"), seat(standing::working, 1)));
  ASSERT_TRUE(places.Enter(peerOf("127.0.1.3"), seat(standing::waiting, 2)));
  ASSERT_TRUE(places.Enter(peerOf("127.0.1.3"), seat(standing::waiting, 1)));
  ASSERT_TRUE(places.Enter(peerOf("127.0.1.1"), seat(standing::working, 9)));
  ASSERT_EQ(evicted_.size(), 1u);
  EXPECT_EQ(evicted_[0], seats_[3].get()) << "the one of 127.0.1.3 waiting longest";
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.4"), seat(standing::working, 9)))
      << "127.0.1.2 holds more, but never waits";
  EXPECT_FALSE(places.Enter(peerOf("127.0.1.3"), seat(standing::working, 9))) << "no address holds more than two";
  EXPECT_EQ(places.Held(), 4u);
  EXPECT_EQ(evicted_.size(), 1u);
}

// A connection sending a file holds two places: the file's is taken from a
// network holding more, given back when the file is done, and both are
// free when the connection is sent away.
TEST_F(Places, AnOpenFileIsAPlaceOfItsOwn) {
  connectionPlaces places({.Total = 4, .PerOwner = 4, .PerGroup = 4});
  auto sender = seat(standing::working, 1);
  ASSERT_TRUE(places.Enter(peerOf("127.0.1.1"), sender));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(places.Enter(peerOf("127.0.2.1"), seat(standing::unread, 1 + i)));
  ASSERT_TRUE(places.Widen(peerOf("127.0.1.1"), sender.get()));
  ASSERT_EQ(evicted_.size(), 1u) << "full: the unread answer of the fuller network made room";
  EXPECT_EQ(evicted_[0], seats_[1].get());
  EXPECT_EQ(places.Held(), 4u);
  EXPECT_FALSE(places.Widen(peerOf("127.0.1.1"), sender.get())) << "now as full as the other: no room";
  places.Narrow(peerOf("127.0.1.1"), sender.get());
  EXPECT_EQ(places.Held(), 3u);

  ASSERT_TRUE(places.Widen(peerOf("127.0.1.1"), sender.get()));
  places.Leave(peerOf("127.0.2.1"), seats_[2].get());
  ASSERT_TRUE(places.Enter(peerOf("127.0.3.1"), seat(standing::working, 9)));
  sender->now = standing::unread;
  // Full, and the sender's network the fullest, with its two places.
  ASSERT_TRUE(places.Enter(peerOf("127.0.9.1"), seat(standing::working, 9)));
  ASSERT_EQ(evicted_.size(), 2u);
  EXPECT_EQ(evicted_[1], sender.get());
  EXPECT_EQ(places.Held(), 3u) << "both its places are free";
  EXPECT_FALSE(places.Widen(peerOf("127.0.1.1"), sender.get())) << "a seat sent away widens no more";
}

}  // namespace
}  // namespace zk::httpd
