#include "httpd/share_internal.h"

#include <algorithm>

#include "base/netaddr.h"

namespace zk::httpd {

std::string clientOf(const std::string& addr) { return base::ClientNetwork(addr).value_or(addr); }

bool clientShare::Take(const std::string& client, std::uint64_t n) {
  std::lock_guard lock(mu_);
  const std::uint64_t held = held_.load(std::memory_order_relaxed);
  if (n > total_ || held > total_ - n) return false;
  auto it = by_client_.find(client);
  const std::uint64_t mine = it == by_client_.end() ? 0 : it->second;
  if (n > per_client_ || mine > per_client_ - n) return false;
  if (total_ - held - n < kept_ && mine + n > quiet_) return false;
  if (it == by_client_.end()) it = by_client_.emplace(client, 0).first;
  it->second += n;
  held_.store(held + n, std::memory_order_relaxed);
  return true;
}

void clientShare::Give(const std::string& client, std::uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = by_client_.find(client);
  if (it == by_client_.end()) return;
  n = std::min(n, it->second);
  if ((it->second -= n) == 0) by_client_.erase(it);
  held_.store(held_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

shareLease::shareLease(clientShare& share, const std::string& client, std::uint64_t n) {
  if (!Hold(share, client, n)) Release();
}

shareLease& shareLease::operator=(shareLease&& o) noexcept {
  if (this == &o) return *this;
  Release();
  share_ = o.share_;
  client_ = std::move(o.client_);
  n_ = o.n_;
  o.share_ = nullptr;
  o.n_ = 0;
  return *this;
}

bool shareLease::Hold(clientShare& share, const std::string& client, std::uint64_t n) {
  if (share_ && (share_ != &share || client_ != client)) Release();
  if (!share_) {
    share_ = &share;
    client_ = client;
  }
  if (n > n_) {
    if (!share.Take(client, n - n_)) return false;
  } else if (n < n_) {
    share.Give(client, n_ - n);
  }
  n_ = n;
  return true;
}

void shareLease::Release() {
  if (!share_) return;
  if (n_ > 0) share_->Give(client_, n_);
  share_ = nullptr;
  n_ = 0;
}

}  // namespace zk::httpd
