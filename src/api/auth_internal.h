// The authentication stage's rules: the least role of each request
// (roles.cpp) and the scope of a task token (task_token.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "wire/fleet.h"
#include "wire/task.h"
#include "wire/tokens.h"

namespace zk::api {

// ---- roles ----

struct RoleRule {
  std::string role;     // "" for public
  bool matched = true;  // false when no rule named the request and "user" applied
};
RoleRule requiredRoleWithSignal(std::string_view method, std::string_view path);

// "allow" or "deny": what the role-set authorizer would decide.
std::string computedProposal(const std::string& required_role, const std::vector<std::string>& caller_roles);

// True with authentication off, else when the caller ranks at least admin.
bool callerIsAdmin(const Server& s, const Request& r);

// ---- worker binding (binding.cpp) ----

// Whether the caller acts for worker_id: authentication off, an admin, the
// token the worker was registered under, a task token of that worker, a
// runner's seat token acting first for a worker registered under no token
// (which binds the worker to it), or no such worker (its route answers
// that). Otherwise answers 403, logs the refusal naming route, and returns
// false; a failed read answers 500.
bool callerActsForWorker(Server& s, Request& r, Response& w, const std::string& worker_id, std::string_view route);

// For a record some worker holds (a task's assigned worker, an endpoint's
// worker, a path claim's seat): as callerActsForWorker, except that no
// worker, or one that is not registered, is nobody a token acts for, so
// only an admin (or authentication off) passes. holder begins the refusal
// for an empty worker_id: "task t1 is assigned to" gives "task t1 is
// assigned to no worker; ...".
bool callerActsForHolder(Server& s, Request& r, Response& w, const std::string& worker_id, std::string_view holder,
                         std::string_view route);

// A Take, a beat or a Done for a worker, as the one verdict below judges it.
struct workerAct {
  std::string_view route;
  std::string subject;  // what is acted on, for the log: "worker 3f2a", "task t1"
  std::string worker_id;
  // Set for a record some worker holds: judged as callerActsForHolder, with
  // this beginning of its refusal.
  std::optional<std::string> holder = std::nullopt;
  // The worker a person signed in on /app would act for by its name, or why
  // there is none; read only for such a caller. Unset: no person acts so.
  std::function<base::Result<std::variant<zk::wire::Worker, std::string>>()> personal = nullptr;
};
enum class workerActor { Refused, Admin, Person, Bound };
// Who may act for a worker: an admin; a person for the worker of their own
// name (callerIsPersonOf); a caller ranking runner by the worker's binding.
// Every refusal is answered (403, or the failed read's error: nobody passes
// a judgement that cannot be made) and logged naming act.route.
workerActor callerActsAsWorker(Server& s, Request& r, Response& w, const workerAct& act);

// ---- task tokens ----

extern const std::vector<std::string> taskTokenWriteActions;
extern const std::vector<std::string> taskTokenReadActions;

// A token for the task's claim by worker_id; "" (and a log line) when the
// store refuses it.
std::string issueTaskToken(Server& s, Request& r, const zk::wire::Task& task, const std::string& worker_id);
bool taskTokenAllowed(Server& s, Request& r, const zk::wire::Principal& p);
// The token's task and the tasks it depends on.
std::vector<std::string> taskTokenScope(Server& s, Request& r, const zk::wire::Principal& p);
std::string taskTokenWorkerName(Server& s, Request& r, const zk::wire::Principal& p);
void taskTokenForbid(Server& s, Response& w, Request& r, const zk::wire::Principal& p);
// True when the caller is no task token or the file belongs to its scope;
// else answers 403 and returns false.
bool taskTokenFileAllowed(Server& s, Response& w, Request& r, const std::string& file_id);
// True when the caller is no task token or sends as its own worker; else
// answers 403 and returns false.
bool taskTokenSenderAllowed(Server& s, Response& w, Request& r, const std::string& sender);

}  // namespace zk::api
