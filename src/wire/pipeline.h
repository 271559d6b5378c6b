// Pipelines and the check reports their check stages post.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/common.h"

namespace zk::wire {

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

  // The spent attempts plus the running one.
  int64_t AttemptsUsed() const { return Attempts + 1; }
  // Whether a reject of the running attempt would exhaust the cap; a cap of
  // 0 or less is no cap.
  bool RejectIsTerminal(int64_t max) const { return max > 0 && Attempts + 1 >= max; }
};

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

// One operational failure of a pipeline's stage, as its event recorded it.
struct OperationalFailure {
  std::string Class;
  std::string Worker;  // empty when the stage ran on none
  int64_t At = 0;
};

template <class Io>
void JSONFields(Io& io, OperationalFailure& f) {
  io.Field("class", f.Class);
  io.Field("worker", f.Worker);
  io.Field("at", f.At);
}

// The worker block of a check report.
struct CheckWorker {
  std::string ID;
  std::string Name;
  std::string Build;
};

template <class Io>
void JSONFields(Io& io, CheckWorker& w) {
  io.Field("id", w.ID);
  io.Field("name", w.Name);
  io.Field("build", w.Build);
}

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

// The answer to a cancelled pipeline: what state it left.
struct PipelineCancel {
  bool Cancelled = false;
  std::string Previous;
};

template <class Io>
void JSONFields(Io& io, PipelineCancel& c) {
  io.Field("cancelled", c.Cancelled);
  io.Field("previous", c.Previous);
}
// Read by the command line, named as its own in decode errors.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const PipelineCancel*) { return "cli.CancelResult"; }

// Whether a task's work was cancelled; known is false when a fault kept the
// coordinator from telling.
struct CancelProbe {
  bool Cancelled = false;
  bool Known = false;
};

template <class Io>
void JSONFields(Io& io, CancelProbe& c) {
  io.Field("cancelled", c.Cancelled);
  io.Field("known", c.Known);
}
// Read by the runner, named as its own.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const CancelProbe*) { return "client.cancelledAnswer"; }

// The answer to a revalidated draft.
struct Revalidation {
  std::string Task;
  std::string Pipeline;
  std::string Draft;
  std::string Branch;
  bool Passed = false;
};

template <class Io>
void JSONFields(Io& io, Revalidation& v) {
  io.Field("task", v.Task);
  io.Field("pipeline", v.Pipeline);
  io.Field("draft", v.Draft);
  io.Field("branch", v.Branch);
  io.Field("passed", v.Passed);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const Revalidation*) { return "cli.RevalidateResult"; }

// The answers of the pipeline-definition routes, read by the command line
// and named as its own in decode errors.

// One definition of the listing; its keys are camel case, unlike the
// definition document's.
struct PipelineDefSummary {
  std::string Name;
  std::string Source;  // shipped, override or custom
  StrList Stages;
  bool ParentLands = false;
};

template <class Io>
void JSONFields(Io& io, PipelineDefSummary& d) {
  io.Field("name", d.Name);
  io.Field("source", d.Source);
  io.Field("stages", d.Stages);
  io.Field("parentLands", d.ParentLands);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const PipelineDefSummary*) { return "cli.PipelineDefSummary"; }

struct PipelineDefList {
  std::vector<PipelineDefSummary> Definitions;
};

template <class Io>
void JSONFields(Io& io, PipelineDefList& l) {
  io.Field("definitions", l.Definitions);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const PipelineDefList*) { return "cli.(anonymous namespace).definitionsAnswer"; }

// A stored definition; the warning, left out when empty, says why it cannot
// be dispatched.
struct PipelineStored {
  std::string Name;
  bool Stored = false;
  bool Dispatchable = false;
  std::string Warning;
};

template <class Io>
void JSONFields(Io& io, PipelineStored& r) {
  io.Field("name", r.Name);
  io.Field("stored", r.Stored);
  io.Field("dispatchable", r.Dispatchable);
  io.Field("warning", r.Warning, json::OmitEmpty);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const PipelineStored*) { return "cli.PipelineStored"; }

struct PipelineValidation {
  std::string Name;
  bool OK = false;
  StrList Errors;
  bool Wrote = false;
  bool Dispatchable = false;
  std::string Warning;
};

template <class Io>
void JSONFields(Io& io, PipelineValidation& r) {
  io.Field("name", r.Name);
  io.Field("ok", r.OK);
  io.Field("errors", r.Errors);
  io.Field("wrote", r.Wrote);
  io.Field("dispatchable", r.Dispatchable);
  io.Field("warning", r.Warning, json::OmitEmpty);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const PipelineValidation*) { return "cli.PipelineValidation"; }

struct PipelineRemoval {
  std::string Name;
  bool Removed = false;
  bool ShippedRestored = false;
};

template <class Io>
void JSONFields(Io& io, PipelineRemoval& r) {
  io.Field("name", r.Name);
  io.Field("removed", r.Removed);
  io.Field("shippedRestored", r.ShippedRestored);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const PipelineRemoval*) { return "cli.PipelineRemoval"; }

}  // namespace zk::wire
