/*
 * Moves messages from the durable queue into the publisher's channel, pausing after a read error,
 * and holds back the one message that a failed send leaves in hand.
 */
#include "publish/feeder.h"

#include <utility>

#include "ops/log.h"

namespace corvane::publish {

Feeder::Feeder(std::shared_ptr<queue::ConfirmationQueue> queue,
               std::shared_ptr<common::Channel<queue::MessageStruct>> out, std::shared_ptr<Clock> clock,
               std::chrono::nanoseconds readPause)
    : queue_(std::move(queue)), out_(std::move(out)), clock_(std::move(clock)), readPause_(readPause) {}

void Feeder::Run(std::stop_token st) {
  while (!st.stop_requested()) {
    auto m = queue_->Dequeue(st);
    if (!m) {
      // A woken queue is shutting down, and a closed one is never reopened:
      // nothing more will come.
      if (m.error().Is(queue::kErrInterrupted) || m.error().Is(queue::kErrClosed)) return;
      ops::Log().Error("Failed to read from queue: {}", m.error());
      clock_->SleepUntil(st, clock_->Now() + readPause_);
      continue;
    }
    // SendKeep must leave the message intact when it fails, because it is then moved into held_;
    // if dropped here, it would be served again only after a restart.
    if (!out_->SendKeep(*m, st)) {
      std::lock_guard lock(heldMu_);
      held_ = std::move(*m);
      return;
    }
  }
}

std::optional<queue::MessageStruct> Feeder::TakeHeld() {
  std::lock_guard lock(heldMu_);
  return std::exchange(held_, std::nullopt);
}

}  // namespace corvane::publish
