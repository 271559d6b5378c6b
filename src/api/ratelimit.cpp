#include "api/ratelimit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "api/ratelimit_internal.h"
#include "base/digest.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "httpd/message.h"

namespace zk::api {

RateLimiter::RateLimiter(int64_t per_minute, const base::Clock& clock, std::size_t max_keys)
    : rate_per_sec_(static_cast<double>(per_minute) / 60.0),
      burst_(std::max(static_cast<double>(per_minute) / 6.0, 20.0)),
      max_keys_(max_keys),
      clock_(clock) {}

RateLimiter::RateLimiter(double burst, std::chrono::seconds refill, const base::Clock& clock, std::size_t max_keys)
    : rate_per_sec_(1.0 / static_cast<double>(refill.count())), burst_(burst), max_keys_(max_keys), clock_(clock) {}

std::unique_ptr<RateLimiter> NewRateLimiter(int64_t per_minute) {
  return std::make_unique<RateLimiter>(per_minute, base::SystemClock());
}

std::unique_ptr<LoginLimiter> NewLoginLimiter(std::size_t max_names) {
  return std::make_unique<LoginLimiter>(max_names, base::SystemClock());
}

double RateLimiter::refilled(const tbucket& b, std::chrono::system_clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  return std::min(burst_, b.tokens + rate_per_sec_ * elapsed);
}

bool RateLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  return takeLocked(key);
}

bool RateLimiter::takeLocked(const std::string& key) {
  auto now = clock_.Now();
  tbucket* b = nullptr;
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    b = &it->second;
  } else if (buckets_.size() < max_keys_) {
    b = &buckets_.emplace(key, tbucket{burst_, now}).first->second;
  } else {
    if (!overflow_used_) {
      overflow_ = tbucket{burst_, now};
      overflow_used_ = true;
    }
    b = &overflow_;
  }
  b->tokens = refilled(*b, now);
  b->last = now;
  if (b->tokens < 1) return false;
  b->tokens -= 1;
  return true;
}

std::optional<bool> RateLimiter::AllowVouched(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end() || !it->second.vouched) return std::nullopt;
  return takeLocked(key);
}

void RateLimiter::Vouch(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_keys_) return;  // the credential goes on by its address
    it = buckets_.emplace(key, tbucket{burst_, clock_.Now()}).first;
  }
  it->second.vouched = true;
}

void RateLimiter::Unvouch(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = buckets_.find(key); it != buckets_.end()) it->second.vouched = false;
}

void RateLimiter::Sweep() {
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (refilled(it->second, now) >= burst_ && now - it->second.last > kIdleLimit) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void RateLimiter::RunSweeps(const base::Context& ctx) {
  while (base::SleepFor(ctx, kSweepInterval)) Sweep();
}

LoginLimiter::LoginLimiter(std::size_t max_names, const base::Clock& clock)
    : max_names_(std::max<std::size_t>(max_names, 1)),
      clock_(clock),
      new_names_(kLoginNewNamesPerAddress, kLoginNewNameRefill, clock, kLoginAddresses) {}

double LoginLimiter::refilled(const name& n, std::chrono::system_clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - n.last).count();
  return std::min(kLoginBurst, n.tokens + elapsed / static_cast<double>(kLoginRefill.count()));
}

LoginLimiter::Verdict LoginLimiter::Allow(const std::string& name_key, const std::string& address_key) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  auto it = names_.find(name_key);
  if (it == names_.end()) {
    if (!new_names_.Allow(address_key)) return Verdict::AddressSpent;
    if (names_.size() >= max_names_) {
      names_.erase(recent_.front());
      recent_.pop_front();
    }
    recent_.push_back(name_key);
    it = names_.emplace(name_key, name{kLoginBurst, now, std::prev(recent_.end())}).first;
  } else {
    recent_.splice(recent_.end(), recent_, it->second.recent);
  }
  name& n = it->second;
  n.tokens = refilled(n, now);
  n.last = now;
  if (n.tokens < 1) return Verdict::NameSpent;
  n.tokens -= 1;
  return Verdict::Allowed;
}

void LoginLimiter::Sweep() {
  new_names_.Sweep();
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  for (auto it = names_.begin(); it != names_.end();) {
    if (refilled(it->second, now) >= kLoginBurst && now - it->second.last > RateLimiter::kIdleLimit) {
      recent_.erase(it->second.recent);
      it = names_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t LoginLimiter::Size() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

void LoginLimiter::RunSweeps(const base::Context& ctx) {
  while (base::SleepFor(ctx, RateLimiter::kSweepInterval)) Sweep();
}

namespace {

// The socket writes the peer's address plainly.
bool isLoopback(std::string_view addr) {
  auto ip = base::ParseIP(addr, base::IPSpelling::Plain);
  return ip && ip->IsLoopback();
}

// One line a minute at most, however many entries a proxy gets wrong: the
// entries are the client's words, and a flood of them must not flood the log.
void logUnparsedEntry(std::string_view entry, std::string_view peer) {
  static std::atomic<int64_t> last{std::numeric_limits<int64_t>::min() / 2};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t seen = last.load();
  if (now - seen < kUnparsedEntryLogEvery.count() || !last.compare_exchange_strong(seen, now)) return;
  base::Logf(
      "warn: client address: the X-Forwarded-For entry %q from the proxy at %s is not an address; the request counts "
      "as the proxy's own (said at most once a minute)",
      std::string(entry.substr(0, 100)), std::string(peer));
}

}  // namespace

bool peerIsLoopback(const Request& r) { return isLoopback(r.HTTP.RemoteAddr); }

// A forwarded address is believed only from a proxy on this machine; any
// other peer could name whatever address it likes and get a fresh bucket.
// A proxy appends the address it took the request from, so the entries
// before the ones the trusted hops added are the client's own words.
std::string clientIP(const Request& req) {
  const httpd::Request& r = req.HTTP;
  // The peer's own address is the socket's; should it ever not parse, it is
  // still one bucket as written.
  auto peer = [&] { return base::ClientNetwork(r.RemoteAddr).value_or(r.RemoteAddr); };
  if (req.TrustedHops <= 0 || !isLoopback(r.RemoteAddr)) return peer();
  std::vector<std::string> entries;
  // A proxy may add a header of its own rather than extend the client's.
  for (std::size_t i = 0, n = r.HeaderCount("X-Forwarded-For"); i < n; ++i) {
    const std::string value = r.HeaderAt("X-Forwarded-For", i);
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string entry = base::TrimSpace(rest.substr(0, comma));
      if (!entry.empty()) entries.push_back(std::move(entry));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (entries.empty()) return peer();
  const std::size_t hops = std::min(static_cast<std::size_t>(req.TrustedHops), entries.size());
  const std::string& entry = entries[entries.size() - hops];
  if (auto network = base::ClientNetwork(entry)) return *network;
  logUnparsedEntry(entry, r.RemoteAddr);
  return peer();
}

// A credential's digest, never the credential itself, keys its bucket.
std::string credentialKey(const Request& r) {
  return r.CredentialHash().empty() ? std::string() : "tok:" + r.CredentialHash();
}

std::string addressKey(const Request& r) { return "ip:" + clientIP(r); }

// A digest: a name of any length costs one small key.
std::string loginNameKey(std::string_view tenant, std::string_view username) {
  return "user:" + base::Sha256Hex(std::string(tenant) + "\n" + base::ToLower(base::TrimSpace(username)));
}

}  // namespace zk::api
