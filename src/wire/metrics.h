// Run statistics and the counts the metrics exposition publishes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/common.h"

namespace zk::wire {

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
  std::vector<zk::wire::LedgerTokens> LedgerTokens;
  std::vector<LabelCount> PipelineOutcomes;
  std::vector<LabelCount> LandsByProject;
};

}  // namespace zk::wire
