// The coordinator program's tuning numbers, each with the reason for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "coord/triage.h"
#include "httpd/server.h"

namespace zk::coordinator {

// A finished stage moves its pipeline on within a second; a tick over 1,000
// active pipelines costs a few percent of that.
inline constexpr std::chrono::seconds kReactorInterval{1};
// Hosted trackers rate-limit their APIs per token; one search a minute per
// project stays far inside every connector's allowance.
inline constexpr std::chrono::seconds kTrackerSyncInterval{60};
// Chat notices should follow the event within half a minute.
inline constexpr std::chrono::seconds kNotifySyncInterval{30};
// Bug reports arrive by hand; half a minute keeps a fix task close behind.
inline constexpr std::chrono::seconds kFeedbackTriageInterval{30};
// Three open reports in one cluster, or one report detailed enough to act
// on, are worth a fix task.
inline constexpr coord::TriageThresholds kTriageThresholds{.Dup = 3, .Detail = 70};
// At most two automatic fix tasks at once, so a burst of reports cannot
// flood the sandbox project.
inline constexpr int64_t kTriageMaxInFlight = 2;
// Escalation mail about operational failures: a minute is quick enough for
// a person and slow enough not to mail every flap.
inline constexpr std::chrono::seconds kFailureWatchInterval{60};
// The served executables are refreshed once start-up has settled.
inline constexpr std::chrono::seconds kFirstRefresh{45};
// A stage task is tried twice before the failure ladder decides; reported to
// workers as the pipeline's attempt cap.
inline constexpr int64_t kMaxAttempts = 2;
// Open tenant stores in multi-tenant mode: each holds a SQLite connection and
// a file lock; the least recently used closes beyond this.
inline constexpr std::size_t kTenantStoresOpen = 128;
// Descriptors kept beside the connections: each open store holds its file,
// its journal and its shared memory (up to kTenantStoresOpen of them on a
// shared host), and the logs, backups, the gateway's and forges' calls and
// the programs the coordinator starts take a few hundred more at most.
inline constexpr std::size_t kDescriptorsKept = 4 * kTenantStoresOpen + 512;

// The HTTP server's limits: its defaults, with the descriptors this program
// keeps for itself.
inline httpd::Limits httpLimits() {
  httpd::Limits l;
  l.DescriptorsKept = kDescriptorsKept;
  return l;
}

}  // namespace zk::coordinator
