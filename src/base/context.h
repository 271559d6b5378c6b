// The request context: an optional deadline, cancellation that flows from a
// context to every context derived from it, and values keyed by their type.
// A Context is immutable and cheap to copy; deriving one never changes its
// parent. Cancellation is a std::stop_token, so whatever takes a stop token
// (RunOptions.Stop in base/process.h, condition_variable_any waits) stops
// with the context:
//
//   auto [ctx, cancel] = WithTimeout(parent, 10s);
//   opts.Stop = ctx.stop_token();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zk::base {

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

struct Cancelable;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends and carries no values: the root every context derives from.
  Context() = default;
  static Context Background() { return Context(); }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // ErrCanceled or ErrDeadlineExceeded once the context is over, else nil.
  // The first cause sticks: cancelling after the deadline passed still
  // reports the deadline.
  Error Err() const;

  // Stop is requested when the context is cancelled or its deadline passes.
  // A context that can never end gives a token that never stops.
  std::stop_token stop_token() const;

  // The value of type T set by WithValue on this context or an ancestor
  // (the nearest wins); nullptr when there is none.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(value(std::type_index(typeid(T))));
  }

 private:
  struct node;
  struct valueEntry {
    std::type_index type;
    std::shared_ptr<const void> value;
  };
  using valueList = std::vector<valueEntry>;

  const void* value(std::type_index type) const;
  static Context withValue(const Context& parent, std::type_index type, std::shared_ptr<const void> value);
  static Cancelable derive(const Context& parent, std::optional<Clock::time_point> deadline);

  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<node> node_;               // none when nothing can end this context
  std::shared_ptr<const valueList> values_;  // none when empty

  friend Cancelable WithCancel(const Context& parent);
  friend Cancelable WithTimeout(const Context& parent, Clock::duration d);
  template <class T>
  friend Context WithValue(const Context& parent, T value);
  friend Context WithoutCancel(const Context& parent);
};

// Cancels its context and every context derived from it; later calls do
// nothing. Safe to call from any thread. Call it once the work is done even
// when nothing went wrong: it releases the context's deadline timer.
using CancelFunc = std::function<void()>;

struct Cancelable {
  Context ctx;
  CancelFunc Cancel;
};

// A child that ends when parent does or when cancel is called.
[[nodiscard]] Cancelable WithCancel(const Context& parent);

// A child that also ends d from now; its deadline is the earlier of that and
// the parent's.
[[nodiscard]] Cancelable WithTimeout(const Context& parent, Context::Clock::duration d);

// A child carrying value, found by Value<T>() here and in every descendant.
template <class T>
[[nodiscard]] Context WithValue(const Context& parent, T value) {
  return Context::withValue(parent, std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
}

// parent's values without its deadline or cancellation: for work that must
// run to its end after the caller gave up, still on the caller's terms.
[[nodiscard]] Context WithoutCancel(const Context& parent);

// Waits d, or less when ctx ends first. False when ctx is over (cancelled or
// past its deadline), so a loop reads `while (SleepFor(ctx, interval))`.
bool SleepFor(const Context& ctx, Context::Clock::duration d);

// Whether err is ctx's cancellation: a call that a stop cut short, which is
// the stop and not the call's failure. A deadline that passed is a failure.
bool CutShort(const Context& ctx, const Error& err);

}  // namespace zk::base
