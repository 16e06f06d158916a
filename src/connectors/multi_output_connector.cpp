#include "connectors/multi_output_connector.h"

#include <optional>

#include "ops/log.h"

namespace corvane::connectors {

MultiOutputConnector::MultiOutputConnector(
    std::vector<std::unique_ptr<OutputConnector>> connectors)
    : connectors_(std::move(connectors)) {}

std::unique_ptr<MultiOutputConnector> NewMultiOutputConnector(
    std::vector<std::unique_ptr<OutputConnector>> connectors) {
  return std::make_unique<MultiOutputConnector>(std::move(connectors));
}

// A single message is a batch of one: every output gets it, each failure is
// logged, and the last error is the result.
Status MultiOutputConnector::WriteToExchange(std::string_view data, std::string_view exchange) {
  Status result;
  const OutgoingMessage m{data, exchange};
  WriteBatch({&m, 1}, [&result](size_t, const Error& e) { result = e; });
  return result;
}

void MultiOutputConnector::WriteBatch(std::span<const OutgoingMessage> messages,
                                      const BatchFailure& failed) {
  std::vector<std::optional<Error>> errors;  // sized at the first failure
  for (auto& c : connectors_) {
    c->WriteBatch(messages, [&](size_t i, const Error& e) {
      ops::Log().Error("Failed to write to output connector: {}", e);
      if (errors.empty()) errors.resize(messages.size());
      errors[i] = e;
    });
  }
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i]) failed(i, *errors[i]);
  }
}

Status MultiOutputConnector::walk(std::string_view failure, Status (OutputConnector::*op)()) {
  Status last;
  for (auto& c : connectors_) {
    Status s = ((*c).*op)();
    if (!s) {
      ops::Log().Error("{} {}", failure, s.error());
      last = s;
    }
  }
  return last;
}

Status MultiOutputConnector::Close() {
  return walk("Failed to close output connector:", &OutputConnector::Close);
}

Status MultiOutputConnector::Sync() {
  return walk("Failed to sync output connector:", &OutputConnector::Sync);
}

}  // namespace corvane::connectors
