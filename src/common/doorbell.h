// Doorbell: a condition variable for waiters that look at shared state
// under a std::mutex, with the waits and notifications the channels use
// (wait for a predicate, optionally until a steady-clock deadline, ended
// early by a stop request; notify one or all), built on a Linux futex.
//
// Why not std::condition_variable(_any): glibc's signal takes the condition
// variable's internal lock and may wait there for the waiters it woke
// before to get a core. On a machine with more busy threads than cores a
// packet loop handing packets over waited 11-20 ms in it. Here a
// notification is an atomic increment and, only when someone sleeps, one
// FUTEX_WAKE: the notifier never waits for the woken.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <type_traits>

#include "common/spin.h"

namespace corvane::common {

class Doorbell {
 public:
  // Until pred() holds (true) or `st` is stopped first (false, or pred()
  // if it holds then). `lock` is held whenever pred runs.
  template <typename Pred>
  bool wait(std::unique_lock<std::mutex>& lock, const std::stop_token& st, Pred pred) {
    return waitUntil(lock, st, nullptr, pred);
  }
  // The same, giving up at `deadline`: then pred() as it stands.
  template <typename Duration, typename Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, const std::stop_token& st,
                  std::chrono::time_point<std::chrono::steady_clock, Duration> deadline, Pred pred) {
    // The steady clock is CLOCK_MONOTONIC, the futex's clock for absolute
    // timeouts.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at{};
    if (ns > 0) at = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    return waitUntil(lock, st, &at, pred);
  }

  void notify_one() { ring(1); }
  void notify_all() { ring(INT_MAX); }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                    std::atomic<uint32_t>::is_always_lock_free,
                "the futex word is the atomic itself");

  template <typename Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, const std::stop_token& st, const timespec* deadline,
                 Pred& pred) {
    if (pred()) return true;
    if (st.stop_requested()) return false;
    std::stop_callback woken(st, [this] { ring(INT_MAX); });
    while (!pred()) {
      // Read before the stop is looked at, and under the caller's lock: a
      // notification that comes after this (for a change made under the
      // lock, or the stop) moves the count, and the sleep below returns.
      const uint32_t seen = count_.load(std::memory_order_seq_cst);
      if (st.stop_requested()) return pred();
      lock.unlock();
      const bool late = sleep(seen, deadline);
      lockBriefly(lock);
      if (late) return pred();
    }
    return true;
  }

  // Sleeps while the count is `seen`, until a ring or `deadline` (null: no
  // deadline); true when the deadline has passed.
  bool sleep(uint32_t seen, const timespec* deadline) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAIT_BITSET_PRIVATE, seen,
                             deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    const int err = errno;
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return r == -1 && err == ETIMEDOUT;
  }

  void ring(int n) {
    count_.fetch_add(1, std::memory_order_seq_cst);
    // A sleeper counted itself before its sleep looked at the count: either
    // it is seen here, or its sleep sees the new count and returns at once.
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
    }
  }

  std::atomic<uint32_t> count_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace corvane::common
