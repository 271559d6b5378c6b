// Feedback triage: every new report is scored for detail and grouped with
// reports of a similar title; a bug report that enough users hit, or that
// is detailed enough, becomes an automatic fix attempt in a sandbox project,
// whose brief fences the report as untrusted data.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace zk::coord {

using base::Error;

// A rule of 0 or less is off.
struct TriageThresholds {
  int64_t Dup = 0;     // open reports in one cluster that promote
  int64_t Detail = 0;  // a detail score that promotes
};

class FeedbackTriage {
 public:
  using Interval = std::chrono::steady_clock::duration;

  // An empty sandbox turns the triage off.
  FeedbackTriage(store::Store& st, std::string sandbox, TriageThresholds thresholds, int64_t max_in_flight)
      : st_(st), sandbox_(std::move(sandbox)), thresholds_(thresholds), max_in_flight_(max_in_flight) {}

  // Returns at once without a sandbox or for an interval of zero or less;
  // otherwise logs that it is enabled and ticks every interval until the
  // context ends, logging a failed tick as "feedback triage: ...".
  base::Result<> Run(const base::Context& ctx, Interval interval);
  // Triages up to 50 new reports, oldest first; a store failure ends the
  // tick, the reports not reached waiting for the next.
  base::Result<> Tick(const base::Context& ctx);

 private:
  store::Store& st_;
  std::string sandbox_;
  TriageThresholds thresholds_;
  int64_t max_in_flight_;
};

// 0 to 100, from the evidence the body gives: its length, steps to
// reproduce, expected and actual behaviour, failure output, a code block
// and the environment. The title is not scored.
int64_t DetailScore(std::string_view title, std::string_view body);
// The title's distinct words of three bytes or more, stop words left out,
// sorted and joined with "-"; "" when none is left.
std::string ClusterKey(std::string_view title);

struct Promotion {
  bool Promote = false;
  std::string Reason;
};
// The cluster rule first, then the detail rule.
Promotion PromotionDecision(int64_t score, int64_t cluster_count, TriageThresholds thresholds);

}  // namespace zk::coord
