// The two clocks the correlator reads: a monotonic one for entry lifetimes and
// the wall clock for record times. Injectable so tests can move time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace corvane::collector {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
};

// The process's real clocks; shared, never destroyed.
std::shared_ptr<const Clock> SystemClock();

// A clock that only moves when told to; safe to read from any thread.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)))
      : steadyNs_(0), wallNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     wall.time_since_epoch()).count()) {}

  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(steadyNs_.load(std::memory_order_relaxed)));
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<
        std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(wallNs_.load(std::memory_order_relaxed))));
  }
  // Moves both clocks forward together.
  void Advance(std::chrono::nanoseconds d) {
    steadyNs_.fetch_add(d.count(), std::memory_order_relaxed);
    wallNs_.fetch_add(d.count(), std::memory_order_relaxed);
  }
  void SetWall(std::chrono::system_clock::time_point t) {
    wallNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                   std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> steadyNs_;
  std::atomic<int64_t> wallNs_;
};

}  // namespace corvane::collector
