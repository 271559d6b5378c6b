#include <algorithm>

#include "api/http.h"
#include "base/text.h"
#include "store/capabilities.h"
#include "store/tokens_internal.h"

namespace zk::api {

rateLimiter::rateLimiter(int64_t perMinute, const base::Clock& clock, bool startSweep, std::size_t maxKeys)
    : ratePerSec_(static_cast<double>(perMinute) / 60.0),
      burst_(std::max(static_cast<double>(perMinute) / 6.0, 20.0)),
      maxKeys_(maxKeys),
      clock_(clock) {
  if (startSweep) sweeper_ = std::thread([this] { sweepLoop(); });
}

rateLimiter::~rateLimiter() {
  {
    std::lock_guard lock(mu);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::unique_ptr<rateLimiter> newRateLimiter(int64_t perMinute) {
  return std::make_unique<rateLimiter>(perMinute, base::SystemClock(), true);
}

double rateLimiter::refilled(const tbucket& b, std::chrono::system_clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  return std::min(burst_, b.tokens + ratePerSec_ * elapsed);
}

bool rateLimiter::allow(const std::string& key) {
  std::lock_guard lock(mu);
  auto now = clock_.Now();
  tbucket* b = nullptr;
  if (auto it = buckets.find(key); it != buckets.end()) {
    b = &it->second;
  } else if (buckets.size() < maxKeys_) {
    b = &buckets.emplace(key, tbucket{burst_, now}).first->second;
  } else {
    if (!overflowUsed_) {
      overflow_ = tbucket{burst_, now};
      overflowUsed_ = true;
    }
    b = &overflow_;
  }
  b->tokens = refilled(*b, now);
  b->last = now;
  if (b->tokens < 1) return false;
  b->tokens -= 1;
  return true;
}

void rateLimiter::sweep() {
  std::lock_guard lock(mu);
  auto now = clock_.Now();
  for (auto it = buckets.begin(); it != buckets.end();) {
    if (refilled(it->second, now) >= burst_ && now - it->second.last > kIdleLimit) {
      it = buckets.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t rateLimiter::size() const {
  std::lock_guard lock(mu);
  return buckets.size();
}

void rateLimiter::sweepLoop() {
  std::unique_lock lock(mu);
  while (!stopCv_.wait_for(lock, kSweepInterval, [this] { return stop_; })) {
    lock.unlock();
    sweep();
    lock.lock();
  }
}

namespace {

bool isLoopback(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

}  // namespace

// A forwarded address is believed only from a proxy on this machine; any
// other peer could name whatever address it likes and get a fresh bucket.
std::string clientIP(const httplib::Request& r) {
  if (isLoopback(r.remote_addr) && r.has_header("X-Forwarded-For")) {
    std::string xff = r.get_header_value("X-Forwarded-For");
    std::string first = base::TrimSpace(std::string_view(xff).substr(0, xff.find(',')));
    if (!base::TrimSpace(xff).empty()) return first;
  }
  return r.remote_addr;
}

// A credential's digest, never the credential itself, keys its bucket.
std::string rateKey(const httplib::Request& r) {
  std::string cred = bearerToken(r);
  if (!cred.empty()) return "tok:" + zk::store::hashSecret(cred);
  return "ip:" + clientIP(r);
}

}  // namespace zk::api
