// The metrics exposition in the Prometheus text format 0.0.4, and the
// per-worker statistics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "wire/fleet.h"
#include "wire/metrics.h"

namespace zk::api {

// GET /metrics: public in the route table; the handler checks access.
void metrics(Server& s, Request& r, Response& w);
// GET /stats?since=&project=&worker=.
void stats(Server& s, Request& r, Response& w);

// The nine families, HELP and TYPE always, from one snapshot, the workers
// with presence applied and the present Unix second.
std::string renderMetrics(const zk::wire::MetricsSnapshot& snap, const std::vector<zk::wire::Worker>& workers,
                          int64_t now, std::string_view version);
// A label value: invalid UTF-8 runs as U+FFFD, then \\, \" and \n escaped.
std::string escapeLabelValue(std::string_view v);
// HELP text: \\ and \n escaped, double quotes kept.
std::string escapeHelp(std::string_view v);

}  // namespace zk::api
