/*
 * Adapts the shared confirmation queue to the output interface: single and batched writes both
 * hand it owned copies, so Ok means handed over, not published.
 */
#include "connectors/queue_connector.h"

#include <string>
#include <utility>
#include <vector>

namespace corvane::connectors {

QueueConnector::QueueConnector(std::shared_ptr<queue::ConfirmationQueue> q) : queue_(std::move(q)) {}

// Other holders of the shared queue find it closed too.
Status QueueConnector::Close() { return queue_->Close(); }

Status QueueConnector::Sync() { return Ok(); }

Status QueueConnector::Write(std::string_view data) { return WriteToExchange(data, {}); }

Status QueueConnector::WriteToExchange(std::string_view data, std::string_view exchange) {
  queue_->EnqueueToExchange(std::string(data), std::string(exchange));
  return Ok();
}

void QueueConnector::WriteBatch(std::span<const OutgoingMessage> messages, const BatchFailure&) {
  std::vector<queue::MessageStruct> copies;
  copies.reserve(messages.size());
  // The views may dangle once this returns, so both strings are copied; an empty batch still
  // reaches the queue, as an empty vector.
  for (const auto& m : messages) copies.push_back({std::string(m.data), std::string(m.exchange)});
  queue_->EnqueueBatch(std::move(copies));
}

std::unique_ptr<QueueConnector> NewQueueConnector(std::shared_ptr<queue::ConfirmationQueue> queue) {
  return std::make_unique<QueueConnector>(std::move(queue));
}

}  // namespace corvane::connectors
