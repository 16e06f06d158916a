// Where an encoded message (one JSON document) leaves the collector. Every
// message may name an exchange, which only the message-bus path uses.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace corvane::connectors {

// One message of a batch: the payload and its exchange (empty means none).
struct OutgoingMessage {
  std::string_view data;
  std::string_view exchange;
};

// Told of each message of a batch that could not be written: its index in
// the batch and the error.
using BatchFailure = std::function<void(size_t index, const Error& error)>;

class OutputConnector {
 public:
  virtual ~OutputConnector() = default;

  // Releases the output; nothing is written afterwards.
  virtual Status Close() = 0;
  // Forces written data to stable storage where that means something.
  virtual Status Sync() = 0;
  // Writes one message without an exchange; the same as
  // WriteToExchange(data, "").
  virtual Status Write(std::string_view data) = 0;
  // Writes one message addressed to `exchange` (empty means none). `data` is
  // not referenced after the call returns.
  virtual Status WriteToExchange(std::string_view data, std::string_view exchange) = 0;
  // Writes every message in order, each with the outcome WriteToExchange
  // would have, and reports each failure. Outputs that can write several
  // messages as one unit (one system call, one transaction) do so; this
  // default writes them one by one.
  virtual void WriteBatch(std::span<const OutgoingMessage> messages, const BatchFailure& failed) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (Status s = WriteToExchange(messages[i].data, messages[i].exchange); !s) failed(i, s.error());
    }
  }
};

}  // namespace corvane::connectors
