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

class clientShare {
 public:
  clientShare(std::uint64_t total, std::uint64_t per_client) : total_(total), per_client_(per_client) {}
  clientShare(const clientShare&) = delete;
  clientShare& operator=(const clientShare&) = delete;

  // Takes n for client; false, taking nothing, when that would pass the
  // client's share or the total.
  bool Take(const std::string& client, std::uint64_t n);
  // Gives back what Take took; more than the client holds is ignored.
  void Give(const std::string& client, std::uint64_t n);
  std::uint64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t total_, per_client_;
  std::mutex mu_;  // guards by_client_ and the changes of held_
  std::unordered_map<std::string, std::uint64_t> by_client_;
  std::atomic<std::uint64_t> held_{0};
};

// What one request took of a share, given back when let go. The share must
// outlive it.
class shareLease {
 public:
  shareLease() = default;
  // Empty when the share cannot give n.
  shareLease(clientShare& share, const std::string& client, std::uint64_t n);
  ~shareLease() { Release(); }
  shareLease(shareLease&& o) noexcept { *this = std::move(o); }
  shareLease& operator=(shareLease&& o) noexcept;
  shareLease(const shareLease&) = delete;
  shareLease& operator=(const shareLease&) = delete;

  explicit operator bool() const { return share_ != nullptr; }
  void Release();

 private:
  clientShare* share_ = nullptr;
  std::string client_;
  std::uint64_t n_ = 0;
};

}  // namespace zk::httpd
