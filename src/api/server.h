// The coordinator's HTTP API: the Server that start-up configures, and the
// request chain every request passes (rate limit, tenant, authentication
// with role check and task-token scope, audit hook, router, handler).
// The package is the HTTP face of the coordinator and nothing more: handlers
// decode, call the store or a deciding package (land, coord) once, and reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpd/server.h"
#include "selfupdate/selfupdate.h"

namespace zk::base {
class Group;
}

namespace zk::store {
class Store;
}

namespace zk::api {

struct Request;
class LoginLimiter;
class RateLimiter;
class StorePool;
struct TenantResolver;
struct UpdateState;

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
class BoundedShadowRecorder final : public ShadowRecorder {
 public:
  static constexpr std::size_t kKept = 256;
  void Record(std::shared_ptr<const ShadowObservation> observation) override;
  ShadowSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  int64_t total_ = 0, agree_ = 0, disagree_ = 0, unmapped_ = 0;
  std::deque<std::shared_ptr<const ShadowObservation>> disagrees_;
};

// ---- the server ----

// The worker threads that run handlers (the server core's pool).
inline constexpr std::size_t kHTTPWorkers = httpd::kWorkers;
// Each event stream polls the store twice a second for as long as its
// client listens; beyond this many the polling would crowd out requests.
inline constexpr int64_t kMaxEventStreams = 128;
// Gateway calls wait on model endpoints for seconds to minutes, each holding
// a handler thread or a stream's steps. At most this many run at once, so
// that a stalled endpoint or a user flooding it leaves seven eighths of the
// pool to the rest of the API; one more is answered 503.
inline constexpr int64_t kMaxGatewayCalls = static_cast<int64_t>(kHTTPWorkers / 8);
// One caller's share of those places (a token, or an account's sessions, in
// its tenant): a quarter, so that however one caller floods a silent model,
// three others at least are answered at once.
inline constexpr int64_t kMaxGatewayCallsPerCaller = kMaxGatewayCalls / 4;

// What start-up decides, through the Server's setters.
struct ServerOptions {
  std::string BackupsDir;
  int64_t BackupKeep = 24;
  int64_t MaxAttempts = 0;
  std::vector<std::string> PipelineExecuteCaps;
  std::vector<std::vector<std::string>> PipelineReviewChain;
  std::string RunnerBin;
  std::string PlaybookDir;
  std::string UpdateBin;
  std::string WorkBin;
  std::string CLIBin;
  std::string UpdateURL;
  int64_t UpdatePin = 0;
  std::chrono::nanoseconds UpdateInterval{0};
  // The coordinator's own update options; none without an upstream channel.
  std::optional<selfupdate::Options> UpdateOpts;
  bool AuthEnabled = false;
  bool TaskTokens = false;
  bool PublicStatus = false;
  bool AllowSignup = false;
  bool SharedHost = false;
  bool MetricsPublic = false;
  int64_t MaxEventStreams = kMaxEventStreams;
  int64_t MaxGatewayCalls = kMaxGatewayCalls;
  int64_t MaxGatewayCallsPerCaller = kMaxGatewayCallsPerCaller;
  // A quiet stream writes a comment this often, since a departed client is
  // noticed only when a write fails.
  std::chrono::milliseconds StreamKeepalive{15000};
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- options ----

  const ServerOptions& Options() const { return options_; }

  void SetAuth(bool on) { options_.AuthEnabled = on; }
  void SetAllowSignup(bool on) { options_.AllowSignup = on; }
  void SetPublicStatus(bool on) { options_.PublicStatus = on; }
  void SetTaskTokens(bool on) { options_.TaskTokens = on; }
  void SetMetricsPublic(bool on) { options_.MetricsPublic = on; }
  void SetSharedHost(bool on) { options_.SharedHost = on; }
  void SetRunnerBinary(std::string path) { options_.RunnerBin = std::move(path); }
  void SetWorkBinary(std::string path) { options_.WorkBin = std::move(path); }
  void SetCLIBinary(std::string path) { options_.CLIBin = std::move(path); }
  void SetUpdateBinary(std::string path) { options_.UpdateBin = std::move(path); }
  void SetPlaybookDir(std::string dir) { options_.PlaybookDir = std::move(dir); }
  void SetUpdateURL(std::string url) { options_.UpdateURL = std::move(url); }
  void SetUpdatePin(int64_t pin) { options_.UpdatePin = pin; }
  void SetUpdateInterval(std::chrono::nanoseconds d) { options_.UpdateInterval = d; }
  void SetUpdateOptions(std::optional<selfupdate::Options> opts) { options_.UpdateOpts = std::move(opts); }
  void SetBackupsDir(std::string dir) { options_.BackupsDir = std::move(dir); }
  void SetBackupKeep(int64_t n) { options_.BackupKeep = n; }
  void SetMaxAttempts(int64_t n);
  void SetMaxEventStreams(int64_t n) { options_.MaxEventStreams = n; }
  void SetStreamKeepalive(std::chrono::milliseconds d) { options_.StreamKeepalive = d; }

  // A place for one more event stream; false at the cap. Each true is
  // matched by one ReleaseEventStream.
  bool AcquireEventStream();
  void ReleaseEventStream() { event_streams_.fetch_sub(1); }
  // A place for one more gateway call of caller; refused when the caller
  // holds its share, or every place is taken. Each Taken is matched by one
  // ReleaseGatewayCall of the same caller.
  enum class GatewayPlace { Taken, CallerFull, GatewayFull };
  GatewayPlace AcquireGatewayCall(const std::string& caller);
  void ReleaseGatewayCall(const std::string& caller);
  // The capabilities the reactor opens execute and review stages with.
  void SetPipelineCaps(std::vector<std::string> execute_caps, std::vector<std::vector<std::string>> review_chain) {
    options_.PipelineExecuteCaps = std::move(execute_caps);
    options_.PipelineReviewChain = std::move(review_chain);
  }
  // N requests a minute, and the per-username limit of POST /login; 0 or
  // less removes both.
  void SetRateLimit(int64_t per_minute);

  // ---- collaborators ----

  // The coordinator's own store: every request's store unless a tenant's
  // store serves it.
  const std::shared_ptr<zk::store::Store>& MainStore() const { return main_store_; }
  void SetMainStore(std::shared_ptr<zk::store::Store> st) { main_store_ = std::move(st); }
  // The tenant stores and the resolver naming a request's tenant; both set
  // only on a shared host.
  StorePool* Pool() const { return pool_.get(); }
  void SetPool(std::unique_ptr<StorePool> pool);
  TenantResolver* Resolver() const { return resolver_.get(); }
  void SetResolver(std::unique_ptr<TenantResolver> resolver);
  // None: requests are not limited.
  RateLimiter* Limiter() const { return limiter_.get(); }
  void SetLimiter(std::unique_ptr<RateLimiter> limiter);
  // None: POST /login is limited per address or credential only.
  zk::api::LoginLimiter* LoginLimiter() const { return login_limiter_.get(); }
  void SetLoginLimiter(std::unique_ptr<zk::api::LoginLimiter> limiter);
  // None: authorization decisions are not observed.
  ShadowRecorder* Shadow() const { return shadow_.get(); }
  void SetShadow(std::shared_ptr<ShadowRecorder> shadow) { shadow_ = std::move(shadow); }

  // ---- update channels ----

  // Runs once POST /update/check installed a build; unset, the install is
  // only logged and runs from the next start.
  void SetRestart(std::function<void()> restart);
  // Brings the served executables up to date from the upstream channel.
  void RefreshServed(const base::Context& ctx, std::function<void(const std::string&)> logf);
  // The update options' OnCheck hook, and the refusal line it keeps.
  void RecordUpdateCheck(const selfupdate::Plan& plan, const base::Error& err);
  std::string UpdateRefusal() const;
  // The group that runs the server's background work (the pinned-build
  // fills, an update POST /update/check started), under its context; it
  // must stop before the server is destroyed. Until set, the server keeps
  // a group of its own. Set before serving.
  void SetWork(base::Group& work);
  // Answers the requests waiting for a fill and refuses new ones; cancels
  // and waits for the work of the server's own group. The destructor does
  // it too.
  void StopUpdates();
  UpdateState& Updates() const { return *update_; }

  // The request's store: the tenant store when the tenant stage set one,
  // else the main store.
  std::shared_ptr<zk::store::Store> StoreFor(const Request& r) const;

  // The whole request chain.
  using HTTPHandler = httpd::Handler;
  HTTPHandler Handler();
  // The requests the chain answers without touching a store or waiting.
  httpd::Nonblocking Nonblocking() const;
  // Each request's body cap, as its route in the route table names it.
  httpd::BodyCap BodyCaps() const;

  struct routeTable;  // the router and its handlers, built once (server.cpp)

 private:
  ServerOptions options_;
  std::shared_ptr<zk::store::Store> main_store_;
  std::unique_ptr<StorePool> pool_;
  std::unique_ptr<TenantResolver> resolver_;
  std::unique_ptr<RateLimiter> limiter_;
  std::unique_ptr<zk::api::LoginLimiter> login_limiter_;
  std::shared_ptr<ShadowRecorder> shadow_;
  std::shared_ptr<const routeTable> routes_;
  std::atomic<int64_t> event_streams_{0};
  std::mutex gateway_mu_;
  int64_t gateway_calls_ = 0;
  std::unordered_map<std::string, int64_t> gateway_callers_;  // callers holding a place, and how many
  std::unique_ptr<UpdateState> update_;
};

// Serves every request that reaches http, whatever its method and path,
// with h.
void Mount(httpd::Server& http, Server::HTTPHandler h);
// The same with s's chain, answering what never blocks on the I/O threads.
void Mount(httpd::Server& http, Server& s);

// Splits "host:port" (host may be empty: every interface).
base::Result<std::pair<std::string, int>> SplitListenAddr(std::string_view addr);

}  // namespace zk::api
