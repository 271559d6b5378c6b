// A project's working records: path claims, task files, host jobs, facts,
// diagnostics, the default forge and the state of linked forge issues.
#pragma once

#include <cstdint>
#include <string>

#include "wire/common.h"

namespace zk::wire {

// An advisory claim on some paths of a project.
struct Claim {
  std::string ID;
  std::string Project;
  std::string Worker;
  StrList Paths;
  std::string Branch;
  std::string Note;
  int64_t Created = 0;
};

template <class Io>
void JSONFields(Io& io, Claim& c) {
  io.Field("id", c.ID);
  io.Field("project", c.Project);
  io.Field("worker", c.Worker);
  io.Field("paths", c.Paths);
  io.Field("branch", c.Branch);
  io.Field("note", c.Note);
  io.Field("created", c.Created);
}

// A task file: inline content kept in the blob store under its SHA-256, or
// a direct file that stays where it is (Src, as host:path).
struct File {
  std::string ID;
  std::string TaskID;
  std::string Name;
  std::string SHA256;
  int64_t Size = 0;
  std::string Mode;  // "inline" or "direct"
  std::string Src;
  std::string Kind;  // "input" when none was given
  int64_t Created = 0;
};

template <class Io>
void JSONFields(Io& io, File& f) {
  io.Field("id", f.ID);
  io.Field("taskId", f.TaskID);
  io.Field("name", f.Name);
  io.Field("sha256", f.SHA256);
  io.Field("size", f.Size);
  io.Field("mode", f.Mode);
  io.Field("src", f.Src);
  io.Field("kind", f.Kind);
  io.Field("created", f.Created);
}

// A recovery record of a job or watcher that a host runs.
struct Job {
  std::string Name;
  std::string Project;
  std::string Host;
  std::string Schedule;
  std::string Recipe;
  std::string Status;
  int64_t Updated = 0;
};

template <class Io>
void JSONFields(Io& io, Job& j) {
  io.Field("name", j.Name);
  io.Field("project", j.Project);
  io.Field("host", j.Host);
  io.Field("schedule", j.Schedule);
  io.Field("recipe", j.Recipe);
  io.Field("status", j.Status);
  io.Field("updated", j.Updated);
}

struct Fact {
  std::string Project;
  std::string Key;
  std::string Value;
  int64_t Updated = 0;
};

template <class Io>
void JSONFields(Io& io, Fact& f) {
  io.Field("project", f.Project);
  io.Field("key", f.Key);
  io.Field("value", f.Value);
  io.Field("updated", f.Updated);
}

// One fact's value, as a lookup by key answers it.
struct FactValue {
  std::string Value;
};

template <class Io>
void JSONFields(Io& io, FactValue& f) {
  io.Field("value", f.Value);
}
// Read by the command line, named as its own in decode errors.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const FactValue*) { return "cli.(anonymous namespace).valueAnswer"; }

// One operational trace row: metadata only, never task content.
struct DiagEntry {
  int64_t ID = 0;
  int64_t TS = 0;
  std::string Level;
  std::string Component;
  std::string Event;
  std::string TaskID;
  std::string TaskType;
  std::string Project;
  std::string Worker;
  std::string Model;
  std::string Stage;
  int64_t DurMs = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  std::string ErrClass;
  std::string Detail;  // scrubbed
};

template <class Io>
void JSONFields(Io& io, DiagEntry& d) {
  io.Field("id", d.ID);
  io.Field("ts", d.TS);
  io.Field("level", d.Level);
  io.Field("component", d.Component);
  io.Field("event", d.Event);
  io.Field("taskId", d.TaskID);
  io.Field("taskType", d.TaskType);
  io.Field("project", d.Project);
  io.Field("worker", d.Worker);
  io.Field("model", d.Model);
  io.Field("stage", d.Stage);
  io.Field("durMs", d.DurMs);
  io.Field("tokensIn", d.TokensIn);
  io.Field("tokensOut", d.TokensOut);
  io.Field("errClass", d.ErrClass);
  io.Field("detail", d.Detail);
}

// The filter of ListDiag; empty or 0 fields do not filter.
struct DiagFilter {
  std::string Level;
  std::string TaskID;
  int64_t Since = 0;
  int64_t Limit = 0;  // 0: at most 200
};

// The forge from which a project without its own record derives one.
struct DefaultForge {
  std::string Provider;
  std::string ServerURL;
  std::string Owner;
  std::string Token;
};

template <class Io>
void JSONFields(Io& io, DefaultForge& d) {
  io.Field("provider", d.Provider);
  io.Field("serverUrl", d.ServerURL);
  io.Field("owner", d.Owner);
  io.Field("token", d.Token);
}

// Whether the label removal of a linked forge issue is known to have
// succeeded.
// clang-format off
enum DelabelState : int {
  DelabelUnknown = 0,  // not recorded
  DelabelFailed = 1,   // not confirmed
  DelabelOK = 2,
};
// clang-format on
// The name, or "DelabelState(<n>)" for any other value.
std::string String(DelabelState s);

}  // namespace zk::wire
