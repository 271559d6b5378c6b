/*
 * Runs one seat at a time as a task on a shared group, and lets it be stopped and started again.
 * Stop only cancels the run's context; the destructor, WaitReturned and the next Start wait on the
 * run record to learn that the task has returned. mu_ guards cancel_ and last_, while the record
 * has its own mutex, so a finishing task does not need mu_.
 */
#include "base/format.h"
#include "base/log.h"
#include "work_internal.h"

namespace zk::workprog {

seatOps realSeat() {
  return {.New = [](const seat::Config& c) { return runner::NewRunner(c); },
          .Run = [](runner::Runner& r, const base::Context& ctx) { return runner::Run(r, ctx); }};
}

workerManager::workerManager(seat::Config cfg, base::Context parent, base::Group& group, seatOps ops)
    : cfg_(std::move(cfg)), parent_(std::move(parent)), group_(group), ops_(std::move(ops)) {}

workerManager::~workerManager() {
  std::shared_ptr<run> last;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    last = last_;
  }
  if (!last) return;
  // The task uses this object's members, so destruction waits until it has finished with them.
  std::unique_lock wait(last->mu);
  last->cv.wait(wait, [&] { return last->returned; });
}

base::Result<> workerManager::Start() {
  std::lock_guard lock(mu_);
  if (running_.load()) return {};
  // After Stop the old run may still be winding down, and waiting keeps two runs from overlapping
  // on one seat.
  if (last_) {
    std::unique_lock wait(last_->mu);
    last_->cv.wait(wait, [&] { return last_->returned; });
  }
  seat::Config c = cfg_;
  // zelto-work updates itself through its own poller.
  c.UpdateCheckIntervalSec = -1;
  auto seat = ops_.New(c);
  if (!seat) return base::Fail(base::Errorf("create runner: %w", seat.error()));
  auto [ctx, cancel] = base::WithCancel(parent_);
  cancel_ = cancel;
  const uint64_t gen = generation_.fetch_add(1) + 1;
  running_.store(true);
  auto done = std::make_shared<run>();
  last_ = done;
  const bool started = group_.Go([this, seat = *seat, ctx, gen, done](const base::Context&) {
    base::Logf("contributing compute → coordinator=%s name=%s", cfg_.Coordinator, cfg_.Name);
    auto ran = ops_.Run(*seat, ctx);
    // The run's own cancellation, bare or inside the error of a call it cut
    // short (a registration), is the orderly stop and not a failure.
    if (!ran && !base::CutShort(ctx, ran.error())) base::Logf("runner stopped: %v", ran.error());
    if (generation_.load() == gen) running_.store(false);
    std::lock_guard l(done->mu);
    done->returned = true;
    done->cv.notify_all();
  });
  if (!started) {
    // The program is ending; nothing runs.
    running_.store(false);
    // No task will set this, and without it later waits would not end.
    done->returned = true;
  }
  return {};
}

bool workerManager::WaitReturned(std::chrono::milliseconds bound) {
  std::shared_ptr<run> last;
  {
    std::lock_guard lock(mu_);
    last = last_;
  }
  if (!last) return true;
  std::unique_lock wait(last->mu);
  return last->cv.wait_for(wait, bound, [&] { return last->returned; });
}

void workerManager::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  running_.store(false);
  base::Log("stopped contributing compute");
}

}  // namespace zk::workprog
