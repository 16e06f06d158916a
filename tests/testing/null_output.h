// An output that takes every message and keeps none, for tests whose
// interest ends before the outputs.
#pragma once

#include <string_view>

#include "connectors/output.h"

namespace corvane::testing {

class NullOutput : public connectors::OutputConnector {
 public:
  Status Close() override { return Ok(); }
  Status Sync() override { return Ok(); }
  Status Write(std::string_view) override { return Ok(); }
  Status WriteToExchange(std::string_view, std::string_view) override { return Ok(); }
};

}  // namespace corvane::testing
