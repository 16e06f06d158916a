#include "collector/clock.h"

#include <time.h>

namespace corvane::collector {

namespace {
class RealClock final : public Clock {
 public:
  // Lifetimes are seconds long; the coarse monotonic clock (a few ms of
  // resolution) costs a fraction of the precise one, and the maps read it on
  // every lookup.
  std::chrono::steady_clock::time_point SteadyNow() const override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                 std::chrono::nanoseconds(ts.tv_nsec));
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
};
}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace corvane::collector
