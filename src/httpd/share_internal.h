// What clients hold of a bounded resource (connections, body bytes read
// ahead of their handler, handlers waiting on a body), counted per client
// network and in total, so that one network cannot take all of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zk::httpd {

// The client a peer address counts as: its network (base::ClientNetwork),
// so that an IPv6 client spreading over the addresses of its /64 is still
// one. An address that does not parse counts as itself.
std::string clientOf(const std::string& addr);

// Whom a peer counts as: its client, and the wider network around it (an
// IPv4 /24, an IPv6 /56), so that many addresses side by side, each holding
// little, are judged together too.
struct peerKey {
  std::string client;
  std::string network;
};
peerKey peerOf(const std::string& addr);

class clientShare {
 public:
  // The last `kept` of the total go only to a known caller whose client and
  // wider network each hold at most `quiet` once it has taken them: networks
  // that fill their shares side by side stop short of the total, and a
  // checked caller from a network holding little still finds room.
  clientShare(std::uint64_t total, std::uint64_t per_client, std::uint64_t kept = 0, std::uint64_t quiet = 0)
      : total_(total), per_client_(per_client), kept_(kept), quiet_(quiet) {}
  clientShare(const clientShare&) = delete;
  clientShare& operator=(const clientShare&) = delete;

  // Takes n for who; false, taking nothing, when that would pass the
  // client's share or the total, or reach into the kept part for a caller
  // not known or holding more than quiet.
  bool Take(const peerKey& who, std::uint64_t n, bool known = true);
  // Gives back what Take took; more than the client holds is ignored.
  void Give(const peerKey& who, std::uint64_t n);
  std::uint64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t total_, per_client_, kept_, quiet_;
  std::mutex mu_;  // guards by_client_, by_network_ and the changes of held_
  std::unordered_map<std::string, std::uint64_t> by_client_;
  std::unordered_map<std::string, std::uint64_t> by_network_;
  std::atomic<std::uint64_t> held_{0};
};

// What one request holds of a share, given back when let go. The share must
// outlive it.
class shareLease {
 public:
  shareLease() = default;
  // Empty when the share cannot give n.
  shareLease(clientShare& share, const peerKey& who, std::uint64_t n, bool known = true);
  ~shareLease() { Release(); }
  shareLease(shareLease&& o) noexcept { *this = std::move(o); }
  shareLease& operator=(shareLease&& o) noexcept;
  shareLease(const shareLease&) = delete;
  shareLease& operator=(const shareLease&) = delete;

  explicit operator bool() const { return share_ != nullptr; }
  // Makes what this lease holds n, of share for who, taking or giving back
  // the difference as it grows or shrinks (an empty lease is bound to
  // them). False, holding what it held, when the share cannot give more.
  bool Hold(clientShare& share, const peerKey& who, std::uint64_t n, bool known = true);
  std::uint64_t Holds() const { return n_; }
  void Release();

 private:
  clientShare* share_ = nullptr;
  peerKey who_;
  std::uint64_t n_ = 0;
};

}  // namespace zk::httpd
