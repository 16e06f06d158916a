// A bus publisher: what drains the durable confirmation queue into a broker
// (AMQP: amqp/worker_pool.h, STOMP: stomp/publisher.h). The owner of the
// process holds one, starts it once and stops it once, before it closes the
// queue.
#pragma once

#include <chrono>

#include "common/error.h"

namespace corvane::publish {

class Publisher {
 public:
  // Stops (as Stop with a short deadline) if still running, and joins every
  // thread the publisher started.
  virtual ~Publisher() = default;

  // Starts the publisher's threads. An error (credentials that cannot be
  // loaded: "failed to stat token file: ..." or "failed to read token,
  // cannot recover: ...") means nothing was started; the caller logs it at
  // fatal level and stops. After Stop it starts nothing.
  virtual Status Start() = 0;

  // Stops by `deadline`, handing every message without a confirmation or
  // receipt back to the queue (SaveInFlight). Called by the owner on its own
  // thread, never on one of the publisher's; harmless before Start and when
  // called again. Returns by the deadline plus about a second even when the
  // broker has stopped reading: what a publisher could not hand back by then
  // stays in the queue's custody on disk and is served again at the next
  // start.
  virtual void Stop(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace corvane::publish
