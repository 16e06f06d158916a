/*
 * Keeps four process-wide flags that the run and its publishers set, and turns them into one
 * reason for not being ready, or an empty string.
 */
#include "ops/health.h"

#include <atomic>

namespace corvane::ops {

namespace {

// Atomics, so that a probe never waits on the parts it reports on.
std::atomic<bool> g_started{false};
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_brokerExpected{false};
std::atomic<bool> g_brokerReached{false};

}  // namespace

void SetReadinessStarted(bool brokerExpected) {
  // Stored before g_started, so a probe that sees the start also sees whether a broker is expected
  // and cannot report ready too early.
  g_brokerExpected.store(brokerExpected);
  g_started.store(true);
}

void SetReadinessStopping() { g_stopping.store(true); }

void NoteBrokerReached() { g_brokerReached.store(true, std::memory_order_relaxed); }

void ResetReadiness() {
  g_started.store(false);
  g_stopping.store(false);
  g_brokerExpected.store(false);
  g_brokerReached.store(false);
}

std::string NotReadyReason() {
  if (g_stopping.load()) return "stopping";
  if (!g_started.load()) return "starting: the packet source and the outputs are not open yet";
  if (g_brokerExpected.load() && !g_brokerReached.load()) {
    return "the broker has not been reached yet; records wait in the durable queue";
  }
  return {};
}

}  // namespace corvane::ops
