#include "base/loop.h"

#include "base/log.h"

namespace zk::base {

Result<> RunLoop(const Context& ctx, Context::Clock::duration interval, std::string_view subject,
                 const LoopTick& tick) {
  if (interval <= Context::Clock::duration::zero()) return {};
  using Clock = Context::Clock;
  Clock::time_point next = Clock::now() + interval;  // the next tick's place on the grid
  bool pending = false;
  for (;;) {
    if (!pending) {
      Clock::duration wait = next - Clock::now();
      if (wait > Clock::duration::zero() && !SleepFor(ctx, wait)) return Fail(ctx.Err());
      next += interval;
    }
    if (Error e = ctx.Err()) return Fail(e);
    pending = false;
    // A tick cut short by the loop's own end did not fail: the stop is not
    // news to report.
    if (auto r = tick(ctx); !r && !(ctx.Err() && Is(r.error(), ctx.Err()))) Logf("%s: %v", subject, r.error());
    // Like a ticker with a one-tick buffer: an overrun leaves one tick
    // waiting, which runs at once; the grid points it overran are dropped.
    const Clock::time_point now = Clock::now();
    if (next <= now) {
      pending = true;
      next += ((now - next) / interval + 1) * interval;
    }
  }
}

}  // namespace zk::base
