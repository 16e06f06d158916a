// Fans every message out to a fixed list of outputs, in list order. A failing
// output is logged and never keeps a message from the others.
#pragma once

#include <memory>
#include <vector>

#include "connectors/output.h"

namespace corvane::connectors {

class MultiOutputConnector : public OutputConnector {
 public:
  explicit MultiOutputConnector(std::vector<std::unique_ptr<OutputConnector>> connectors);

  // Each walk visits every output and returns the last error seen.
  Status Close() override;
  Status Sync() override;
  Status Write(std::string_view data) override { return WriteToExchange(data, ""); }
  Status WriteToExchange(std::string_view data, std::string_view exchange) override;
  // The batch to each output in turn; a message fails when any output failed
  // it, with the last such error, as WriteToExchange reports.
  void WriteBatch(std::span<const OutgoingMessage> messages, const BatchFailure& failed) override;

  size_t Size() const { return connectors_.size(); }

 private:
  // Runs `op` on every output, logging each failure after `failure`.
  Status walk(std::string_view failure, Status (OutputConnector::*op)());

  std::vector<std::unique_ptr<OutputConnector>> connectors_;
};

std::unique_ptr<MultiOutputConnector> NewMultiOutputConnector(
    std::vector<std::unique_ptr<OutputConnector>> connectors);

}  // namespace corvane::connectors
