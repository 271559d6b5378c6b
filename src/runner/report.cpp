// A task's last word to the coordinator: sent again while the coordinator
// cannot take it, and the task handed back when it never could, so that no
// task stays claimed by a report that was lost.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "runner/identity_internal.h"
#include "runner/reports_internal.h"

namespace zk::runner {

namespace {

// The coordinator did not answer, or answered that it could not act now;
// a stop of the seat is never worth waiting out.
bool worthSendingAgain(const base::Context& ctx, const Error& err) {
  return !ctx.Err() && ::zk::client::TransientRegisterErr(err);
}

}  // namespace

int refusedForGood(const Error& err) {
  const auto* refused = base::As<::zk::client::StatusError>(err);
  if (refused == nullptr || refused->Code < 400 || refused->Code >= 500) return 0;
  return ::zk::client::TransientRegisterErr(err) ? 0 : refused->Code;
}

taskReports::taskReports(const seatIdentity& id) : id_(id), client_(&id.client()) {}

void taskReports::reportFail(const base::Context& ctx, const std::string& task_id, const Error& err) {
  const std::string cls = failClassOf(err);
  if (cls.empty()) {
    base::Logf("task %s failed (unclassified, counts as a work failure): %v", task_id, err);
  } else {
    base::Logf("task %s failed (fail_class=%s): %v", task_id, cls, err);
  }
  if (auto sent =
          postFinalReport(ctx, task_id, "failure", [&] { return client_->Fail(ctx, task_id, err.Message(), cls); });
      !sent) {
    base::Logf("report failure for %s: %v", task_id, sent.error());
  }
}

Result<> taskReports::postFinalReport(const base::Context& ctx, const std::string& task_id, std::string_view what,
                                      const std::function<Result<>()>& post) {
  auto sent = post();
  if (sent || !worthSendingAgain(ctx, sent.error())) return sent;
  Error last = sent.error();
  const auto until = std::chrono::steady_clock::now() + retryBound_;
  std::chrono::nanoseconds delay = backoffInit_;
  // The last wait is cut to the bound, so that one attempt is made at it.
  for (int attempt = 2;; ++attempt) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    const std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(delay, until - now);
    base::Logf("task %s: %s not posted: %v; trying again in %s", task_id, what, last, base::FormatDuration(wait));
    if (!base::SleepFor(ctx, wait)) return base::Fail(last);
    sent = post();
    if (sent) {
      base::Logf("task %s: %s posted at attempt %d", task_id, what, attempt);
      return sent;
    }
    last = sent.error();
    if (!worthSendingAgain(ctx, last)) return base::Fail(last);
    delay = nextBackoffDelay(delay, backoffMax_);
  }

  // The report is lost: the task goes back to the queue, unfinished, as
  // soon as the coordinator answers.
  base::Logf("task %s: %s could not be posted within %s: %v; releasing the task once the coordinator answers", task_id,
             what, base::FormatDuration(retryBound_), last);
  delay = backoffInit_;
  for (;;) {
    auto released = client_->Release(ctx, task_id, id_.workerID());
    if (released) {
      base::Logf("task %s released: its %s could not be posted", task_id, what);
      return base::Fail(
          base::Errorf("%s not posted within %s, task released: %w", what, base::FormatDuration(retryBound_), last));
    }
    if (!worthSendingAgain(ctx, released.error())) {
      base::Logf("task %s: %v", task_id, released.error());
      return base::Fail(last);
    }
    if (!base::SleepFor(ctx, delay)) return base::Fail(last);
    delay = nextBackoffDelay(delay, backoffMax_);
  }
}

}  // namespace zk::runner
