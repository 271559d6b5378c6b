// The rule for calls to an address someone other than the operator chose (a
// tenant's webhook, forge, tracker, sign-on provider or model endpoint on a
// shared host): this host's own services and its neighbours' are not theirs
// to reach.
//
// The rule rides on the call's context, as a deadline does, so that a call
// made deep in the forge, tracker or sign-on clients under a tenant's
// request is held to it without each of them passing it on. Every
// connection such a call opens is judged on the address it is made to, after
// the name was resolved, on each redirect's hop as well: no spelling of an
// address, no name that resolves to this host and no name whose answer
// changes between a check and the connection gets through. Such a call uses
// no proxy (a proxy would be the address connected to, and the target would
// go unjudged) and opens connections of its own, never one made before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace zk::httpc {

struct EgressRule {
  // Addresses the rule would refuse that the operator lets through (a model
  // server on this host's LAN address). The unspecified addresses are never
  // let through.
  std::vector<base::IPPrefix> Allow;
};

// Why rule refuses a connection to addr ("127.0.0.1 is a loopback address,
// which reaches this host's own services"); "" when it allows it.
std::string EgressRefusal(const EgressRule& rule, const base::IPAddress& addr);

// ctx with rule on every call made under it and under its descendants.
[[nodiscard]] base::Context WithEgress(const base::Context& ctx, EgressRule rule);
// The rule calls under ctx are held to; none when ctx carries none.
const EgressRule* EgressOf(const base::Context& ctx);
// to, carrying the rule of from when it carries one: for work that outlives
// a request on a context of its own and still goes where the request said.
[[nodiscard]] base::Context KeepEgress(const base::Context& from, const base::Context& to);

// Judges url's host under the rule ctx carries before it is stored, where it
// can be judged now: a literal address, or what a name resolves to (a name
// that does not resolve now is judged when it is used). Fails with
// "<scheme>://<host> is refused: <why>"; nothing without a rule. Bounded by
// ctx and a few seconds.
base::Result<> JudgeURL(const base::Context& ctx, std::string_view url);

}  // namespace zk::httpc
