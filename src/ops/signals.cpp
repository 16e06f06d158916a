/*
 * Takes SIGINT and SIGTERM with sigwait on one detached thread. BlockStopSignals must run before
 * other threads start: they inherit its mask, and a thread with a signal unblocked could receive
 * it in the watcher's place.
 */
#include "ops/signals.h"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace corvane::ops {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(signo);
  }
}

void WatchStopSignals(std::function<void(std::string_view)> onSignal) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::thread([onSignal = std::move(onSignal)] {
    sigset_t set = stopSet();
    bool handled = false;
    while (true) {
      int signo = 0;
      if (sigwait(&set, &signo) != 0) continue;
      if (handled) continue;  // the stop already runs; absorb
      handled = true;
      // Runs on an ordinary thread, not in a signal handler, so the callback may lock and
      // allocate.
      onSignal(SignalName(signo));
    }
  }).detach();
}

}  // namespace corvane::ops
