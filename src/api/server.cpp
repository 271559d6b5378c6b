#include "api/server.h"

#include <charconv>
#include <limits>
#include <memory>
#include <optional>

#include "api/auth_internal.h"
#include "api/cookies_internal.h"
#include "api/endpoint_verdicts_internal.h"
#include "api/gateway_internal.h"
#include "api/http.h"
#include "api/ratelimit.h"
#include "api/ratelimit_internal.h"
#include "api/respond_internal.h"
#include "api/routes_internal.h"
#include "api/scim_internal.h"
#include "api/signon_docs_internal.h"
#include "api/sso_internal.h"
#include "api/tenant.h"
#include "api/update_internal.h"
#include "base/format.h"
#include "base/log.h"
#include "base/router.h"
#include "httpc/egress.h"
#include "httpd/message.h"
#include "store/access/capabilities.h"
#include "store/access/tokens.h"
#include "store/audit/audit.h"
#include "store/store.h"
#include "wire/audit.h"
#include "wire/tokens.h"

namespace zk::api {

struct Server::routeTable {
  base::Router router;
  std::vector<HandlerFunc> handlers;
  std::vector<std::size_t> body_caps;
  std::vector<bool> json_bodies;
};

ServerParts::ServerParts() = default;
ServerParts::~ServerParts() = default;
ServerParts::ServerParts(ServerParts&&) noexcept = default;
ServerParts& ServerParts::operator=(ServerParts&&) noexcept = default;

namespace {

// A rate-limited caller's wait: buckets refill continuously, and at the
// default rate (1200 a minute) a request's worth comes back well within it.
constexpr std::chrono::seconds kRateLimitRetryAfter{1};

// A share of places per caller and per tenant, whose kept places go to a
// caller holding none, or to a tenant holding none.
httpd::ShareLimits callerShare(int64_t total, int64_t per_caller, int64_t per_tenant, int64_t kept) {
  auto count = [](int64_t n) { return static_cast<std::uint64_t>(std::max<int64_t>(0, n)); };
  return {.Total = count(total),
          .PerOwner = count(per_caller),
          .PerGroup = count(per_tenant),
          .Kept = count(kept),
          .QuietOwner = 1,
          .QuietGroup = 1};
}

// The options as the server keeps them: a negative attempts cap, which
// would report nonsense next to the reactor's, is refused.
ServerOptions checkedOptions(ServerOptions o) {
  if (o.MaxAttempts < 0) {
    base::Logf(
        "ServerOptions: refusing a negative MaxAttempts (%d); reporting none (0) — the reactor's cap and the reported "
        "cap may now disagree",
        o.MaxAttempts);
    o.MaxAttempts = 0;
  }
  return o;
}

}  // namespace

Server::Server(ServerOptions options, ServerParts parts)
    : options_(checkedOptions(std::move(options))),
      main_store_(std::move(parts.MainStore)),
      pool_(std::move(parts.Pool)),
      resolver_(std::move(parts.Resolver)),
      limiter_(std::move(parts.Limiter)),
      login_limiter_(std::move(parts.LoginLimiter)),
      shadow_(std::move(parts.Shadow)),
      event_streams_(callerShare(options_.MaxEventStreams, options_.MaxEventStreamsPerCaller,
                                 options_.MaxEventStreamsPerTenant, options_.EventStreamsKeptForQuietTenants)),
      gateway_calls_(callerShare(options_.MaxGatewayCalls, options_.MaxGatewayCallsPerCaller,
                                 options_.MaxGatewayCallsPerTenant, options_.GatewayPlacesKeptForQuietTenants)),
      uploads_(callerShare(kMaxUploads, kMaxUploadsPerCaller, kMaxUploadsPerTenant, kUploadsKeptForQuietTenants)),
      update_(std::make_unique<UpdateState>()),
      sign_on_docs_(std::make_unique<SignOnDocs>(base::SystemClock())),
      verdicts_(std::make_unique<EndpointVerdicts>()) {
  if (!limiter_ && options_.RateLimit > 0) limiter_ = NewRateLimiter(options_.RateLimit);
  if (!login_limiter_ && options_.RateLimit > 0) login_limiter_ = NewLoginLimiter(options_.LoginNames);
  update_->restart = std::move(parts.Restart);
  if (parts.Work) {
    update_->work = parts.Work;
    update_->fills.RunIn(*parts.Work);
  }

  auto table = std::make_shared<routeTable>();
  const auto& entries = routeEntries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto r = table->router.Add(entries[i].pattern, i); !r) {
      base::Fatalf("route %s: %v", entries[i].pattern, r.error());
    }
    table->handlers.push_back(entries[i].handler);
    table->body_caps.push_back(entries[i].body_cap);
    table->json_bodies.push_back(entries[i].json_body);
  }
  routes_ = std::move(table);
}

Server::~Server() { StopUpdates(); }

std::shared_ptr<zk::store::Store> Server::StoreFor(const Request& r) const {
  return r.TenantStore ? r.TenantStore : main_store_;
}

namespace {

void recordShadow(Server& s, const Request& r, const RoleRule& rule, const std::vector<std::string>& caller_roles,
                  bool allowed) {
  ShadowRecorder* shadow = s.Shadow();
  if (!shadow) return;
  auto o = std::make_shared<ShadowObservation>();
  o->Method = r.Method;
  o->Path = r.Path;
  o->CurrentRole = rule.role;
  o->CurrentDecision = allowed ? "allow" : "deny";
  o->ProposedDecision = computedProposal(rule.role, caller_roles);
  o->Agree = o->CurrentDecision == o->ProposedDecision;
  o->Unmapped = !rule.matched;
  shadow->Record(std::move(o));
}

// Pass: nothing to record; PassRecord: an allowed decision, recorded before
// the route runs; PassRecordAfter: a public route's, recorded after it.
enum class authOutcome { Stop, Pass, PassRecord, PassRecordAfter };

struct authDecision {
  authOutcome outcome = authOutcome::Pass;
  RoleRule rule;
  std::vector<std::string> roles;
};

bool changesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool publicStatusRequest(const Server& s, const Request& r) {
  return s.Options().PublicStatus && r.Method == "GET" && (r.Path == "/" || r.Path == "/status");
}

// The credential's lookup, apart from the decision, so that the rate limit
// can count the request by what the credential turned out to be. Sets the
// principal; the error of a credential that does not authenticate.
base::Result<> authenticateCredential(Server& s, Request& r) {
  if (!s.Options().AuthEnabled || publicStatusRequest(s, r) || r.Credential().empty()) return {};
  auto p = zk::store::AuthenticateHash(*s.StoreFor(r), r.ctx, r.CredentialHash());
  if (!p) return base::Fail(p.error());
  r.Principal = std::move(*p);
  r.CookieAuthenticated = r.CredentialIsCookie();
  return {};
}

// A browser sends the session cookie with any site's form or script, so a
// write it authenticates must come from one of our own pages. The SAML
// consumer takes the identity provider's cross-site form: there the cookie
// is merely not used.
bool crossSiteCookieWrite(Request& r) {
  if (!r.CookieAuthenticated || !changesState(r.Method) || fromOwnOrigin(r)) return false;
  if (r.Path != "/saml/acs") return true;
  r.Principal.reset();
  r.CookieAuthenticated = false;
  return false;
}

// Routes that act on the whole process, every tenant's with it: on a shared
// host they are served on the coordinator's own database, whose tokens are
// the operator's, never on a tenant's.
bool operatorRoute(const Request& r) { return r.Method == "POST" && r.Path == "/update/check"; }

bool sharedHost(const Server& s) { return s.Pool() && s.Resolver() && s.Resolver()->Multi; }

authDecision authMiddleware(Server& s, Request& r, Response& w, const base::Error& auth_failure) {
  authDecision d;
  const ServerOptions& opts = s.Options();
  if (!opts.AuthEnabled) return d;
  if (publicStatusRequest(s, r)) return d;
  d.rule = requiredRoleWithSignal(r.Method, r.Path);
  const bool is_public = d.rule.role.empty();
  if (auth_failure && !is_public && sharedHost(s) && operatorRoute(r)) {
    writeError(w, 403,
               "forbidden: " + r.Path +
                   " acts on the whole coordinator, every tenant's with it: only the operator's "
                   "token runs it, never a tenant's");
    recordShadow(s, r, d.rule, {}, false);
    d.outcome = authOutcome::Stop;
    return d;
  }
  if (auth_failure && !is_public) {
    writeError(w, 401, "unauthorized: " + auth_failure.Message());
    recordShadow(s, r, d.rule, {}, false);
    d.outcome = authOutcome::Stop;
    return d;
  }
  if (crossSiteCookieWrite(r)) {
    writeError(w, 403,
               "forbidden: a write signed in by the session cookie must come from this coordinator's own pages");
    recordShadow(s, r, d.rule, {r.Principal->Role}, false);
    d.outcome = authOutcome::Stop;
    return d;
  }
  if (r.Principal) {
    d.roles = {r.Principal->Role};
    if (!r.Principal->TaskID.empty() && !taskTokenAllowed(s, r, *r.Principal)) {
      taskTokenForbid(s, w, r, *r.Principal);
      recordShadow(s, r, d.rule, d.roles, false);
      d.outcome = authOutcome::Stop;
      return d;
    }
    r.ctx = zk::store::WithPrincipal(r.ctx, *r.Principal);
  }
  if (is_public) {
    d.outcome = authOutcome::PassRecordAfter;
    return d;
  }
  if (r.Principal) {
    if (zk::wire::RoleAtLeast(r.Principal->Role, d.rule.role)) {
      d.outcome = authOutcome::PassRecord;
      return d;
    }
    writeError(w, 403, "forbidden: requires role " + d.rule.role);
    recordShadow(s, r, d.rule, d.roles, false);
    d.outcome = authOutcome::Stop;
    return d;
  }
  if (r.Method == "GET" && r.Path == "/") {
    // Someone opening the coordinator's address: say where to sign in, and
    // send a browser there.
    if (r.Header("Accept").find("text/html") != std::string::npos) {
      redirectFound(w, "/app");
    } else {
      writeError(w, 401, "unauthorized: bearer token required; to read the pages, sign in at /app");
    }
  } else {
    writeError(w, 401, "unauthorized: bearer token required");
  }
  recordShadow(s, r, d.rule, {}, false);
  d.outcome = authOutcome::Stop;
  return d;
}

bool auditNoisy(std::string_view path) {
  return path.ends_with("/heartbeat") || path.ends_with("/complete") || path.ends_with("/fail") || path == "/next" ||
         path == "/ledger" || path == "/events";
}

// A body over the route's cap is refused before its handler runs: a
// declared length at once, a chunked body as soon as it passes the cap. A
// chunked body within the cap is read here, so that its handler finds it
// whole; a route that streams its body takes it as it comes, and one whose
// method carries no body here (GET, DELETE) never reads it.
bool bodyFits(Request& r, Response& w) {
  httpd::Request& h = r.HTTP;
  if (h.HasHeader("Content-Length")) {
    // The server core refused a length that is not one decimal number.
    const std::string declared = h.Header("Content-Length");
    std::uint64_t n = 0;
    std::from_chars(declared.data(), declared.data() + declared.size(), n);
    if (n <= r.BodyCap) return true;
    writeBodyTooLarge(w, r.BodyCap);
    return false;
  }
  const bool takes_body = r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH";
  if (!takes_body || !h.HasHeader("Transfer-Encoding") || r.BodyCap == kUncappedBody) return true;
  std::string body;
  bool over = false;
  const bool whole = h.ReadBody([&](const char* data, std::size_t n) {
    over = n > r.BodyCap - body.size();
    if (!over) body.append(data, n);
    return !over;
  });
  if (over) {
    writeBodyTooLarge(w, r.BodyCap);
    return false;
  }
  if (!whole) {
    writeError(w, 400, "read request body: connection closed");
    return false;
  }
  h.SetBody(std::move(body));
  return true;
}

void route(Server& s, const Server::routeTable& t, Request& r, Response& w) {
  base::Router::Match m = t.router.Find(r.Method, r.Path);
  if (m.Status == 404) {
    writeError(w, 404, "404 page not found");
    return;
  }
  if (m.Status == 405) {
    w.SetHeader("Allow", m.Allow);
    writeError(w, 405, "method not allowed");
    return;
  }
  r.Values = std::move(m.Values);
  r.BodyCap = t.body_caps[m.Route];
  if (!bodyFits(r, w)) return;
  // A form or a text body is what another site can make a browser send
  // without asking; a JSON route takes JSON from a signed-in browser.
  const bool has_body = r.HTTP.HasHeader("Transfer-Encoding") ||
                        (r.HTTP.HasHeader("Content-Length") && r.HTTP.Header("Content-Length") != "0");
  if (r.CookieAuthenticated && t.json_bodies[m.Route] && has_body && !jsonContentType(r)) {
    writeError(w, 415, "unsupported Content-Type: this route takes application/json");
    return;
  }
  t.handlers[m.Route](s, r, w);
}

// State-changing requests that reached the router leave one audit row: in
// the transaction of the handler's change when the handler took it there,
// else appended after the answer, when a failed append is only logged.
void auditMiddleware(Server& s, const Server::routeTable& t, Request& r, Response& w) {
  if (changesState(r.Method) && !auditNoisy(r.Path)) {
    zk::wire::AuditEntry e;
    e.Actor = r.Principal ? r.Principal->Name : "anon";
    e.Action = r.Method;
    e.Target = r.Path;
    r.Audit = std::move(e);
  }
  route(s, t, r, w);
  if (!r.Audit) return;
  const int answered = w.Status() == -1 ? 200 : w.Status();
  // A handler that failed after its change committed answers otherwise than
  // the row it wrote with the change: the answer gets a row of its own.
  if (r.Audit->ID != 0 && r.Audit->Status == answered) return;
  zk::wire::AuditEntry e = *r.Audit;
  e.TS = 0;
  e.Status = answered;
  if (auto ok = zk::store::AppendAudit(*s.StoreFor(r), r.ctx, e); !ok)
    base::Logf("audit: append %s %s: %v", r.Method, r.Path, ok.error());
}

// Why the tenant stage stops a request. The cause of a failed open is the
// host's business, not the caller's.
void writeTenantRefusal(Response& w, const base::Error& err) {
  if (base::Is(err, ErrUnknownTenant())) return writeError(w, 404, "unknown tenant");
  if (base::Is(err, ErrTenantCreation())) {
    w.SetHeader("Retry-After", std::to_string(kTenantCreationRefill.count()));
    return writeError(w, 429, "too many new tenants; try again later");
  }
  if (base::Is(err, ErrTenantFoldersFull())) return writeError(w, 503, "this host takes no new tenants");
  writeError(w, 503, "tenant unavailable");
}

// Every stage before the route: rate limit, tenant, authentication, role
// and task-token scope. The decision, or none when the request was answered
// here. A request the body gate let in was counted by the gate's run of
// these stages, and is not counted again.
std::optional<authDecision> frontStages(Server& s, Request& r, Response& w) {
  const httpd::Request& hreq = r.HTTP;
  r.Method = hreq.Method;
  std::string_view target = hreq.Target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  auto canonical = base::CanonicalPath(raw_path);
  r.Path = canonical ? *canonical : std::string(raw_path);
  r.TrustedHops = s.Options().TrustedHops;

  // Rate limit: by the credential once it has authenticated, else by the
  // client's address. A credential not yet known is counted after its
  // lookup, so an invented one costs its sender's address.
  RateLimiter* limiter = r.Path == "/healthz" || hreq.Admitted ? nullptr : s.Limiter();
  const std::string cred_key = limiter ? credentialKey(r) : std::string();
  bool counted = false;
  bool was_vouched = false;
  auto refuse = [&] {
    w.SetHeader("Retry-After", std::to_string(kRateLimitRetryAfter.count()));
    writeError(w, 429, "rate limit exceeded");
  };
  auto take = [&](const std::string& key) {
    counted = true;
    if (limiter->Allow(key)) return true;
    refuse();
    return false;
  };
  if (limiter) {
    if (cred_key.empty()) {
      if (!take(addressKey(r))) return std::nullopt;
    } else if (std::optional<bool> allowed = limiter->AllowVouched(cred_key)) {
      counted = was_vouched = true;
      if (!*allowed) {
        refuse();
        return std::nullopt;
      }
    }
  }
  if (!canonical) {
    writeError(w, 400, "bad request: " + canonical.error().Message());
    return std::nullopt;
  }
  // Tenant. The health probe is the process's own and opens none.
  if (sharedHost(s) && r.Path != "/healthz" && !operatorRoute(r)) {
    std::string id = s.Resolver()->Resolve(hreq.Header("Host"));
    // Opening a tenant's store is costly: an uncounted request pays first.
    if (limiter && !counted && !s.Pool()->IsOpen(id) && !take(addressKey(r))) return std::nullopt;
    auto st = s.Pool()->Get(id, clientIP(r));
    if (!st) {
      writeTenantRefusal(w, st.error());
      return std::nullopt;
    }
    r.TenantStore = std::move(*st);
    r.TenantID = id;
    // Every address a tenant's request calls was set by a tenant.
    r.ctx = httpc::WithEgress(r.ctx, s.Options().Egress);
  }
  // Authentication, then the rate limit settles, then the role check and
  // task-token scope.
  const auto authenticated = authenticateCredential(s, r);
  const base::Error auth_failure = authenticated ? base::Error() : authenticated.error();
  if (limiter && !cred_key.empty()) {
    if (r.Principal && !was_vouched) {
      limiter->Vouch(cred_key);
    } else if (auth_failure && was_vouched) {
      limiter->Unvouch(cred_key);
    }
    if (!counted && !take(r.Principal ? cred_key : addressKey(r))) return std::nullopt;
  }
  authDecision d = authMiddleware(s, r, w, auth_failure);
  // Only a caller whose token was checked may take the parts of the
  // server's budgets kept for quiet networks, and keeps its connection
  // (kept alive, or streaming) when places run short.
  r.HTTP.Vouched = !s.Options().AuthEnabled || r.Principal.has_value();
  // What it holds of the server counts against it, from whatever address.
  r.HTTP.Caller = r.Principal ? gatewayCaller(r) : std::string();
  if (d.outcome == authOutcome::Stop) return std::nullopt;
  return d;
}

void chain(Server& s, const Server::routeTable& t, Request& r, Response& w) {
  std::optional<authDecision> d = frontStages(s, r, w);
  if (!d) return;
  if (d->outcome == authOutcome::PassRecord) recordShadow(s, r, d->rule, d->roles, true);
  auditMiddleware(s, t, r, w);
  if (d->outcome == authOutcome::PassRecordAfter) recordShadow(s, r, d->rule, d->roles, true);
}

// Before a body past the prefetch is read: the stages before the route,
// and the route itself, so that a caller the body is not for is answered
// without it. The run that serves the request records its decision.
bool gateBody(Server& s, const Server::routeTable& t, Request& r, Response& w) {
  if (!frontStages(s, r, w)) return false;
  base::Router::Match m = t.router.Find(r.Method, r.Path);
  if (m.Status == 404) {
    writeError(w, 404, "404 page not found");
    return false;
  }
  if (m.Status == 405) {
    w.SetHeader("Allow", m.Allow);
    writeError(w, 405, "method not allowed");
    return false;
  }
  return true;
}

bool scimPath(std::string_view path) { return path == "/scim/v2" || path.starts_with("/scim/v2/"); }

// A SCIM client reads every refusal as a SCIM error, the frame's own (rate
// limit, authentication, routing, body) as well as its handlers'. Those are
// plain text when they leave the frame; here they are rewritten.
void scimFrameRefusal(Response& w) {
  httpd::Response& raw = w.Raw();
  if (raw.Status < 400 || !raw.Header("Content-Type").starts_with("text/plain")) return;
  std::string detail = raw.Body;
  if (detail.ends_with('\n')) detail.pop_back();
  scimError(w, raw.Status, detail);
}

void serveRequest(Server& s, const Server::routeTable& t, httpd::Request& hreq, httpd::Response& raw) {
  Request r(hreq);
  Response w(raw);
  chain(s, t, r, w);
  if (scimPath(r.Path)) scimFrameRefusal(w);
}

bool admitBody(Server& s, const Server::routeTable& t, httpd::Request& hreq, httpd::Response& raw) {
  Request r(hreq);
  Response w(raw);
  if (gateBody(s, t, r, w)) return true;
  if (scimPath(r.Path)) scimFrameRefusal(w);
  return false;
}

// With authentication, a route that needs a caller reads none of a body
// before the caller is known, however small the body or its chunks: a
// trickle of framing would otherwise hold the connection unchecked.
httpd::CallerNeeded callersNeeded(const Server& s) {
  const bool public_status = s.Options().PublicStatus;
  return [public_status](const httpd::Request& r) {
    std::string_view target = r.Target;
    auto path = base::CanonicalPath(target.substr(0, target.find('?')));
    if (!path) return true;
    if (public_status && r.Method == "GET" && (*path == "/" || *path == "/status")) return false;
    return !requiredRoleWithSignal(r.Method, *path).role.empty();
  };
}

}  // namespace

Server::HTTPHandler Server::Handler() {
  std::shared_ptr<const routeTable> table = routes_;
  return [this, table](httpd::Request& hreq, httpd::Response& w) { serveRequest(*this, *table, hreq, w); };
}

// A probe of /healthz without a credential: the chain then looks up no
// token and opens no tenant's store, and the handler answers a constant.
// Every other spelling of it simply goes to a worker.
httpd::Nonblocking Server::Nonblocking() const {
  return [](const httpd::Request& r) {
    if (r.Method != "GET" && r.Method != "HEAD") return false;
    const std::string_view target = r.Target;
    if (target != "/healthz" && !target.starts_with("/healthz?")) return false;
    return !r.HasHeader("Authorization") && !r.HasHeader("Cookie");
  };
}

void Mount(httpd::Server& http, Server::HTTPHandler h) { http.Handle(std::move(h)); }

httpd::BodyGate Server::BodyGate() {
  std::shared_ptr<const routeTable> table = routes_;
  return [this, table](httpd::Request& hreq, httpd::Response& w) { return admitBody(*this, *table, hreq, w); };
}

httpd::BodyCap Server::BodyCaps() const {
  std::shared_ptr<const routeTable> table = routes_;
  return [table](const httpd::Request& r) -> std::uint64_t {
    std::string_view target = r.Target;
    auto path = base::CanonicalPath(target.substr(0, target.find('?')));
    if (!path) return kJSONBodyCap;
    // The frame refuses these itself, after its prefetch, as a SCIM error.
    if (scimPath(*path)) return std::numeric_limits<std::uint64_t>::max();
    base::Router::Match m = table->router.Find(r.Method, *path);
    return m.Status == 200 ? table->body_caps[m.Route] : kJSONBodyCap;
  };
}

void Mount(httpd::Server& http, Server& s) {
  http.Handle(s.Handler());
  http.AnswerInline(s.Nonblocking());
  http.CapBodies(s.BodyCaps());
  http.GateBodies(s.BodyGate());
  if (s.Options().AuthEnabled) http.AwaitCallers(callersNeeded(s));
}

base::Result<std::pair<std::string, int>> SplitListenAddr(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("address %s: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port_text = addr.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return base::Fail(base::Errorf("address %s: invalid port", addr));
  }
  if (host.empty()) host = "0.0.0.0";
  return std::make_pair(host, port);
}

}  // namespace zk::api
