// The shape of every periodic loop: a tick every interval until the context
// ends, the first one interval after start. Ticks never overlap; a tick that
// overruns leaves one tick pending, which runs at once, and the ticks missed
// meanwhile are dropped. A tick's error is logged under the loop's subject
// and the loop goes on.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zk::base {

using LoopTick = std::function<Result<>(const Context&)>;

// Returns at once (success) for an interval of zero or less; otherwise fails
// with ctx's error once it ends, waking from a wait at once rather than at the
// next tick. A failed tick logs "<subject>: <error>", unless the error is
// the context's own end (a tick cut short by the stop).
Result<> RunLoop(const Context& ctx, Context::Clock::duration interval, std::string_view subject, const LoopTick& tick);

}  // namespace zk::base
