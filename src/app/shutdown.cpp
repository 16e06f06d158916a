#include "app/shutdown.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "ops/log.h"

namespace corvane::app {

namespace {

// Time a stop may overrun its deadline while returning, before the save goes
// on without it.
constexpr std::chrono::seconds kOverrun{1};

struct SaveState {
  std::mutex mu;
  std::vector<PublisherStop> stops;
  std::shared_ptr<queue::ConfirmationQueue> queue;
  std::vector<std::function<void()>> outputCloses;
  std::chrono::milliseconds limit{kPublisherStopLimit};
};

// Never destroyed: tasks may use it up to the moment the process ends.
SaveState& state() {
  static SaveState* s = new SaveState;
  return *s;
}

std::atomic<bool> g_saving{false};
std::atomic<bool> g_ending{false};
thread_local bool t_saving = false;

void flushLog() {
  ops::Log().Flush();
  std::fflush(nullptr);
}

// For a thread that must not end the process itself because another one
// is about to.
[[noreturn]] void park() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The last step, taken once: by the save, or by its watchdog when a
// publisher's stop overruns; whoever comes second parks.
[[noreturn]] void closeAndExit(int status) {
  if (g_ending.exchange(true)) park();
  std::shared_ptr<queue::ConfirmationQueue> queue;
  std::vector<std::function<void()>> outputCloses;
  {
    std::lock_guard lk(state().mu);
    queue = state().queue;
    outputCloses = state().outputCloses;
  }
  if (queue) {
    if (auto s = queue->Close(); !s) {
      ops::Log().Error("Failed to close the queue: {}", s.error());
      status = 1;
    }
  }
  for (auto& close : outputCloses) close();
  flushLog();
  std::_Exit(status);
}

void fatalHook() { SaveAndExit(1); }

}  // namespace

void RegisterPublisherStop(PublisherStop stop) {
  std::lock_guard lk(state().mu);
  state().stops.push_back(std::move(stop));
}

void RegisterOutputClose(std::function<void()> close) {
  std::lock_guard lk(state().mu);
  state().outputCloses.push_back(std::move(close));
}

void InstallSave(std::shared_ptr<queue::ConfirmationQueue> queue, std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(state().mu);
    state().queue = std::move(queue);
    state().limit = limit;
  }
  ops::SetFatalHook(&fatalHook);
}

void SaveAndExit(int status) {
  // A fatal line from inside the save: it cannot finish, and waiting for it
  // would wait for ourselves. What the queue accepted is on disk already.
  if (t_saving) {
    flushLog();
    std::_Exit(1);
  }
  // Another thread saves; it ends the process.
  if (g_saving.exchange(true)) park();
  t_saving = true;

  std::vector<PublisherStop> stops;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(state().mu);
    stops = state().stops;
    limit = state().limit;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A stop that does not return in time must not keep the process alive:
  // the queue is closed without it, and the messages it still holds stay
  // in the queue's custody for the next start.
  std::thread([deadline, limit] {
    std::this_thread::sleep_until(deadline + kOverrun);
    ops::Log().Error("The publishers did not stop within {}; their unconfirmed messages stay in the queue for the next start",
                     common::FormatDuration(limit));
    closeAndExit(1);
  }).detach();
  for (auto& stop : stops) stop(deadline);
  closeAndExit(status);
}

}  // namespace corvane::app
