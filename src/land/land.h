// How a land is decided, and the evidence it relies on. An approved
// pipeline lands only through the gates here, in their order: who may land,
// what the review approved, what the forge would merge, and for an
// automatic land what its gate permits. Completions and review verdicts are
// decided here too, because they record the reviewed commit and the models a
// land is later checked against. The HTTP layer parses a request, calls one
// function and writes what it returns; every refusal comes back with the
// status and text it answers with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/definition.h"
#include "wire/audit.h"
#include "wire/evidence.h"
#include "wire/tokens.h"

namespace zk::store {
class Store;
}

namespace zk::land {

// ---- the land: POST /tasks/{id}/land ----

struct LandRequest {
  std::string TaskID{};  // the pipeline's parent
  std::string Branch{};
  std::string Base{};
  bool Force = false;
  bool Squash = false;
  std::string HeadSHA{};
  bool Auto = false;
  zk::wire::Principal Caller{};
};

struct LandResult {
  // 200 when the pipeline landed; otherwise the refusal's status and text.
  int Status = 200;
  std::string Text;
  // A landed pipeline's answer.
  std::string Result;
  std::string Merged;
  std::string Branch;
  std::string Warning;
};

// Runs the land's steps in order and stops at the first refusal. Its own
// work (the merge, the records after it) runs on contexts of its own once
// the gates passed, so a caller that goes away does not cut a merge short.
LandResult Land(zk::store::Store& st, const base::Context& ctx, const LandRequest& req);

// The value of the first white-space-separated field of text, anywhere in
// it, that begins "branch="; "" when none does.
std::string BranchFromResult(std::string_view text);

// A forge merges a branch in seconds, or a minute behind a busy queue;
// five minutes leave room for a slow forge, and an operator learns of a
// merge whose outcome is unknown while still at the terminal.
inline constexpr std::chrono::minutes kLandMergeDeadline{5};
// The records after a merge are a few store writes: 30 s outlasts a busy
// store's lock waits by far.
inline constexpr std::chrono::seconds kLandRecordsDeadline{30};

// The note a failed merge carries when its own deadline ran out: whether the
// forge merged is then unknown.
std::string MergeDeadlineNote(std::chrono::nanoseconds deadline, const base::Error& err);

// ---- approvals: POST /tasks/{id}/approve ----

struct ApprovalRequest {
  std::string Parent{};
  std::string SHA{};       // the commit the land will merge, as sent
  std::string Approver{};  // the caller's name
  // The request's audit row, written in the approval's own transaction.
  zk::wire::AuditEntry* Audit = nullptr;
};

struct ApprovalResult {
  // 200 when recorded; otherwise the refusal's status and text.
  int Status = 200;
  std::string Text;
  std::string Parent;
  std::string Approver;   // "anon" for a caller without a name
  std::string SHA;        // lower-cased
  int64_t Approvals = 0;  // the approvals of that commit that count
};
ApprovalResult ApproveForLand(zk::store::Store& st, const base::Context& ctx, const ApprovalRequest& req);

// ---- the automatic land's record ----

// Replaces the task's "auto-land-refused=" record with reason in its
// one-line form, or removes it when reason is empty; writes nothing when
// nothing would change. Runs on a context of its own, detached from any
// request, limited to 30 seconds; two calls for one task run one after the
// other. Failures are logged.
void SetAutoLandRefusal(zk::store::Store& st, std::string_view task_id, std::string_view reason);

// White space collapsed to single blanks; beyond limit bytes (limit > 0)
// cut on a character boundary with a note that the full text is elsewhere.
std::string AutoLandOneLine(std::string_view text, int limit);

// ---- a pipeline's excluded change categories, described for the audit ----

// "none", "[docs-only tests-only]", "no-auto-land-gate",
// "ambiguous(N-auto-land-gates)" or "unreadable(...)".
std::string AutoLandExclusionsOf(const config::Definition& d);
// The description of the effective definition of that name: "unknown" when
// the set cannot be read, "no-such-pipeline" when it has none.
std::string AutoLandExclusionsStored(zk::store::Store& st, const base::Context& ctx, std::string_view name);
// One audit row by actor ("" for an anonymous caller) when the description
// changed; never fails the caller.
void AuditAutoLandExclusionChange(zk::store::Store& st, const base::Context& ctx, std::string_view actor,
                                  std::string_view pipeline, std::string_view old_desc, std::string_view new_desc);

// ---- completions and verdicts ----

// A full commit id, trimmed and lower-cased; "" for an empty input.
base::Result<std::string> ParseReviewedSHA(std::string_view input);

// What finishing a task answers: 204, a refusal, or a store error the
// caller answers by its own rule for store errors.
struct FinishResult {
  int Status = 204;
  std::string Text;
  bool JSONError = false;  // the text goes out as {"error": text}
  base::Error StoreError;
};

// POST /tasks/{id}/complete, once the caller may finish the task.
struct CompletionRequest {
  std::string TaskID{};
  std::string ResultRef{};
  std::string ReviewedSHA{};
  std::string Lessons{};
  std::string Model{};
};
FinishResult Complete(zk::store::Store& st, const base::Context& ctx, const CompletionRequest& req);

// POST /tasks/{id}/review, once the caller may finish the task.
struct VerdictRequest {
  std::string TaskID{};
  std::string Verdict{};
  std::string ReviewedSHA{};
  std::string Lessons{};
  std::string Approver{};  // the caller's name
};
FinishResult RecordVerdict(zk::store::Store& st, const base::Context& ctx, const VerdictRequest& req);

// ---- condition heads ----

// GET /tasks/{id}/condition-heads: a review's heads that meet its
// condition, and the commit a land of it would merge.
struct ConditionHeadsResult {
  int Status = 200;
  std::string Text;
  base::Error StoreError;  // answered by the caller's rule for store errors
  std::string ReviewTask;
  std::string Verdict;
  std::string ReviewedSHA;
  std::vector<zk::wire::ConditionHead> Heads;
  std::string LandingSHA;
};
ConditionHeadsResult ConditionHeads(zk::store::Store& st, const base::Context& ctx, std::string_view review_task);

// POST /tasks/{id}/condition-heads.
struct ConditionHeadRequest {
  std::string ReviewTask{};
  std::string From{};
  std::string Head{};
  int64_t Commits = 0;
  std::string Diffstat{};
  // The authenticated caller's name; "" when authentication is off or the
  // token has no name.
  std::string Seat{};
};
struct ConditionHeadResult {
  int Status = 201;
  std::string Text;
  base::Error StoreError;  // answered by the caller's rule for store errors
  zk::wire::ConditionHead Head;
};
ConditionHeadResult RecordConditionHead(zk::store::Store& st, const base::Context& ctx,
                                        const ConditionHeadRequest& req);

}  // namespace zk::land
