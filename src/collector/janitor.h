// Janitor: one thread that sweeps the expired entries out of a set of state
// maps every interval. A correlation shard's four maps share one, and the
// DNS cache has its own: a thread per map made a collector of sixteen shards
// run some seventy threads that did nothing but sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "collector/state_map.h"

namespace corvane::collector {

class Janitor {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // One map's sweep (its cleanup()): the entries it removed.
  using Sweep = std::function<size_t()>;

  // Starts the thread, which sweeps each map in turn every `interval`
  // (positive) until Stop. The maps must outlive the janitor, or its Stop.
  template <typename... V>
  explicit Janitor(Duration interval, StateMap<V>&... maps)
      : Janitor(interval, std::vector<Sweep>{sweepOf(maps)...}) {}
  Janitor(Duration interval, std::vector<Sweep> sweeps);
  ~Janitor() { Stop(); }
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // Ends the thread and waits for it; no sweep runs afterwards. Safe to call
  // more than once.
  void Stop();

 private:
  template <typename V>
  static Sweep sweepOf(StateMap<V>& map) {
    return [&map] { return map.cleanup(); };
  }
  void run(std::stop_token st, Duration interval);

  const std::vector<Sweep> sweeps_;
  std::jthread thread_;  // last: started once the sweeps are in place
};

// The sweep period of maps whose entries live `ttl`: a tenth of it, and
// never zero, which a lifetime under ten ticks would give.
inline Janitor::Duration SweepIntervalFor(std::chrono::nanoseconds ttl) {
  const auto tenth = std::chrono::duration_cast<Janitor::Duration>(ttl / 10);
  return tenth > Janitor::Duration::zero() ? tenth : Janitor::Duration(1);
}

}  // namespace corvane::collector
