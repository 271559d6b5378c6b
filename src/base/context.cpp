#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/scope.h"

namespace zk::base {

ZK_FIXED_ERROR(ErrCanceled, "context canceled")
ZK_FIXED_ERROR(ErrDeadlineExceeded, "context deadline exceeded")

namespace {

using ctxClock = Context::Clock;

// One thread for every deadline in the process, started by the first one.
// It only requests the stop; Err sees a passed deadline without it.
class deadlineTimer {
 public:
  using Fire = std::function<void()>;

  static deadlineTimer& get() {
    static deadlineTimer* t = new deadlineTimer();  // never destroyed: contexts may outlive static destruction
    // The thread, though, ends with the process's static objects: nothing
    // outlives main unjoined. A deadline added after that is still seen by
    // Err; only the wake-up of waiters is gone.
    static const ScopeGuard join_at_exit([] { t->stop(); });
    return *t;
  }

  uint64_t add(ctxClock::time_point at, Fire fire) {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const uint64_t id = ++next_id_;
    due_.emplace(at, entry{id, std::move(fire)});
    cv_.notify_one();
    return id;
  }

  void remove(ctxClock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    auto [first, last] = due_.equal_range(at);
    for (auto it = first; it != last; ++it) {
      if (it->second.id == id) {
        due_.erase(it);
        return;
      }
    }
  }

 private:
  struct entry {
    uint64_t id;
    Fire fire;
  };

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const ctxClock::time_point next = due_.begin()->first;  // a copy: the entry may go while we wait
      if (cv_.wait_until(lock, next) == std::cv_status::no_timeout) continue;
      std::vector<Fire> fired;
      const auto now = ctxClock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        fired.push_back(std::move(due_.begin()->second.fire));
        due_.erase(due_.begin());
      }
      // Firing may drop the last reference to a context, which then removes
      // itself from here.
      lock.unlock();
      for (auto& f : fired) f();
      fired.clear();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards due_, next_id_ and stopped_
  std::condition_variable cv_;
  std::multimap<ctxClock::time_point, entry> due_;
  uint64_t next_id_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

// What cancels a context and everything derived from it.
struct Context::node {
  std::optional<ctxClock::time_point> deadline;
  std::stop_source source;
  std::atomic<const Error*> err{nullptr};

  // Passes a parent's end on to this node; registered for the node's life.
  struct fromParent {
    std::shared_ptr<node> parent;
    node* child;
    void operator()() const { child->end(*parent->err.load()); }
  };
  std::optional<std::stop_callback<fromParent>> parent_stop;
  std::atomic<uint64_t> timer_id{0};  // set after the timer may already have fired

  ~node() {
    if (uint64_t id = timer_id.load()) deadlineTimer::get().remove(*deadline, id);
  }

  // The first cause wins; a cancel that comes after the deadline passed
  // reports the deadline.
  void end(const Error& why) {
    const Error* cause = &why;
    if (cause == &ErrCanceled() && deadline && ctxClock::now() >= *deadline) cause = &ErrDeadlineExceeded();
    const Error* none = nullptr;
    if (!err.compare_exchange_strong(none, cause)) return;
    source.request_stop();
    if (uint64_t id = timer_id.load()) deadlineTimer::get().remove(*deadline, id);
  }
};

// A passed deadline counts at once, before the timer gets to it.
Error Context::Err() const {
  if (!node_) return {};
  if (deadline_ && ctxClock::now() >= *deadline_) node_->end(ErrDeadlineExceeded());
  const Error* e = node_->err.load();
  return e ? *e : Error();
}

std::stop_token Context::stop_token() const { return node_ ? node_->source.get_token() : std::stop_token(); }

const void* Context::value(std::type_index type) const {
  if (!values_) return nullptr;
  for (auto it = values_->rbegin(); it != values_->rend(); ++it) {
    if (it->type == type) return it->value.get();
  }
  return nullptr;
}

Context Context::withValue(const Context& parent, std::type_index type, std::shared_ptr<const void> value) {
  auto values = parent.values_ ? std::make_shared<valueList>(*parent.values_) : std::make_shared<valueList>();
  values->push_back(valueEntry{type, std::move(value)});
  Context c = parent;
  c.values_ = std::move(values);
  return c;
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

Cancelable Context::derive(const Context& parent, std::optional<ctxClock::time_point> deadline) {
  auto n = std::make_shared<node>();
  n->deadline = deadline;
  if (parent.node_) n->parent_stop.emplace(parent.node_->source.get_token(), node::fromParent{parent.node_, n.get()});
  // A parent ending first ends this child too, so only an earlier deadline
  // needs a timer of its own.
  if (deadline && (!parent.deadline_ || *deadline < *parent.deadline_)) {
    std::weak_ptr<node> weak = n;
    n->timer_id = deadlineTimer::get().add(*deadline, [weak] {
      if (auto alive = weak.lock()) alive->end(ErrDeadlineExceeded());
    });
  }
  Context c = parent;
  c.deadline_ = deadline;
  c.node_ = n;
  return Cancelable{std::move(c), [n] { n->end(ErrCanceled()); }};
}

Cancelable WithCancel(const Context& parent) { return Context::derive(parent, parent.deadline_); }

Cancelable WithTimeout(const Context& parent, Context::Clock::duration d) {
  auto deadline = Context::Clock::now() + d;
  if (parent.deadline_ && *parent.deadline_ < deadline) deadline = *parent.deadline_;
  return Context::derive(parent, deadline);
}

bool SleepFor(const Context& ctx, Context::Clock::duration d) {
  auto until = Context::Clock::now() + d;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, ctx.stop_token(), until, [] { return false; });
  return !ctx.Err();
}

bool CutShort(const Context& ctx, const Error& err) {
  return err && Is(ctx.Err(), ErrCanceled()) && Is(err, ErrCanceled());
}

}  // namespace zk::base
