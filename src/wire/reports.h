// Bug reports and feature requests, with the fields their triage fills in.
#pragma once

#include <cstdint>
#include <string>

#include "wire/common.h"

namespace zk::wire {

struct Report {
  std::string ID;
  std::string Kind;  // "bug" or "feature"
  std::string Title;
  std::string Body;
  std::string Status;  // "open", "triaged", "done" or "wontfix"
  std::string Reporter;
  std::string Project;
  int64_t Created = 0;
  int64_t Updated = 0;
  std::string GHURL;  // the forge issue mirroring the report
  int64_t DetailScore = 0;
  std::string ClusterID;
  std::string TriageStatus;  // "new", "triaged" or "promoted"
  std::string TriageTaskID;  // read and listed; nothing writes it
  std::string AutoFixTaskID;
};

template <class Io>
void JSONFields(Io& io, Report& r) {
  io.Field("id", r.ID);
  io.Field("kind", r.Kind);
  io.Field("title", r.Title);
  io.Field("body", r.Body);
  io.Field("status", r.Status);
  io.Field("reporter", r.Reporter);
  io.Field("project", r.Project);
  io.Field("created", r.Created);
  io.Field("updated", r.Updated);
  io.Field("ghUrl", r.GHURL);
  io.Field("detailScore", r.DetailScore);
  io.Field("clusterId", r.ClusterID);
  io.Field("triageStatus", r.TriageStatus);
  io.Field("triageTaskId", r.TriageTaskID);
  io.Field("autoFixTaskId", r.AutoFixTaskID);
}

// The body that sets a report's status.
struct ReportStatus {
  std::string Status;
};

template <class Io>
void JSONFields(Io& io, ReportStatus& b) {
  io.Field("status", b.Status);
}
// Decode errors name the record as the coordinator always has.
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const ReportStatus*) { return "api.(anonymous namespace).reportStatusBody"; }

}  // namespace zk::wire
