// The coordinator's HTTP API: the Server record that start-up fills in, and
// the request chain every request passes (rate limit, tenant, authentication
// with role check and task-token scope, audit hook, router, handler).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zk::store {
class Store;
}

namespace zk::api {

struct Request;

// ---- authorization shadow ----

struct ShadowObservation {
  std::string Method;
  std::string Path;
  std::string CurrentRole;  // "" for a public route
  std::string CurrentDecision;
  std::string ProposedDecision;
  bool Agree = false;
  bool Unmapped = false;
};

class ShadowRecorder {
 public:
  virtual ~ShadowRecorder() = default;
  virtual void Record(std::shared_ptr<const ShadowObservation> observation) = 0;
};

struct ShadowSnapshot {
  int64_t Total = 0;
  int64_t Agree = 0;
  int64_t Disagree = 0;
  int64_t Unmapped = 0;
  std::vector<std::shared_ptr<const ShadowObservation>> Disagreements;
};

// Counts every decision and keeps the 256 most recent disagreements.
class boundedShadowRecorder final : public ShadowRecorder {
 public:
  static constexpr std::size_t kKept = 256;
  void Record(std::shared_ptr<const ShadowObservation> observation) override;
  ShadowSnapshot Snapshot() const;

 private:
  mutable std::mutex mu;
  int64_t total = 0, agree = 0, disagree = 0, unmapped = 0;
  std::deque<std::shared_ptr<const ShadowObservation>> disagrees;
};

// ---- rate limiting ----

// Token buckets per caller. The map is bounded: once it holds maxKeys
// buckets, new keys share one overflow bucket, so a flood of invented
// credentials can neither grow memory nor push out a real caller's bucket.
class rateLimiter {
 public:
  static constexpr std::size_t kDefaultMaxKeys = 100000;
  static constexpr std::chrono::minutes kSweepInterval{10};
  static constexpr std::chrono::minutes kIdleLimit{15};

  // perMinute > 0. With startSweep, a background thread sweeps every ten
  // minutes until the limiter is destroyed.
  rateLimiter(int64_t perMinute, const base::Clock& clock, bool startSweep,
              std::size_t maxKeys = kDefaultMaxKeys);
  ~rateLimiter();
  rateLimiter(const rateLimiter&) = delete;
  rateLimiter& operator=(const rateLimiter&) = delete;

  bool allow(const std::string& key);
  // Drops full buckets idle for more than fifteen minutes.
  void sweep();

  double ratePerSec() const { return ratePerSec_; }
  double burst() const { return burst_; }
  std::size_t size() const;

 private:
  struct tbucket {
    double tokens = 0;
    std::chrono::system_clock::time_point last;
  };
  double refilled(const tbucket& b, std::chrono::system_clock::time_point now) const;
  void sweepLoop();

  mutable std::mutex mu;
  std::unordered_map<std::string, tbucket> buckets;
  tbucket overflow_;
  bool overflowUsed_ = false;
  double ratePerSec_;
  double burst_;
  std::size_t maxKeys_;
  const base::Clock& clock_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread sweeper_;
};

std::unique_ptr<rateLimiter> newRateLimiter(int64_t perMinute);

// ---- tenancy ----

struct TenantResolver {
  bool multi = false;
  std::string domain;

  // The tenant id a Host header names: the subdomain part in front of
  // ".<domain>", else "local".
  std::string Resolve(std::string_view host) const;
};

// "invalid tenant id %q" unless every dot-separated label is a DNS label.
base::Error validTenantID(std::string_view id);

// The open tenant stores, at most max of them, least recently used evicted
// first. An evicted store is closed when the last request holding it is done.
class StorePool {
 public:
  StorePool(std::string root, std::size_t max = 128);
  explicit StorePool(std::shared_ptr<zk::store::Store> single);

  base::Result<std::shared_ptr<zk::store::Store>> Get(const std::string& id);

  std::size_t size() const;
  bool isOpen(const std::string& id) const;

 private:
  void evictLocked();

  mutable std::mutex mu;
  std::shared_ptr<zk::store::Store> single;
  std::string root;
  std::size_t max;
  std::map<std::string, std::shared_ptr<zk::store::Store>> stores;
  std::list<std::string> order;  // least recently used first
};

// ---- the server ----

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<zk::store::Store> st;
  std::string backupsDir;
  int64_t backupKeep = 24;
  int64_t maxAttempts = 0;
  std::vector<std::string> pipelineExecuteCaps;
  std::vector<std::vector<std::string>> pipelineReviewChain;
  std::string runnerBin;
  std::string playbookDir;
  std::string updateBin;
  std::string workBin;
  std::string cliBin;
  std::string updateURL;
  int64_t updatePin = 0;
  std::chrono::nanoseconds updateInterval{0};
  bool authEnabled = false;
  bool taskTokens = false;
  bool publicStatus = false;
  bool allowSignup = false;
  bool sharedHost = false;
  std::unique_ptr<StorePool> pool;
  std::unique_ptr<TenantResolver> resolver;
  std::unique_ptr<rateLimiter> limiter;
  std::shared_ptr<ShadowRecorder> shadow;
  bool metricsPublic = false;

  void SetAuth(bool on) { authEnabled = on; }
  void SetAllowSignup(bool on) { allowSignup = on; }
  void SetPublicStatus(bool on) { publicStatus = on; }
  void SetTaskTokens(bool on) { taskTokens = on; }
  void SetMetricsPublic(bool on) { metricsPublic = on; }
  // N requests a minute; 0 or less removes the limiter.
  void SetRateLimit(int64_t perMinute);
  void SetSharedHost(bool on) { sharedHost = on; }
  void SetRunnerBinary(std::string path) { runnerBin = std::move(path); }
  void SetWorkBinary(std::string path) { workBin = std::move(path); }
  void SetCLIBinary(std::string path) { cliBin = std::move(path); }
  void SetUpdateBinary(std::string path) { updateBin = std::move(path); }
  void SetPlaybookDir(std::string dir) { playbookDir = std::move(dir); }
  void SetUpdateURL(std::string url) { updateURL = std::move(url); }
  void SetUpdatePin(int64_t pin) { updatePin = pin; }
  void SetUpdateInterval(std::chrono::nanoseconds d) { updateInterval = d; }
  void SetMaxAttempts(int64_t n);

  // The request's store: the tenant store when the tenant stage set one,
  // else st.
  std::shared_ptr<zk::store::Store> store(const Request& r) const;

  // The whole request chain. reader is set for requests whose body is
  // streamed to the handler.
  using HTTPHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader*)>;
  HTTPHandler Handler();

  struct routeTable;  // the router and its handlers, built once

 private:
  std::shared_ptr<const routeTable> routes_;
};

// A served executable: its program name, channel and SHA-256 header.
struct servedSibling {
  std::string name;
  std::string sub;
  std::string shaHeader;
  std::string Server::*file;
};
const std::vector<servedSibling>& servedSiblings();

// Hands every request that reaches http, whatever its method and path, to h.
void Mount(httplib::Server& http, Server::HTTPHandler h);

// Binds without SO_REUSEPORT, so a second process on an address in use fails
// to listen instead of silently sharing its connections.
void ExclusiveAddress(httplib::Server& http);

// Splits "host:port" (host may be empty: every interface).
base::Result<std::pair<std::string, int>> SplitListenAddr(std::string_view addr);

}  // namespace zk::api
