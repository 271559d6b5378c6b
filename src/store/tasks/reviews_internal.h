// Review verdicts inside a caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "store/store.h"

namespace zk::store {

// Runs on the caller's Querier, so the verdict lasts only if the caller commits. The returned
// string is what goes into the task.completed event, which CompleteReviewVerdict appends itself
// once the commit has succeeded.
Result<std::string> recordReviewVerdictOn(Querier& q, int64_t now, std::string_view id, std::string_view verdict,
                                          std::string_view approver, const std::optional<std::string>& lessons);
Result<> setReviewedSHAOn(Querier& q, int64_t now, std::string_view id, std::string_view commit);

Result<> completeReview(Store& s, const base::Context& ctx, std::string_view id, std::string_view verdict,
                        std::string_view commit, std::string_view approver, std::optional<std::string> lessons);

}  // namespace zk::store
