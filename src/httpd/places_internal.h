// Connection places: every descriptor a connection holds (its socket, and
// the open file an answer is sent from) is one place of a share counted per
// client and per wider network, with the last places kept for quiet
// newcomers. When places run short, a newcomer from a network holding fewer
// takes the place of the connection in the fullest network that has made no
// progress longest, so that connections that wait on nothing but their
// client cannot shut others out: one waiting for a header, else a checked
// caller's kept-alive one beyond its share, else one whose reader takes
// nothing of its answer, else one whose body is still coming. A newcomer
// whose own network's share is full takes the place of a neighbour in it
// holding more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "httpd/share.h"

namespace zk::httpd {

// The client a peer address counts as: its network (base::ClientNetwork),
// so that an IPv6 client spreading over the addresses of its /64 is still
// one. An address that does not parse counts as itself.
std::string clientOf(const std::string& addr);

// Whom a peer counts as: its client, and the wider network around it (an
// IPv4 /24, an IPv6 /56), so that many addresses side by side, each holding
// little, are judged together too.
ShareKey peerOf(const std::string& addr);

// What a connection is doing, as the places see it.
enum class standing : std::uint8_t {
  working,   // a handler runs, or a checked caller's stream or kept-alive connection within its share waits: never
             // made to leave
  waiting,   // for a header, nothing or part of it come: made to leave first
  idle,      // a checked caller's kept-alive connection beyond its share: made to leave next
  unread,    // its answer waits for a reader that does not take it: made to leave after
  arriving,  // a body comes before its handler runs (or after it, to be dropped): made to leave last
};

// What the places see of one connection.
struct connSeat {
  std::atomic<standing> now{standing::waiting};
  std::atomic<std::int64_t> since{0};  // steady-clock ticks: when it last made progress
  std::atomic<bool> leaving{false};    // its place went to a newcomer
  std::function<void()> evict;         // asks the connection to close; set before it enters
  std::size_t places = 0;              // under the places' lock: its socket, and an open file
};

class connectionPlaces {
 public:
  // Of total places, at most half stay for checked callers' kept-alive
  // connections, an eighth of them for one caller, and the last eighth for
  // a caller holding none or few: places enough always remain for
  // newcomers to take.
  static ShareLimits keptLimits(std::uint64_t total);

  // limits: per client (owner) and per wider network (group), the kept
  // part and what a quiet newcomer's client and network hold at most.
  explicit connectionPlaces(ShareLimits limits) : share_(limits), kept_(keptLimits(limits.Total)) {}
  connectionPlaces(const connectionPlaces&) = delete;
  connectionPlaces& operator=(const connectionPlaces&) = delete;

  // Sets the total (the shares shrink with it) before serving.
  void Resize(std::size_t total);
  std::size_t Total() const;
  // A place for seat, a connection of who; false, holding nothing, when
  // who's own shares are full, or places are short and no connection of a
  // network holding more can make room (it is told to leave).
  bool Enter(const ShareKey& who, const std::shared_ptr<connSeat>& seat);
  // One more place for seat, for a descriptor it holds beside its socket;
  // false, as Enter, when none can be had.
  bool Widen(const ShareKey& who, const connSeat* seat);
  // Gives that place back.
  void Narrow(const ShareKey& who, const connSeat* seat);
  // The seat's places are free again; nothing when it left for a newcomer.
  void Leave(const ShareKey& who, const connSeat* seat);
  std::size_t Held() const { return static_cast<std::size_t>(share_.Held()); }
  // The kept-alive connections of checked callers that stay whoever else
  // needs a place, one of this share each, keyed by caller: a caller
  // holding more than its share waits like any idle connection.
  Share& Kept() { return kept_; }

 private:
  struct network {
    std::size_t held = 0;  // its seats' places
    std::unordered_map<std::string, std::unordered_map<const connSeat*, std::shared_ptr<connSeat>>> clients;
  };
  bool take(const ShareKey& who, std::shared_ptr<connSeat>& leaving);
  std::shared_ptr<connSeat> makeRoom(const ShareKey& who);
  std::shared_ptr<connSeat> pick(std::unordered_map<std::string, network>::iterator net, const ShareKey* beside);
  void remove(const std::string& network_key, const std::string& client_key, const connSeat* seat);

  mutable std::mutex mu_;  // guards networks_ and the seats' places; taken before the share's
  Share share_;
  Share kept_;
  std::unordered_map<std::string, network> networks_;
};

}  // namespace zk::httpd
