// Work entering the coordinator and a worker taking a named task: the rules
// a new task and a direct claim pass, in their order. The HTTP layer parses
// a request, calls one function and writes what it returns; every refusal
// and failure comes back with the status and text it answers with. The
// rules of the claim loop itself are the store's (store/claim/claim.h).
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "wire/audit.h"
#include "wire/fleet.h"
#include "wire/task.h"

namespace zk::store {
class Store;
}

namespace zk::admit {

// What a request is answered with: the success status when it was done;
// any other status with Text, as a JSON object's "error" when JSONError.
struct Answer {
  int Status = 200;
  std::string Text{};
  bool JSONError = false;
  std::string ID{};  // the new task's id
};

// ---- a new task: POST /tasks ----

struct TaskRequest {
  zk::wire::Task Task{};
  // Only an admin sets the fields the coordinator owns.
  bool CallerIsAdmin = false;
  // A shared host refuses work for the agentic executor.
  bool SharedHost = false;
  // Written in the task's own transaction; may be null.
  zk::wire::AuditEntry* Audit = nullptr;
};

// 200 with the new task's id, or the first refusal, in this order: a field
// only the coordinator writes (400), a pipeline the coordinator cannot
// dispatch (400), tags outside the vocabulary (400), a project that does
// not exist (400) or is retired (409), executor work on a shared host
// (403), an empty brief (400), dependencies that name no task (400), a
// capability nobody can hold (400); a failed read or write is a 500.
Answer CreateTask(zk::store::Store& st, const base::Context& ctx, TaskRequest req);

// Whether a new task would run the agentic executor; also when the
// definitions that decide it cannot be read, since a ban that opens on an
// unreadable input is no ban.
bool IsExecutorTask(zk::store::Store& st, const base::Context& ctx, const zk::wire::Task& t);

// ---- a direct claim: POST /tasks/{id}/claim ----

struct ClaimRequest {
  std::string TaskID{};
  std::string Worker{};  // the claimant's name
  // When set, the claim's tier is this model's rather than the worker's.
  std::string Model{};
  // Whether the caller may claim for the worker; false once it has answered
  // the request itself, and Status 0 comes back.
  std::function<bool(const zk::wire::Worker&)> MayClaimFor{};
  // Written in the claim's own transaction; may be null.
  zk::wire::AuditEntry* Audit = nullptr;
};

// 204 once the task is claimed, or the first refusal: no worker named
// (400), a worker not registered (404), a task not found (404), a claimant
// below the task's tier, a task the claim rules refuse or a worker at its
// held-claim cap (409, as JSON); a failed read or write is a 500.
Answer ClaimTask(zk::store::Store& st, const base::Context& ctx, const ClaimRequest& req);

// ---- the dry run: GET /tasks/{id}/would-claim ----

struct ClaimVerdict {
  // 200 with the verdict below, or the first refusal: no worker named (400),
  // a worker not registered (404), a task not found (404), a verdict that
  // refuses without naming a reason (500); a failed read is a 500.
  Answer Refused{};
  bool Eligible = false;
  std::string Refusal{};  // "" when eligible
};

// What the claim rules would decide now for the worker (named with or
// without surrounding blanks) and the task.
ClaimVerdict WouldClaimTask(zk::store::Store& st, const base::Context& ctx, const std::string& worker,
                            const std::string& task_id);

}  // namespace zk::admit
