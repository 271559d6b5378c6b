// Connection places: every connection is a descriptor, so they are counted
// per client, per wider network and in total, with the last places kept for
// networks holding few; when places run short, a newcomer from a network
// holding fewer takes the place of the connection idle longest in the
// fullest network, so that many idle connections cannot shut others out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "httpd/share_internal.h"

namespace zk::httpd {

// What the places see of one connection.
struct connSeat {
  std::atomic<bool> idle{false};            // waiting for its next request
  std::atomic<std::int64_t> idle_since{0};  // steady-clock ticks
  std::atomic<bool> leaving{false};         // its place went to a newcomer
  std::function<void()> evict;              // asks the connection to close; set before it enters
};

struct connShares {
  std::size_t total = 0;
  std::size_t per_client = 0;
  std::size_t per_network = 0;
  std::size_t kept = 0;           // the last places, for a quiet newcomer only
  std::size_t quiet_client = 0;   // what a client may hold and still be quiet
  std::size_t quiet_network = 0;  // and its wider network
};

class connectionPlaces {
 public:
  explicit connectionPlaces(connShares shares) : shares_(shares) {}
  connectionPlaces(const connectionPlaces&) = delete;
  connectionPlaces& operator=(const connectionPlaces&) = delete;

  // Sets the total (the shares shrink with it) before serving.
  void Resize(std::size_t total);
  std::size_t Total() const;
  // A place for seat, a connection of who; false, holding nothing, when
  // who's own share is full, or places are short and no idle connection of
  // a network holding more can make room (it is told to leave).
  bool Enter(const peerKey& who, const std::shared_ptr<connSeat>& seat);
  // The seat's place is free again; nothing when it left for a newcomer.
  void Leave(const peerKey& who, const connSeat* seat);
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  struct network {
    std::size_t held = 0;
    std::unordered_map<std::string, std::unordered_map<const connSeat*, std::shared_ptr<connSeat>>> clients;
  };
  std::shared_ptr<connSeat> makeRoom(const peerKey& who, std::size_t client_holds, std::size_t network_holds);
  void remove(const std::string& network_key, const std::string& client_key, const connSeat* seat);

  connShares shares_;
  mutable std::mutex mu_;  // guards shares_, networks_ and the changes of held_
  std::unordered_map<std::string, network> networks_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace zk::httpd
