// What the health routes say: /healthz answers while the process runs;
// /readyz answers 200 once the packet source has started and every output is
// open, and 503 with a one-line reason before that, while stopping, and
// while a broker publishing was asked for has never been reached. A broker
// that went away after it was reached leaves the collector ready: records
// wait in the durable queue, and nothing is lost.
#pragma once

#include <string>

namespace corvane::ops {

// The owner's side, in the order a run takes them.
void SetReadinessStarted(bool brokerExpected);
void SetReadinessStopping();
// A publisher's side: a broker connection stood, once at least.
void NoteBrokerReached();
// Back to the state of a new process (for tests).
void ResetReadiness();

// Empty when ready; else why not, in one line.
std::string NotReadyReason();

}  // namespace corvane::ops
