// Where an encoded message (one JSON document) leaves the collector. Every
// message may name an exchange, which only the message-bus path uses.
#pragma once

#include <string_view>

#include "common/error.h"

namespace corvane::connectors {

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
};

}  // namespace corvane::connectors
