// Output assembly: the durable confirmation queue and its connector for the
// message-bus kinds, the file connector for "file" and "both", all behind one
// fan-out connector that the pipeline writes to.
#pragma once

#include <memory>

#include "config/config.h"
#include "connectors/multi_output_connector.h"
#include "ops/log.h"
#include "queue/confirmation_queue.h"

namespace corvane::app {

struct Outputs {
  // Present for output kinds "mq", "both" and the empty kind; shared with the
  // bus publisher.
  std::shared_ptr<queue::ConfirmationQueue> queue;
  std::unique_ptr<connectors::MultiOutputConnector> output;
};

// Builds the outputs the configuration asks for. Problems that leave no
// usable output are fatal, with their messages.
Outputs buildOutputs(const config::Config& config, ops::Logger& logger);

}  // namespace corvane::app
