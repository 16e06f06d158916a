/*
 * Checks cancellation that runs from a context to its descendants, pauses that report whether they
 * ran in full, and a signal that stays fired once set. The threaded tests do not fix whether the
 * wait or the wake-up comes first, so both orders must give the same result.
 */
#include "common/context.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

constexpr auto kWake = 10s;

TEST(ContextTest, CancellationFlowsDownNotUp) {
  Context root;
  Context child = root.Child();
  Context grandchild = child.Child();
  Context sibling = root.Child();

  // Cancelling the middle of the chain tests both directions at once: the grandchild must follow,
  // while the root and the sibling must not.
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Token().stop_requested());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child made from a cancelled context starts cancelled.
  EXPECT_TRUE(root.Child().Done());
  // Copies share one state.
  Context copy = Context().Child();
  Context same = copy;
  same.Cancel();
  EXPECT_TRUE(copy.Done());
}

TEST(ContextTest, ChildOutlivingParentHandleStillFollowsIt) {
  std::optional<Context> parent(std::in_place);
  // A copy shares the parent's state, so the parent can still be cancelled after the handle that
  // made the child is gone.
  Context keep = *parent;
  Context child = parent->Child();
  parent.reset();
  EXPECT_FALSE(child.Done());
  keep.Cancel();
  EXPECT_TRUE(child.Done());
}

TEST(SleepCtxTest, Outcomes) {
  struct Case {
    const char* name;
    bool cancelBefore;
    std::chrono::nanoseconds d;
    // True means the pause was not cut short. Cancellation outranks the duration, so a zero pause
    // on a cancelled context still gives false.
    bool want;
  };
  const Case cases[] = {
      {"full time passes", false, 1ms, true},
      {"zero duration", false, 0ns, true},
      {"negative duration", false, -5s, true},
      {"already cancelled", true, 1h, false},
      {"already cancelled, zero duration", true, 0ns, false},
  };
  for (const auto& c : cases) {
    Context ctx;
    if (c.cancelBefore) ctx.Cancel();
    EXPECT_EQ(sleepCtx(ctx, c.d), c.want) << c.name;
  }
}

TEST(SleepCtxTest, CancelEndsALongPause) {
  Context ctx;
  Context child = ctx.Child();
  auto done = std::async(std::launch::async, [&] { return sleepCtx(child.Token(), 1h); });
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(kWake), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST(StopSignalTest, FireReachesWaitersAndTokens) {
  StopSignal sig;
  std::stop_token tok = sig.Token();
  EXPECT_FALSE(sig.Fired());
  // Not fired: a bounded wait gives up, a stopped wait returns false.
  EXPECT_FALSE(sig.WaitFor(1ms));
  std::stop_source other;
  other.request_stop();
  // The token is already stopped, so this returns without a fire and does not block.
  EXPECT_FALSE(sig.Wait(other.get_token()));

  auto waiter = std::async(std::launch::async, [&] { return sig.Wait(); });
  sig.Fire();
  sig.Fire();  // a second fire is harmless
  ASSERT_EQ(waiter.wait_for(kWake), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(sig.Fired());
  EXPECT_TRUE(tok.stop_requested());
  EXPECT_TRUE(sig.Wait());
  EXPECT_TRUE(sig.WaitFor(0ns));
  EXPECT_FALSE(sleepCtx(sig.Token(), 1h));
}

}  // namespace
}  // namespace corvane::common
