/*
 * Reads the standard steady clock and passes its waits on to the common helpers, which end early
 * on a stop.
 */
#include "publish/clock.h"

#include "common/context.h"

namespace corvane::publish {

namespace {

class steadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(common::Waker& waker, std::stop_token st, time_point deadline) override {
    waker.WaitUntil(std::move(st), deadline);
  }
  bool SleepUntil(std::stop_token st, time_point deadline) override {
    return common::sleepCtx(std::move(st), deadline - Now());
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  // Built at the first call, even when several threads race for it.
  static auto c = std::make_shared<steadyClock>();
  return c;
}

}  // namespace corvane::publish
