// The evidence endpoints: check reports a check task posts with its logs,
// and the heads a reviewing seat records as meeting its condition.
#pragma once

#include <cstddef>
#include <span>

#include "api/http.h"
#include "api/respond_internal.h"
#include "base/error.h"

namespace zk::api {

// A check report with its logs: the runner cuts each log at 16 MiB, base64
// makes that 21.3 MiB, and a report of a few checks with long logs fits. The
// body is held whole while its logs are decoded, so it is capped here too.
inline constexpr std::size_t kCheckReportBodyCap = std::size_t{64} << 20;

void postCheckReport(Server& s, Request& r, Response& w);
void getCheckReport(Server& s, Request& r, Response& w);
void getCheckLog(Server& s, Request& r, Response& w);
// The refusals of a post, each with its status; any other failure is a 500.
std::span<const failureKind> checkReportRefusals();

void listConditionHeads(Server& s, Request& r, Response& w);
void recordConditionHead(Server& s, Request& r, Response& w);

}  // namespace zk::api
