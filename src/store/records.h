// The store's record types: the wire shapes that the coordinator writes and
// the runner and the command-line client read. Nothing here needs SQLite.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/wire_names.h"

namespace zk::store {

using base::Error;
using base::Result;

// A list kept in one TEXT column as a JSON array of strings.
using StrList = std::vector<std::string>;
// Exact, case-sensitive membership.
bool Contains(const StrList& list, std::string_view s);

// A text-to-text map kept in one TEXT column as a JSON object (keys sorted).
using JSONMap = std::map<std::string, std::string>;

// Compact JSON of a StrList ("[]" for an empty one) and of a JSONMap ("{}").
Result<std::string> EncodeStrList(const StrList& list);
Result<std::string> EncodeJSONMap(const JSONMap& map);
// Parse a column's text; an empty text is an empty value, JSON null an
// empty list. Refusals read "unmarshal StrList: ..." / "unmarshal JSONMap: ...".
Result<StrList> DecodeStrList(std::string_view text);
Result<JSONMap> DecodeJSONMap(std::string_view text);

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

struct Endpoint {
  std::string ID;
  std::string Provider;
  std::string Address;
  std::string Model;
  std::optional<double> CostInPerMtok;   // absent: unpriced; 0: free
  std::optional<double> CostOutPerMtok;  // absent: unpriced; 0: free
  int64_t CapabilityTier = 0;
  int64_t Context = 0;
  std::string Machine;
  bool Available = true;
  std::string WorkerID;

  bool Priced() const;
  bool RecordedFree() const;
};

// Sentinel of a rate that is negative, NaN or infinite.
const Error& ErrInvalidRate();
// Checks the input rate, then the output rate; absent rates are accepted.
Result<> validateRates(const Endpoint& e);

struct Event {
  int64_t ID = 0;
  std::string Kind;
  std::string TaskID;
  std::string WorkerID;
  std::string Data;
  int64_t Ts = 0;
};

struct LedgerEntry {
  int64_t ID = 0;
  std::string TaskID;
  std::string EndpointID;
  std::string Stage;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  std::string Model;
  double Cost = 0;
  double FrontierEquivCost = 0;
  int64_t Ts = 0;
  std::optional<bool> Local;  // unset: the writer did not say
};

struct AuditEntry {
  int64_t ID = 0;
  int64_t TS = 0;
  std::string Actor;
  std::string Action;
  std::string Target;
  int64_t Status = 0;
  std::string Project;
  std::string PrevHash;
  std::string Hash;
};

struct AuditFilter {
  std::string Actor;
  std::string Action;
  int64_t Since = 0;
  int64_t Limit = 0;
};

struct AuditVerification {
  bool OK = false;
  int64_t Entries = 0;
  int64_t Legacy = 0;
  int64_t BrokenAt = 0;
};

// One running pipeline, one row per parent task.
struct Pipeline {
  std::string ParentTask;
  std::string Template;
  std::string DraftTask;
  std::string ReviewTask;
  int64_t Attempts = 0;
  int64_t OperationalAttempts = 0;
  int64_t MaxAttempts = 0;  // not stored; filled by the pipeline endpoints
  std::string Status;
  int64_t Updated = 0;
  int64_t ReviewStage = 0;
  int64_t Continuations = 0;
  StrList Subtasks;
  std::string DraftVerdict;
};

// A directed message between role addresses.
struct Message {
  std::string ID;
  std::string Project;
  std::string Sender;
  std::string Recipient;
  std::string Body;
  std::string Kind;
  bool Acked = false;
  int64_t TS = 0;
  int64_t DeliveredAt = 0;
  int64_t ReadAt = 0;
};

// The worker block of a check report.
struct CheckWorker {
  std::string ID;
  std::string Name;
  std::string Build;
};

// One check of a check report.
struct CheckResult {
  std::string ID;
  std::string Kind;
  bool Required = false;
  std::string Routes;
  std::string State;
  std::string Reason;
  std::string Command;
  std::string Toolchain;
  std::optional<int64_t> ExitCode;
  int64_t WallMs = 0;
  int64_t CPUMs = 0;
  int64_t MaxRSSKb = 0;
  int64_t TimeoutS = 0;
  std::string LogSHA256;
  int64_t LogBytes = 0;
  std::string LogTail;
  std::optional<std::string> LogRef;
  base::json::RawMessage Detail;  // as posted
};

// A check report document as posted (the stored form adds report_id and
// overall).
struct CheckReportBody {
  int64_t ReportVersion = 0;
  std::string CheckTask;
  std::string ParentTask;
  int64_t Attempt = 0;
  std::string DraftTask;
  std::string Branch;
  std::string BaseSHA;
  std::string HeadSHA;
  std::string BriefSHA256;
  std::string GateSHA256;
  std::string Definition;
  CheckWorker Worker;
  std::string Started;
  std::string Finished;
  std::string Deadline;
  std::string Reason;
  std::vector<CheckResult> Checks;
  base::json::RawMessage Triage;  // as posted; empty when absent
};

// A frontier endpoint handed to enrolling runners.
struct ProfileEndpoint {
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  int64_t Tier = 0;
  double CostInPerMtok = 0;
  double CostOutPerMtok = 0;
};

// The settings that enrolling runners receive.
struct EnrollProfile {
  StrList Capabilities;
  double FrontierRefInPerMtok = 0;
  double FrontierRefOutPerMtok = 0;
  int64_t PollIntervalSec = 0;
  int64_t HeartbeatIntervalSec = 0;
  int64_t WorkerStaleTTLSec = 0;
  std::vector<ProfileEndpoint> FrontierEndpoints;

  // WorkerStaleTTLSec when above 0, else 300.
  int64_t EffectiveWorkerStaleTTLSec() const;
  // The profile used while none is stored.
  static EnrollProfile Default();
};


// ---- JSON shapes (read leniently, written in field order) ----

namespace json = base::json;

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

template <class Io>
void JSONFields(Io& io, Endpoint& e) {
  io.Field("id", e.ID);
  io.Field("provider", e.Provider);
  io.Field("address", e.Address);
  io.Field("model", e.Model);
  io.Field("costInPerMtok", e.CostInPerMtok);
  io.Field("costOutPerMtok", e.CostOutPerMtok);
  io.Field("capabilityTier", e.CapabilityTier);
  io.Field("context", e.Context);
  io.Field("machine", e.Machine);
  io.Field("available", e.Available);
  io.Field("workerId", e.WorkerID);
}

template <class Io>
void JSONFields(Io& io, Event& e) {
  io.Field("id", e.ID);
  io.Field("kind", e.Kind);
  io.Field("taskId", e.TaskID);
  io.Field("workerId", e.WorkerID);
  io.Field("data", e.Data);
  io.Field("ts", e.Ts);
}

template <class Io>
void JSONFields(Io& io, LedgerEntry& l) {
  io.Field("id", l.ID);
  io.Field("taskId", l.TaskID);
  io.Field("endpointId", l.EndpointID);
  io.Field("stage", l.Stage);
  io.Field("tokensIn", l.TokensIn);
  io.Field("tokensOut", l.TokensOut);
  io.Field("cacheReadTokens", l.CacheReadTokens);
  io.Field("cacheWriteTokens", l.CacheWriteTokens);
  io.Field("model", l.Model);
  io.Field("cost", l.Cost);
  io.Field("frontierEquivCost", l.FrontierEquivCost);
  io.Field("ts", l.Ts);
  io.Field("local", l.Local, json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, AuditEntry& a) {
  io.Field("id", a.ID);
  io.Field("ts", a.TS);
  io.Field("actor", a.Actor);
  io.Field("action", a.Action);
  io.Field("target", a.Target);
  io.Field("status", a.Status);
  io.Field("project", a.Project);
  io.Field("prevHash", a.PrevHash, json::OmitEmpty);
  io.Field("hash", a.Hash, json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, AuditVerification& v) {
  io.Field("ok", v.OK);
  io.Field("entries", v.Entries);
  io.Field("legacy", v.Legacy, json::OmitEmpty);
  io.Field("brokenAt", v.BrokenAt, json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, Pipeline& p) {
  io.Field("parentTask", p.ParentTask);
  io.Field("template", p.Template);
  io.Field("draftTask", p.DraftTask);
  io.Field("reviewTask", p.ReviewTask);
  io.Field("attempts", p.Attempts);
  io.Field("operationalAttempts", p.OperationalAttempts);
  io.Field("maxAttempts", p.MaxAttempts, json::OmitEmpty);
  io.Field("status", p.Status);
  io.Field("updated", p.Updated);
  io.Field("reviewStage", p.ReviewStage);
  io.Field("continuations", p.Continuations);
  io.Field("subtasks", p.Subtasks);
  io.Field("draftVerdict", p.DraftVerdict);
}

template <class Io>
void JSONFields(Io& io, Message& m) {
  io.Field("id", m.ID);
  io.Field("project", m.Project);
  io.Field("sender", m.Sender);
  io.Field("recipient", m.Recipient);
  io.Field("body", m.Body);
  io.Field("kind", m.Kind);
  io.Field("acked", m.Acked);
  io.Field("ts", m.TS);
  io.Field("deliveredAt", m.DeliveredAt);
  io.Field("readAt", m.ReadAt);
}

template <class Io>
void JSONFields(Io& io, CheckWorker& w) {
  io.Field("id", w.ID);
  io.Field("name", w.Name);
  io.Field("build", w.Build);
}

template <class Io>
void JSONFields(Io& io, CheckResult& c) {
  io.Field("id", c.ID);
  io.Field("kind", c.Kind);
  io.Field("required", c.Required);
  io.Field("routes", c.Routes);
  io.Field("state", c.State);
  io.Field("reason", c.Reason);
  io.Field("command", c.Command);
  io.Field("toolchain", c.Toolchain);
  io.Field("exit_code", c.ExitCode);
  io.Field("wall_ms", c.WallMs);
  io.Field("cpu_ms", c.CPUMs);
  io.Field("max_rss_kb", c.MaxRSSKb);
  io.Field("timeout_s", c.TimeoutS);
  io.Field("log_sha256", c.LogSHA256);
  io.Field("log_bytes", c.LogBytes);
  io.Field("log_tail", c.LogTail);
  io.Field("log_ref", c.LogRef);
  io.Field("detail", c.Detail);
}

template <class Io>
void JSONFields(Io& io, CheckReportBody& b) {
  io.Field("report_version", b.ReportVersion);
  io.Field("check_task", b.CheckTask);
  io.Field("parent_task", b.ParentTask);
  io.Field("attempt", b.Attempt);
  io.Field("draft_task", b.DraftTask);
  io.Field("branch", b.Branch);
  io.Field("base_sha", b.BaseSHA);
  io.Field("head_sha", b.HeadSHA);
  io.Field("brief_sha256", b.BriefSHA256);
  io.Field("gate_sha256", b.GateSHA256);
  io.Field("definition", b.Definition);
  io.Field("worker", b.Worker);
  io.Field("started", b.Started);
  io.Field("finished", b.Finished);
  io.Field("deadline", b.Deadline);
  io.Field("reason", b.Reason, json::OmitEmpty);
  io.Field("checks", b.Checks);
  io.Field("triage", b.Triage, json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, ProfileEndpoint& p) {
  io.Field("provider", p.Provider);
  io.Field("baseURL", p.BaseURL);
  io.Field("model", p.Model);
  io.Field("apiKey", p.APIKey);
  io.Field("tier", p.Tier);
  io.Field("costInPerMtok", p.CostInPerMtok);
  io.Field("costOutPerMtok", p.CostOutPerMtok);
}

template <class Io>
void JSONFields(Io& io, EnrollProfile& p) {
  io.Field("capabilities", p.Capabilities);
  io.Field("frontierRefInPerMtok", p.FrontierRefInPerMtok);
  io.Field("frontierRefOutPerMtok", p.FrontierRefOutPerMtok);
  io.Field("pollIntervalSec", p.PollIntervalSec);
  io.Field("heartbeatIntervalSec", p.HeartbeatIntervalSec);
  io.Field("workerStaleTtlSec", p.WorkerStaleTTLSec);
  io.Field("frontierEndpoints", p.FrontierEndpoints);
}

// ---- worker seats, accounts and tokens ----

// A registered worker seat. The row also keeps its write-once kind and its
// usage-limit hold, which are not part of the record.
struct Worker {
  std::string ID;
  std::string Name;
  StrList Capabilities;
  std::string Status;
  int64_t LastHeartbeat = 0;
  JSONMap Metadata;
  int64_t MaxTier = 0;
  StrList Pipelines;
};

// The version report a heartbeat merges into the worker's metadata; empty
// values leave the stored keys alone.
struct HeartbeatReport {
  std::string Version;
  std::string UpdatePin;
  std::string UpdateSource;
};

// Whether dispatching to a worker can spend money.
struct DispatchCost {
  bool Paid = false;
  int64_t Linked = 0;   // endpoints linked to the worker
  std::string Reason;   // why it is paid; empty when it is not
  bool Quota = false;   // a session seat billed against its subscription
};

// A measured model capability score (a pass rate, 0 to 1).
struct ModelCapability {
  std::string Model;
  double Score = 0;
  int64_t Updated = 0;
};

// The authenticated caller.
struct Principal {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string Project;
  int64_t Expires = 0;  // 0: never
  std::string Account;  // set for a login session
  StrList Caps;         // privileged capabilities granted to the token
  bool Session = false;
  std::string TaskID;
  std::string TaskWorker;
};

// One row of the token listing; never the secret or its digest.
struct TokenInfo {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string Project;
  int64_t Created = 0;
  bool Revoked = false;
  StrList Caps;
  bool Session = false;
};

// A freshly minted token; the secret is handed out only here.
struct IssuedToken {
  std::string ID;
  std::string Secret;
};

// A login session's secret and the second from which it stops working.
struct SessionToken {
  std::string Secret;
  int64_t Expires = 0;
};

// The outcome of replacing a token's privileged capabilities.
struct TokenGrant {
  std::string ID;
  StrList Before;
  StrList After;
  StrList Removed;
};

// A person's account; the password hash never leaves the store.
struct Account {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string Role;
  std::string Project;
  int64_t Created = 0;
  bool Disabled = false;
};

template <class Io>
void JSONFields(Io& io, Worker& w) {
  io.Field("id", w.ID);
  io.Field("name", w.Name);
  io.Field("capabilities", w.Capabilities);
  io.Field("status", w.Status);
  io.Field("lastHeartbeat", w.LastHeartbeat);
  io.Field("metadata", w.Metadata);
  io.Field("maxTier", w.MaxTier);
  io.Field("pipelines", w.Pipelines);
}

template <class Io>
void JSONFields(Io& io, ModelCapability& m) {
  io.Field("model", m.Model);
  io.Field("score", m.Score);
  io.Field("updated", m.Updated);
}

template <class Io>
void JSONFields(Io& io, Principal& p) {
  io.Field("id", p.ID);
  io.Field("name", p.Name);
  io.Field("role", p.Role);
  io.Field("project", p.Project);
  io.Field("expires", p.Expires);
  io.Field("account", p.Account);
  io.Field("caps", p.Caps);
  io.Field("session", p.Session);
  io.Field("taskId", p.TaskID, json::OmitEmpty);
  io.Field("taskWorker", p.TaskWorker, json::OmitEmpty);
}

template <class Io>
void JSONFields(Io& io, TokenInfo& t) {
  io.Field("id", t.ID);
  io.Field("name", t.Name);
  io.Field("role", t.Role);
  io.Field("project", t.Project);
  io.Field("created", t.Created);
  io.Field("revoked", t.Revoked);
  io.Field("caps", t.Caps);
  io.Field("session", t.Session);
}

template <class Io>
void JSONFields(Io& io, Account& a) {
  io.Field("id", a.ID);
  io.Field("username", a.Username);
  io.Field("displayName", a.DisplayName);
  io.Field("role", a.Role);
  io.Field("project", a.Project);
  io.Field("created", a.Created);
  io.Field("disabled", a.Disabled);
}

// ---- tasks, review commits, project policy and dispatch egress ----

// The filter of ListTasks; an empty field does not filter.
struct TaskFilter {
  std::string Status;
  std::string Worker;
  std::string Project;
};

// The commit a review verdict is about. A type of its own so that a commit
// id cannot be passed where an approver name belongs.
struct ReviewedSHA {
  std::string value;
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
  int64_t Linked = 0;   // linked endpoints; 0 when no verdict was reached
  std::string Reason;   // why the worker is not local; empty when it is
  // For a local worker: its linked endpoints whose hosted flag is unset.
  StrList notMarkedNotHosted;

  // What a task pinning a model by its context refs makes of this verdict:
  // a refusal, or a note for an allowed pin of a hosted-by-default model.
  std::pair<std::string, std::string> TaskModelEgress(const StrList& context_refs) const;
};

// The trimmed remainder of the last "model=" ref; empty when none.
std::string TaskModel(const StrList& context_refs);

// ---- path claims, task files, jobs, facts, diagnostics, default forge,
// spend reports, metrics and forge issue links ----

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

// How one worker's execute tasks and the reviews of its drafts fared.
struct WorkerStats {
  std::string Worker;  // "(unassigned)" for tasks without one
  int64_t Attempted = 0;
  int64_t Done = 0;
  int64_t Failed = 0;
  int64_t Approved = 0;
  int64_t Rejected = 0;
  int64_t Other = 0;
};

template <class Io>
void JSONFields(Io& io, WorkerStats& w) {
  io.Field("worker", w.Worker);
  io.Field("attempted", w.Attempted);
  io.Field("done", w.Done);
  io.Field("failed", w.Failed);
  io.Field("approved", w.Approved);
  io.Field("rejected", w.Rejected);
  io.Field("other", w.Other);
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

struct DayCost {
  std::string Day;  // UTC date, YYYY-MM-DD
  double Avoided = 0;
  double Spent = 0;
};

template <class Io>
void JSONFields(Io& io, DayCost& d) {
  io.Field("day", d.Day);
  io.Field("avoided", d.Avoided);
  io.Field("spent", d.Spent);
}

struct CostSummary {
  double FrontierAvoided = 0;
  double FrontierSpent = 0;
  std::optional<std::vector<DayCost>> ByDay;  // null when no day has rows
};

template <class Io>
void JSONFields(Io& io, CostSummary& c) {
  io.Field("frontierAvoided", c.FrontierAvoided);
  io.Field("frontierSpent", c.FrontierSpent);
  io.Field("byDay", c.ByDay);
}

// The filter of LedgerRuns; empty or non-positive fields do not filter.
struct RunsQueryParams {
  std::string Project;
  std::string TaskID;
  int64_t Since = 0;
};

// One ledger row with its task's project and current status.
struct RunRow {
  int64_t ID = 0;
  std::string TaskID;
  std::string Stage;
  std::string EndpointID;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double Cost = 0;
  double FrontierEquivCost = 0;
  int64_t Ts = 0;
  std::string Project;
  std::string Outcome;
};

template <class Io>
void JSONFields(Io& io, RunRow& r) {
  io.Field("id", r.ID);
  io.Field("taskId", r.TaskID);
  io.Field("stage", r.Stage);
  io.Field("endpointId", r.EndpointID);
  io.Field("tokensIn", r.TokensIn);
  io.Field("tokensOut", r.TokensOut);
  io.Field("cost", r.Cost);
  io.Field("frontierEquivCost", r.FrontierEquivCost);
  io.Field("ts", r.Ts);
  io.Field("project", r.Project);
  io.Field("outcome", r.Outcome);
}

// The counts the metrics exposition publishes (no JSON form).
struct ProjectStatusCount {
  std::string Project;
  std::string Status;
  int64_t N = 0;
};
struct PriorityCount {
  int64_t Priority = 0;
  int64_t N = 0;
};
struct LedgerTokens {
  std::string Project;
  std::string Stage;
  int64_t In = 0;
  int64_t Out = 0;
};
struct LabelCount {
  std::string Label;
  int64_t N = 0;
};
struct MetricsSnapshot {
  std::vector<ProjectStatusCount> TasksByProjectStatus;
  std::vector<PriorityCount> QueuedByPriority;
  std::vector<zk::store::LedgerTokens> LedgerTokens;
  std::vector<LabelCount> PipelineOutcomes;
  std::vector<LabelCount> LandsByProject;
};

// Whether the label removal of a linked forge issue is known to have
// succeeded.
enum DelabelState : int {
  DelabelUnknown = 0,  // not recorded
  DelabelFailed = 1,   // not confirmed
  DelabelOK = 2,
};
// The name, or "DelabelState(<n>)" for any other value.
std::string String(DelabelState s);

// ---- budgets and spend pools ----

// A project's monthly budget in one spend pool.
struct Budget {
  std::string Project;
  std::string Pool;          // "subscription" or "api_credit"
  double MonthlyLimit = 0;   // US dollars; 0 or less: no limit
  int64_t AlertPct = 0;
  bool HardStop = false;
};

template <class Io>
void JSONFields(Io& io, Budget& b) {
  io.Field("project", b.Project);
  io.Field("pool", b.Pool);
  io.Field("monthlyLimit", b.MonthlyLimit);
  io.Field("alertPct", b.AlertPct);
  io.Field("hardStop", b.HardStop);
}

// The spend of one pool in one window [From, To).
struct PoolSpendSummary {
  std::string Pool;
  std::string Project;  // "" for every project
  int64_t From = 0;
  int64_t To = 0;
  double Spent = 0;
  double Unattributed = 0;
  int64_t Rows = 0;
  int64_t UnattributedRows = 0;
};

template <class Io>
void JSONFields(Io& io, PoolSpendSummary& s) {
  io.Field("pool", s.Pool);
  io.Field("project", s.Project, json::OmitEmpty);
  io.Field("from", s.From);
  io.Field("to", s.To);
  io.Field("spent", s.Spent);
  io.Field("unattributed", s.Unattributed);
  io.Field("rows", s.Rows);
  io.Field("unattributedRows", s.UnattributedRows);
}

// An account-wide spend pool.
struct BudgetPool {
  std::string Pool;
  double Cap = 0;
  std::string Unit;        // "usd" or "proxy_usd_at_list"
  std::string WindowKind;  // "weekly" or "billing_cycle"
  int64_t Anchor = 0;      // Unix seconds; its UTC day of month phases a billing cycle
  bool HardStop = false;
  int64_t AlertPct = 0;
  std::optional<PoolSpendSummary> Spend;  // never stored; attached by the API
};

template <class Io>
void JSONFields(Io& io, BudgetPool& p) {
  io.Field("pool", p.Pool);
  io.Field("cap", p.Cap);
  io.Field("unit", p.Unit);
  io.Field("windowKind", p.WindowKind);
  io.Field("anchor", p.Anchor);
  io.Field("hardStop", p.HardStop);
  io.Field("alertPct", p.AlertPct);
  io.Field("spend", p.Spend, json::OmitEmpty);
}

// The spend of [From, To) split by the pool each ledger row bills to. From
// and To are Unix seconds, written as RFC 3339 text.
struct PoolAttributionReport {
  int64_t From = 0;
  int64_t To = 0;
  std::map<std::string, double> ByPool;
  std::map<std::string, int64_t> RowsByPool;
  double UnattributedUSD = 0;
  int64_t UnattributedRows = 0;
  double ResidueUSD = 0;
  int64_t ResidueRows = 0;
  std::optional<StrList> NullPoolEndpoints;  // null when every endpoint has a pool
};

void WriteJSON(json::ObjectWriter& w, const PoolAttributionReport& r);

}  // namespace zk::store
