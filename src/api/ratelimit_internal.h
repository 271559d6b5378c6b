// How the rate limit names a caller.
#pragma once

#include <string>

#include "api/http.h"

namespace zk::api {

// The peer's address, or the first X-Forwarded-For entry when the peer is
// a proxy on this machine.
std::string clientIP(const Request& r);
// The caller's bucket: its credential's digest, else its address.
std::string rateKey(const Request& r);

}  // namespace zk::api
