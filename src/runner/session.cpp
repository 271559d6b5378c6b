// The session stage: a task's brief handed to a live agent session, which
// must acknowledge that very task within a short time.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/scope.h"
#include "runner/config_internal.h"
#include "runner/identity_internal.h"
#include "runner/prompt_internal.h"
#include "runner/reports_internal.h"
#include "runner/review_internal.h"

namespace zk::runner {

namespace {

// The one answer an acknowledgement hands over. The stage may have stopped
// listening by then: the answer is dropped, and the thread never waits.
struct ackSlot {
  std::mutex mu;  // guards filled and acked
  std::condition_variable_any cv;
  bool filled = false;
  std::optional<std::string> acked;
};

}  // namespace

sessionStage::sessionStage(const seatIdentity& id, taskReports& reports, readingLists& lists, base::Group& background)
    : reports_(reports), lists_(lists), background_(background), cfg_(id.cfg()), client_(id.client()) {}

void sessionStage::handle(const base::Context& ctx, const wire::Task& task) {
  if (!cfg_.Session) {
    reports_.reportFail(ctx, task.ID, base::Errorf("session task %s reached handleSession with nil config", task.ID));
    return;
  }
  std::shared_ptr<seat::SessionTransport> transport = cfg_.Session->Transport;
  if (seat::IsNilTransport(transport)) {
    reports_.reportFail(
        ctx, task.ID,
        base::Errorf("session task %s: session is configured with no transport; a SessionTransport must be "
                     "injected programmatically and cannot come from a config file",
                     task.ID));
    return;
  }
  base::Logf("delivering session task %s (%s) via transport", task.ID, task.Type);

  const std::string stage = task.Type == "review" ? "review" : "execute";
  std::string brief = task.Brief;
  if (auto list = lists_.forStage(ctx, task, stage)) brief = renderReadingList(*list) + task.Brief;
  if (auto delivered = transport->Deliver(ctx, task.ID, brief); !delivered) {
    reports_.reportFail(ctx, task.ID, base::Errorf("deliver session task %s: %w", task.ID, delivered.error()));
    return;
  }

  const std::chrono::nanoseconds timeout = cfg_.Session->AckTimeout > std::chrono::nanoseconds(0)
                                               ? cfg_.Session->AckTimeout
                                               : std::chrono::nanoseconds(kDefaultSessionAckTimeout);
  auto [child, cancel_child] = base::WithTimeout(ctx, timeout);
  const base::ScopeGuard on_exit([&cancel_child] { cancel_child(); });

  auto slot = std::make_shared<ackSlot>();
  const std::string task_id = task.ID;
  // Run stops and joins this thread; the stage itself waits at most until
  // the time-out, even for a transport that ignores its context.
  background_.Go([transport, slot, child, task_id, timeout](const base::Context&) {
    std::optional<std::string> acked = transport->Ack(child, task_id, timeout);
    std::lock_guard lock(slot->mu);
    if (slot->filled) return;
    slot->filled = true;
    slot->acked = std::move(acked);
    slot->cv.notify_all();
  });

  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, child.stop_token(), [&slot] { return slot->filled; });
  if (!slot->filled) {
    // Whatever comes later finds the slot taken.
    slot->filled = true;
    lock.unlock();
    reports_.reportFail(
        ctx, task.ID,
        base::Errorf("session ack timed out after %s for task %s", base::FormatDuration(timeout), task.ID));
    return;
  }
  const std::optional<std::string> acked = slot->acked;
  lock.unlock();
  if (!acked) {
    reports_.reportFail(
        ctx, task.ID,
        base::Errorf("session delivery unacknowledged after %s for task %s", base::FormatDuration(timeout), task.ID));
    return;
  }
  if (*acked != task.ID) {
    reports_.reportFail(ctx, task.ID,
                        base::Errorf("session acknowledged wrong task %q instead of %s", *acked, task.ID));
    return;
  }
  base::Logf("session task %s delivered and acknowledged by session", task.ID);
  if (auto sent = reports_.postFinalReport(
          ctx, task.ID, "completion",
          [&] { return client_.Complete(ctx, task.ID, "delivered to session and acknowledged", "none"); });
      !sent) {
    base::Logf("report completion for session task %s: %v", task.ID, sent.error());
  }
}

}  // namespace zk::runner
