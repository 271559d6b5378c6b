// The evidence a land relies on: stored check reports and their logs, the
// heads recorded against an approve-on-condition verdict, and a project's
// land policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/common.h"

namespace zk::wire {

// One stored check report. CheckTask, HeadSHA and BaseSHA are empty for a
// report the coordinator wrote because no check could run.
struct CheckReport {
  std::string ReportID;
  std::string CheckTask;
  std::string ParentTask;
  int64_t Attempt = 0;
  std::string HeadSHA;
  std::string BaseSHA;
  std::string Overall;  // "pass", "fail", "incomplete" or "not-run"
  std::string Body;     // the stored document
  std::string BodySHA256;
  int64_t Created = 0;
};

// One stored check log. Bytes may be shortened; SHA256 and FullBytes always
// describe the whole output.
struct CheckLog {
  std::string LogRef;
  std::string ReportID;
  std::string Bytes;
  std::string SHA256;
  int64_t FullBytes = 0;
};

// The body of a check report: the worker that ran the check, the report
// document as written, and its logs by reference (base64).
struct CheckReportPost {
  std::string Worker;
  json::RawMessage Report;
  JSONMap Logs;
};

template <class Io>
void JSONFields(Io& io, CheckReportPost& p) {
  io.Field("worker", p.Worker);
  io.Field("report", p.Report);
  io.Field("logs", p.Logs);
}
// Decode errors name the record as the coordinator always has.
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const CheckReportPost*) { return "api.(anonymous namespace).checkReportRequest"; }

// The answer to an accepted check report.
struct CheckReportResult {
  std::string ReportID;
  std::string Overall;
  std::string ResultRef;
};

template <class Io>
void JSONFields(Io& io, CheckReportResult& r) {
  io.Field("report_id", r.ReportID);
  io.Field("overall", r.Overall);
  io.Field("result_ref", r.ResultRef);
}
// Read by the runner, named as its own.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const CheckReportResult*) { return "client.CheckReportResult"; }

// The digest a check task is bound to: SHA-256 over each id followed by a
// line feed, in list order, as lower-case hex.
std::string CheckIDsSHA256(const std::vector<std::string>& ids);

// One head recorded as meeting the condition of an approve-on-condition
// verdict, chained from the head before it.
struct ConditionHead {
  std::string ReviewTask;
  int64_t Seq = 0;
  std::string From;
  std::string Head;
  int64_t Commits = 0;
  std::string Diffstat;
  std::string Reviewer;
  int64_t TS = 0;
};

template <class Io>
void JSONFields(Io& io, ConditionHead& h) {
  io.Field("reviewTask", h.ReviewTask);
  io.Field("seq", h.Seq);
  io.Field("from", h.From);
  io.Field("head", h.Head);
  io.Field("commits", h.Commits);
  io.Field("diffstat", h.Diffstat);
  io.Field("reviewer", h.Reviewer);
  io.Field("ts", h.TS);
}

// The body that records a head as meeting a verdict's condition.
struct ConditionHeadPost {
  std::string From;
  std::string Head;
  int64_t Commits = 0;
  std::string Diffstat;
};

template <class Io>
void JSONFields(Io& io, ConditionHeadPost& c) {
  io.Field("from", c.From);
  io.Field("head", c.Head);
  io.Field("commits", c.Commits);
  io.Field("diffstat", c.Diffstat);
}
// Decode errors name each record as the side that reads it always has.
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const ConditionHeadPost*) { return "api.(anonymous namespace).conditionHeadRequest"; }

// A review's verdict with the heads recorded against it ([] when none).
struct ConditionHeadsView {
  std::string ReviewTask;
  std::string Verdict;
  std::string ReviewedSHA;
  std::vector<ConditionHead> Heads;
  std::string LandingSHA;
};

template <class Io>
void JSONFields(Io& io, ConditionHeadsView& v) {
  io.Field("reviewTask", v.ReviewTask);
  io.Field("verdict", v.Verdict);
  io.Field("reviewedSha", v.ReviewedSHA);
  io.Field("heads", v.Heads);
  io.Field("landingSha", v.LandingSHA);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const ConditionHeadsView*) { return "cli.ConditionHeadsView"; }

// The body of a land: the command line sends every key but auto, or no
// body at all; auto marks an automatic land, whose refusal is recorded on
// the task.
struct LandPost {
  std::string Branch;
  std::string Base;
  bool Force = false;
  bool Squash = false;
  std::string HeadSHA;
  bool Auto = false;
};

template <class Io>
void JSONFields(Io& io, LandPost& l) {
  io.Field("branch", l.Branch);
  io.Field("base", l.Base);
  io.Field("force", l.Force);
  io.Field("squash", l.Squash);
  io.Field("headSha", l.HeadSHA);
  io.Field("auto", l.Auto, json::OmitEmpty);
}

// The answer to a land.
struct LandAnswer {
  std::string Result;
  std::string Merged;  // the merge the forge made; empty when it did not complete
  std::string Branch;
  std::string MergeError;
  std::string Warning;
};

template <class Io>
void JSONFields(Io& io, LandAnswer& a) {
  io.Field("result", a.Result);
  io.Field("merged", a.Merged);
  io.Field("branch", a.Branch);
  io.Field("mergeError", a.MergeError);
  io.Field("warning", a.Warning);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const LandAnswer*) { return "cli.LandResult"; }

// The body of an approval for a land, naming the commit approved.
struct LandApprovalPost {
  std::string SHA;
};

template <class Io>
void JSONFields(Io& io, LandApprovalPost& a) {
  io.Field("sha", a.SHA);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const LandApprovalPost*) { return "api.(anonymous namespace).approvalRequest"; }

// The answer to an approval: who approved which commit, and how many
// approvals the parent now has.
struct LandApproval {
  std::string Parent;
  std::string Approver;
  std::string SHA;
  int64_t Approvals = 0;
};

template <class Io>
void JSONFields(Io& io, LandApproval& a) {
  io.Field("parent", a.Parent);
  io.Field("approver", a.Approver);
  io.Field("sha", a.SHA);
  io.Field("approvals", a.Approvals);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const LandApproval*) { return "cli.ApproveResult"; }

// A project's land policy. MinApprovers 0 leaves the count to the pipeline
// definition; Effect is "" (merge through the forge) or "manual".
struct LandPolicy {
  std::string Project;
  int64_t MinApprovers = 0;
  StrList AllowedLanders;
  std::string Effect;
};

template <class Io>
void JSONFields(Io& io, LandPolicy& p) {
  io.Field("project", p.Project);
  io.Field("minApprovers", p.MinApprovers);
  io.Field("allowedLanders", p.AllowedLanders);
  io.Field("effect", p.Effect);
}

// A project's land policy as GET /land-policy answers it: configured is
// false when none is stored, and no allowed landers is null.
struct LandPolicyView {
  std::string Project;
  bool Configured = false;
  int64_t MinApprovers = 0;
  std::optional<StrList> AllowedLanders;
  std::string Effect;
};

template <class Io>
void JSONFields(Io& io, LandPolicyView& p) {
  io.Field("project", p.Project);
  io.Field("configured", p.Configured);
  io.Field("minApprovers", p.MinApprovers);
  io.Field("allowedLanders", p.AllowedLanders);
  io.Field("effect", p.Effect);
}
// Read by the command line, named as its own in decode errors.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const LandPolicyView*) { return "cli.LandPolicyInfo"; }

// The land-task capability: the body that sets it (absent is refused, ""
// turns land tasks off) and the answer that reports it.
struct LandCapabilityPost {
  std::optional<std::string> Capability;
};

template <class Io>
void JSONFields(Io& io, LandCapabilityPost& l) {
  io.Field("capability", l.Capability);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const LandCapabilityPost*) { return "api.(anonymous namespace).landCapRequest"; }

struct LandCapability {
  std::string Capability;
};

template <class Io>
void JSONFields(Io& io, LandCapability& l) {
  io.Field("capability", l.Capability);
}
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const LandCapability*) { return "cli.LandCapInfo"; }

// A project's land effect: the body that sets it and the answer.
struct LandEffect {
  std::string Project;
  std::string Effect;
};

template <class Io>
void JSONFields(Io& io, LandEffect& e) {
  io.Field("project", e.Project);
  io.Field("effect", e.Effect);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const LandEffect*) { return "api.(anonymous namespace).effectRequest"; }

// The body that adds an identity refused as a land approver.
struct DeniedIdentity {
  std::string Project;
  std::string Email;
};

template <class Io>
void JSONFields(Io& io, DeniedIdentity& d) {
  io.Field("project", d.Project);
  io.Field("email", d.Email);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const DeniedIdentity*) { return "api.(anonymous namespace).denyRequest"; }

}  // namespace zk::wire
