// A task's last word to the coordinator, which every stage sends through the
// part it is given: its final report (a completion, a verdict, a check
// report or a failure), sent again while the coordinator cannot take it and
// the task handed back when it never could; and the class a failure is
// filed under, read from the error's identity.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"

namespace zk::runner {

using base::Error;
using base::Result;

class seatIdentity;

// A task's final report (its completion, failure or check report) that the
// coordinator could not take, for want of an answer or with a 5xx, is sent
// again with back-off (1 s doubling to 30 s) for 5 minutes: a coordinator
// restarting onto a new build, or a database locked for a moment, answers
// again well within that, while the work behind the report (a pushed
// branch, a verdict on a head) is still current. Past it the report is
// dropped and the task handed back to the queue once the coordinator
// answers, so that another run does the work afresh instead of the claim
// waiting for the stall sweep.
inline constexpr std::chrono::minutes kReportRetryBound{5};
inline constexpr std::chrono::seconds kReportBackoffInit{1};
inline constexpr std::chrono::seconds kReportBackoffMax{30};

// The status of a refusal of a report that sending it again cannot mend (a
// 4xx other than those postFinalReport waits out); 0 for any other error.
int refusedForGood(const Error& err);

// "claimed task was not re-delivered after a runner restart".
const Error& errSessionNotRedelivered();
// "push", "claim", "runner_config", "limit", "provider" or "" by the error's
// identity, never its text.
std::string failClassOf(const Error& err);
bool providerOutageByIdentity(const Error& err);

// The seat's final reports, on its coordinator client as its worker. It
// keeps no state but its start-up settings, so any stage may report
// through it at once; every line it logs names the task.
class taskReports {
 public:
  explicit taskReports(const seatIdentity& id);

  // The retries.
  void setReportRetryBoundForTest(std::chrono::nanoseconds d) { retryBound_ = d; }
  void setReportBackoffInitForTest(std::chrono::nanoseconds d) { backoffInit_ = d; }
  void setReportBackoffMaxForTest(std::chrono::nanoseconds d) { backoffMax_ = d; }

  // Logs the failure with its class and posts it through postFinalReport; a
  // post that fails is logged.
  void reportFail(const base::Context& ctx, const std::string& task_id, const Error& err);
  // Sends a task's final report through post; what names it in the log. A
  // post the coordinator could not take is sent again with back-off for
  // the retry bound; past it the task is released as soon as the
  // coordinator answers, and the report's error comes back saying so. A
  // refusal (a 4xx) comes back at once. Every wait ends with ctx.
  Result<> postFinalReport(const base::Context& ctx, const std::string& task_id, std::string_view what,
                           const std::function<Result<>()>& post);

 private:
  // Set when made, read-only after.
  const seatIdentity& id_;
  ::zk::client::Client* const client_;

  // Set during start-up, read-only after.
  std::chrono::nanoseconds retryBound_{kReportRetryBound};
  std::chrono::nanoseconds backoffInit_{kReportBackoffInit};
  std::chrono::nanoseconds backoffMax_{kReportBackoffMax};
};

}  // namespace zk::runner
