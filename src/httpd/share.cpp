#include "httpd/share_internal.h"

#include <algorithm>

#include "base/netaddr.h"

namespace zk::httpd {

namespace {

// One /24 is what a small site or a hosting customer is handed, as a /56
// is for IPv6: addresses side by side in it are most likely one holder.
constexpr int kIPv4NetworkBits = 24;
constexpr int kIPv6NetworkBits = 56;

std::uint64_t heldBy(const std::unordered_map<std::string, std::uint64_t>& held, const std::string& who) {
  auto it = held.find(who);
  return it == held.end() ? 0 : it->second;
}

void giveBack(std::unordered_map<std::string, std::uint64_t>& held, const std::string& who, std::uint64_t n) {
  auto it = held.find(who);
  if (it == held.end()) return;
  if ((it->second -= std::min(n, it->second)) == 0) held.erase(it);
}

}  // namespace

std::string clientOf(const std::string& addr) { return base::ClientNetwork(addr).value_or(addr); }

peerKey peerOf(const std::string& addr) {
  peerKey key{clientOf(addr), ""};
  auto ip = base::ParseIP(addr, base::IPSpelling::Plain);
  if (!ip) {
    key.network = key.client;
    return key;
  }
  const int bits = ip->IsV4() ? 96 + kIPv4NetworkBits : kIPv6NetworkBits;
  std::fill(ip->Bytes.begin() + bits / 8, ip->Bytes.end(), 0);
  key.network = ip->String() + "/" + std::to_string(ip->IsV4() ? kIPv4NetworkBits : kIPv6NetworkBits);
  return key;
}

bool clientShare::Take(const peerKey& who, std::uint64_t n, bool known) {
  std::lock_guard lock(mu_);
  const std::uint64_t held = held_.load(std::memory_order_relaxed);
  if (n > total_ || held > total_ - n) return false;
  const std::uint64_t mine = heldBy(by_client_, who.client);
  if (n > per_client_ || mine > per_client_ - n) return false;
  if (total_ - held - n < kept_) {
    const std::uint64_t network = heldBy(by_network_, who.network);
    if (!known || mine + n > quiet_ || network + n > quiet_) return false;
  }
  by_client_[who.client] += n;
  by_network_[who.network] += n;
  held_.store(held + n, std::memory_order_relaxed);
  return true;
}

void clientShare::Give(const peerKey& who, std::uint64_t n) {
  std::lock_guard lock(mu_);
  n = std::min(n, heldBy(by_client_, who.client));
  if (n == 0) return;
  giveBack(by_client_, who.client, n);
  giveBack(by_network_, who.network, n);
  held_.store(held_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

shareLease::shareLease(clientShare& share, const peerKey& who, std::uint64_t n, bool known) {
  if (!Hold(share, who, n, known)) Release();
}

shareLease& shareLease::operator=(shareLease&& o) noexcept {
  if (this == &o) return *this;
  Release();
  share_ = o.share_;
  who_ = std::move(o.who_);
  n_ = o.n_;
  o.share_ = nullptr;
  o.n_ = 0;
  return *this;
}

bool shareLease::Hold(clientShare& share, const peerKey& who, std::uint64_t n, bool known) {
  if (share_ && (share_ != &share || who_.client != who.client || who_.network != who.network)) Release();
  if (!share_) {
    share_ = &share;
    who_ = who;
  }
  if (n > n_) {
    if (!share.Take(who, n - n_, known)) return false;
  } else if (n < n_) {
    share.Give(who, n_ - n);
  }
  n_ = n;
  return true;
}

void shareLease::Release() {
  if (!share_) return;
  if (n_ > 0) share_->Give(who_, n_);
  share_ = nullptr;
  n_ = 0;
}

}  // namespace zk::httpd
