// Tasks, the events their changes emit, review commits, project policy and
// the dispatch-egress verdict.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace zk::wire
