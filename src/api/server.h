// The coordinator's HTTP API: the Server that start-up makes, and the
// request chain every request passes (rate limit, tenant, authentication
// with role check and task-token scope, audit hook, router, handler).
// The package is the HTTP face of the coordinator and nothing more: handlers
// decode, call the store or a deciding package (land, coord) once, and reply;
// the model gateway's handlers forward a caller's chat or image call to a
// model endpoint of the fleet that the coordinator may reach, and relay its
// answer.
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

#include "api/ratelimit.h"
#include "base/context.h"
#include "base/error.h"
#include "httpc/egress.h"
#include "httpd/server.h"
#include "httpd/share.h"
#include "selfupdate/selfupdate.h"

namespace zk::base {
class Group;
}

namespace zk::store {
class Store;
}

namespace zk::api {

struct Request;
class StorePool;
struct TenantResolver;
struct UpdateState;
struct SignOnDocs;
struct EndpointVerdicts;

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
  mutable std::mutex mu_;  // guards the counts and disagrees_
  int64_t total_ = 0, agree_ = 0, disagree_ = 0, unmapped_ = 0;
  std::deque<std::shared_ptr<const ShadowObservation>> disagrees_;
};

// ---- the server ----

// The worker threads that run handlers (the server core's pool).
inline constexpr std::size_t kHTTPWorkers = httpd::kWorkers;
// Each event stream polls the store twice a second for as long as its
// client listens; beyond this many the polling would crowd out requests.
inline constexpr int64_t kMaxEventStreams = 128;
// One caller's share of the streams (a token or an account's sessions, in
// its tenant; without authentication no caller is told apart), one
// tenant's on a shared host, and the streams kept for tenants holding
// none: in the gateway's proportions below, so that one tenant's user
// leaves streams to its other users and to every other tenant.
inline constexpr int64_t kMaxEventStreamsPerCaller = kMaxEventStreams / 4;
inline constexpr int64_t kMaxEventStreamsPerTenant = kMaxEventStreams / 2;
inline constexpr int64_t kEventStreamsKeptForQuietTenants = kMaxEventStreams / 4;
// An upload's body streams to its handler, which holds one of the server
// core's places for a body still arriving (httpd::kStreamedBodyShareOf)
// while it comes; a caller holds at most a quarter of them, in the event
// streams' proportions, so that one user's slow uploads from any number of
// addresses leave the rest to others.
inline constexpr int64_t kMaxUploads = static_cast<int64_t>(2 * kHTTPWorkers / httpd::kStreamedBodyShareOf);
inline constexpr int64_t kMaxUploadsPerCaller = kMaxUploads / 4;
inline constexpr int64_t kMaxUploadsPerTenant = kMaxUploads / 2;
inline constexpr int64_t kUploadsKeptForQuietTenants = kMaxUploads / 4;
// Gateway calls wait on model endpoints for seconds to minutes, each holding
// a handler thread or a stream's steps. At most this many run at once, so
// that a stalled endpoint or a user flooding it leaves seven eighths of the
// pool to the rest of the API; one more is answered 503, and one past a
// caller's or a tenant's share below, 429.
inline constexpr int64_t kMaxGatewayCalls = static_cast<int64_t>(kHTTPWorkers / 8);
// One caller's share of those places (a token, an account's sessions, or
// without authentication an address, in its tenant): a quarter, so that however one caller floods a silent model,
// three others at least are answered at once.
inline constexpr int64_t kMaxGatewayCallsPerCaller = kMaxGatewayCalls / 4;
// One tenant's share on a shared host, all its callers together: half, so
// that a tenant with many tokens flooding a silent model leaves the other
// half to every other tenant; a tenant alone still has two callers' worth.
inline constexpr int64_t kMaxGatewayCallsPerTenant = kMaxGatewayCalls / 2;
// Places a tenant that already holds calls may not take on a shared host,
// kept for tenants that hold none: shares alone let two flooding tenants
// fill the gateway. A quarter (8 of 32): a tenant's further calls stop
// while 8 places are free, so two tenants flooding to their share hold at
// most 24 places together (16 and 8), and each of the 8 kept goes to a
// tenant that held no call. A quiet tenant is refused only while ten or
// more other tenants hold calls at once; a tenant alone keeps its 16.
inline constexpr int64_t kGatewayPlacesKeptForQuietTenants = kMaxGatewayCalls / 4;

// One proxy on this machine in front of the server (the usual setting):
// the last X-Forwarded-For entry is the one it added.
inline constexpr int64_t kTrustedHops = 1;

// What a Server is made with, read-only once it is made: every field is
// fixed for the server's life. The defaults are a bare server, the one a
// test starts from (no authentication, no limit, nothing served); start-up
// sets each field from its flag.
struct ServerOptions {
  // ---- who may call ----

  // Off: every route is open, as for a coordinator only its own machine reaches; --auth checks tokens and roles.
  bool AuthEnabled = false;
  // Off: an administrator makes every account; --allow-signup opens POST /signup to anyone who reaches the host.
  bool AllowSignup = false;
  // Off: / and /status need a token, since they name workers and projects; --public-status shows them to anyone.
  bool PublicStatus = false;
  // Off: a claim hands out no token; --task-tokens issues one with each claim, good for that task while it is held.
  bool TaskTokens = false;
  // Off: GET /metrics needs a token even without AuthEnabled, since it names every project and worker.
  bool MetricsPublic = false;
  // Off: executor tasks are taken; a shared host (--tenant multi) runs no customer's code and refuses them.
  bool SharedHost = false;
  // The rule for calls to addresses the operator did not choose (httpc/egress.h): no loopback, unspecified,
  // link-local or own address of this host, but for the networks its Allow lists (--egress-allow). A shared host
  // holds every call a tenant's request makes to it; a single host, the gateway's calls to a runner's endpoint.
  httpc::EgressRule Egress;
  // Requests a minute per caller, and POST /login's per-username limit; 0 (a test's): neither, start-up: --rate-limit.
  int64_t RateLimit = 0;
  // Proxies in front of this server, nearest first, whose X-Forwarded-For entries name the client: the client's address
  // is the entry the outermost of them added (kTrustedHops, the last entry: a proxy on this machine appending its
  // peer's). Entries before those are the client's own words; 0 believes none. Start-up: --trusted-hops.
  int64_t TrustedHops = kTrustedHops;
  // Usernames the login limit tracks at once (kLoginMaxNames, a few hundred kilobytes); start-up: --login-names.
  std::size_t LoginNames = kLoginMaxNames;

  // ---- what it serves ----

  // The zelto-runner served to seats; "": its routes answer 404, start-up: --runner-bin, else the one beside it.
  std::string RunnerBin;
  // The zelto-work served at /update/work; "": those routes answer 404, start-up: --work-bin, else the one beside it.
  std::string WorkBin;
  // The zelto CLI served at /update/cli; "": those routes answer 404, start-up: --cli-bin, else the one beside it.
  std::string CLIBin;
  // The coordinator's own executable, served at /update and run by a take-over; "": not served, start-up: its own.
  std::string UpdateBin;
  // The playbooks checkout lessons are read from; "": GET /tasks/{id}/playbook answers 404, start-up: --playbook-dir.
  std::string PlaybookDir;
  // Where POST /backup writes its snapshots (tenants in folders under it); start-up: "backups" beside --db.
  std::string BackupsDir;
  // Snapshots POST /backup keeps, 0 for all: 24 is a day of hourly backups; start-up: --backup-keep.
  int64_t BackupKeep = 24;
  // The reactor's attempts cap that pipelines report; 0: none reported, and a negative cap is refused with a log line.
  int64_t MaxAttempts = 0;
  // The capabilities the reactor opens execute stages with; empty (with the chain): {"can-execute"}, the reactor's.
  std::vector<std::string> PipelineExecuteCaps;
  // The capabilities of each review stage, in order; empty (with the above): {{"can-review"}}, the reactor's.
  std::vector<std::vector<std::string>> PipelineReviewChain;

  // ---- update channel ----

  // The upstream channel pinned builds are filled and served executables refreshed from; "": none, --update-url.
  std::string UpdateURL;
  // The build this coordinator updates up to and never past; 0: no pin, start-up: --update-pin or its environment.
  int64_t UpdatePin = 0;
  // How long a build the channel lacks is remembered as absent; 0: the fill's own day, start-up: --update-interval.
  std::chrono::nanoseconds UpdateInterval{0};
  // The coordinator's own update options; none without an upstream channel, and POST /update/check answers 503.
  std::optional<selfupdate::Options> UpdateOpts;

  // ---- bounds ----

  // Event streams at once (kMaxEventStreams); one more is refused, since each polls the store while it lasts.
  int64_t MaxEventStreams = kMaxEventStreams;
  // A caller's, a tenant's and the kept streams (kMaxEventStreamsPerCaller and the two after it).
  int64_t MaxEventStreamsPerCaller = kMaxEventStreamsPerCaller;
  int64_t MaxEventStreamsPerTenant = kMaxEventStreamsPerTenant;
  int64_t EventStreamsKeptForQuietTenants = kEventStreamsKeptForQuietTenants;
  // Gateway calls at once (kMaxGatewayCalls); each holds a handler thread, or a stream's steps, while a model
  // endpoint answers.
  int64_t MaxGatewayCalls = kMaxGatewayCalls;
  // One caller's share of those (kMaxGatewayCallsPerCaller), so that one caller leaves the others room.
  int64_t MaxGatewayCallsPerCaller = kMaxGatewayCallsPerCaller;
  // One tenant's share of those on a shared host (kMaxGatewayCallsPerTenant), so that one tenant leaves the others
  // room.
  int64_t MaxGatewayCallsPerTenant = kMaxGatewayCallsPerTenant;
  // Places kept for tenants holding no call (kGatewayPlacesKeptForQuietTenants): a tenant already holding one
  // takes no more while this many or fewer are free.
  int64_t GatewayPlacesKeptForQuietTenants = kGatewayPlacesKeptForQuietTenants;
  // A quiet stream writes a comment this often (15 s), since a departed client is noticed only when a write fails.
  std::chrono::milliseconds StreamKeepalive{15000};
};

// The objects a Server works through, handed over as it is made; what each
// means when left empty is on its line.
struct ServerParts {
  // Out of line, where StorePool and TenantResolver are complete.
  ServerParts();
  ~ServerParts();
  ServerParts(ServerParts&&) noexcept;
  ServerParts& operator=(ServerParts&&) noexcept;

  // The coordinator's own store, every request's unless a tenant's serves it; none only where no route runs.
  std::shared_ptr<zk::store::Store> MainStore;
  // The tenant stores, with Resolver, on a shared host; none: the main store serves every request.
  std::unique_ptr<StorePool> Pool;
  // Names a request's tenant from its Host header; none: a single tenant.
  std::unique_ptr<TenantResolver> Resolver;
  // The request limit; none: made from RateLimit (a test brings one on its own clock).
  std::unique_ptr<RateLimiter> Limiter;
  // POST /login's per-username limit; none: made from RateLimit and LoginNames.
  std::unique_ptr<zk::api::LoginLimiter> LoginLimiter;
  // Sees every authorization decision; none: decisions are not observed.
  std::shared_ptr<ShadowRecorder> Shadow;
  // Runs the fills and the updates POST /update/check starts, stopped before the server goes; none: a group of its own.
  base::Group* Work = nullptr;
  // Runs once POST /update/check installed a build; none: the install is only logged and runs from the next start.
  std::function<void()> Restart;
};

// The API behind every request: made whole from its options and parts,
// which nothing changes afterwards.
class Server {
 public:
  explicit Server(ServerOptions options, ServerParts parts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerOptions& Options() const { return options_; }

  // What callers hold for a while of the server: event streams, uploads
  // and gateway calls. A place is taken for the key {caller, tenant} (the
  // caller "" when none is told apart, the tenant "" on a single host: no
  // share of their own) and given back by the httpd::SharePlace that holds
  // it. It is refused when the caller or its tenant holds its share
  // (OwnerFull, GroupFull), when every place is taken (Full), or, for a
  // caller already holding one, when only the places kept for callers
  // holding none are free (Full; GroupFull when its tenant holds one too).
  httpd::Share& EventStreams() { return event_streams_; }
  httpd::Share& Uploads() { return uploads_; }
  httpd::Share& GatewayCalls() { return gateway_calls_; }

  // ---- collaborators, as ServerParts handed them over ----

  const std::shared_ptr<zk::store::Store>& MainStore() const { return main_store_; }
  StorePool* Pool() const { return pool_.get(); }
  TenantResolver* Resolver() const { return resolver_.get(); }
  RateLimiter* Limiter() const { return limiter_.get(); }
  zk::api::LoginLimiter* LoginLimiter() const { return login_limiter_.get(); }
  ShadowRecorder* Shadow() const { return shadow_.get(); }

  // ---- update channels ----

  // Brings the served executables up to date from the upstream channel.
  void RefreshServed(const base::Context& ctx, std::function<void(const std::string&)> logf);
  // The update options' OnCheck hook, and the refusal line it keeps.
  void RecordUpdateCheck(const selfupdate::Plan& plan, const base::Error& err);
  std::string UpdateRefusal() const;
  // Answers the requests waiting for a fill and refuses new ones; cancels
  // and waits for the work of the server's own group. The destructor does
  // it too.
  void StopUpdates();
  UpdateState& Updates() const { return *update_; }
  // The sign-on providers' documents kept for a while.
  SignOnDocs& SignOnDocuments() const { return *sign_on_docs_; }
  // The gateway's verdicts on endpoints, judged once for what they rest on.
  EndpointVerdicts& Verdicts() const { return *verdicts_; }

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
  // The chain's stages before the route, run before a body past the
  // prefetch is read: a caller they refuse is answered without it.
  httpd::BodyGate BodyGate();

  struct routeTable;  // the router and its handlers, built once (server.cpp)

 private:
  const ServerOptions options_;
  std::shared_ptr<zk::store::Store> main_store_;
  std::unique_ptr<StorePool> pool_;
  std::unique_ptr<TenantResolver> resolver_;
  std::unique_ptr<RateLimiter> limiter_;
  std::unique_ptr<zk::api::LoginLimiter> login_limiter_;
  std::shared_ptr<ShadowRecorder> shadow_;
  std::shared_ptr<const routeTable> routes_;
  httpd::Share event_streams_;
  httpd::Share gateway_calls_;
  httpd::Share uploads_;
  std::unique_ptr<UpdateState> update_;
  std::unique_ptr<SignOnDocs> sign_on_docs_;
  std::unique_ptr<EndpointVerdicts> verdicts_;
};

// Serves every request that reaches http, whatever its method and path,
// with h.
void Mount(httpd::Server& http, Server::HTTPHandler h);
// The same with s's chain, answering what never blocks on the I/O threads.
void Mount(httpd::Server& http, Server& s);

// Splits "host:port" (host may be empty: every interface).
base::Result<std::pair<std::string, int>> SplitListenAddr(std::string_view addr);

}  // namespace zk::api
