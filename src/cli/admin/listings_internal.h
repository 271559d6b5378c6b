// The operator's read-mostly console: bug and feature reports, the audit
// chain, spend, model runs, workers and model endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"

namespace zk::cli {

// How a report's title shows in `reports`: whole up to this many bytes,
// else cut at a character boundary within kReportTitleCut bytes and
// followed by "…".
inline constexpr size_t kReportTitleMax = 42;
inline constexpr size_t kReportTitleCut = 39;
std::string reportTitleCell(std::string_view title);

// A Unix time in the local zone as "2006-01-02 15:04:05".
std::string localStamp(int64_t unix_seconds);

base::Result<> CmdReport(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdReports(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdAudit(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdCost(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdRuns(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdWorkers(const base::Context& ctx, Client& c, const std::vector<std::string>& args, const Streams& io);
base::Result<> CmdEndpoints(const base::Context& ctx, Client& c, const std::vector<std::string>& args,
                            const Streams& io);

}  // namespace zk::cli
