// The model gateway: OpenAI-compatible chat completions and image
// generation in front of the fleet's endpoints that the coordinator may
// reach, the plain /chat relay, the model listings and capability scores.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpc/httpc.h"
#include "httpd/share.h"
#include "wire/fleet.h"

namespace zk::api {

// POST /v1/chat/completions, GET /v1/models, POST /chat, GET /chat/models.
void chatCompletions(Server& s, Request& r, Response& w);
void openaiModels(Server& s, Request& r, Response& w);
void chatStream(Server& s, Request& r, Response& w);
void chatModels(Server& s, Request& r, Response& w);
// POST and GET /models/capability.
void setModelCapability(Server& s, Request& r, Response& w);
void listModelCapability(Server& s, Request& r, Response& w);
// POST /v1/images/generations (images.cpp).
void imagesGenerations(Server& s, Request& r, Response& w);

// The longest line a streamed completion may carry: a longer one ends the
// relay where it stands.
inline constexpr std::size_t kMaxRelayLine = std::size_t{1} << 20;
// How long a relay step waits for the upstream before it hands its thread
// back and the caller is looked at again: a caller that hung up on a quiet
// upstream is noticed within this, and an idle stream costs a few wake-ups
// a second.
inline constexpr std::chrono::milliseconds kRelaySlice{200};
// The /chat relay's reads.
inline constexpr std::size_t kChatReadBytes = 4096;
// What a chat request may carry: a long conversation (a 128k-token context
// is about half a MiB of text) with an inline image or two (a base64
// screenshot is 1 to 3 MiB). The body is held whole, decoded and encoded
// again, so each call costs a few times this; kMaxGatewayCalls bounds how
// many do at once.
inline constexpr std::size_t kGatewayBodyCap = std::size_t{4} << 20;
// How long the gateway waits for an endpoint's answer to begin. A
// non-streamed completion begins only once it is whole, and a few thousand
// tokens from a local model on a busy GPU take minutes; a caller that wants
// tokens sooner streams.
inline constexpr std::chrono::minutes kUpstreamAnswerWait{5};
// When a caller refused for want of a place may come back: gateway calls
// last seconds to minutes, so a second later the gateway is as full.
inline constexpr std::chrono::seconds kGatewayRetryAfter{5};

// Whose share of the gateway a request's call counts against: its tenant's
// account behind a login session, else its token, else its address.
std::string gatewayCaller(const Request& r);
// A place for one more gateway call, given back when its last holder (the
// handler, or the stream that outlives it) lets it go, whose request then
// ends when its client hangs up; none, with Retry-After written, when the
// caller or its tenant holds its share (429) or every place is taken (503).
std::shared_ptr<httpd::SharePlace> enterGateway(Server& s, Request& r, Response& w);

// A gateway call's body as the JSON object it must be, whole, so that every
// field the caller sent is passed on; nullopt, with 400 written, when it
// cannot be read or is not an object.
std::optional<zk::base::json::Value> readGatewayBody(Request& r, Response& w);
// The body's "model" when it is a string, else "": the gateway's choice.
std::string requestedModel(const zk::base::json::Value& body);

// Opens the endpoint's answer under ctx, giving up when its head has not
// come within kUpstreamAnswerWait; the body that follows is bounded by ctx
// alone.
zk::base::Result<std::unique_ptr<httpc::OpenResponse>> openUpstream(const zk::base::Context& ctx,
                                                                    const httpc::Client& client,
                                                                    const httpc::Request& req);

// Whether an endpoint address reaches some machine other than the
// coordinator's own: its host, parsed as a resolver reads it, is not the
// loopback or unspecified address in any spelling (IPv4-mapped, decimal,
// short or octal forms), nor a name under "localhost". A runner writes its
// own Ollama as localhost, which from here is the coordinator itself.
bool coordinatorReachable(std::string_view address);

// Why the gateway does not call e when a runner registered it (with
// authentication on, an endpoint linked to a worker): its address is this
// host's or its link's (loopback, unspecified, link-local, this host's own,
// in any spelling, or a name under localhost), not allowed by the operator's
// --egress-allow, and not marked hosted by an admin. "" when it may, and for
// an admin's own endpoint. A name is judged when it is called
// (upstreamContext).
std::string runnerEndpointRefusal(const Server& s, const zk::wire::Endpoint& e, bool hosted);
// The endpoints the gateway may forward to: loopback, inside the fleet's
// networks, or marked hosted by an operator; of a runner's, none that
// runnerEndpointRefusal refuses. The others are logged once each and left
// out. Each verdict is kept (Server::Verdicts) until the endpoint's address,
// worker or hosted mark, the fleet's networks or this host's addresses
// change. A read failure of the endpoints is returned; the networks that
// cannot be read count as none.
zk::base::Result<std::vector<zk::wire::Endpoint>> forwardableEndpoints(Server& s, const Request& r);
// The verdict forwardableEndpoints keeps on e, judged now if it has none
// (as when e was just registered or changed): why the gateway does not
// forward to it, or "".
std::string judgeEndpoint(Server& s, const Request& r, const zk::wire::Endpoint& e);
// The context a call to e goes out under: r's, and for a runner's endpoint
// the rule of runnerEndpointRefusal on every connection it makes, so that a
// name that resolves to this host gets no further than an address would.
zk::base::Context upstreamContext(Server& s, const Request& r, const zk::wire::Endpoint& e);
// Of those, the members of a pool: the provider ignoring case, available,
// and an address the coordinator reaches; in store order.
std::vector<zk::wire::Endpoint> gatewayPool(const std::vector<zk::wire::Endpoint>& forwardable,
                                            std::string_view provider);

// The chat endpoint for a requested name: the first exact match of a name
// that is not an alias, else the best candidate by score and output rate
// ("zelto-fast": rate first). scores holds each candidate model's score.
std::optional<zk::wire::Endpoint> routeChatEndpoint(const std::vector<zk::wire::Endpoint>& pool, std::string_view name,
                                                    const std::vector<std::pair<std::string, double>>& scores);

// The prompt and completion tokens a streamed line reports; nullopt when it
// reports none.
std::optional<std::pair<int64_t, int64_t>> parseUsageLine(std::string_view line);

// Books a completion's tokens as an "api-chat" ledger row; nothing at 0 and
// 0, and a failure to write is ignored.
void ledgerChat(zk::store::Store& st, const zk::wire::Endpoint& ep, int64_t tokens_in, int64_t tokens_out);

// The endpoint address with trailing "/" removed, one trailing "/v1" removed
// and trailing "/" removed again.
std::string imageBaseURL(std::string_view address);

}  // namespace zk::api
