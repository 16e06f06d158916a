#include "common/context.h"

namespace corvane::common {

bool sleepCtx(std::stop_token st, std::chrono::nanoseconds d) {
  if (st.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  // A private mutex and condition: only the stop request or the deadline can
  // end the wait, and the stop callback the wait registers is removed on return.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto deadline = std::chrono::steady_clock::now() + d;
  cv.wait_until(lock, st, deadline, [] { return false; });
  return !st.stop_requested();
}

}  // namespace corvane::common
