#include <algorithm>
#include <limits>
#include <vector>

#include "base/netaddr.h"
#include "httpd/places_internal.h"
#include "httpd/server.h"

namespace zk::httpd {

namespace {

// One /24 is what a small site or a hosting customer is handed, as a /56
// is for IPv6: addresses side by side in it are most likely one holder.
constexpr int kIPv4NetworkBits = 24;
constexpr int kIPv6NetworkBits = 56;

}  // namespace

std::string clientOf(const std::string& addr) { return base::ClientNetwork(addr).value_or(addr); }

ShareKey peerOf(const std::string& addr) {
  ShareKey key{clientOf(addr), ""};
  auto ip = base::ParseIP(addr, base::IPSpelling::Plain);
  if (!ip) {
    key.Group = key.Owner;
    return key;
  }
  const int bits = ip->IsV4() ? 96 + kIPv4NetworkBits : kIPv6NetworkBits;
  std::fill(ip->Bytes.begin() + bits / 8, ip->Bytes.end(), 0);
  key.Group = ip->String() + "/" + std::to_string(ip->IsV4() ? kIPv4NetworkBits : kIPv6NetworkBits);
  return key;
}

ShareLimits connectionPlaces::keptLimits(std::uint64_t total) {
  return {.Total = total / 2, .PerOwner = total / 8, .Kept = total / 8, .QuietOwner = kConnectionsQuiet};
}

void connectionPlaces::Resize(std::size_t total) {
  std::lock_guard lock(mu_);
  kept_.SetLimits(keptLimits(total));
  ShareLimits l = share_.Limits();
  l.Total = total;
  l.Kept = std::min<std::uint64_t>(l.Kept, total / 8);
  l.PerGroup = std::min<std::uint64_t>(l.PerGroup, total);
  l.PerOwner = std::min(l.PerOwner, l.PerGroup);
  share_.SetLimits(l);
}

std::size_t connectionPlaces::Total() const { return static_cast<std::size_t>(share_.Limits().Total); }

// One place for who, made by sending another connection away when places
// are short but who's own shares are not full.
bool connectionPlaces::take(const ShareKey& who, std::shared_ptr<connSeat>& leaving) {
  ShareVerdict v = share_.Take(who, 1);
  if (v == ShareVerdict::Taken) return true;
  if (v == ShareVerdict::OwnerFull) return false;
  const ShareLimits l = share_.Limits();
  const Share::Holding mine = share_.Holds(who);
  if (mine.Group >= l.PerGroup) {
    // The network's own share is full: one of its other addresses, holding
    // more, makes room.
    auto own = networks_.find(who.Group);
    if (own == networks_.end() || !(leaving = pick(own, &who))) return false;
  } else if (!(leaving = makeRoom(who))) {
    return false;
  }
  return share_.TakeFreed(who, 1) == ShareVerdict::Taken;
}

bool connectionPlaces::Enter(const ShareKey& who, const std::shared_ptr<connSeat>& seat) {
  std::shared_ptr<connSeat> leaving;
  {
    std::lock_guard lock(mu_);
    if (!take(who, leaving)) return false;
    network& net = networks_[who.Group];
    ++net.held;
    seat->places = 1;
    net.clients[who.Owner].emplace(seat.get(), seat);
  }
  if (leaving && leaving->evict) leaving->evict();
  return true;
}

bool connectionPlaces::Widen(const ShareKey& who, const connSeat* seat) {
  std::shared_ptr<connSeat> leaving;
  {
    std::lock_guard lock(mu_);
    auto registered = [&]() -> connSeat* {
      auto net = networks_.find(who.Group);
      if (net == networks_.end()) return nullptr;
      auto client = net->second.clients.find(who.Owner);
      if (client == net->second.clients.end()) return nullptr;
      auto it = client->second.find(seat);
      return it == client->second.end() ? nullptr : it->second.get();
    };
    if (!registered() || !take(who, leaving)) return false;
    // Making room never sends the seat itself away, but may drop other
    // networks from the map.
    ++networks_[who.Group].held;
    ++registered()->places;
  }
  if (leaving && leaving->evict) leaving->evict();
  return true;
}

void connectionPlaces::Narrow(const ShareKey& who, const connSeat* seat) {
  std::lock_guard lock(mu_);
  auto net = networks_.find(who.Group);
  if (net == networks_.end()) return;
  auto client = net->second.clients.find(who.Owner);
  if (client == net->second.clients.end()) return;
  auto it = client->second.find(seat);
  if (it == client->second.end() || it->second->places <= 1) return;
  --it->second->places;
  --net->second.held;
  share_.Give(who, 1);
}

// The connection that made no progress longest in the fullest network that
// holds more than the newcomer's would with it; else, within the newcomer's
// own network, the one of its addresses holding more than the newcomer
// would. Networks (and addresses) of equal holdings do not take places from
// each other in turn.
std::shared_ptr<connSeat> connectionPlaces::makeRoom(const ShareKey& who) {
  const std::uint64_t mine = share_.Holds(who).Group;
  std::vector<std::unordered_map<std::string, network>::iterator> fuller;
  for (auto it = networks_.begin(); it != networks_.end(); ++it) {
    if (it->first != who.Group && it->second.held > mine + 1) fuller.push_back(it);
  }
  // Fullest first; sorted once, since a network with nothing to send away
  // is passed over on every newcomer's turn while places stay short.
  std::sort(fuller.begin(), fuller.end(), [](const auto& a, const auto& b) { return a->second.held > b->second.held; });
  for (auto net : fuller) {
    if (auto seat = pick(net, nullptr)) return seat;
  }
  auto own = networks_.find(who.Group);
  return own == networks_.end() ? nullptr : pick(own, &who);
}

// In net, the connection waiting for a header longest, else the one whose
// reader has taken nothing of its answer longest, else the one whose body
// began longest ago; beside: only among the addresses holding more than it
// would with one more.
std::shared_ptr<connSeat> connectionPlaces::pick(std::unordered_map<std::string, network>::iterator net,
                                                 const ShareKey* beside) {
  std::size_t mine = 0;
  if (beside) {
    auto own = net->second.clients.find(beside->Owner);
    if (own != net->second.clients.end()) {
      for (const auto& [raw, seat] : own->second) mine += seat->places;
    }
  }
  std::shared_ptr<connSeat> best;
  int best_rank = 0;
  std::int64_t best_since = std::numeric_limits<std::int64_t>::max();
  std::string best_client;
  for (auto& [client, seats] : net->second.clients) {
    if (beside) {
      if (client == beside->Owner) continue;
      std::size_t holds = 0;
      for (const auto& [raw, seat] : seats) holds += seat->places;
      if (holds <= mine + 1) continue;
    }
    for (auto& [raw, seat] : seats) {
      const standing now = seat->now.load();
      if (now == standing::working || seat->leaving.load()) continue;
      const int rank = static_cast<int>(now);
      const std::int64_t since = seat->since.load();
      if (!best || rank < best_rank || (rank == best_rank && since < best_since)) {
        best = seat;
        best_rank = rank;
        best_since = since;
        best_client = client;
      }
    }
  }
  if (!best) return nullptr;
  best->leaving.store(true);
  remove(net->first, best_client, best.get());
  return best;
}

void connectionPlaces::remove(const std::string& network_key, const std::string& client_key, const connSeat* seat) {
  auto net = networks_.find(network_key);
  if (net == networks_.end()) return;
  auto client = net->second.clients.find(client_key);
  if (client == net->second.clients.end()) return;
  auto it = client->second.find(seat);
  if (it == client->second.end()) return;
  std::shared_ptr<connSeat> gone = std::move(it->second);
  client->second.erase(it);
  share_.Give({client_key, network_key}, gone->places);
  net->second.held -= std::min(net->second.held, gone->places);
  gone->places = 0;
  if (client->second.empty()) net->second.clients.erase(client);
  if (net->second.clients.empty()) networks_.erase(net);
}

void connectionPlaces::Leave(const ShareKey& who, const connSeat* seat) {
  std::lock_guard lock(mu_);
  remove(who.Group, who.Owner, seat);
}

}  // namespace zk::httpd
