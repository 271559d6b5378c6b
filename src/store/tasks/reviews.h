// Review verdicts and the commits they reviewed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/store.h"
#include "wire/task.h"

namespace zk::store {

// "reviewed_sha is write-once and is already set for this review"
const Error& ErrReviewedSHAWriteOnce();

Result<> CompleteReviewWithSHA(Store& s, const base::Context& ctx, std::string_view id, std::string_view verdict,
                               const wire::ReviewedSHA& commit, std::string_view approver);
Result<> CompleteReviewWithLessons(Store& s, const base::Context& ctx, std::string_view id, std::string_view verdict,
                                   const wire::ReviewedSHA& commit, std::string_view approver,
                                   std::string_view lessons);
Result<> SetReviewedSHA(Store& s, const base::Context& ctx, std::string_view id, const wire::ReviewedSHA& commit);
// The first instant ever recorded.
Result<int64_t> MarkReviewedSHACutover(Store& s, const base::Context& ctx);
// nullopt while the cutover is not armed.
Result<std::optional<int64_t>> ReviewedSHACutover(Store& s, const base::Context& ctx);
// The time of the task's first task.completed event; nullopt when none.
Result<std::optional<int64_t>> ReviewCompletedAt(Store& s, const base::Context& ctx, std::string_view id);

}  // namespace zk::store
