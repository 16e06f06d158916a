// The time the publishers go by: confirmation time-outs, backoffs, polls for
// a connection and the token file's checks. The collector uses the steady
// clock; tests step a clock of their own through 30 s time-outs and backoffs
// of up to 30 s.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "common/waker.h"

namespace corvane::publish {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits until `deadline`, a notification of `waker` or a stop of `st`,
  // whichever is first. May return early: callers look again and wait again.
  virtual void WaitUntil(common::Waker& waker, std::stop_token st, time_point deadline) = 0;
  // A pause that ends early on a stop: true only when `deadline` was reached.
  virtual bool SleepUntil(std::stop_token st, time_point deadline) = 0;
};

// The steady clock, shared by every publisher of the process.
std::shared_ptr<Clock> SteadyClock();

}  // namespace corvane::publish
