// The posting and the registry behind Send.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "httpc/call.h"
#include "httpc/httpc.h"
#include "notify/notify.h"

namespace zk::notify {

// One post's time-out: a webhook answers at once or not at all, and a
// notice must not hold up the work that raised it for long.
inline constexpr std::chrono::seconds kPostTimeout{15};

// The client every target posts with: kPostTimeout per request, redirects
// followed without carrying the Authorization header to another origin.
const httpc::Client& sharedClient();

// POSTs the payload as one JSON object (keys in byte order) with the extra
// headers. Success for a 2xx answer; otherwise "POST <scheme://host>: status
// <code>: <trimmed body, at most 180 bytes then "…">", or the transport
// failure under "POST <scheme://host>: ".
base::Result<> postJSON(const base::Context& ctx, std::string_view url,
                        const std::map<std::string, std::string>& payload, const httpc::Headers& headers = {});

// Name -> target, filled on first use with the three kinds and only read
// afterwards.
const std::map<std::string, const Target*, std::less<>>& registry();

// "budget:<pool>:<project>:w<window start, UTC, 2006-01-02T15:04:05Z>:<kind>".
std::string poolAlertKey(std::string_view pool, std::string_view project, std::chrono::sys_seconds start,
                         std::string_view kind);
// The UTC year and month of now: "2006-01".
std::string monthKey(std::chrono::system_clock::time_point now);

}  // namespace zk::notify
