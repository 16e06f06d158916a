// The output that feeds the durable confirmation queue, from which the bus
// publisher takes messages.
#pragma once

#include <memory>

#include "connectors/output.h"
#include "queue/confirmation_queue.h"

namespace corvane::connectors {

class QueueConnector final : public OutputConnector {
 public:
  // `queue` is shared with the publisher and the signal watcher.
  explicit QueueConnector(std::shared_ptr<queue::ConfirmationQueue> queue);

  // Closes the queue itself.
  Status Close() override;
  // Nothing to do: the queue decides what reaches the disk.
  Status Sync() override;
  // Copies the message into the queue; never fails, the queue logs its own
  // disk errors.
  Status Write(std::string_view data) override;
  Status WriteToExchange(std::string_view data, std::string_view exchange) override;
  // The whole batch in one hand-over, so what reaches the disk is one
  // transaction; never fails either.
  void WriteBatch(std::span<const OutgoingMessage> messages, const BatchFailure& failed) override;

 private:
  std::shared_ptr<queue::ConfirmationQueue> queue_;
};

std::unique_ptr<QueueConnector> NewQueueConnector(std::shared_ptr<queue::ConfirmationQueue> queue);

}  // namespace corvane::connectors
