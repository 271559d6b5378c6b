#include "httpd/places_internal.h"

#include <algorithm>
#include <limits>

namespace zk::httpd {

void connectionPlaces::Resize(std::size_t total) {
  std::lock_guard lock(mu_);
  shares_.total = total;
  shares_.kept = std::min(shares_.kept, total / 8);
  shares_.per_network = std::min(shares_.per_network, total);
  shares_.per_client = std::min(shares_.per_client, shares_.per_network);
}

std::size_t connectionPlaces::Total() const {
  std::lock_guard lock(mu_);
  return shares_.total;
}

bool connectionPlaces::Enter(const peerKey& who, const std::shared_ptr<connSeat>& seat) {
  std::shared_ptr<connSeat> leaving;
  {
    std::lock_guard lock(mu_);
    auto net_it = networks_.find(who.network);
    const std::size_t network_holds = net_it == networks_.end() ? 0 : net_it->second.held;
    std::size_t client_holds = 0;
    if (net_it != networks_.end()) {
      auto c = net_it->second.clients.find(who.client);
      if (c != net_it->second.clients.end()) client_holds = c->second.size();
    }
    if (client_holds >= shares_.per_client || network_holds >= shares_.per_network) return false;
    const std::size_t held = held_.load(std::memory_order_relaxed);
    const bool quiet = client_holds < shares_.quiet_client && network_holds < shares_.quiet_network;
    const bool room = held < shares_.total && (quiet || shares_.total - held > shares_.kept);
    if (!room && !(leaving = makeRoom(who, client_holds, network_holds))) return false;
    network& net = networks_[who.network];
    ++net.held;
    net.clients[who.client].emplace(seat.get(), seat);
    held_.store(held_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  if (leaving && leaving->evict) leaving->evict();
  return true;
}

// The connection idle longest in the fullest network, taken out of the
// count, when that network holds more than the newcomer's would with it;
// else, within the newcomer's own network, the one idle longest of its
// addresses holding more than the newcomer would. Networks (and addresses)
// of equal holdings do not take places from each other in turn.
std::shared_ptr<connSeat> connectionPlaces::makeRoom(const peerKey& who, std::size_t client_holds,
                                                     std::size_t network_holds) {
  auto fullest = networks_.end();
  for (auto it = networks_.begin(); it != networks_.end(); ++it) {
    if (fullest == networks_.end() || it->second.held > fullest->second.held) fullest = it;
  }
  auto pick = [&](std::unordered_map<std::string, network>::iterator net, bool own) -> std::shared_ptr<connSeat> {
    std::shared_ptr<connSeat> oldest;
    std::int64_t since = std::numeric_limits<std::int64_t>::max();
    std::string oldest_client;
    for (auto& [client, seats] : net->second.clients) {
      if (own && (client == who.client || seats.size() <= client_holds + 1)) continue;
      for (auto& [raw, seat] : seats) {
        if (!seat->idle.load() || seat->leaving.load()) continue;
        const std::int64_t at = seat->idle_since.load();
        if (at < since) {
          since = at;
          oldest = seat;
          oldest_client = client;
        }
      }
    }
    if (!oldest) return nullptr;
    oldest->leaving.store(true);
    remove(net->first, oldest_client, oldest.get());
    return oldest;
  };
  if (fullest != networks_.end() && fullest->first != who.network && fullest->second.held > network_holds + 1) {
    if (auto seat = pick(fullest, false)) return seat;
  }
  auto own = networks_.find(who.network);
  return own == networks_.end() ? nullptr : pick(own, true);
}

void connectionPlaces::remove(const std::string& network_key, const std::string& client_key, const connSeat* seat) {
  auto net = networks_.find(network_key);
  if (net == networks_.end()) return;
  auto client = net->second.clients.find(client_key);
  if (client == net->second.clients.end() || client->second.erase(seat) == 0) return;
  if (client->second.empty()) net->second.clients.erase(client);
  if (--net->second.held == 0) networks_.erase(net);
  held_.store(held_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void connectionPlaces::Leave(const peerKey& who, const connSeat* seat) {
  std::lock_guard lock(mu_);
  remove(who.network, who.client, seat);
}

}  // namespace zk::httpd
