#include <charconv>

#include "api/http.h"
#include "api/router.h"
#include "base/format.h"
#include "base/log.h"
#include "store/audit.h"
#include "store/capabilities.h"
#include "store/tokens.h"

namespace zk::api {

struct Server::routeTable {
  Router router;
  std::vector<HandlerFunc> handlers;
};

const std::vector<servedSibling>& servedSiblings() {
  static const std::vector<servedSibling> rows = {
      {"zelto-runner", "runner", "X-Runner-Sha256", &Server::runnerBin},
      {"zelto-work", "work", "X-Zelto-Sha256", &Server::workBin},
      {"zelto", "cli", "X-Zelto-Sha256", &Server::cliBin},
  };
  return rows;
}

Server::Server() {
  auto table = std::make_shared<routeTable>();
  const auto& entries = routeEntries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto r = table->router.Add(entries[i].pattern, i); !r) {
      base::Fatalf("route %s: %v", entries[i].pattern, r.error());
    }
    table->handlers.push_back(entries[i].handler);
  }
  routes_ = std::move(table);
}

Server::~Server() = default;

void Server::SetRateLimit(int64_t perMinute) {
  if (perMinute > 0) {
    limiter = newRateLimiter(perMinute);
  } else {
    limiter.reset();
  }
}

void Server::SetMaxAttempts(int64_t n) {
  if (n > 0) {
    maxAttempts = n;
    return;
  }
  base::Logf(
      "SetMaxAttempts: refusing a non-positive cap (%d); still reporting %d — the reactor's cap and the reported "
      "cap may now disagree",
      n, maxAttempts);
}

std::shared_ptr<zk::store::Store> Server::store(const Request& r) const { return r.tenantStore ? r.tenantStore : st; }

namespace {

void recordShadow(Server& s, const Request& r, const RoleRule& rule, const std::vector<std::string>& callerRoles,
                  bool allowed) {
  if (!s.shadow) return;
  auto o = std::make_shared<ShadowObservation>();
  o->Method = r.method;
  o->Path = r.path;
  o->CurrentRole = rule.role;
  o->CurrentDecision = allowed ? "allow" : "deny";
  o->ProposedDecision = computedProposal(rule.role, callerRoles);
  o->Agree = o->CurrentDecision == o->ProposedDecision;
  o->Unmapped = !rule.matched;
  s.shadow->Record(std::move(o));
}

enum class authOutcome { Stop, Pass, PassRecordAfter };

struct authDecision {
  authOutcome outcome = authOutcome::Pass;
  RoleRule rule;
  std::vector<std::string> roles;
};

authDecision authMiddleware(Server& s, Request& r, httplib::Response& w) {
  authDecision d;
  if (!s.authEnabled) return d;
  if (s.publicStatus && r.method == "GET" && (r.path == "/" || r.path == "/status")) return d;
  d.rule = requiredRoleWithSignal(r.method, r.path);
  const bool isPublic = d.rule.role.empty();
  const std::string cred = bearerToken(r.http);
  if (!cred.empty()) {
    auto p = store::Authenticate(*s.store(r), r.ctx, cred);
    if (p) {
      r.principal = *p;
    } else if (!isPublic) {
      writeError(w, 401, "unauthorized: " + p.error().Message());
      recordShadow(s, r, d.rule, {}, false);
      d.outcome = authOutcome::Stop;
      return d;
    }
  }
  if (r.principal) {
    d.roles = {r.principal->Role};
    if (!r.principal->TaskID.empty() && !taskTokenAllowed(s, r, *r.principal)) {
      taskTokenForbid(s, w, r, *r.principal);
      recordShadow(s, r, d.rule, d.roles, false);
      d.outcome = authOutcome::Stop;
      return d;
    }
    r.ctx = zk::store::WithPrincipal(r.ctx, *r.principal);
  }
  if (isPublic) {
    d.outcome = authOutcome::PassRecordAfter;
    return d;
  }
  if (r.principal) {
    if (zk::store::RoleAtLeast(r.principal->Role, d.rule.role)) {
      recordShadow(s, r, d.rule, d.roles, true);
      return d;
    }
    writeError(w, 403, "forbidden: requires role " + d.rule.role);
    recordShadow(s, r, d.rule, d.roles, false);
    d.outcome = authOutcome::Stop;
    return d;
  }
  writeError(w, 401, "unauthorized: bearer token required");
  recordShadow(s, r, d.rule, {}, false);
  d.outcome = authOutcome::Stop;
  return d;
}

bool auditNoisy(std::string_view path) {
  return path.ends_with("/heartbeat") || path.ends_with("/complete") || path.ends_with("/fail") || path == "/next" ||
         path == "/ledger" || path == "/events";
}

void route(Server& s, const Server::routeTable& t, Request& r, httplib::Response& w) {
  Router::Match m = t.router.Find(r.method, r.path);
  if (m.status == 404) {
    writeError(w, 404, "404 page not found");
    return;
  }
  if (m.status == 405) {
    w.set_header("Allow", m.allow);
    writeError(w, 405, "method not allowed");
    return;
  }
  r.values = std::move(m.values);
  t.handlers[m.route](s, r, w);
}

// A body nobody read would otherwise be parsed as the next request on the
// connection.
void drainBody(Request& r) {
  if (r.reader == nullptr || r.bodyConsumed()) return;
  std::size_t seen = 0;
  r.ReadBody([&](const char*, std::size_t n) {
    seen += n;
    return seen <= (1u << 20);
  });
}

// State-changing requests that reached the router leave one audit row; a
// failed append is ignored, the answer is already made.
void auditMiddleware(Server& s, const Server::routeTable& t, Request& r, httplib::Response& w) {
  route(s, t, r, w);
  const bool changes = r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE";
  if (!changes || auditNoisy(r.path)) return;
  zk::store::AuditEntry e;
  e.Actor = r.principal ? r.principal->Name : "anon";
  e.Action = r.method;
  e.Target = r.path;
  e.Status = w.status == -1 ? 200 : w.status;
  (void)store::AppendAudit(*s.store(r), r.ctx, e);
}

}  // namespace

namespace {

void chain(Server& s, const Server::routeTable& t, Request& r, httplib::Response& w) {
  const httplib::Request& hreq = r.http;
  r.method = hreq.method;
  std::string_view target = hreq.target;
  std::string_view rawPath = target.substr(0, target.find('?'));
  auto canonical = CanonicalPath(rawPath);
  r.path = canonical ? *canonical : std::string(rawPath);

  // Rate limit.
  if (s.limiter && r.path != "/healthz" && !s.limiter->allow(rateKey(hreq))) {
    w.set_header("Retry-After", "1");
    writeError(w, 429, "rate limit exceeded");
    return;
  }
  if (!canonical) {
    writeError(w, 400, "bad request: " + canonical.error().Message());
    return;
  }
  // Tenant.
  if (s.pool && s.resolver && s.resolver->multi) {
    std::string id = s.resolver->Resolve(hreq.get_header_value("Host"));
    auto st = s.pool->Get(id);
    if (!st) {
      writeError(w, 503, "tenant unavailable");
      return;
    }
    r.tenantStore = std::move(*st);
    r.tenantID = id;
  }
  // Authentication, role check and task-token scope.
  authDecision d = authMiddleware(s, r, w);
  if (d.outcome == authOutcome::Stop) return;
  auditMiddleware(s, t, r, w);
  if (d.outcome == authOutcome::PassRecordAfter) recordShadow(s, r, d.rule, d.roles, true);
}

}  // namespace

void serveRequest(Server& s, const Server::routeTable& t, const httplib::Request& hreq, httplib::Response& w,
                  const httplib::ContentReader* reader) {
  Request r(hreq, reader);
  chain(s, t, r, w);
  drainBody(r);
}

Server::HTTPHandler Server::Handler() {
  std::shared_ptr<const routeTable> table = routes_;
  return [this, table](const httplib::Request& hreq, httplib::Response& w, const httplib::ContentReader* reader) {
    serveRequest(*this, *table, hreq, w, reader);
  };
}

void Mount(httplib::Server& http, Server::HTTPHandler h) {
  auto plain = [h](const httplib::Request& req, httplib::Response& res) { h(req, res, nullptr); };
  auto streamed = [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    h(req, res, &reader);
  };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", streamed);
  http.Put(".*", streamed);
  http.Patch(".*", streamed);
  http.Delete(".*", streamed);
}

void ExclusiveAddress(httplib::Server& http) {
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

base::Result<std::pair<std::string, int>> SplitListenAddr(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("address %s: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view portText = addr.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return base::Fail(base::Errorf("address %s: invalid port", addr));
  }
  if (host.empty()) host = "0.0.0.0";
  return std::make_pair(host, port);
}

}  // namespace zk::api
