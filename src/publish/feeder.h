// The task that takes messages out of the durable queue for a publisher, one
// at a time, and hands each on through a bounded channel, waiting for room.
// A message taken out when the stop comes, and not handed on, is kept for the
// publisher's hand-back.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/channel.h"
#include "publish/clock.h"
#include "queue/confirmation_queue.h"

namespace corvane::publish {

// The pause after a failed read of the queue.
inline constexpr std::chrono::milliseconds kQueueReadPause{100};

class Feeder {
 public:
  Feeder(std::shared_ptr<queue::ConfirmationQueue> queue,
         std::shared_ptr<common::Channel<queue::MessageStruct>> out, std::shared_ptr<Clock> clock,
         std::chrono::nanoseconds readPause = kQueueReadPause);

  // Until `st`, or until the queue says it has been woken for shutdown or
  // closed. Read errors are logged ("Failed to read from queue:") and the
  // read tried again after the pause.
  void Run(std::stop_token st);

  // The message taken out but not handed on, once Run has returned.
  std::optional<queue::MessageStruct> TakeHeld();

 private:
  std::shared_ptr<queue::ConfirmationQueue> queue_;
  std::shared_ptr<common::Channel<queue::MessageStruct>> out_;
  std::shared_ptr<Clock> clock_;
  const std::chrono::nanoseconds readPause_;
  std::mutex heldMu_;
  std::optional<queue::MessageStruct> held_;
};

}  // namespace corvane::publish
