// The seat's claim loop and heartbeat: one task at a time, held off while
// local inference is down, the coordinator's outages said once, and the
// seat's own claims taken back after a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "seat/config.h"
#include "wire/task.h"

namespace zk::runner {

using base::Error;

class seatIdentity;
class modelEndpoints;
class taskStages;
class taskReports;
namespace testing {
struct partsAccess;
}  // namespace testing

// The local inference probe: an Ollama that does not list its models within
// 4 s is taken as down (the client's 5 s only bounds a stuck exchange).
inline constexpr std::chrono::seconds kProbeDeadline{4};
inline constexpr std::chrono::milliseconds kProbeClientTimeout{5000};

// A clean stop tells the coordinator the seat is going, so that it reads
// offline at once; a coordinator that does not answer within 5 s learns it
// from the stale sweep instead, and the stop is not held up longer.
inline constexpr std::chrono::seconds kStopNoticeDeadline{5};

// Whether the Ollama server at url lists its models (200) within the probe's
// deadline.
bool endpointReachable(const base::Context& ctx, const std::string& url);

// The heartbeat and the claim loop: one task at a time, held off while
// local inference is down. A claim it cannot run (a session not delivered
// again after a restart) it reports itself.
class claimLoop {
 public:
  claimLoop(const seatIdentity& id, const modelEndpoints& models, taskStages& stages, taskReports& reports);

  // The configuration's intervals.
  std::chrono::nanoseconds heartbeatInterval() const { return heartbeatInterval_; }
  void setHeartbeatIntervalForTest(std::chrono::nanoseconds d) { heartbeatInterval_ = d; }
  void setPollIntervalForTest(std::chrono::nanoseconds d) { pollInterval_ = d; }
  bool busy() const { return busy_.load(); }
  bool paused() const { return paused_.load(); }
  // What the loop itself sets.
  void setBusyForTest(bool b) { busy_.store(b); }
  void setPausedForTest(bool p) { paused_.store(p); }

  base::Result<> heartbeatTick(const base::Context& ctx);
  // Claims and runs tasks until ctx ends.
  void run(const base::Context& ctx);
  void reclaimOwnTasks(const base::Context& ctx);
  bool coordinatorUnreachable() const { return unreachable_.load(); }

 private:
  friend struct testing::partsAccess;

  // "working" while a task runs, "paused" while claims are held off, else
  // "idle".
  std::string heartbeatStatus() const;
  // One task under busy, with the "working" and "idle" beats around it;
  // prefix starts their failure lines ("" or "reclaim ").
  void runTask(const base::Context& ctx, const wire::Task& task, std::string_view prefix);
  std::vector<std::string> localOllamaURLs() const;
  bool inferenceBackendHealthy(const base::Context& ctx) const;
  void setEndpointsAvailable(const base::Context& ctx, bool available);
  // Whether err is the coordinator not answering, said once per outage: the
  // first such error logs what (as "<what>: <error>") and that the seat keeps
  // trying; later ones until an answer are silent. Any other error is logged
  // as "<what>: <error>" each time. Returns whether the error was logged.
  bool noteCoordinatorFailure(const base::Context& ctx, std::string_view what, const Error& err);
  // An answer from the coordinator: after an outage, says it is back.
  void noteCoordinatorAnswered();

  // Set when made, read-only after.
  const seatIdentity& id_;
  const modelEndpoints& models_;
  taskStages& stages_;
  taskReports& reports_;
  const seat::Config& cfg_;
  ::zk::client::Client* const client_;

  // Set during start-up, read-only after.
  std::chrono::nanoseconds pollInterval_;
  std::chrono::nanoseconds heartbeatInterval_;

  // Atomics, shared by the heartbeat and the claim loop.
  std::atomic<bool> busy_{false};
  // Set while the claim loop holds off because local inference is down, so
  // that the heartbeat does not report the seat as idle meanwhile.
  std::atomic<bool> paused_{false};
  // Set from the first failure to reach the coordinator to its next answer,
  // so an outage is said once.
  std::atomic<bool> unreachable_{false};
  std::atomic<int64_t> unreachableSince_{0};  // steady-clock ticks
};

}  // namespace zk::runner
