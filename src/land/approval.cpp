// An administrator's approval of the commit a land will merge, which the
// project's land policy counts.
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "land/land.h"
#include "store/land/land.h"
#include "store/store.h"
#include "store/tasks/tasks.h"

namespace zk::land {

ApprovalResult ApproveForLand(zk::store::Store& st, const base::Context& ctx, const ApprovalRequest& req) {
  ApprovalResult out;
  auto refuse = [&out](int status, std::string text) {
    out.Status = status;
    out.Text = std::move(text);
    return out;
  };
  auto sha = ParseReviewedSHA(req.SHA);
  if (!sha) return refuse(400, sha.error().Message());
  if (sha->empty()) return refuse(400, "sha is required: the full 40-character commit this land will merge");
  const std::string& parent = req.Parent;
  const std::string& approver = req.Approver;
  if (auto res = zk::store::ApproveForLand(st, ctx, parent, approver, zk::wire::ReviewedSHA{*sha}, req.Audit); !res) {
    const base::Error& e = res.error();
    int status = 500;
    if (base::Is(e, base::ErrNoRows())) {
      status = 404;
    } else if (base::Is(e, zk::store::ErrPipelineNotApproved()) ||
               base::Is(e, zk::store::ErrReviewRecordedNoCommit()) ||
               base::Is(e, zk::store::ErrNamedCommitNotLanding())) {
      status = 409;
    } else if (base::Is(e, zk::store::ErrApproverLooksLikeSHA())) {
      status = 400;
    }
    return refuse(status, e.Message());
  }
  auto count = zk::store::CountApproversAt(st, ctx, parent, *sha);
  if (!count) return refuse(500, count.error().Message());
  const std::string shown = approver.empty() ? "anon" : approver;
  base::Logf("pipeline %s: land approval by %q for %s (%d counting)", parent, shown, sha->substr(0, 12), *count);
  out.Parent = parent;
  out.Approver = shown;
  out.SHA = *sha;
  out.Approvals = *count;
  return out;
}

}  // namespace zk::land
