/*
 * Judges an outgoing connection by the address it is made to, not by the name in its URL. The rule
 * travels in the context; applyEgress ties a curl handle to a hook that runs after the name is
 * resolved and before a socket exists, and the hook asks EgressRefusal. JudgeURL runs the same
 * hook in a mode that opens no socket. The transfer carries the refusal text from the hook to
 * whoever ran the handle.
 */
#include "httpc/egress.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "httpc/httpc_internal.h"

namespace zk::httpc {

namespace {

using base::AddressKind;
using base::IPAddress;

std::string kindText(AddressKind kind) {
  switch (kind) {
    case AddressKind::Loopback:
      return "a loopback address, which reaches this host's own services";
    case AddressKind::Unspecified:
      return "the unspecified address, which reaches this host";
    case AddressKind::LinkLocal:
      return "a link-local address, where cloud metadata and this host's neighbours answer";
    case AddressKind::Metadata:
      return "a cloud metadata service's address";
    case AddressKind::Other:
      break;
  }
  return "";
}

// ---- the connection hook ----

curl_socket_t egressOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  auto& t = *static_cast<transfer*>(p);
  auto ip = base::IPFromSockaddr(&a->addr);
  std::string why = ip ? EgressRefusal(*t.egress, *ip) : "the connection is not to an IP address";
  // Curl may try several addresses of one name, so the first refusal is kept. Once it is set, the
  // check below also turns down an allowed address that comes later.
  if (!why.empty() && t.egress_refused.empty()) t.egress_refused = std::move(why);
  // A judgement before storing connects to nothing.
  if (!t.egress_refused.empty() || t.egress_judge_only) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

std::string EgressRefusal(const EgressRule& rule, const IPAddress& addr) {
  AddressKind kind = base::ClassifyAddress(addr);
  std::string why = kindText(kind);
  // A LAN address of this machine looks ordinary by its class, so it is compared with the host's
  // own, both as it stands and as an address it carries.
  if (why.empty() && (addr.IsOwnHost() || (addr.Carried() && addr.Carried()->IsOwnHost()))) {
    why = "an address of this host";
  }
  if (why.empty()) return "";
  if (kind != AddressKind::Unspecified &&
      std::ranges::any_of(rule.Allow, [&](const base::IPPrefix& p) { return p.Contains(addr); })) {
    return "";
  }
  return addr.String() + " is " + why;
}

base::Context WithEgress(const base::Context& ctx, EgressRule rule) { return base::WithValue(ctx, std::move(rule)); }

const EgressRule* EgressOf(const base::Context& ctx) { return ctx.Value<EgressRule>(); }

base::Context KeepEgress(const base::Context& from, const base::Context& to) {
  const EgressRule* rule = EgressOf(from);
  return rule ? WithEgress(to, *rule) : to;
}

void applyEgress(CURL* h, transfer& t) {
  // An empty string, unlike leaving the option unset, makes curl ignore the proxy variables of the
  // environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // A reused connection opens no socket, so the hook would not run for it.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, egressOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
}

base::Result<> JudgeURL(const base::Context& ctx, std::string_view url) {
  const EgressRule* rule = EgressOf(ctx);
  if (rule == nullptr) return {};
  auto u = base::ParseURL(url);
  if (!u || u->Hostname().empty()) return {};  // the store's own checks word a bad URL
  const std::string where = u->Scheme + "://" + u->Host;
  auto refused = [&](const std::string& why) { return base::Fail(base::Errorf("%s is refused: %s", where, why)); };
  if (auto literal = base::ParseIP(u->Hostname())) {
    if (std::string why = EgressRefusal(*rule, *literal); !why.empty()) return refused(why);
    return {};
  }
  // Resolved as a call would resolve it; every address it is given is seen
  // by the hook and none is connected to.
  constexpr auto kJudgeWait = std::chrono::seconds(5);
  curlGlobalInit();
  std::unique_ptr<CURL, curlDeleter> handle(curl_easy_init());
  if (!handle) return {};
  CURL* h = handle.get();
  Request probe;
  probe.Method = "GET";
  transfer t{};
  t.req = &probe;
  t.stop = ctx.stop_token();
  t.egress = rule;
  t.egress_judge_only = true;
  // Only the address matters here, so an https URL is probed as plain http too.
  const std::string target = "http://" + u->Host + "/";
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kJudgeWait.count() * 1000));
  applyEgress(h, t);
  (void)curlPerform(h, ctx.stop_token());
  // Curl's own result tells nothing, since the hook gives it no socket even for an allowed
  // address. A name that does not resolve in time leaves no refusal and passes.
  if (!t.egress_refused.empty()) return refused(t.egress_refused);
  return {};
}

}  // namespace zk::httpc
