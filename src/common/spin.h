// Brief busy-waiting for hand-overs between tasks: a consumer that watches for
// the next item for a few microseconds before it sleeps spares its producer a
// wake-up system call per item while items keep coming.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace corvane::common {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Takes `lock` (unlocked, deferred) after a short spin for it: for locks
// whose critical sections are a few dozen instructions, where going to
// sleep on the lock costs far more than the wait, and makes every unlock of
// the holder a system call. A caller that must never stall for long (a packet
// loop) spins rather than sleeps while the holder is about to let go.
// tryBriefly is the spin alone: false when the lock is still taken after it.
template <typename Lock>
bool tryBriefly(Lock& lock) {
  for (int i = 0; i < 256; ++i) {
    if (lock.try_lock()) return true;
    cpuRelax();
  }
  return false;
}
template <typename Lock>
void lockBriefly(Lock& lock) {
  if (!tryBriefly(lock)) lock.lock();
}

// Spins until `ready()` holds or `limit` has passed; returns ready(). Never
// inlined, so that a profile shows the time spent watching as this function.
template <typename Ready>
[[gnu::noinline]] bool spinUntil(Ready ready, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    cpuRelax();
    if (i % 8 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

// How long a waiter watches for the next item before it sleeps, learned from
// how its last watches ended. Watching pays while items come closer together
// than a sleep and a wake-up cost (some microseconds on a virtual machine);
// beyond that it only burns the waiter's core, which is what a waiter whose
// producer is the slower stage would do on every gap. So a watch that saw
// its item doubles the next one, up to kLongest, and one that ran out
// halves it, down to kShortest: a steady stream keeps its producers free of
// wake-up calls, a slow producer costs its consumer next to nothing.
class WatchLength {
 public:
  static constexpr std::chrono::nanoseconds kShortest{500};
  static constexpr std::chrono::nanoseconds kLongest{10000};

  // Watches for `ready()` for the learned length; returns ready().
  template <typename Ready>
  bool Watch(Ready ready) {
    const int64_t length = ns_.load(std::memory_order_relaxed);
    const bool seen = spinUntil(ready, std::chrono::nanoseconds(length));
    const int64_t next = seen ? std::min(length * 2, kLongest.count())
                              : std::max(length / 2, kShortest.count());
    if (next != length) ns_.store(next, std::memory_order_relaxed);
    return seen;
  }

 private:
  std::atomic<int64_t> ns_{kLongest.count()};
};

}  // namespace corvane::common
