#include "connectors/multi_output_connector.h"

#include <optional>

namespace corvane::connectors {

MultiOutputConnector::MultiOutputConnector(
    std::vector<std::unique_ptr<OutputConnector>> connectors, ops::Logger* logger)
    : connectors_(std::move(connectors)), logger_(logger ? logger : &ops::Log()) {}

std::unique_ptr<MultiOutputConnector> NewMultiOutputConnector(
    std::vector<std::unique_ptr<OutputConnector>> connectors, ops::Logger* logger) {
  return std::make_unique<MultiOutputConnector>(std::move(connectors), logger);
}

Status MultiOutputConnector::WriteToExchange(std::string_view data, std::string_view exchange) {
  Status last;
  for (auto& c : connectors_) {
    Status s = c->WriteToExchange(data, exchange);
    if (!s) {
      logger_->Error("Failed to write to output connector: {}", s.error());
      last = s;
    }
  }
  return last;
}

void MultiOutputConnector::WriteBatch(std::span<const OutgoingMessage> messages,
                                      const BatchFailure& failed) {
  std::vector<std::optional<Error>> errors;  // sized at the first failure
  for (auto& c : connectors_) {
    c->WriteBatch(messages, [&](size_t i, const Error& e) {
      logger_->Error("Failed to write to output connector: {}", e);
      if (errors.empty()) errors.resize(messages.size());
      errors[i] = e;
    });
  }
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i]) failed(i, *errors[i]);
  }
}

Status MultiOutputConnector::Close() {
  Status last;
  for (auto& c : connectors_) {
    Status s = c->Close();
    if (!s) {
      logger_->Error("Failed to close output connector: {}", s.error());
      last = s;
    }
  }
  return last;
}

Status MultiOutputConnector::Sync() {
  Status last;
  for (auto& c : connectors_) {
    Status s = c->Sync();
    if (!s) {
      logger_->Error("Failed to sync output connector: {}", s.error());
      last = s;
    }
  }
  return last;
}

}  // namespace corvane::connectors
