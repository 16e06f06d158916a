// Waker: lets one task sleep until any of several sources has news. Sources
// (channels that the task watches, a clock) call Notify; the task calls
// WaitUntil and, once it returns, looks at every source again. A notification
// that comes while the task is busy is kept, so the next wait returns at once
// and nothing is missed between a look and the sleep after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane::common {

class Waker {
 public:
  void Notify() {
    // Only the first notification since the last wait needs to wake anyone.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    { std::lock_guard lock(mu_); }
    cv_.notify_one();
  }

  // Returns once notified since the previous return, at `deadline`, or when
  // `st` is stopped, whichever comes first, and consumes the notification:
  // true when there was one.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::stop_token st, std::chrono::time_point<Clock, Duration> deadline) {
    if (!pending_.load(std::memory_order_acquire)) {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, st, deadline, [&] { return pending_.load(std::memory_order_acquire); });
    }
    return pending_.exchange(false, std::memory_order_acq_rel);
  }

 private:
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace corvane::common
