// Tasks, the events their changes emit, review commits, project policy and
// the dispatch-egress verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wire/common.h"

namespace zk::wire {

struct Task {
  std::string ID;
  std::string Brief;
  std::string Type;
  int64_t Priority = 0;
  StrList RequiredCaps;
  std::string Pipeline;
  std::string Status;
  std::string AssignedWorker;
  StrList Deps;
  StrList ContextRefs;
  std::string ResultRef;
  int64_t Created = 0;
  int64_t Updated = 0;
  std::string Project;
  int64_t Complexity = 0;
  bool TierStrict = false;
  std::string Schedule;
  std::string Lessons;
  std::string Branch;
  std::string ReviewedSHA;
  std::string SpawnedFrom;
  StrList Tags;
  std::string FailClass;
  std::string AvoidWorker;

  // The task is an execute stage: type exactly "execute", or it requires
  // "can-execute".
  bool IsExecuteRow() const;
};

template <class Io>
void JSONFields(Io& io, Task& t) {
  io.Field("id", t.ID);
  io.Field("brief", t.Brief);
  io.Field("type", t.Type);
  io.Field("priority", t.Priority);
  io.Field("requiredCaps", t.RequiredCaps);
  io.Field("pipeline", t.Pipeline);
  io.Field("status", t.Status);
  io.Field("assignedWorker", t.AssignedWorker);
  io.Field("deps", t.Deps);
  io.Field("contextRefs", t.ContextRefs);
  io.Field("resultRef", t.ResultRef);
  io.Field("created", t.Created);
  io.Field("updated", t.Updated);
  io.Field("project", t.Project);
  io.Field("complexity", t.Complexity);
  io.Field("tierStrict", t.TierStrict);
  io.Field("schedule", t.Schedule, json::OmitEmpty);
  io.Field("lessons", t.Lessons, json::OmitEmpty);
  io.Field("branch", t.Branch, json::OmitEmpty);
  io.Field("reviewedSha", t.ReviewedSHA, json::OmitEmpty);
  io.Field("spawnedFrom", t.SpawnedFrom, json::OmitEmpty);
  io.Field("tags", t.Tags, json::OmitEmpty);
  io.Field("failClass", t.FailClass, json::OmitEmpty);
  io.Field("avoidWorker", t.AvoidWorker, json::OmitEmpty);
}

struct Event {
  int64_t ID = 0;
  std::string Kind;
  std::string TaskID;
  std::string WorkerID;
  std::string Data;
  int64_t Ts = 0;
};

template <class Io>
void JSONFields(Io& io, Event& e) {
  io.Field("id", e.ID);
  io.Field("kind", e.Kind);
  io.Field("taskId", e.TaskID);
  io.Field("workerId", e.WorkerID);
  io.Field("data", e.Data);
  io.Field("ts", e.Ts);
}

// A claimed task as /next answers it: the task's keys, then the token that
// acts for it (left out when tokens are off).
struct ClaimedTask {
  Task Claimed;
  std::string TaskToken;
};

template <class Io>
void JSONFields(Io& io, ClaimedTask& c) {
  JSONFields(io, c.Claimed);
  io.Field("taskToken", c.TaskToken, json::OmitEmpty);
}
// Read by the runner, named as its own in decode errors.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const ClaimedTask*) { return "client.claimAnswer"; }

// Decode errors of the bodies below name each record as the coordinator
// always has.

// The body of an explicit claim.
struct TaskClaim {
  std::string Worker;
  std::string Model;
};

template <class Io>
void JSONFields(Io& io, TaskClaim& c) {
  io.Field("worker", c.Worker);
  io.Field("model", c.Model, json::OmitEmpty);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const TaskClaim*) { return "api.(anonymous namespace).claimRequest"; }

// The body of a completion. A review's completion names the commit it
// reviewed; any other leaves the key out.
struct TaskCompletion {
  std::string ResultRef;
  std::optional<std::string> ReviewedSHA;
  std::string Lessons;
  std::string Model;
};

template <class Io>
void JSONFields(Io& io, TaskCompletion& c) {
  io.Field("resultRef", c.ResultRef);
  io.Field("reviewedSha", c.ReviewedSHA, json::OmitAbsent);
  io.Field("lessons", c.Lessons);
  io.Field("model", c.Model, json::OmitEmpty);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const TaskCompletion*) { return "api.(anonymous namespace).completionRequest"; }

// The body of a review verdict.
struct TaskVerdict {
  std::string Verdict;
  std::string ReviewedSHA;
  std::string Lessons;
};

template <class Io>
void JSONFields(Io& io, TaskVerdict& v) {
  io.Field("verdict", v.Verdict);
  io.Field("reviewedSha", v.ReviewedSHA);
  io.Field("lessons", v.Lessons);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const TaskVerdict*) { return "api.(anonymous namespace).verdictRequest"; }

// The body of a failure.
struct TaskFailure {
  std::string Reason;
  std::string FailClass;
};

template <class Io>
void JSONFields(Io& io, TaskFailure& f) {
  io.Field("reason", f.Reason);
  io.Field("failClass", f.FailClass, json::OmitEmpty);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const TaskFailure*) { return "api.(anonymous namespace).failTaskRequest"; }

// The body that moves a task to another project.
struct TaskProjectChange {
  std::string Project;
};

template <class Io>
void JSONFields(Io& io, TaskProjectChange& p) {
  io.Field("project", p.Project);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const TaskProjectChange*) { return "api.(anonymous namespace).projectRequest"; }

// The body of a repair of a task's result ref.
struct RepairRequest {
  std::string Ref;
  std::string Reason;
  std::string By;
};

template <class Io>
void JSONFields(Io& io, RepairRequest& q) {
  io.Field("ref", q.Ref);
  io.Field("reason", q.Reason);
  io.Field("by", q.By);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const RepairRequest*) { return "api.(anonymous namespace).repairRequest"; }

// The filter of ListTasks; an empty field does not filter.
struct TaskFilter {
  std::string Status;
  std::string Worker;
  std::string Project;
};

// The commit a review verdict is about. A type of its own so that a commit
// id cannot be passed where an approver name belongs.
struct ReviewedSHA {
  std::string Value;
};

// A project's local-only flag and the command policy its runners apply.
struct ProjectPolicy {
  std::string Project;
  bool LocalOnly = false;
  std::string CommandMode;  // "" (permissive) or "strict"
  StrList AllowedCommands;
};

template <class Io>
void JSONFields(Io& io, ProjectPolicy& p) {
  io.Field("project", p.Project);
  io.Field("localOnly", p.LocalOnly);
  io.Field("commandMode", p.CommandMode);
  io.Field("allowedCommands", p.AllowedCommands);
}

// A project's local-only flag as GET /policy answers it; configured is
// false when the project has no policy stored.
struct PolicyView {
  std::string Project;
  bool Configured = false;
  bool LocalOnly = false;
};

template <class Io>
void JSONFields(Io& io, PolicyView& p) {
  io.Field("project", p.Project);
  io.Field("configured", p.Configured);
  io.Field("localOnly", p.LocalOnly);
}
// Read by the command line, named as its own in decode errors.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const PolicyView*) { return "cli.PolicyInfo"; }

// Whether a worker's work stays on this host or the configured fleet
// networks.
struct DispatchEgress {
  bool Local = false;
  int64_t Linked = 0;  // linked endpoints; 0 when no verdict was reached
  std::string Reason;  // why the worker is not local; empty when it is
  // For a local worker: its linked endpoints whose hosted flag is unset.
  StrList NotMarkedNotHosted;

  // What a task pinning a model by its context refs makes of this verdict:
  // a refusal, or a note for an allowed pin of a hosted-by-default model.
  std::pair<std::string, std::string> TaskModelEgress(const StrList& context_refs) const;
};

// The answer to a repair of a task's result ref.
struct RepairResult {
  std::string Repaired;
  std::string By;
  std::string Reason;
};

template <class Io>
void JSONFields(Io& io, RepairResult& r) {
  io.Field("repaired", r.Repaired);
  io.Field("by", r.By);
  io.Field("reason", r.Reason);
}

// The trimmed remainder of the last "model=" ref; empty when none.
std::string TaskModel(const StrList& context_refs);
// Why a model is hosted by default ("-cloud" and ":cloud" names); "" when
// it is not.
std::string HostedModelName(std::string_view model);

}  // namespace zk::wire
