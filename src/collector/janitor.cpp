#include "collector/janitor.h"

#include <condition_variable>
#include <mutex>

#include "common/thread_name.h"

namespace corvane::collector {

Janitor::Janitor(Duration interval, std::vector<Sweep> sweeps)
    : sweeps_(std::move(sweeps)),
      thread_([this, interval](std::stop_token st) { run(st, interval); }) {}

void Janitor::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Janitor::run(std::stop_token st, Duration interval) {
  common::NameThisThread("janitor");
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  while (!st.stop_requested()) {
    if (cv.wait_for(lk, st, interval, [] { return false; })) break;
    if (st.stop_requested()) break;
    // Each map's sweep takes its own lock in slices, so the maps are never
    // held together and a sweep of one never waits for another's.
    for (const Sweep& sweep : sweeps_) sweep();
  }
}

}  // namespace corvane::collector
