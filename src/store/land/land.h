// Land evidence: the heads recorded against an approve-on-condition
// verdict, project land policies, the land config of a parent's definition,
// approvals per pipeline parent, the commits frozen at land time, and the
// commit-identity deny-list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/definition.h"
#include "store/store.h"
#include "wire/audit.h"
#include "wire/evidence.h"
#include "wire/task.h"

namespace zk::store {

// ---- approve-on-condition heads ----

const Error& ErrNotConditionalApproval();     // the review is not an approve on condition
const Error& ErrConditionNoReviewedCommit();  // the review recorded no reviewed commit
const Error& ErrNotReviewingSeat();           // the caller is not the seat that gave the verdict
const Error& ErrNotFromLatestHead();          // not chained from the latest recorded head
const Error& ErrEmptyConditionDelta();        // no commit or no diffstat between the heads

// Records the next head of the review's chain from head.ReviewTask, From,
// Head, Commits and Diffstat; caller is the recording principal's name.
Result<wire::ConditionHead> RecordConditionHead(Store& s, const base::Context& ctx, const wire::ConditionHead& head,
                                                std::string_view caller);
// In seq order; empty when none.
Result<std::vector<wire::ConditionHead>> ConditionHeads(Store& s, const base::Context& ctx,
                                                        std::string_view review_task);
// The commit a land of the review merges: its latest condition head, else
// the reviewed commit; "" when the review recorded no commit.
Result<std::string> LandingSHA(Store& s, const base::Context& ctx, std::string_view review_task,
                               std::string_view reviewed);

// ---- land policies and approvals ----

// ErrApproverLooksLikeSHA (tasks.h) also refuses such an approver here.
const Error& ErrPipelineNotApproved();     // "the pipeline is not approved"
const Error& ErrReviewRecordedNoCommit();  // the review recorded no commit to bind to
const Error& ErrNamedCommitNotLanding();   // the named commit is not the landing commit

// Count and landers only; an existing row keeps its effect. A count below a
// land stage minimum of a definition the project runs is refused.
Result<> SetLandPolicy(Store& s, const base::Context& ctx, std::string_view project, int64_t min_approvers,
                       const wire::StrList& allowed_landers, std::string_view effect);
// "" or "manual"; an existing row keeps its count and landers.
Result<> SetLandEffect(Store& s, const base::Context& ctx, std::string_view project, std::string_view effect);
Result<std::optional<wire::LandPolicy>> GetLandPolicy(Store& s, const base::Context& ctx, std::string_view project);
// A missing row is no error.
Result<> DeleteLandPolicy(Store& s, const base::Context& ctx, std::string_view project);

// Binds the approver's approval of an approved pipeline to its landing
// commit, with an audit row (and the request's, when given), in one
// transaction.
Result<> ApproveForLand(Store& s, const base::Context& ctx, std::string_view parent, std::string_view approver,
                        const wire::ReviewedSHA& commit, wire::AuditEntry* audit = nullptr);
// An approval without a commit; a repeat by the same approver changes nothing.
Result<> RecordApproval(Store& s, const base::Context& ctx, std::string_view parent, std::string_view approver);
// Approvals that count for the parent's landing commit.
Result<int64_t> CountApprovers(Store& s, const base::Context& ctx, std::string_view parent);
// Approvals for commit (compared ignoring case) and those bound to none.
Result<int64_t> CountApproversAt(Store& s, const base::Context& ctx, std::string_view parent, std::string_view commit);
// "" when the parent has no pipeline or review.
Result<std::string> LandingSHAForParent(Store& s, const base::Context& ctx, std::string_view parent);

// The land config of the parent's pipeline definition (none when its land
// stage sets none, or the definition is unknown), with the definition's name
// ("" when the parent has no pipeline or no template).
struct ParentLandConfig {
  std::optional<config::LandConfig> Config;
  std::string Template;
};
Result<ParentLandConfig> LandConfigForParent(Store& s, const base::Context& ctx, std::string_view parent);
// Approvals that count for commit (those bound to no commit included) and
// those bound to another commit.
struct ApprovalCounts {
  int64_t Counting = 0;
  int64_t Other = 0;
};
Result<ApprovalCounts> ApprovalsAt(Store& s, const base::Context& ctx, std::string_view parent,
                                   std::string_view commit);

// ---- landed commits and the commit-identity deny-list ----

const Error& ErrLandedSHANotFull();  // "a landed sha must be a full 40-hex commit id"

// Stored lower-cased; recording it again keeps the first row.
Result<> RecordLandedSHA(Store& s, const base::Context& ctx, std::string_view repo, std::string_view branch,
                         std::string_view sha, std::string_view task_id);
// Oldest first.
Result<std::vector<std::string>> LandedSHAs(Store& s, const base::Context& ctx, std::string_view repo,
                                            std::string_view branch);

// Trimmed and lower-cased.
std::string NormalizeDenyEmail(std::string_view email);
Result<> AddDeniedIdentity(Store& s, const base::Context& ctx, std::string_view project, std::string_view email);
// Removing an address that is not listed is no error.
Result<> RemoveDeniedIdentity(Store& s, const base::Context& ctx, std::string_view project, std::string_view email);
// Sorted; an empty list when none.
Result<std::vector<std::string>> DeniedIdentities(Store& s, const base::Context& ctx, std::string_view project);
// Exact match after normalising both sides; no patterns, no domains.
bool IdentityIsDenied(const std::vector<std::string>& denied, std::string_view email);

}  // namespace zk::store
