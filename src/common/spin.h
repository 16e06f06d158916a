// Brief busy-waiting for hand-overs between tasks: a consumer that watches for
// the next item for some microseconds before it sleeps spares its producer a
// wake-up system call per item while items keep coming.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::common {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `ready()` holds or `limit` has passed; returns ready().
template <typename Ready>
bool spinUntil(Ready ready, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 1;; ++i) {
    if (ready()) return true;
    cpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace corvane::common
