// Bug reports and feature requests, with the triage fields the feedback
// triage fills in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "wire/reports.h"

namespace zk::store {

// Validates the kind and title, then stores it under a new id (a given one
// is ignored); returns that id.
Result<std::string> CreateReport(Store& s, const base::Context& ctx, wire::Report report);
// Every field, newest first; an empty filter does not narrow.
Result<std::vector<wire::Report>> ListReports(Store& s, const base::Context& ctx, std::string_view kind,
                                              std::string_view status, std::string_view project);
// Without the triage fields; a missing report is base::ErrNoRows itself.
Result<wire::Report> GetReport(Store& s, const base::Context& ctx, std::string_view id);
// A missing report is not reported.
Result<> SetReportGitHubURL(Store& s, const base::Context& ctx, std::string_view id, std::string_view url);
// One of open, triaged, done, wontfix; a missing report is base::ErrNoRows
// itself.
Result<> SetReportStatus(Store& s, const base::Context& ctx, std::string_view id, std::string_view status);

// Open reports awaiting triage, oldest first, at most limit (50 when limit
// is 0 or less).
Result<std::vector<wire::Report>> ListReportsForTriage(Store& s, const base::Context& ctx, int64_t limit);
// A missing report is not reported; the kind is stored unchecked.
Result<> SetReportTriage(Store& s, const base::Context& ctx, std::string_view id, std::string_view kind,
                         int64_t detail_score, std::string_view cluster_id, std::string_view triage_status);
// Open reports of the cluster; 0 for an empty cluster id.
Result<int64_t> CountOpenCluster(Store& s, const base::Context& ctx, std::string_view cluster_id);
// Promoted reports of the cluster; 0 for an empty cluster id.
Result<int64_t> CountClusterPromoted(Store& s, const base::Context& ctx, std::string_view cluster_id);
Result<> SetReportAutoFix(Store& s, const base::Context& ctx, std::string_view id, std::string_view task_id,
                          std::string_view triage_status);
// Promoted reports whose fix task exists and is neither done nor failed.
Result<int64_t> CountInFlightAutoFix(Store& s, const base::Context& ctx);

}  // namespace zk::store
