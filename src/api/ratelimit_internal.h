// How the rate limit names a caller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/http.h"

namespace zk::api {

// A proxy that writes entries we cannot read is said once a minute.
inline constexpr std::chrono::seconds kUnparsedEntryLogEvery{60};

// Whether the peer is on this machine (a proxy there may speak for the
// client).
bool peerIsLoopback(const Request& r);
// The client as every per-address bound counts it (base::ClientNetwork): the
// peer's address, or, when the peer is a proxy on this machine, the
// X-Forwarded-For entry the outermost of the request's trusted hops added
// (the last entry for one hop); a client cannot choose it by writing the
// header itself. An entry that is not an address counts as the peer's own,
// with a log line at most once a minute.
std::string clientIP(const Request& r);
// The bucket of the request's credential ("" when it carries none); it
// counts only for a credential that authenticated.
std::string credentialKey(const Request& r);
// The bucket of the client's address: every request without a credential
// that authenticated.
std::string addressKey(const Request& r);
// The bucket of a username tried at POST /login in a tenant's accounts
// ("" on a single host), the name as the store matches it (trimmed, any
// case).
std::string loginNameKey(std::string_view tenant, std::string_view username);

}  // namespace zk::api
