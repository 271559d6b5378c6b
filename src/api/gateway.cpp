// The chat gateway: picks a reachable Ollama endpoint for each request,
// forwards the request with nothing of the caller's but its body, relays
// the answer whole or line by line and books the tokens it reported.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "api/endpoint_verdicts_internal.h"
#include "api/gateway_internal.h"
#include "api/ratelimit_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "httpc/egress.h"
#include "httpc/httpc.h"
#include "store/access/capabilities.h"
#include "store/events.h"
#include "store/fleet/endpoints.h"
#include "store/fleet/policy.h"
#include "store/settings.h"
#include "store/store.h"
#include "wire/fleet.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::Endpoint;

namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
// A relay read takes what the network has, up to this much.
constexpr std::size_t kRelayReadBytes = 64 * 1024;

bool isAlias(std::string_view name) {
  return name.empty() || name == "auto" || name == "zelto-smart" || name == "zelto-fast";
}

// Endpoints already reported as not forwarded, so each is logged once.
std::mutex gNotForwardedMu;
std::set<std::string> gNotForwarded;

void logNotForwarded(const Endpoint& e, std::string_view why) {
  {
    std::lock_guard lock(gNotForwardedMu);
    if (!gNotForwarded.insert(e.ID + '\n' + e.Address + '\n' + std::string(why)).second) return;
  }
  base::Logf("gateway: endpoint %s (%s) %s; not forwarded", e.ID, e.Address, why);
}

// Outbound calls: no redirect is followed (the endpoint's answer is the
// answer) and no time limit of their own; the caller's request bounds them.
const httpc::Client& upstreamClient() {
  static const httpc::Client client(httpc::Options{});
  return client;
}

base::Result<httpc::Request> upstreamRequest(std::string_view address, std::string body) {
  auto req = httpc::NewRequest("POST", base::TrimRight(address, '/') + std::string(kChatPath), std::move(body));
  if (!req) return req;
  req->Header.push_back({"Content-Type", "application/json"});
  return req;
}

// Whether host, read as the resolver reads it, is this machine's loopback or
// unspecified address (0.0.0.0 and :: reach the host itself), or a name
// under localhost, which the client resolves to loopback on its own. By the
// spelling alone: where an outsider set the address (a shared host's
// tenants), the egress rule the request carries judges every connection.
bool coordinatorHost(const std::string& host) {
  if (base::IsLocalhostName(host)) return true;
  auto addr = base::ParseIP(host);
  if (!addr) return false;
  static const base::IPAddress kLoopbackV4 = *base::ParseIP("127.0.0.1");
  static const base::IPAddress kLoopbackV6 = *base::ParseIP("::1");
  return *addr == kLoopbackV4 || *addr == kLoopbackV6 || base::ClassifyAddress(*addr) == base::AddressKind::Unspecified;
}

// An endpoint's address is a runner's word when authentication tells
// callers apart and the endpoint is linked to a worker: only an admin
// registers one linked to none.
bool runnersAddress(const Server& s, const Endpoint& e) { return s.Options().AuthEnabled && !e.WorkerID.empty(); }

// The rule a call to a runner's endpoint is held to: the operator's
// --egress-allow, and, once an admin has marked the endpoint hosted, the
// address it names (loopback, for a name under localhost).
httpc::EgressRule runnerEndpointRule(const Server& s, const Endpoint& e, bool hosted) {
  httpc::EgressRule rule = s.Options().Egress;
  if (!hosted) return rule;
  auto u = base::ParseURL(e.Address);
  if (!u) return rule;
  std::vector<std::string> vouched;
  if (base::IsLocalhostName(u->Hostname())) {
    vouched = {"127.0.0.1", "::1"};
  } else if (auto addr = base::ParseIP(u->Hostname())) {
    vouched = {addr->String()};
  }
  for (const std::string& a : vouched) {
    if (auto p = base::ParsePrefix(a, base::PrefixForm::AddressOrPrefix)) rule.Allow.push_back(*p);
  }
  return rule;
}

bool hostedMark(zk::store::Store& st, const base::Context& ctx, const Endpoint& e) {
  auto hosted = zk::store::EndpointHosted(st, ctx, e.ID);
  return hosted && hosted->value_or(false);
}

// An address the gateway may call at all: the registered shape, over HTTP.
bool gatewayAddress(std::string_view address) {
  if (address.empty() || !zk::wire::ValidateEndpointAddress(address)) return false;
  auto u = base::ParseURL(address);
  return u && (u->Scheme == "http" || u->Scheme == "https");
}

std::vector<std::string> distinctModels(const std::vector<Endpoint>& pool) {
  std::vector<std::string> models;
  std::set<std::string> seen;
  for (const Endpoint& e : pool) {
    if (seen.insert(e.Model).second) models.push_back(e.Model);
  }
  return models;
}

struct usageBody {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};

template <class Io>
void JSONFields(Io& io, usageBody& u) {
  io.Field("prompt_tokens", u.PromptTokens);
  io.Field("completion_tokens", u.CompletionTokens);
}

struct usageEnvelope {
  std::optional<usageBody> Usage;
};

template <class Io>
void JSONFields(Io& io, usageEnvelope& e) {
  io.Field("usage", e.Usage);
}

// One streamed completion on its way to the caller.
struct chatRelay {
  std::shared_ptr<zk::store::Store> st;  // the request's store, for the ledger row
  Endpoint ep;
  std::unique_ptr<httpc::OpenResponse> upstream;
  std::shared_ptr<httpd::SharePlace> call;  // given back once the relay has ended
  std::string pending;                      // bytes of a line not yet whole
  int64_t tokens_in = 0, tokens_out = 0;
  bool booked = false;

  void book() {
    if (booked) return;
    booked = true;
    upstream.reset();
    ledgerChat(*st, ep, tokens_in, tokens_out);
    call.reset();
  }

  // Writes one line; false when the caller has gone.
  bool relayLine(StreamSink& sink, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto usage = parseUsageLine(line)) std::tie(tokens_in, tokens_out) = *usage;
    std::string out(line);
    out.push_back('\n');
    return sink.Write(out);
  }

  bool step(StreamSink& sink) {
    std::string got;
    const auto read = upstream->Read(got, kRelayReadBytes, kRelaySlice);
    if (read == httpc::OpenResponse::Got::Idle) return true;
    pending += got;
    std::size_t from = 0;
    for (;;) {
      const std::size_t window = std::min(pending.size() - from, kMaxRelayLine);
      const std::size_t nl = std::string_view(pending).substr(from, window).find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() - from >= kMaxRelayLine) {
          base::Logf("gateway: upstream line over 1 MiB from endpoint %s; relay ended", ep.ID);
          book();
          return false;
        }
        break;
      }
      if (!relayLine(sink, std::string_view(pending).substr(from, nl))) {
        book();
        return false;
      }
      from += nl + 1;
    }
    pending.erase(0, from);
    if (read == httpc::OpenResponse::Got::Data) return true;
    // The body ended or broke off: a last line without its line end still
    // counts.
    if (!pending.empty()) relayLine(sink, pending);
    book();
    return false;
  }
};

void writeUpstreamFailure(Response& w, const base::Error& err) { writeError(w, 502, "upstream: " + err.Message()); }

// The endpoint that serves exactly the model for /chat: the first
// reachable one, else the last one.
std::optional<Endpoint> resolveOllama(Server& s, const Request& r, std::string_view model) {
  auto endpoints = forwardableEndpoints(s, r);
  if (!endpoints) return std::nullopt;
  std::optional<Endpoint> last;
  for (const Endpoint& e : *endpoints) {
    if (!base::EqualFold(e.Provider, "ollama") || e.Model != model || !e.Available || !gatewayAddress(e.Address)) {
      continue;
    }
    if (coordinatorReachable(e.Address)) return e;
    last = e;
  }
  return last;
}

struct chatRequest {
  std::string Model;
  std::vector<json::RawMessage> Messages;
};

template <class Io>
void JSONFields(Io& io, chatRequest& c) {
  io.Field("model", c.Model);
  io.Field("messages", c.Messages);
}

struct openaiModel {
  std::string ID;
  std::string Object;
  std::string OwnedBy;
};

template <class Io>
void JSONFields(Io& io, openaiModel& m) {
  io.Field("id", m.ID);
  io.Field("object", m.Object);
  io.Field("owned_by", m.OwnedBy);
}

}  // namespace

// ---- pools ----

bool coordinatorReachable(std::string_view address) {
  if (!gatewayAddress(address)) return false;
  auto u = base::ParseURL(address);
  return u && !coordinatorHost(u->Hostname());
}

// ---- calls ----

// An account's sessions are one caller however many it opens; a tenant's
// names are its own.
std::string gatewayCaller(const Request& r) {
  std::string who;
  if (!r.Principal) {
    who = addressKey(r);
  } else if (!r.Principal->Account.empty()) {
    who = "account:" + r.Principal->Account;
  } else {
    who = "token:" + r.Principal->ID;
  }
  return r.TenantID + "\n" + who;
}

std::shared_ptr<httpd::SharePlace> enterGateway(Server& s, Request& r, Response& w) {
  auto call = std::make_shared<httpd::SharePlace>();
  const auto v = call->Hold(s.GatewayCalls(), {gatewayCaller(r), r.TenantID}, 1);
  if (v != httpd::ShareVerdict::Taken) {
    writePlaceRefusal(w, v,
                      {.mine = "too many of your model gateway calls are open; retry when one has ended",
                       .tenant = "too many of this tenant's model gateway calls are open; retry when one has ended",
                       .all = "the model gateway is busy; retry later",
                       .retry_after = kGatewayRetryAfter});
    return nullptr;
  }
  r.FollowClient();
  return call;
}

std::optional<json::Value> readGatewayBody(Request& r, Response& w) {
  auto body = r.Body();
  if (!body) {
    writeError(w, 400, body.error().Message());
    return std::nullopt;
  }
  json::Decoder d(*body);
  auto doc = d.Next();
  if (!doc || doc->Kind != json::Kind::Object) {
    writeError(w, 400, "invalid JSON body");
    return std::nullopt;
  }
  return std::move(*doc);
}

std::string requestedModel(const json::Value& body) {
  const json::Value* model = body.Find("model");
  return model && model->Kind == json::Kind::String ? model->Text : "";
}

base::Result<std::unique_ptr<httpc::OpenResponse>> openUpstream(const base::Context& ctx, const httpc::Client& client,
                                                                const httpc::Request& req) {
  base::Cancelable call = base::WithCancel(ctx);
  base::Cancelable wait = base::WithTimeout(ctx, kUpstreamAnswerWait);
  auto opened = [&] {
    std::stop_callback give_up(wait.ctx.stop_token(), call.Cancel);
    return client.Open(call.ctx, req);
  }();
  const bool waited_out = wait.ctx.Err() && !ctx.Err();
  wait.Cancel();
  if (!opened && waited_out) {
    return base::Fail(base::Errorf("%s %s: no answer began within %v", req.Method,
                                   httpc::URLWithoutSecrets(req.URL.String()), kUpstreamAnswerWait));
  }
  return opened;
}

std::string runnerEndpointRefusal(const Server& s, const Endpoint& e, bool hosted) {
  if (!runnersAddress(s, e)) return "";
  auto u = base::ParseURL(e.Address);
  if (!u) return "";
  std::string why;
  if (base::IsLocalhostName(u->Hostname())) {
    if (!hosted) why = u->Hostname() + " names this host's loopback, which reaches this host's own services";
  } else if (auto addr = base::ParseIP(u->Hostname())) {
    why = httpc::EgressRefusal(runnerEndpointRule(s, e, hosted), *addr);
  }
  if (why.empty()) return "";
  return base::Sprintf(
      "%s; a runner registered it (worker %s), so it is called only once an admin marks it hosted (zelto "
      "endpoint hosted %s yes) or the operator allows the address (--egress-allow)",
      why, e.WorkerID, e.ID);
}

namespace {

// Why the gateway does not forward to e (a text that follows its address in
// the log), or "": judged by runnerEndpointRefusal when judge_runners, then
// by the fleet's networks and e's hosted mark.
std::string forwardRefusal(const Server& s, const Endpoint& e, bool hosted, bool judge_runners,
                           const std::vector<base::IPPrefix>& prefixes) {
  if (judge_runners && runnersAddress(s, e)) {
    if (std::string why = runnerEndpointRefusal(s, e, hosted); !why.empty()) return "is refused: " + why;
  }
  if (!zk::store::AddressIsLocal(e.Address, prefixes).Local && !hosted) {
    return "is neither loopback nor in local_networks nor marked hosted";
  }
  return "";
}

// What every verdict of one request rests on besides the endpoint.
struct requestGrounds {
  std::vector<base::IPPrefix> prefixes;
  bool judge_runners = false;
  VerdictGrounds grounds;
};

requestGrounds groundsOf(Server& s, const Request& r) {
  requestGrounds g;
  if (auto networks = zk::store::LocalNetworks(*s.StoreFor(r), r.ctx)) g.prefixes = std::move(networks->Prefixes);
  // A tenant's calls are judged on their own connections.
  g.judge_runners = httpc::EgressOf(r.ctx) == nullptr;
  g.grounds.OwnHost = base::OwnHostGeneration();
  g.grounds.Networks = g.judge_runners ? "runners judged;" : "runners not judged;";
  for (const base::IPPrefix& p : g.prefixes)
    g.grounds.Networks += p.Addr.String() + "/" + std::to_string(p.Length()) + ",";
  return g;
}

EndpointVerdicts::Verdict verdictOn(Server& s, const Request& r, const requestGrounds& g, const Endpoint& e,
                                    bool hosted) {
  VerdictGrounds grounds = g.grounds;
  grounds.Hosted = hosted;
  auto v = s.Verdicts().Of(r.TenantID, e, grounds,
                           [&] { return forwardRefusal(s, e, hosted, g.judge_runners, g.prefixes); });
  if (v.Fresh && !v.Why.empty()) logNotForwarded(e, v.Why);
  return v;
}

}  // namespace

std::string judgeEndpoint(Server& s, const Request& r, const Endpoint& e) {
  auto hosted = zk::store::EndpointHosted(*s.StoreFor(r), r.ctx, e.ID);
  return verdictOn(s, r, groundsOf(s, r), e, hosted && hosted->value_or(false)).Why;
}

base::Result<std::vector<Endpoint>> forwardableEndpoints(Server& s, const Request& r) {
  auto endpoints = zk::store::ListMarkedEndpoints(*s.StoreFor(r), r.ctx);
  if (!endpoints) return base::Fail(endpoints.error());
  const requestGrounds g = groundsOf(s, r);
  std::vector<Endpoint> out;
  for (auto& [e, hosted] : *endpoints) {
    if (!verdictOn(s, r, g, e, hosted).Why.empty()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

base::Context upstreamContext(Server& s, const Request& r, const Endpoint& e) {
  if (httpc::EgressOf(r.ctx) != nullptr || !runnersAddress(s, e)) return r.ctx;
  return httpc::WithEgress(r.ctx, runnerEndpointRule(s, e, hostedMark(*s.StoreFor(r), r.ctx, e)));
}

std::vector<Endpoint> gatewayPool(const std::vector<Endpoint>& forwardable, std::string_view provider) {
  std::vector<Endpoint> pool;
  for (const Endpoint& e : forwardable) {
    if (base::EqualFold(e.Provider, provider) && e.Available && coordinatorReachable(e.Address)) pool.push_back(e);
  }
  return pool;
}

std::optional<Endpoint> routeChatEndpoint(const std::vector<Endpoint>& pool, std::string_view name,
                                          const std::vector<std::pair<std::string, double>>& scores) {
  const bool alias = isAlias(name);
  std::vector<const Endpoint*> candidates;
  for (const Endpoint& e : pool) {
    if (!alias && e.Model == name) return e;
    candidates.push_back(&e);
  }
  if (candidates.empty()) return std::nullopt;
  auto score = [&](const Endpoint& e) {
    for (const auto& [model, s] : scores) {
      if (model == e.Model) return s;
    }
    return 0.0;
  };
  auto rate = [](const Endpoint& e) {
    return e.CostOutPerMtok ? *e.CostOutPerMtok : std::numeric_limits<double>::infinity();
  };
  const bool fast = name == "zelto-fast";
  const Endpoint* best = candidates.front();
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Endpoint& c = *candidates[i];
    const double cs = score(c), bs = score(*best), cr = rate(c), br = rate(*best);
    const bool better = fast ? (cr < br || (cr == br && cs > bs)) : (cs > bs || (cs == bs && cr < br));
    if (better) best = &c;
  }
  return *best;
}

std::optional<std::pair<int64_t, int64_t>> parseUsageLine(std::string_view line) {
  std::string text = base::TrimSpace(line);
  if (!std::string_view(text).starts_with("data:")) return std::nullopt;
  std::string rest = base::TrimSpace(std::string_view(text).substr(5));
  if (rest.empty() || rest == "[DONE]") return std::nullopt;
  usageEnvelope env;
  if (!json::Unmarshal(rest, env)) return std::nullopt;
  if (!env.Usage || (env.Usage->PromptTokens <= 0 && env.Usage->CompletionTokens <= 0)) return std::nullopt;
  return std::make_pair(env.Usage->PromptTokens, env.Usage->CompletionTokens);
}

void ledgerChat(zk::store::Store& st, const Endpoint& ep, int64_t tokens_in, int64_t tokens_out) {
  // The endpoint's reply is outside input: a negative count would book
  // negative spend and lower its pool's.
  if (tokens_in < 0 || tokens_out < 0) {
    base::Logf("gateway: endpoint %s reported negative usage (%d in, %d out); booked as 0", ep.ID, tokens_in,
               tokens_out);
    tokens_in = std::max<int64_t>(tokens_in, 0);
    tokens_out = std::max<int64_t>(tokens_out, 0);
  }
  if (tokens_in == 0 && tokens_out == 0) return;
  // The gateway prices the frontier alternative at these reference rates
  // (USD per million input and output tokens).
  constexpr double kFrontierInRate = 3;
  constexpr double kFrontierOutRate = 15;
  zk::wire::LedgerEntry e;
  e.EndpointID = ep.ID;
  e.Stage = "api-chat";
  e.TokensIn = tokens_in;
  e.TokensOut = tokens_out;
  e.Cost = static_cast<double>(tokens_in) / 1e6 * ep.CostInPerMtok.value_or(0) +
           static_cast<double>(tokens_out) / 1e6 * ep.CostOutPerMtok.value_or(0);
  e.FrontierEquivCost = zk::wire::FrontierEquivCost(tokens_in, tokens_out, kFrontierInRate, kFrontierOutRate);
  // Usage past the bounds is the upstream's word against every total.
  if (zk::wire::ClampLedgerSpend(e)) {
    base::Logf("gateway: endpoint %s reported usage of %d in, %d out; booked at the bound (%d tokens, %v USD)", ep.ID,
               tokens_in, tokens_out, zk::wire::kMaxLedgerTokens, zk::wire::kMaxLedgerCost);
  }
  (void)zk::store::AddLedger(st, base::Context(), e);
}

// ---- handlers ----

void chatCompletions(Server& s, Request& r, Response& w) {
  std::shared_ptr<httpd::SharePlace> call = enterGateway(s, r, w);
  if (!call) return;
  std::optional<json::Value> doc = readGatewayBody(r, w);
  if (!doc) return;
  const std::string name = requestedModel(*doc);
  const json::Value* stream = doc->Find("stream");
  const bool streaming = stream && stream->Kind == json::Kind::Bool && stream->Boolean;

  std::shared_ptr<zk::store::Store> st = s.StoreFor(r);
  std::vector<Endpoint> pool;
  if (auto endpoints = forwardableEndpoints(s, r)) pool = gatewayPool(*endpoints, "ollama");
  // Each candidate model's score, read once for this request.
  std::vector<std::pair<std::string, double>> scores;
  for (const std::string& m : distinctModels(pool)) {
    scores.emplace_back(m, zk::store::ModelCapabilityScore(*st, r.ctx, m));
  }
  auto ep = routeChatEndpoint(pool, name, scores);
  if (!ep) return writeError(w, 503, "no reachable model in the pool");

  doc->Set("model", json::Value::String(ep->Model));
  if (streaming) {
    json::Value* options = doc->Find("stream_options");
    if (options && options->Kind == json::Kind::Object) {
      options->Set("include_usage", json::Value::Bool(true));
    } else {
      json::Value fresh = json::Value::Object();
      fresh.Set("include_usage", json::Value::Bool(true));
      doc->Set("stream_options", std::move(fresh));
    }
  }
  auto encoded = json::Marshal(*doc);
  if (!encoded) return writeFailure(w, encoded.error());
  auto req = upstreamRequest(ep->Address, std::move(*encoded));
  if (!req) return writeFailure(w, req.error());
  const base::Context call_ctx = upstreamContext(s, r, *ep);

  if (!streaming) {
    // A non-streamed answer begins once it is whole, so the wait bounds it all.
    base::Cancelable wait = base::WithTimeout(call_ctx, kUpstreamAnswerWait);
    auto resp = upstreamClient().Do(wait.ctx, *req);
    wait.Cancel();
    if (!resp) return writeUpstreamFailure(w, resp.error());
    auto whole = resp->Complete();
    if (!whole) return writeUpstreamFailure(w, whole.error());
    w.SetHeader("X-Zelto-Routed-Model", ep->Model);
    w.SetStatus(resp->Status);
    w.SetContent(std::string(*whole), "application/json");
    usageEnvelope env;
    if (json::Unmarshal(*whole, env) && env.Usage) {
      ledgerChat(*st, *ep, env.Usage->PromptTokens, env.Usage->CompletionTokens);
    }
    return;
  }

  auto opened = openUpstream(call_ctx, upstreamClient(), *req);
  if (!opened) return writeUpstreamFailure(w, opened.error());
  auto relay = std::make_shared<chatRelay>();
  relay->call = std::move(call);
  relay->st = std::move(st);
  relay->ep = *ep;
  relay->upstream = std::move(*opened);
  w.SetHeader("X-Zelto-Routed-Model", ep->Model);
  writeStream(
      w, "text/event-stream", [relay](StreamSink& sink) { return relay->step(sink); }, [relay] { relay->book(); });
}

void openaiModels(Server& s, Request& r, Response& w) {
  auto endpoints = forwardableEndpoints(s, r);
  if (!endpoints) return writeFailure(w, endpoints.error());
  std::vector<std::string> ids = {"auto", "zelto-smart", "zelto-fast"};
  for (std::string& m : distinctModels(gatewayPool(*endpoints, "ollama"))) ids.push_back(std::move(m));
  std::vector<openaiModel> data;
  for (std::string& id : ids) data.push_back({std::move(id), "model", "zeltokorva"});
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("object", "list").Field("data", data); });
}

void chatStream(Server& s, Request& r, Response& w) {
  std::shared_ptr<httpd::SharePlace> call = enterGateway(s, r, w);
  if (!call) return;
  chatRequest body;
  if (!readJSONBody(r, w, body)) return;
  if (body.Model.empty() || body.Messages.empty()) return writeError(w, 400, "model and messages are required");
  auto ep = resolveOllama(s, r, body.Model);
  if (!ep) return writeError(w, 400, "no reachable endpoint serves model " + body.Model);
  auto encoded = json::MarshalObject([&](json::ObjectWriter& o) {
    o.Field("model", body.Model).Field("messages", body.Messages).Field("stream", true);
  });
  if (!encoded) return writeFailure(w, encoded.error());
  auto req = upstreamRequest(ep->Address, std::move(*encoded));
  if (!req) return writeFailure(w, req.error());
  auto opened = openUpstream(upstreamContext(s, r, *ep), upstreamClient(), *req);
  if (!opened) return writeUpstreamFailure(w, opened.error());
  std::shared_ptr<httpc::OpenResponse> upstream = std::move(*opened);
  w.SetHeader("X-Accel-Buffering", "no");
  writeStream(w, "text/event-stream", [upstream, call](StreamSink& sink) {
    std::string got;
    switch (upstream->Read(got, kChatReadBytes, kRelaySlice)) {
      case httpc::OpenResponse::Got::Idle:
        return true;
      case httpc::OpenResponse::Got::Data:
        return sink.Write(got);
      default:
        return false;
    }
  });
}

void chatModels(Server& s, Request& r, Response& w) {
  auto endpoints = forwardableEndpoints(s, r);
  if (!endpoints) return writeFailure(w, endpoints.error());
  const std::vector<std::string> models = distinctModels(gatewayPool(*endpoints, "ollama"));
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) { o.Field("models", models); });
}

void setModelCapability(Server& s, Request& r, Response& w) {
  zk::wire::ModelScore body;
  if (!readJSONBody(r, w, body)) return;
  if (auto res = zk::store::SetModelCapability(*s.StoreFor(r), r.ctx, body.Model, body.Score); !res) {
    return writeFailure(w, res.error(), {}, {400});
  }
  writeJSON(w, 200, body);
}

void listModelCapability(Server& s, Request& r, Response& w) {
  auto rows = zk::store::ListModelCapability(*s.StoreFor(r), r.ctx);
  if (!rows) return writeFailure(w, rows.error());
  writeJSON(w, 200, *rows);
}

}  // namespace zk::api
