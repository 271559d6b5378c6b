// The installer routes: the scripts with the coordinator's address filled
// in as the client reached it.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "api/server.h"

namespace zk::api {

// A Host header that can go into a script: a DNS name of letters, digits,
// "-", "_" and "." (at most 253), an IPv4 literal or a bracketed IPv6
// literal, with an optional port from 1 to 65535.
bool validInstallHost(std::string_view host);

// "https" + "://" + host when the first X-Forwarded-Proto is exactly
// "https", else "http" + "://" + host.
std::string installCoordinatorAddress(std::string_view forwarded_proto, std::string_view host);

// text with every {{.Coordinator}} replaced by coordinator.
std::string renderInstallTemplate(std::string_view text, std::string_view coordinator);

void installScript(Server& s, Request& r, Response& w);
void installWorkScript(Server& s, Request& r, Response& w);

}  // namespace zk::api
