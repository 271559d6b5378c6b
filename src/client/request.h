// The request core under every call to the coordinator, the runner's and
// the command line's alike: how an id becomes one path segment, which paths
// are never sent, which status a call accepts, what of a refusal's body an
// error keeps, and the settings in which the two callers differ.
#pragma once

#include <sys/types.h>
#include <chrono>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpc/call.h"
#include "httpc/httpc.h"

namespace zk::client {

// The whole of one exchange, connection to the last byte of the body; file
// transfers included. A seat's calls carry results and files, and waiting a
// minute for a loaded coordinator costs a seat nothing.
inline constexpr std::chrono::seconds kExchangeTimeout{60};
// How much of a refused answer's body an error carries: the coordinator's
// refusals are a line or a short JSON object, and 2 KiB holds a long one
// whole without carrying a proxy's error page into a log or a terminal.
inline constexpr size_t kDetailMax = 2048;

// How a Client talks to the coordinator. The runner and zelto-work take the
// defaults; the command line sets its own.
struct Options {
  // The time-out of one exchange (kExchangeTimeout); the command line waits
  // 30 s, as an operator at a terminal would.
  std::chrono::milliseconds ExchangeTimeout = kExchangeTimeout;
  // The HTTP client of every exchange, instead of the process's shared one
  // for ExchangeTimeout that follows redirects within the coordinator's
  // origin only (a help request's client, a test's).
  const httpc::Client* HTTP = nullptr;
  // Whether trailing "/" of the base are dropped, so that route paths never
  // start with "//"; the command line uses its base as it was given.
  bool TrimBase = true;
  // Whether a path CheckRoutePath refuses is refused unsent; the command
  // line sends the paths its operator asked for as they are.
  bool CheckRoutePaths = true;
  // The uid kept for the coordinator at init or join: over plain http to
  // a loopback port, a socket of this user is sent the token too, besides
  // root's and this process's user's (client/peer.h).
  std::optional<uid_t> CoordinatorUid = std::nullopt;
};

// An id as one path segment, "/" included: "?" or ".." in an id a task's
// creator picked must not reach another route.
std::string Segment(std::string_view id);

// Whether a path made with Segment() still names the route it was made for:
// the coordinator decodes a path once and resolves "." and ".." before it
// routes, so an id that holds "/" or is "." or ".." would reach another
// route with the token; such a request is never sent.
base::Error CheckRoutePath(const httpc::Request& req);

// Call options accepting only the given status, keeping kDetailMax bytes
// of any other answer.
httpc::CallOptions Expecting(int status);

// The detail a refused answer's error carries: its first kDetailMax bytes,
// white space trimmed.
std::string DetailOf(std::string_view body);

}  // namespace zk::client
