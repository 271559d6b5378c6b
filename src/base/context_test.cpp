/*
 * Drives contexts through their public functions: what ends them, which error they then report,
 * how values are inherited, and how the stop token wakes waits and ends a child program. The tests
 * run on the real steady clock, so a deadline meant to pass is already behind or at most tens of
 * milliseconds away, and one meant to stay out of the way is a minute or more off. Cancel
 * functions are mostly called even after a context has ended, which also exercises repeated
 * cancelling.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/process.h"

namespace zk::base {
namespace {

using namespace std::chrono_literals;

// Generous: these only catch a wait that never wakes.
constexpr auto kPrompt = 20s;

// Waits until the context's token stops; false when kPrompt passes first.
bool stopsPromptly(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = ctx.stop_token();
  // The predicate is constantly false, so a spurious wake-up goes back to waiting and only a stop
  // or the timeout returns. The wait then yields false in both cases, which is why the token is
  // asked afterwards.
  cv.wait_for(lock, token, kPrompt, [] { return false; });
  return token.stop_requested();
}

TEST(Context, BackgroundNeverEnds) {
  for (const Context& ctx : {Context(), Context::Background()}) {
    EXPECT_FALSE(ctx.Err());
    EXPECT_FALSE(ctx.Deadline().has_value());
    // A root has no node, so its token is default-made and has no stop state behind it.
    EXPECT_FALSE(ctx.stop_token().stop_possible());
    EXPECT_EQ(ctx.Value<int>(), nullptr);
  }
}

TEST(Context, ErrorTextsAreTheSentinels) {
  EXPECT_EQ(ErrCanceled().Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Message(), "context deadline exceeded");

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled());
  // Already past when made: Err compares the clock itself, so this does not depend on the timer
  // thread having run.
  auto [late, stop] = WithTimeout(Context(), -1s);
  EXPECT_EQ(late.Err(), ErrDeadlineExceeded());
  stop();
}

// Only the stop's own cancellation, carried by the error, is a call cut
// short; a passed deadline or another failure while stopping is not.
TEST(Context, CutShortIsTheCancellationOfAStoppedContext) {
  auto [live, keep] = WithCancel(Context());
  auto [stopped, stop] = WithCancel(Context());
  stop();
  auto [late, end] = WithTimeout(Context(), -1s);
  // Wrapped with %w, so CutShort has to find the cancellation through the chain and not by
  // comparing the outer error.
  const Error wrapped = Errorf("post: %w", ErrCanceled());
  struct Case {
    const char* name;
    const Context& ctx;
    Error err;
    bool want;
  } cases[] = {
      {"stopped, the cancellation wrapped", stopped, wrapped, true},
      {"stopped, the bare cancellation", stopped, ErrCanceled(), true},
      {"stopped, another failure", stopped, NewError("connection refused"), false},
      {"stopped, no error", stopped, Error(), false},
      {"live, a cancellation from elsewhere", live, wrapped, false},
      {"past its deadline", late, Errorf("post: %w", ErrDeadlineExceeded()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(CutShort(c.ctx, c.err), c.want) << c.name;
  keep();
  end();
}

TEST(Context, CancellationFlowsDownNeverUp) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour keeps this deadline out of play, so the grandchild can only end through the stop
  // passed down from child.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  cancel_child();  // a second call does nothing
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_TRUE(grandchild.stop_token().stop_requested());

  cancel_parent();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled()));
  EXPECT_TRUE(sibling.stop_token().stop_requested());

  // A child made from a context that already ended starts ended.
  auto [late, cancel_late] = WithCancel(parent);
  // A stop callback registered on an already stopped token runs inside its constructor, so
  // WithCancel returns a context that has ended.
  EXPECT_TRUE(Is(late.Err(), ErrCanceled()));
  EXPECT_TRUE(late.stop_token().stop_requested());
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  auto [near, cancel_near] = WithTimeout(Context(), 1h);
  // Five hours is cut to near's one, and the time point is copied, so the equality below is exact.
  // Such a child gets no timer of its own and relies on near to end it.
  auto [far, cancel_far] = WithTimeout(near, 5h);
  auto [nearer, cancel_nearer] = WithTimeout(near, 1min);
  auto [same, cancel_same] = WithCancel(near);
  ASSERT_TRUE(near.Deadline() && far.Deadline() && nearer.Deadline() && same.Deadline());
  EXPECT_EQ(*far.Deadline(), *near.Deadline());
  EXPECT_EQ(*same.Deadline(), *near.Deadline());
  EXPECT_LT(*nearer.Deadline(), *near.Deadline());
  EXPECT_FALSE(far.Err());
  cancel_near();
  EXPECT_TRUE(Is(far.Err(), ErrCanceled()));
  cancel_far();
  cancel_nearer();
  cancel_same();
}

TEST(Context, PassedDeadlineStopsTheTokenAndSticks) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [ctx, cancel] = WithTimeout(parent, 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx.Err());
  // The child shares ctx's deadline and so has no timer; ctx's timer fires and the stop callback
  // carries the end down.
  EXPECT_TRUE(stopsPromptly(child));  // nobody asked: the deadline alone stops it
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
  cancel();
  cancel_parent();
  // The cause is stored by one compare-exchange from null, so the two cancels above find it taken
  // and leave it.
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(parent.Err(), ErrCanceled());
  cancel_child();
}

struct Tag {
  std::string text;
};

TEST(Context, ValuesAreFoundThroughDerivedContexts) {
  Context root = WithValue(Context(), Tag{"outer"});
  root = WithValue(root, 7);
  auto [child, cancel] = WithTimeout(root, 1h);
  // Each WithValue copies the list and appends: child keeps outer and 7, while inner holds outer,
  // 7, inner. Lookup runs from the back, so inner is met first.
  Context inner = WithValue(child, Tag{"inner"});
  auto [grandchild, cancel_grandchild] = WithCancel(inner);

  ASSERT_NE(grandchild.Value<Tag>(), nullptr);
  EXPECT_EQ(grandchild.Value<Tag>()->text, "inner");  // the nearest wins
  ASSERT_NE(grandchild.Value<int>(), nullptr);
  EXPECT_EQ(*grandchild.Value<int>(), 7);
  EXPECT_EQ(child.Value<Tag>()->text, "outer");  // the parent is unchanged
  EXPECT_EQ(grandchild.Value<long>(), nullptr);  // keyed by the exact type
  EXPECT_EQ(Context().Value<Tag>(), nullptr);
  cancel();
  cancel_grandchild();
}

TEST(Context, WithoutCancelKeepsTheValuesAndOutlivesTheParent) {
  auto [parent, cancel] = WithTimeout(WithValue(Context(), Tag{"caller's"}), 1h);
  // Only the value list is shared; with no node and no deadline, nothing done to parent can reach
  // it.
  Context detached = WithoutCancel(parent);
  cancel();
  ASSERT_TRUE(parent.Err());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(detached.stop_token().stop_possible());
  ASSERT_NE(detached.Value<Tag>(), nullptr);
  EXPECT_EQ(detached.Value<Tag>()->text, "caller's");
}

TEST(SleepFor, WakesOnCancelAndOnDeadline) {
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(SleepFor(ctx, 1ms));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(ctx, 1h));
  // SleepFor would also return false after the full hour, since ctx is cancelled by then; the
  // elapsed time is what proves the early wake-up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  canceller.join();
  EXPECT_FALSE(SleepFor(ctx, 1h));  // already over: no wait at all

  auto [short_lived, stop] = WithTimeout(Context(), 10ms);
  // The wait is capped at the context's deadline, so it lasts about 10ms, not an hour.
  EXPECT_FALSE(SleepFor(short_lived, 1h));
  stop();
}

TEST(Context, StopsAProgramThroughRunOptions) {
  struct Case {
    std::string name;
    bool cancel;  // else the deadline ends it
  };
  for (const Case& c : {Case{"cancel", true}, Case{"deadline", false}}) {
    // With an hour to go only the cancel can stop the program; with 50ms and no canceller thread
    // only the deadline can.
    auto [ctx, cancel] = WithTimeout(Context(), c.cancel ? 1h : 50ms);
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    RunOptions opts{.Argv = {"sleep", "60"}};
    opts.Stop = ctx.stop_token();
    auto r = RunProgram(opts);
    // Joined before the ASSERT, which returns from the test on failure: destroying a joinable
    // std::thread terminates the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->Stopped) << c.name;
    cancel();
  }
}

}  // namespace
}  // namespace zk::base
