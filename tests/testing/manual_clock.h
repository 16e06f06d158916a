// A clock that moves only when the test says so, for the publishers' 30 s
// time-outs and backoffs of up to 30 s. Waits and sleeps register their
// deadlines, so a test can see that a task has reached a wait before it moves
// the time on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "publish/clock.h"

namespace corvane::testing {

// Generous bound for something another task must do.
constexpr auto kSoon = std::chrono::seconds(10);

// Waits (bounded) until `ready()` holds.
template <typename Ready>
bool eventually(Ready ready, std::chrono::nanoseconds limit = kSoon) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ManualClock : public publish::Clock {
 public:
  time_point Now() override { return time_point(std::chrono::nanoseconds(ns_.load())); }

  void WaitUntil(common::Waker& waker, std::stop_token st, time_point deadline) override {
    auto reg = enter(deadline, waits_);
    while (Now() < deadline && !st.stop_requested()) {
      if (waker.WaitUntil(st, std::chrono::steady_clock::now() + std::chrono::milliseconds(1))) break;
    }
    leave(reg, waits_);
  }
  bool SleepUntil(std::stop_token st, time_point deadline) override {
    auto reg = enter(deadline, sleeps_);
    while (Now() < deadline && !st.stop_requested()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    leave(reg, sleeps_);
    return !st.stop_requested();
  }

  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void Set(std::chrono::nanoseconds t) { ns_ = t.count(); }
  std::chrono::nanoseconds Elapsed() { return std::chrono::nanoseconds(ns_.load()); }

  // Waits until some task sleeps (backoff, poll) until `t`.
  bool AwaitSleep(std::chrono::nanoseconds t) { return await(t, sleeps_); }
  // Waits until some task waits for events with the deadline `t`.
  bool AwaitWait(std::chrono::nanoseconds t) { return await(t, waits_); }

 private:
  using registry = std::multiset<int64_t>;
  registry::iterator enter(time_point deadline, registry& r) {
    std::lock_guard lock(mu_);
    auto it = r.insert(deadline.time_since_epoch().count());
    cv_.notify_all();
    return it;
  }
  void leave(registry::iterator it, registry& r) {
    std::lock_guard lock(mu_);
    r.erase(it);
  }
  bool await(std::chrono::nanoseconds t, registry& r) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSoon, [&] { return r.count(t.count()) > 0; });
  }

  std::atomic<int64_t> ns_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  registry sleeps_;
  registry waits_;
};

}  // namespace corvane::testing
